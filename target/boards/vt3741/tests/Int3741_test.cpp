// VT3741 interrupt lines on the generation this process was started with (ctest runs the
// tests once per generation): mask registers and their shadow, the decrementer's line,
// vector installation bounds, system-management routing, the descriptor table from the
// I/O configuration, the lock's nesting and the entries (nesting once a handler turns
// interrupts on).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_vt3741.h"

namespace {

// Numbers left by the handlers in the order they ran; tests compare the whole vector, so a
// missing, repeated or misplaced call fails.
std::vector<unsigned> calls;
// Each N makes a separate function with its own address, so one template yields handlers that the
// vector getters can tell apart by pointer.
template <unsigned N>
void record() {
  calls.push_back(N);
}

class Vt3741Int : public ::testing::Test {
 protected:
  void SetUp() override {
    // Interrupts go off first, so nothing still pending from an earlier test can dispatch while
    // the lines are being masked.
    sim_irq_disable();
    for (unsigned l = 1; l <= 31; ++l) vt3741_disable_hardware_int(l);
    sim_reg_write32(VT3741_INT_FLAG32, 0xFFFFFFFFu);
    calls.clear();
  }
  void TearDown() override {
    sim_irq_disable();
    for (unsigned l = 1; l <= 31; ++l) vt3741_disable_hardware_int(l);
    vt3741_disable_smi();
    sim_reg_write32(VT3741_INT_FLAG32, 0xFFFFFFFFu);
    // The configuration elements are 16 bits wide, hence two bytes each; zeroing them keeps one
    // test's slots out of the next test's descriptor table.
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
  }
  static bool newer() { return vt3741_is_newer_hw() != 0; }
  // Reads the register this generation uses, widened to 32 bits so that callers can compare it
  // without caring which one it was.
  static uint32_t mask_register() {
    return newer() ? sim_reg_read32(VT3741_INT_MASK32) : sim_reg_read16(VT3741_INT_MASK16);
  }
};

TEST_F(Vt3741Int, LineZeroOnlySetsTheDecrementerFlag) {
  const uint32_t shadow = vt3741_interrupt_mask, reg = mask_register();
  EXPECT_EQ(vt3741_enable_hardware_int(0), 0);
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 1);
  EXPECT_EQ(vt3741_interrupt_mask, shadow);
  EXPECT_EQ(mask_register(), reg);
  vt3741_disable_hardware_int(0);
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 0);
  EXPECT_EQ(vt3741_get_interrupt_flag(0), 0);
}

TEST_F(Vt3741Int, LineFiveUnmasksItsBitInTheGenerationsRegister) {
  vt3741_enable_hardware_int(5);
  if (newer()) EXPECT_EQ(sim_reg_read32(VT3741_INT_MASK32), 0xFFFFFFEFu);
  else EXPECT_EQ(sim_reg_read16(VT3741_INT_MASK16), 0xFFEFu);
  // With interrupts off the raise only sets the flag, which then stays up until it is reset
  // explicitly.
  sim_intc_raise(5);
  EXPECT_EQ(vt3741_get_interrupt_flag(5), 1);
  vt3741_reset_interrupt_flag(5);
  EXPECT_EQ(vt3741_get_interrupt_flag(5), 0);
}

TEST_F(Vt3741Int, VectorInstallationStopsAtTheGenerationsLastLine) {
  const auto before = VecTable[17];
  const auto old = vt3741_set_interrupt_vector(17, record<17>, 1);
  if (newer()) {
    EXPECT_EQ(old, before);
    EXPECT_EQ(vt3741_get_interrupt_vector(17), &record<17>);
    EXPECT_EQ(vt3741_set_interrupt_vector(31, record<31>, 0) != nullptr, true);
  } else {
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(VecTable[17], before);
    EXPECT_EQ(vt3741_get_interrupt_vector(17), nullptr);
  }
  EXPECT_EQ(vt3741_set_interrupt_vector(32, record<1>, 1), nullptr);
}

TEST_F(Vt3741Int, SmiRoutesALineAndItsEntryTakesIt) {
  const unsigned n = newer() ? 20 : 12;
  vt3741_set_smi_vector(n, record<100>, 1);
  if (newer()) {
    EXPECT_EQ(sim_reg_read32(VT3741_INT_SMI32) & 0xFu, 3u);
    EXPECT_EQ(sim_reg_read32(VT3741_INT_SMI32) & 0x20u, 0x20u);
  } else {
    EXPECT_EQ(sim_reg_read16(VT3741_INT_SMI16) & 0xFu, 11u);
    EXPECT_EQ(vt3741_set_smi_vector(20, record<101>, 1), nullptr) << "older hardware has 16 lines";
  }
  EXPECT_EQ(vt3741_get_smi_number(), n);
  EXPECT_EQ(vt3741_get_smi_vector(), &record<100>);
  // Line n is still masked as an ordinary interrupt since SetUp, so the single recorded call must
  // have come through the system-management route.
  vt3741_enable_smi();
  sim_intc_raise(n);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(calls, std::vector<unsigned>{100});
  EXPECT_EQ(vt3741_get_interrupt_flag(n), 0) << "the entry acknowledged it";
  vt3741_disable_smi();
  EXPECT_EQ(vt3741_get_smi_number(), n) << "disabling keeps the route";
}

TEST_F(Vt3741Int, TheEntryCallsTheHighestLineAndCountsVectorsBeyondTheTable) {
  vt3741_set_interrupt_vector(6, record<6>, 1);
  vt3741_set_interrupt_vector(9, record<9>, 0);
  vt3741_enable_hardware_int(6);
  vt3741_enable_hardware_int(9);
  sim_intc_raise(6);
  sim_intc_raise(9);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(calls, (std::vector<unsigned>{9, 6}));
  EXPECT_EQ(vt3741_last_int_vector, 6u);
  calls.clear();
  if (newer()) {
    // The counter keeps running across tests, so only its increase is checked. Vector 40 lies past
    // the last line, 31, and must be counted without calling a handler.
    const uint32_t spurious = vt3741_spurious_vectors;
    sim_vt3741_vector_force(40);
    sim_irq_enable();
    sim_irq_disable();
    EXPECT_EQ(vt3741_spurious_vectors, spurious + 1);
    EXPECT_TRUE(calls.empty());
  }
}

// The processor has no in-service state: a handler that turns interrupts on again, as the
// scheduler does for a task, is interrupted at once by a line raised meanwhile.
void handler_that_enables() {
  // 6 marks the handler's start and 60 its end, so whatever is recorded between them ran nested
  // inside it.
  calls.push_back(6);
  sim_intc_raise(9);
  sim_irq_enable();
  sim_irq_disable();
  calls.push_back(60);
}

TEST_F(Vt3741Int, AHandlerThatTurnsInterruptsOnIsInterruptedByTheNextLine) {
  vt3741_set_interrupt_vector(6, handler_that_enables, 1);
  vt3741_set_interrupt_vector(9, record<9>, 1);
  vt3741_enable_hardware_int(6);
  vt3741_enable_hardware_int(9);
  sim_intc_raise(6);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(calls, (std::vector<unsigned>{6, 9, 60}));
}

TEST_F(Vt3741Int, ANestedLockNeverEnablesAndALineRaisedUnderItRunsOnceAtUnlock) {
  vt3741_set_interrupt_vector(7, record<7>, 1);
  vt3741_enable_hardware_int(7);
  sim_irq_enable();
  const uint32_t outer = vt3741_lock();
  const uint32_t inner = vt3741_lock();
  // The lock returns the interrupt state it found: 0x8000 when interrupts were on, 0 when an outer
  // lock had already turned them off. Unlock puts that value back, so each unlock needs the value
  // from its own lock.
  EXPECT_EQ(outer, 0x8000u);
  EXPECT_EQ(inner, 0u);
  sim_intc_raise(7);
  vt3741_unlock(inner);
  EXPECT_EQ(vt3741_get_interrupt_status(), 0u);
  EXPECT_TRUE(calls.empty());
  vt3741_unlock(outer);
  EXPECT_EQ(vt3741_get_interrupt_status(), 0x8000u);
  EXPECT_EQ(calls, std::vector<unsigned>{7});
  sim_irq_disable();
}

// Slot io elements: type, variant and the three bytes of its interrupt map.
void put_slot(unsigned slot, uint16_t type, uint16_t variant, uint32_t map) {
  // The section holds one array per field, indexed by slot, and not one record per slot. The
  // 24-bit map is spread over the low bytes of three elements: 0x100000 puts 0x10 in the high one
  // and 0 in the low bytes of the others.
  uint16_t* io = vt3741_IO_cfg_section;
  io[ZPR_VT3741_IO_TYPE + slot] = type;
  io[ZPR_VT3741_IO_VARIANT + slot] = variant;
  io[ZPR_VT3741_IO_MAP_LO + slot] = uint16_t(0xAB00u | (map & 0xFFu));  // high bytes are not read
  io[ZPR_VT3741_IO_MAP_MID + slot] = uint16_t(0xCD00u | ((map >> 8) & 0xFFu));
  io[ZPR_VT3741_IO_MAP_HI + slot] = uint16_t((map >> 16) & 0xFFu);
}

TEST_F(Vt3741Int, DescriptorsFollowTheSlotsInterruptMaps) {
  put_slot(3, 64, 1, 0x30);      // bits 4 and 5: lines 5 and 6
  put_slot(5, 16, 3, 0x100000);  // bit 20: line 21 on newer hardware only
  // Both pointers are planted beforehand to show that initialization clears the sender but leaves
  // the word receiver alone.
  vt3741_int_descriptor_table[6].word_receiver = &calls;
  vt3741_int_descriptor_table[5].sender = &calls;
  vt3741_init_int_descriptor();
  for (unsigned j : {5u, 6u}) {
    SCOPED_TRACE(j);
    const VtIntDescriptor* d = vt3741_get_int_descriptor_ptr(uint16_t(j));
    EXPECT_EQ(d->module_type, 64);
    EXPECT_EQ(d->variant, 1);
    EXPECT_EQ(d->instance, j - 5);
    EXPECT_EQ(d->slot, 3u);
    // Slots are 0x200000 apart, so slot 3 gives 0x600000 + 0x16000006 = 0x16600006.
    EXPECT_EQ(d->module_address, 3u * 0x200000u + 0x16000006u);
  }
  EXPECT_EQ(vt3741_int_descriptor_table[5].sender, nullptr);
  EXPECT_EQ(vt3741_int_descriptor_table[6].word_receiver, &calls) << "the word receiver is kept";
  if (newer()) {
    EXPECT_EQ(vt3741_int_descriptor_table[21].module_type, 16);
    EXPECT_EQ(vt3741_int_descriptor_table[21].instance, 0);
    EXPECT_EQ(vt3741_int_descriptor_table[7].module_type, 0) << "no digital module: free lines stay 0";
  } else {
    EXPECT_EQ(vt3741_int_descriptor_table[21].module_type, 0);
    for (unsigned j = 7; j <= 16; ++j) {
      EXPECT_EQ(vt3741_int_descriptor_table[j].module_type, 255);
      EXPECT_EQ(vt3741_int_descriptor_table[j].instance, j - 7);
    }
  }
  EXPECT_EQ(vt3741_get_int_descriptor_ptr(31), &vt3741_int_descriptor_table[31]);
  // The table ends at entry 31; larger numbers must give null and not a pointer past its end.
  EXPECT_EQ(vt3741_get_int_descriptor_ptr(32), nullptr);
  EXPECT_EQ(vt3741_get_int_descriptor_ptr(0xFFFF), nullptr);
}

TEST_F(Vt3741Int, FreeLinesOfADigitalUnitOrOlderHardwareCountFromZero) {
  put_slot(0, 48, 1, 0);
  vt3741_init_int_descriptor();
  for (unsigned j = 5; j <= 16; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(vt3741_int_descriptor_table[j].module_type, 255);
    EXPECT_EQ(vt3741_int_descriptor_table[j].variant, 1);
    EXPECT_EQ(vt3741_int_descriptor_table[j].instance, j - 5);
  }
  EXPECT_EQ(vt3741_int_descriptor_table[17].module_type, 0);
}

}  // namespace

namespace {

unsigned host_resets;
void on_host_reset() { ++host_resets; }

TEST_F(Vt3741Int, NothingPendingCallsNothingAndLineThreeMayBeTheHostsReset) {
  vt3741_external_entry();  // vector register 0
  EXPECT_TRUE(calls.empty());
  vt3741_set_interrupt_vector(3, record<3>, 1);
  vt3741_enable_hardware_int(3);
  vt3741_isr_host_reset_hook = on_host_reset;
  host_resets = 0;
  // The same line is raised once for each host_subint value: one goes to the installed vector, the
  // other to the hook. Hence one recorded 3, one host reset, and an acknowledged flag.
  for (uint32_t subint : {0u, 1u}) {
    vt3741_cfg_section->host_subint = subint;
    sim_intc_raise(3);
    sim_irq_enable();
    sim_irq_disable();
  }
  EXPECT_EQ(calls, std::vector<unsigned>{3});
  EXPECT_EQ(host_resets, 1u);
  EXPECT_EQ(vt3741_get_interrupt_flag(3), 0);
  // TearDown does not touch the subinterrupt word or the hook, so both are put back here.
  vt3741_cfg_section->host_subint = 0;
  vt3741_isr_host_reset_hook = nullptr;
}

TEST_F(Vt3741Int, BaseBoardEntriesAreFoundByTypeVariantAndOccurrence) {
  zpr_vt3741_bb_entry* const bb = vt3741_bb_IO_cfg_section;
  // The base board section is shared by the whole process and TearDown does not restore it, so the
  // four overwritten entries are saved and put back at the end.
  const zpr_vt3741_bb_entry saved[4] = {bb[0], bb[1], bb[2], bb[3]};
  bb[0].type = 7, bb[0].variant = 1;
  bb[1].type = 9, bb[1].variant = 1;
  bb[2].type = 7, bb[2].variant = 1;
  bb[3].type = 7, bb[3].variant = 2;
  zpr_vt3741_bb_entry* found = nullptr;
  if (newer()) {
    // The third argument is an occurrence counted from 1. Type 7, variant 1 stands at entries 0
    // and 2, so occurrence 2 is entry 2 and occurrence 3 fails with 7.
    EXPECT_EQ(vt3741_bb_hw_config_section_get(7, 1, 2, &found), 0);
    EXPECT_EQ(found, &bb[2]);
    EXPECT_EQ(vt3741_bb_hw_config_section_get(7, 2, 1, &found), 0);
    EXPECT_EQ(found, &bb[3]);
    EXPECT_EQ(vt3741_bb_hw_config_section_get(7, 1, 3, &found), 7);
    EXPECT_EQ(vt3741_bb_hw_config_section_get(8, 1, 1, &found), 7);
  } else {
    // Older hardware answers 6 even for an entry that matches, and leaves the result pointer null.
    EXPECT_EQ(vt3741_bb_hw_config_section_get(7, 1, 1, &found), 6);
    EXPECT_EQ(found, nullptr);
  }
  for (int i = 0; i < 4; ++i) bb[i] = saved[i];
}

}  // namespace
