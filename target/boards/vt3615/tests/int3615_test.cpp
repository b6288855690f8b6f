// VT3615 controller operations and the interrupt entry: line numbering, the decrementer's
// slot, refused vector indexes, priority, no nesting while a handler keeps interrupts off
// and nesting once it turns them on, and the lines the entry treats apart.
#include <gtest/gtest.h>

#include <vector>

#include "vt3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

std::vector<unsigned> calls;
void record(unsigned argument) { calls.push_back(argument); }
template <unsigned N>
void record_line(unsigned) {
  calls.push_back(N);
  EXPECT_EQ(sim_cpu_entry_depth(), 1u);
  EXPECT_EQ(vt3615_get_interrupt_status(), 0u);
}

class Vt3615Int : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    vt3615_disable_hardware_int_bm(0xFFFFFFFFu);
    vt3615_reset_interrupt_flag_bm(0xFFFFFFFFu);
    for (int i = 0; i < VT3615_VECTORS; ++i) vt3615_set_interrupt_vector(i, record, 1);
    calls.clear();
  }
  void TearDown() override {
    sim_irq_disable();
    vt3615_disable_hardware_int_bm(0xFFFFFFFFu);
    vt3615_reset_interrupt_flag_bm(0xFFFFFFFFu);
    vt3615_cfg_section->host_subint = 0;
  }
};

TEST_F(Vt3615Int, EveryLineLatchesIdentifiesAndAcknowledges) {
  for (unsigned line = 1; line <= 19; ++line) {
    SCOPED_TRACE(line);
    const uint32_t bit = 1u << (line - 1);
    sim_intc_raise(line);
    EXPECT_EQ(vt3615_get_interrupt_flag(line), 1);
    EXPECT_EQ(vt3615_get_interrupt_flag_bm(bit), 1);
    EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_ID), 0u) << "masked";
    vt3615_enable_hardware_int(line);
    EXPECT_EQ(vt3615_interrupt_mask & bit, 0u);
    EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_MASK), vt3615_interrupt_mask);
    EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_ID) >> 27, line);
    if (line > 1) {  // a lower line pending as well: the higher one is named
      sim_intc_raise(line - 1);
      vt3615_enable_hardware_int(line - 1);
      EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_ID) >> 27, line);
      vt3615_disable_hardware_int(line - 1);
      vt3615_reset_interrupt_flag(line - 1);
    }
    vt3615_reset_interrupt_flag(line);
    EXPECT_EQ(vt3615_get_interrupt_flag(line), 0);
    EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_ID), 0u);
    vt3615_disable_hardware_int(line);
    EXPECT_NE(vt3615_interrupt_mask & bit, 0u);
  }
}

TEST_F(Vt3615Int, LineZeroAndMaskZeroSetOnlyTheDecrementerFlag) {
  const uint32_t mask = vt3615_interrupt_mask;
  struct {
    void (*op)(unsigned);
    void (*op_bm)(uint32_t);
    int flag;
  } rows[] = {{vt3615_enable_hardware_int, nullptr, 1},
              {vt3615_disable_hardware_int, nullptr, 0},
              {nullptr, vt3615_enable_hardware_int_bm, 1},
              {nullptr, vt3615_disable_hardware_int_bm, 0}};
  for (const auto& r : rows) {
    if (r.op) r.op(0);
    else r.op_bm(0);
    EXPECT_EQ(VT3615_Dec_Int_Enable_Flag, r.flag);
    EXPECT_EQ(vt3615_interrupt_mask, mask);
    EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_MASK), mask);
  }
  sim_intc_raise(5);
  vt3615_reset_interrupt_flag(0);  // no controller line
  EXPECT_EQ(vt3615_get_interrupt_flag(5), 1);
  EXPECT_EQ(vt3615_get_interrupt_flag(0), 0);
}

TEST_F(Vt3615Int, VectorIndexOutsideTheTableIsRefused) {
  EXPECT_EQ(vt3615_set_interrupt_vector(7, vt3615_default_int_handler, 0), record);
  EXPECT_EQ(vt3615_get_interrupt_vector(7), vt3615_default_int_handler);
  EXPECT_EQ(SaveRegTable[7], 0);
  for (int index : {20, -1, -20, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(vt3615_set_interrupt_vector(index, record, 0), nullptr);
    EXPECT_EQ(vt3615_get_interrupt_vector(index), nullptr);
  }
  for (int i = 0; i < VT3615_VECTORS; ++i) EXPECT_EQ(VecTable[i], i == 7 ? vt3615_default_int_handler : record);
}

TEST_F(Vt3615Int, HigherLineFirstAndNoNesting) {
  vt3615_set_interrupt_vector(5, record_line<5>, 1);
  vt3615_set_interrupt_vector(
      9,
      [](unsigned) {
        calls.push_back(90);
        sim_intc_raise(12);  // higher than both: waits for this handler to end
        calls.push_back(91);
      },
      1);
  vt3615_set_interrupt_vector(12, record_line<12>, 1);
  vt3615_enable_hardware_int_bm((1u << 4) | (1u << 8) | (1u << 11));
  sim_intc_raise(5);
  sim_intc_raise(9);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(calls, (std::vector<unsigned>{90, 91, 12, 5}));
}

// The tick's exception is pending: its sign bit turns.
void raise_tick() {
  vt3615_dec_period_reg = 999;
  sim_ppc_dec_write(0);
  sim_ppc_dec_write(-1);
}
void raise_line_12() { sim_intc_raise(12); }

TEST_F(Vt3615Int, ALineComesBeforeTheTick) {
  vt3615_set_interrupt_vector(0, record_line<0>, 1);
  vt3615_set_interrupt_vector(12, record_line<12>, 1);
  vt3615_enable_hardware_int_bm(0);
  vt3615_enable_hardware_int(12);
  raise_tick();
  raise_line_12();
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(calls, (std::vector<unsigned>{12, 0}));
  VT3615_Dec_Int_Enable_Flag = 0;
  sim_ppc_dec_write(0x7FFFFFFF);
}

// The processor has no in-service state: a handler that turns interrupts on again, as the
// kernel's scheduler does for a task, is interrupted at once by the tick or the line that
// came meanwhile; the timer task on the tick sees its next tick (an overrun) this way.
struct Nesting {
  const char* name;
  unsigned outer;  // the slot whose handler turns interrupts on
  void (*raise_outer)();
  void (*raise_inner)();
  unsigned inner;
};
const Nesting* nesting;

void turns_interrupts_on(unsigned) {
  if (!calls.empty()) {  // the same slot taken again, inside or after
    calls.push_back(nesting->inner);
    EXPECT_EQ(sim_cpu_entry_depth(), 2u);
    return;
  }
  calls.push_back(90);
  nesting->raise_inner();
  vt3615_set_interrupt_status(0x8000u);
  vt3615_set_interrupt_status(0);
  calls.push_back(91);
}
template <unsigned N>
void record_nested(unsigned) {
  calls.push_back(N);
  EXPECT_EQ(sim_cpu_entry_depth(), 2u);
}

TEST_F(Vt3615Int, AHandlerThatTurnsInterruptsOnIsInterruptedByTheNextTickOrLine) {
  const Nesting rows[] = {{"line, then a line", 9, [] { sim_intc_raise(9); }, raise_line_12, 12},
                          {"line, then the tick", 9, [] { sim_intc_raise(9); }, raise_tick, 0},
                          {"tick, then the tick", 0, raise_tick, raise_tick, 0},
                          {"tick, then a line", 0, raise_tick, raise_line_12, 12}};
  for (const Nesting& r : rows) {
    SCOPED_TRACE(r.name);
    nesting = &r;
    calls.clear();
    vt3615_set_interrupt_vector(0, record_nested<0>, 1);
    vt3615_set_interrupt_vector(12, record_nested<12>, 1);
    vt3615_set_interrupt_vector(r.outer, turns_interrupts_on, 1);
    vt3615_enable_hardware_int_bm(0);
    vt3615_enable_hardware_int_bm((1u << 8) | (1u << 11));
    r.raise_outer();
    sim_irq_enable();
    sim_irq_disable();
    EXPECT_EQ(calls, (std::vector<unsigned>{90, r.inner, 91}));
    EXPECT_EQ(sim_cpu_entry_depth(), 0u);
  }
  VT3615_Dec_Int_Enable_Flag = 0;
  sim_ppc_dec_write(0x7FFFFFFF);
}

TEST_F(Vt3615Int, MaskedLineWaitsForItsMask) {
  vt3615_set_interrupt_vector(6, record_line<6>, 1);
  sim_intc_raise(6);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_TRUE(calls.empty());
  vt3615_enable_hardware_int(6);
  EXPECT_TRUE(calls.empty()) << "interrupts are disabled";
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(calls, (std::vector<unsigned>{6}));
}

TEST_F(Vt3615Int, LinksUartAndHostReset) {
  // A link line whose port names no pending line: nothing is called, the controller is
  // not acknowledged.
  sim_intc_raise(13);
  vt3615_enable_hardware_int(13);
  vt3615_interrupt_entry();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(vt3615_get_interrupt_flag(13), 1);
  sim_intc_lower(13);
  vt3615_disable_hardware_int(13);

  // The UART clears its own causes: its handler sees the line still pending.
  static int pending_in_handler = -1;
  vt3615_set_interrupt_vector(
      17,
      [](unsigned) {
        pending_in_handler = vt3615_get_interrupt_flag(17);
        sim_intc_lower(17);
      },
      1);
  sim_intc_raise(17);
  vt3615_enable_hardware_int(17);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(pending_in_handler, 1);

  // Line 18 is the host's reset request when the section says so.
  static int resets = 0;
  vt3615_isr_host_reset_hook = [] { ++resets; };
  vt3615_set_interrupt_vector(18, record_line<18>, 1);
  vt3615_enable_hardware_int(18);
  for (uint32_t subint : {1u, 0u, 2u}) {
    vt3615_cfg_section->host_subint = subint;
    sim_intc_raise(18);
    sim_irq_enable();
    sim_irq_disable();
    EXPECT_EQ(vt3615_get_interrupt_flag(18), 0);
  }
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(calls, (std::vector<unsigned>{18, 18}));
  vt3615_isr_host_reset_hook = nullptr;
}

TEST_F(Vt3615Int, DecrementerCallsSlotZeroOnlyWhenEnabled) {
  vt3615_set_interrupt_vector(0, record_line<0>, 1);
  for (int enabled : {0, 1}) {
    VT3615_Dec_Int_Enable_Flag = enabled;
    vt3615_dec_period_reg = 999;
    sim_ppc_dec_write(0);
    sim_ppc_dec_write(-1);  // its sign bit turns: the exception is pending
    sim_irq_enable();
    sim_irq_disable();
    EXPECT_EQ(sim_ppc_dec_read(), 999) << "reloaded: period + 1 + (-1)";
  }
  EXPECT_EQ(calls, (std::vector<unsigned>{0}));
  VT3615_Dec_Int_Enable_Flag = 0;
  sim_ppc_dec_write(0x7FFFFFFF);
}

TEST_F(Vt3615Int, PerformanceMonitorWithoutHandlerCallsNothing) {
  sim_ppc_spr_write(SIM_SPR_MMCR0, 0x8000C000u);
  sim_ppc_spr_write(SIM_SPR_PMC2, 0x80000001u);
  const uint32_t before = vt3615_pm_unhandled;
  vt3615_pm_entry();
  EXPECT_EQ(vt3615_pm_unhandled, before + 1);
  EXPECT_EQ(sim_ppc_spr_read(SIM_SPR_PMC2), 0u);
  EXPECT_EQ(sim_ppc_spr_read(SIM_SPR_MMCR0), 0x8000C000u | 0x04000000u);
  static int called = 0;
  PMVecTable[3] = [](unsigned) { ++called; };
  vt3615_pm_entry();  // no counter overflowed: the fourth is chosen
  EXPECT_EQ(called, 1);
  PMVecTable[3] = nullptr;
}

}  // namespace
