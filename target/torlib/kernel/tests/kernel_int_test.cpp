// Interrupt handling: mask and flag operations, the vector table, dispatch of every
// source class through the entry of this core, the interrupt stack, the per-core and
// first-generation set-ups, routing and hand-back, and the interrupt-lock monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "init3626.h"
#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "low_level_int.h"
#include "msg_capture.hpp"
#include "vtmem.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {

constexpr uint32_t bit(unsigned n) { return 1u << (n - 1); }

struct Call {
  unsigned source;
  int argument;
  unsigned nesting;
  uintptr_t stack;
};
std::vector<Call> calls;

uintptr_t stack_pointer() {
  uintptr_t sp;
  __asm__ volatile("movq %%rsp, %0" : "=r"(sp));
  return sp;
}

template <unsigned N>
void record() {
  calls.push_back({N, -1, vt3626_int_nesting_level, stack_pointer()});
}

template <unsigned N>
void record_sub(int sub) {
  calls.push_back({N, sub, vt3626_int_nesting_level, stack_pointer()});
}

// Link port 0 is the simulator's link model with no fibre plugged in: the test raises its
// lines as a partner would; acknowledging the last one drops the port's line.
constexpr uint32_t kLink0Mask = 0x14080024u, kLink0Pending = 0x14080028u;

class Interrupts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    sim_irq_disable();
    vt3626_disable_hardware_int_bm(0xFFFFFFFFu);
    vt3626_reset_interrupt_flag_bm(0xFFFFFFFFu);
    for (unsigned i = 0; i < VT3626_VECTORS; ++i) ptVecTable[i] = nullptr;
    calls.clear();
    sim_irq_enable();
  }
  void TearDown() override {
    sim_irq_disable();
    vt3626_disable_hardware_int_bm(0xFFFFFFFFu);
    vt3626_reset_interrupt_flag_bm(0xFFFFFFFFu);
    sim_irq_enable();
  }
  static void install(unsigned n, vt3626_int_handler h) { ASSERT_EQ(vt3626_set_interrupt_vector(n, h, 1), nullptr); }
};

TEST_F(Interrupts, MaskOperationsKeepTheShadowAndTheRegisterTogether) {
  EXPECT_EQ(vt3626_interrupt_mask, 0xFFFFFFFFu);
  EXPECT_EQ(vt3626_enable_hardware_int(12), 0xFFFFFFFFu & ~(1u << 11));
  EXPECT_EQ(sim_reg_read32(VT3626_INT_MASK), ~(1u << 11));
  EXPECT_EQ(vt3626_get_hardware_int_bm(), 1u << 11);
  EXPECT_EQ(vt3626_enable_hardware_int_bm(bit(2) | bit(18)), ~(bit(12) | bit(2) | bit(18)));
  EXPECT_EQ(vt3626_disable_hardware_int(12), ~(bit(2) | bit(18)));
  EXPECT_EQ(vt3626_disable_hardware_int_bm(bit(2)), ~bit(18));
  EXPECT_EQ(vt3626_enable_hardware_int(0), ~bit(18));  // no interrupt 0: nothing changes
  EXPECT_EQ(vt3626_interrupt_mask, sim_reg_read32(VT3626_INT_MASK));

  sim_irq_disable();
  sim_intc_raise(VT3626_INT_TIMER_D);
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_D), 1);
  EXPECT_EQ(vt3626_get_interrupt_flag(0), 0);
  EXPECT_EQ(vt3626_get_interrupt_flag_bm(bit(2) | bit(24)), 1);
  EXPECT_EQ(vt3626_get_interrupt_flag_bm(bit(2)), 0);
  EXPECT_EQ(vt3626_reset_interrupt_flag(VT3626_INT_TIMER_D), bit(24));
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_D), 0);
  EXPECT_EQ(vt3626_reset_interrupt_flag(0), 0u);
  sim_irq_enable();
}

TEST_F(Interrupts, VectorTableRefusesOutOfRangeAndUnsavedRegisters) {
  vt3626_int_handler h = (vt3626_int_handler)record<11>;
  EXPECT_EQ(vt3626_set_interrupt_vector(26, h, 1), nullptr);
  EXPECT_EQ(vt3626_get_interrupt_vector(26), nullptr);
  uint32_t lines = sim_printk_count();
  EXPECT_EQ(vt3626_set_interrupt_vector(11, h, 0), nullptr);
  EXPECT_EQ(vt3626_get_interrupt_vector(11), nullptr);
  EXPECT_EQ(sim_printk_count(), lines + 1);
  EXPECT_STREQ(sim_printk_last(), " SAVE_REGS_OFF is not supported \n");
  EXPECT_EQ(vt3626_set_interrupt_vector(11, h, 1), nullptr);
  vt3626_int_handler other = (vt3626_int_handler)record<12>;
  EXPECT_EQ(vt3626_set_interrupt_vector(11, other, 1), h);
  EXPECT_EQ(vt3626_get_interrupt_vector(11), other);
}

TEST_F(Interrupts, MaskedSourceStaysPendingUntilUnmasked) {
  install(VT3626_INT_TIMER_A, (vt3626_int_handler)record<11>);
  sim_intc_raise(VT3626_INT_TIMER_A);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_A), 1);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_A);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, 11u);
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_A), 0);  // acknowledged by the dispatcher
}

// Every class of source: what the dispatcher acknowledges where, and what the handler gets.
TEST_F(Interrupts, DispatchServesEachSourceClass) {
  install(VT3626_INT_WATCHDOG, (vt3626_int_handler)record<2>);
  install(5, (vt3626_int_handler)record<5>);
  install(VT3626_INT_TIMER_D, (vt3626_int_handler)record<24>);
  install(VT3626_INT_LINK0, (vt3626_int_handler)record_sub<13>);
  vt3626_enable_hardware_int_bm(bit(2) | bit(5) | bit(24) | bit(13));

  uint32_t watchdog_words = *vt3626_cfg_word(VT3626_CFG_WATCHDOG_COUNT);
  sim_intc_raise(VT3626_INT_WATCHDOG);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_WATCHDOG_COUNT), watchdog_words + 1);

  // A bus line: acknowledged through the shared bus register, under the cross-core lock;
  // a handler that does not give it back (this one) leaves that to the entry.
  sim_intc_raise(5);
  EXPECT_EQ(xpb_spinlock_int_ack, 1u);
  EXPECT_EQ(vt3626_get_interrupt_flag(5), 0);

  sim_intc_raise(VT3626_INT_TIMER_D);

  sim_reg_write32(kLink0Mask, 0);
  sim_link_partner_raise(0, 1u << 4);
  EXPECT_EQ(sim_reg_read32(kLink0Pending), 0u);  // acknowledged at the port
  sim_reg_write32(kLink0Mask, 0xFFFFFFFFu);

  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].source, 2u);
  EXPECT_EQ(calls[1].source, 5u);
  EXPECT_EQ(calls[2].source, 24u);
  EXPECT_EQ(calls[3].source, 13u);
  EXPECT_EQ(calls[3].argument, 4);
  for (const auto& c : calls) EXPECT_EQ(c.nesting, 1u);
  EXPECT_EQ(vt3626_int_nesting_level, 0u);
}

TEST_F(Interrupts, LinkInterruptWithoutPendingSubLineCallsNoHandler) {
  install(VT3626_INT_LINK0, (vt3626_int_handler)record_sub<13>);
  sim_irq_disable();
  ASSERT_EQ(sim_reg_read32(kLink0Pending), 0u);
  sim_intc_raise(VT3626_INT_LINK0);
  vt3626_enable_hardware_int(VT3626_INT_LINK0);
  uint64_t entries = sim_cpu_entries();
  // One entry by hand, then the line is dropped as the port would drop it.
  EXPECT_EQ(iVtLlIsrHandler(), VT3626_INT_LINK0);
  sim_reg_write32(VT3626_INT_FLAGS, bit(VT3626_INT_LINK0));
  sim_irq_enable();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sim_cpu_entries(), entries);
}

TEST_F(Interrupts, NothingPendingAndSourcesBeyondTheTableAreCountedAndIgnored) {
  sim_irq_disable();
  uint32_t zero = interrupt_flag_register_was_zero_counter;
  EXPECT_EQ(iVtLlIsrHandler(), 0);
  EXPECT_EQ(interrupt_flag_register_was_zero_counter, zero + 1);
  sim_irq_enable();

  uint32_t beyond = vt3626_int_out_of_table_counter;
  vt3626_enable_hardware_int(28);
  sim_intc_raise(28);
  EXPECT_EQ(vt3626_int_out_of_table_counter, beyond + 1);
  EXPECT_EQ(vt3626_get_interrupt_flag(28), 0);
}

// The handler runs with the flag off; the UART's end of interrupt waits for its handler,
// the others' comes first, so only they let a second source in once the flag is on.
void nest_timer_b() {
  record<12>();
  sim_intc_raise(VT3626_INT_TIMER_A);
  sim_irq_enable();
  sim_irq_disable();
  record<112>();
}
void nest_uart() {
  record<17>();
  sim_reg_write32(VT3626_INT_FLAGS, bit(17));  // the UART drops its line when served
  sim_intc_raise(VT3626_INT_TIMER_A);
  sim_irq_enable();
  sim_irq_disable();
  record<117>();
}

TEST_F(Interrupts, NestedEntriesShareTheInterruptStack) {
  install(VT3626_INT_TIMER_B, nest_timer_b);
  install(VT3626_INT_UART, nest_uart);
  install(VT3626_INT_TIMER_A, (vt3626_int_handler)record<11>);
  vt3626_enable_hardware_int_bm(bit(11) | bit(12) | bit(17));

  uintptr_t background = stack_pointer();
  sim_intc_raise(VT3626_INT_TIMER_B);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].source, 12u);
  EXPECT_EQ(calls[1].source, 11u);
  EXPECT_EQ(calls[1].nesting, 2u);
  EXPECT_EQ(calls[2].source, 112u);
  uintptr_t base = vt3626_int_stack_base, top = base + STACK_SIZE;
  for (const auto& c : calls) {
    EXPECT_GT(c.stack, base);
    EXPECT_LT(c.stack, top);
  }
  EXPECT_NE(background, calls[0].stack);
  EXPECT_TRUE(sim_addr_in_image(ulInterruptedEip));

  calls.clear();
  sim_intc_raise(VT3626_INT_UART);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].source, 17u);
  EXPECT_EQ(calls[1].source, 117u);  // timer A waited for the UART's end of interrupt
  EXPECT_EQ(calls[2].source, 11u);
  EXPECT_EQ(calls[2].nesting, 1u);
}

// Floating-point state as code sees it: MXCSR, the x87 control and status words.
struct FpuView {
  uint32_t mxcsr;
  uint16_t cw, sw;
  bool operator==(const FpuView&) const = default;
};

FpuView fpu_view() {
  FpuView v;
  __asm__ volatile("stmxcsr %0\n\tfnstcw %1\n\tfnstsw %2" : "=m"(v.mxcsr), "=m"(v.cw), "=m"(v.sw));
  return v;
}

void fpu_set(const FpuView& v) {
  uint32_t env[7];
  __asm__ volatile("fnstenv %0" : "=m"(env));
  env[0] = v.cw;
  env[1] = v.sw;
  __asm__ volatile("fldenv %0\n\tldmxcsr %1" : : "m"(env), "m"(v.mxcsr));
}

constexpr FpuView kFpuDefault = {0x1F80u, 0x037Fu, 0};
FpuView fpu_seen, fpu_left;
bool fpu_disturb;

// Notes what a handler finds, then leaves other modes, flags and condition codes behind.
void fpu_handler() {
  fpu_seen = fpu_view();
  calls.push_back({VT3626_INT_TIMER_D, -1, vt3626_int_nesting_level, 0});
  if (fpu_disturb) fpu_set(fpu_left);
}

TEST_F(Interrupts, InterruptedCodeKeepsItsFloatingPointModesAndFlags) {
  install(VT3626_INT_TIMER_D, fpu_handler);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_D);
  fpu_left = {0x7F80u | 0x3Fu, 0x0C7Fu, 0x4705u};  // toward zero, every flag, C0 C1 C2 C3
  struct Case {
    const char* what;
    FpuView interrupted;
    bool disturb;
  } cases[] = {
      {"defaults, quiet handler", kFpuDefault, false},
      {"defaults, handler leaves its state", kFpuDefault, true},
      {"rounding down, inexact seen, handler leaves its state", {0x3F80u | 0x20u, 0x077Fu, 0}, true},
      {"rounding up, flush to zero, x87 zero divide pending, quiet handler", {0xDF80u, 0x0B7Fu, 0x0004u}, false},
      {"53-bit x87 precision, x87 flags pending, handler leaves its state", {0x1F80u, 0x027Fu, 0x0021u}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    fpu_disturb = c.disturb;
    fpu_set(c.interrupted);
    sim_intc_raise(VT3626_INT_TIMER_D);
    FpuView after = fpu_view();
    fpu_set(kFpuDefault);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(after, c.interrupted);
    EXPECT_EQ(fpu_seen.cw, vt3626_saved_fpucw);
    EXPECT_EQ(fpu_seen.sw & 0x3Fu, 0u);  // no x87 exception pending in the handler
  }

  // Delivered as a signal while the processor computes: the same.
  const FpuView interrupted = {0x3F80u | 0x20u, 0x077Fu, 0x0001u};
  calls.clear();
  fpu_disturb = true;
  uint64_t entries = sim_cpu_entries();
  std::atomic<bool> spinning{false};
  std::thread raiser([&] {
    while (!spinning.load()) std::this_thread::yield();
    sim_intc_raise(VT3626_INT_TIMER_D);
  });
  fpu_set(interrupted);
  FpuView during = interrupted;
  spinning.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim_cpu_entries() == entries && during == interrupted && std::chrono::steady_clock::now() < until)
    during = fpu_view();
  during = fpu_view();
  fpu_set(kFpuDefault);
  raiser.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(during, interrupted);
}

int resets;
void count_reset() { resets++; }

char thread_state(const std::string& stat_path) {
  FILE* f = fopen(stat_path.c_str(), "r");
  if (!f) return '?';
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  const char* close_paren = strrchr(buf, ')');
  return n && close_paren && close_paren[1] == ' ' ? close_paren[2] : '?';
}

TEST_F(Interrupts, HostInterruptCallsTheResetHookOnlyForStopsInsideTheImage) {
  install(VT3626_INT_HOST, (vt3626_int_handler)record<18>);
  void (*saved)(void) = vt3626_host_reset_handler;
  vt3626_host_reset_handler = count_reset;
  vt3626_enable_hardware_int(VT3626_INT_HOST);
  volatile uint32_t* stop = vt3626_cfg_word(VT3626_CFG_STOP_WORD);
  resets = 0;

  sim_intc_raise(VT3626_INT_HOST);  // no stop request: the vector's handler
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(calls.size(), 1u);

  *stop = VT3626_STOP_REQUEST;
  sim_intc_raise(VT3626_INT_HOST);  // taken on this code's own call: inside the image
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(calls.size(), 2u);

  // Taken while the processor waits in the C library: outside the image, no jump.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t cpu = static_cast<pid_t>(syscall(SYS_gettid));
  uint64_t entries = sim_cpu_entries();
  std::thread raiser([&] {
    std::string stat = "/proc/self/task/" + std::to_string(cpu) + "/stat";
    for (int i = 0; i < 5000 && thread_state(stat) != 'S'; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim_intc_raise(VT3626_INT_HOST);
    for (int i = 0; i < 5000 && sim_cpu_entries() == entries; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
  });
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  raiser.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(sim_addr_in_image(ulInterruptedEip));

  // With the host-reset mode word the hook replaces the vector's handler.
  *vt3626_cfg_word(VT3626_CFG_HOST_RESET_MODE) = 1;
  *stop = 0;
  sim_intc_raise(VT3626_INT_HOST);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(calls.size(), 3u);
  *vt3626_cfg_word(VT3626_CFG_HOST_RESET_MODE) = 0;
  vt3626_host_reset_handler = saved;
}

// Set-ups for another core and for a first-generation board install other entries; the
// regular set-up of this core comes back at the end.
TEST_F(Interrupts, SetUpInstallsTheEntryOfItsCoreAndGeneration) {
  sim_irq_disable();
  sim_core_set_id(2);
  ASSERT_EQ(iVtInitLlIrHandling(), 0);
  EXPECT_EQ(guiVt3626Version, 4u);
  EXPECT_EQ(sim_intr_gate(0xF2), &VtLlIrHandlerEntry2);
  EXPECT_EQ(giVt3626Intnum, 7);
  EXPECT_EQ(apic_read(APIC_TASKPRI), 0xEFu);
  EXPECT_NE(apic_read(APIC_LVTT) & APIC_LVT_MASKED, 0u);
  EXPECT_EQ(sim_reg_read32(0x10000084u), 0xFDF8F000u + 2 * 0x101u);
  EXPECT_TRUE(sim_ioapic_irq_masked(5));
  EXPECT_FALSE(sim_ioapic_irq_masked(4));
  sim_irq_enable();
  install(VT3626_INT_TIMER_A, (vt3626_int_handler)record<11>);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_A);
  sim_intc_raise(VT3626_INT_TIMER_A);
  ASSERT_EQ(calls.size(), 1u);

  sim_irq_disable();
  sim_core_set_id(5);
  uint32_t lines = sim_printk_count();
  EXPECT_EQ(iVtInitLlIrHandling(), 0);
  EXPECT_GT(sim_printk_count(), lines);
  EXPECT_EQ(std::string(sim_printk_last()), "low_level_int: unsupported processor core id (uiProcId=5)");

  sim_core_set_id(0);
  sim_board_set_generation(1);
  *vt3626_cfg_word(VT3626_CFG_BOARD_VERSION) = 3;
  EXPECT_EQ(iVtInitLlIrHandling(), 0);
  EXPECT_EQ(guiVt3626Version, 1u);
  EXPECT_EQ(sim_intr_gate(irq_vector[5]), &VtLlIrHandlerEntry0);
  EXPECT_FALSE(sim_ioapic_irq_masked(5));
  EXPECT_TRUE(sim_ioapic_irq_masked(6));
  EXPECT_EQ(sim_port_value(0x21), 0xFB);
  EXPECT_EQ(sim_port_value(0xA1), 0xEF);
  sim_irq_enable();
  calls.clear();
  install(VT3626_INT_TIMER_A, (vt3626_int_handler)record<11>);
  sim_intc_raise(VT3626_INT_TIMER_A);
  EXPECT_EQ(calls.size(), 1u);

  sim_irq_disable();
  sim_board_set_generation(2);
  *vt3626_cfg_word(VT3626_CFG_BOARD_VERSION) = SIM_FW_BOARD_VERSION;
  for (unsigned irq = 0; irq < 24; ++irq) unmask_IO_APIC_irq(irq);
  EXPECT_EQ(iVtInitLlIrHandling(), 0);
  sim_irq_enable();
}

TEST_F(Interrupts, LinuxInterruptsGoToAFreeCoreAndComeBack) {
  spin_lock(&sgtBusyCoreLock);
  for (int c = 0; c < 4; ++c) sgaiBusyCore[c] = 0;
  sgaiBusyCore[1] = 1;  // core 1 runs another image
  int dest = iIrRRGetAndAllocDestCore();
  EXPECT_EQ(dest, 2);
  EXPECT_EQ(sgaiBusyCore[0], 1);
  EXPECT_EQ(iRerouteInterrupts(dest), 1);
  for (unsigned irq : {0u, 4u, 14u}) EXPECT_EQ(sim_irq_affinity(irq), 1u << 2);
  EXPECT_EQ(iRerouteInterrupts(7), 0);  // no such core: refused and logged
  EXPECT_EQ(iIrRRReleaseCurrentCore(), 0);
  EXPECT_EQ(sgaiBusyCore[0], 0);
  sgaiBusyCore[1] = 0;
  spin_unlock(&sgtBusyCoreLock);

  // After the hand-back the board's interrupt no longer reaches this core.
  install(VT3626_INT_TIMER_A, (vt3626_int_handler)record<11>);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_A);
  sim_irq_disable();
  vDisableVtIrqEnableLinuxIrqs();
  EXPECT_EQ(apic_read(APIC_TASKPRI), 0u);
  EXPECT_EQ(apic_read(APIC_LVTT), APIC_LVT_MASKED);
  sim_irq_enable();
  sim_intc_raise(VT3626_INT_TIMER_A);
  EXPECT_TRUE(calls.empty());
  sim_irq_disable();
  EXPECT_EQ(iVtInitLlIrHandling(), 0);  // the vector table starts empty again
  install(VT3626_INT_TIMER_A, (vt3626_int_handler)record<11>);
  sim_irq_enable();
  EXPECT_EQ(calls.size(), 1u);
}

// ---- interrupt-lock monitor ------------------------------------------------------------

class LockMonitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    torlib_int_disable_max_time = 0;
    torlib_int_disable_max_time_flt = 0;
    torlib_int_disable_max_time_ip = 0;
    torlib_int_lock_count = 0;
    torlib_int_lock_long_count = 0;
    sim_clock_set_read_increment(0);
  }
  void TearDown() override { torlib_rtk_set_rt_mode(0); }
};

TEST_F(LockMonitor, RecordsOnlyLongLocksInRealTimeMode) {
  struct Case {
    int rt_mode;
    uint64_t ticks;
    uint64_t max_after;
    uint32_t long_after;
  };
  // 1 GHz: 10 us is 10000 ticks.
  const Case cases[] = {
      {1, 9000, 0, 0},       // 9 us
      {0, 50000, 0, 0},      // idle mode
      {1, 10000, 0, 0},      // exactly the threshold
      {1, 11000, 11000, 1},  // 11 us
      {1, 10500, 11000, 2},  // long, but not longer than the maximum
      {1, 20000, 20000, 3},
  };
  uint32_t count = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(torlib_rtk_set_rt_mode(c.rt_mode), c.rt_mode);
    torlib_check_int_lock_duration(c.ticks);
    count += c.rt_mode;
    EXPECT_EQ(torlib_int_disable_max_time, c.max_after) << c.ticks;
    EXPECT_EQ(torlib_int_lock_long_count, c.long_after) << c.ticks;
    EXPECT_EQ(torlib_int_lock_count, count) << c.ticks;
  }
  EXPECT_DOUBLE_EQ(torlib_int_disable_max_time_flt, 20000 * vt3626_cpu_prd);
  EXPECT_TRUE(sim_addr_in_image(torlib_int_disable_max_time_ip));
}

TEST_F(LockMonitor, NestedLocksRestoreTheFlagAndReportTheirOwnLengths) {
  torlib_rtk_set_rt_mode(1);
  ASSERT_TRUE(sim_irq_enabled());
  torlib_int_lock_t outer = torlib_int_lock();
  EXPECT_FALSE(sim_irq_enabled());
  sim_clock_advance(6000);
  torlib_int_lock_t inner = torlib_int_lock();
  sim_clock_advance(6000);
  torlib_int_unlock(inner);  // 6 us: not recorded
  EXPECT_FALSE(sim_irq_enabled());
  EXPECT_EQ(torlib_int_disable_max_time, 0u);
  sim_clock_advance(1000);
  torlib_int_unlock(outer);  // 13 us from its own start
  EXPECT_TRUE(sim_irq_enabled());
  EXPECT_EQ(torlib_int_disable_max_time, 13000u);
  EXPECT_EQ(torlib_int_lock_count, 2u);
  EXPECT_EQ(torlib_int_lock_long_count, 1u);
}

// In a child board process: the application ends through the exit handler, with the
// exception word set; the stop, asked for beforehand, ends the process.
TEST(DefaultHandler, DISABLED_Child) {
  ktest_boot();
  msg_debug_hook_set([](int, int, int module, int number, const char*) {
    if (module == 5 && number == 14) {
      char line[64];
      int n = snprintf(line, sizeof line, "exception id %u\n", *vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID));
      ssize_t w = write(2, line, static_cast<size_t>(n));
      (void)w;
    }
    return 1;
  });
  *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = VT3626_STOP_REQUEST;
  default_int_handler();
}

TEST(DefaultHandler, EndsTheApplicationWithAWarning) {
  ktest::ChildResult r = ktest::run_disabled_test("DefaultHandler.DISABLED_Child");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning (5, 0):  An unexpected interrupt occured (with no handler installed). "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error (5, 14): Application terminated."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exception id 31"), std::string::npos) << r.err;
}

}  // namespace
