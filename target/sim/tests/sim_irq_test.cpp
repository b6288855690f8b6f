// Virtual CPU and interrupt controller: latching, delivery on enable, nesting, and no
// lost interrupt under a raising thread.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "zpr_sim.h"

namespace {

std::vector<unsigned> order;
unsigned max_depth;

void record(unsigned n) {
  order.push_back(n);
  max_depth = std::max(max_depth, sim_cpu_entry_depth());
}

void unmask(std::initializer_list<unsigned> lines) {
  uint32_t mask = sim_reg_read32(SIM_VT3626_INT_MASK);
  for (unsigned n : lines) mask &= ~(1u << (n - 1));
  sim_reg_write32(SIM_VT3626_INT_MASK, mask);
}

class SimIrq : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
    sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
    sim_ref_dispatch_install();
    order.clear();
    max_depth = 0;
    sim_irq_enable();
  }
  void TearDown() override {
    sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
    for (unsigned n = 1; n < 32; ++n) sim_ref_set_handler(n, nullptr);
  }
};

TEST_F(SimIrq, ControllerRegistersLatchAcknowledgeAndPrioritise) {
  sim_irq_disable();
  sim_intc_raise(SIM_IRQ_TIMER_B);
  sim_intc_raise(SIM_IRQ_HOST);
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_FLAGS), (1u << 11) | (1u << 17));
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_HIGHEST), 0u);  // all masked
  unmask({SIM_IRQ_TIMER_B, SIM_IRQ_HOST});
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_HIGHEST) >> 27, unsigned(SIM_IRQ_TIMER_B));
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 1u << 11);  // write 1 to clear
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_HIGHEST) >> 27, unsigned(SIM_IRQ_HOST));
  sim_intc_raise(SIM_IRQ_BUS0 + 2);
  sim_reg_write32(SIM_VT3626_INT_BUSACK, 0xFFFFFFFFu);  // only bus lines are touched
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_FLAGS), 1u << 17);
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
  sim_irq_enable();
  EXPECT_TRUE(order.empty());  // no handler installed: nothing called, nothing left
}

TEST_F(SimIrq, LatchedWhileDisabledAndDeliveredOnEnableInPriorityOrder) {
  for (unsigned n : {SIM_IRQ_TIMER_A, SIM_IRQ_TIMER_D, SIM_IRQ_WATCHDOG}) sim_ref_set_handler(n, record);
  unmask({SIM_IRQ_TIMER_A, SIM_IRQ_TIMER_D, SIM_IRQ_WATCHDOG});
  unsigned long flag = sim_irq_save();
  EXPECT_EQ(flag, 1u);
  sim_intc_raise(SIM_IRQ_TIMER_D);
  sim_intc_raise(SIM_IRQ_TIMER_A);
  sim_intc_raise(SIM_IRQ_WATCHDOG);
  EXPECT_TRUE(order.empty());
  sim_irq_restore(flag);
  EXPECT_EQ(order, (std::vector<unsigned>{SIM_IRQ_WATCHDOG, SIM_IRQ_TIMER_A, SIM_IRQ_TIMER_D}));
  EXPECT_EQ(max_depth, 1u);
  // A restore to "disabled" delivers nothing.
  sim_irq_disable();
  sim_intc_raise(SIM_IRQ_TIMER_A);
  sim_irq_restore(0);
  EXPECT_EQ(order.size(), 3u);
  sim_irq_enable();
  EXPECT_EQ(order.size(), 4u);
}

TEST_F(SimIrq, MaskedSourceWaitsForItsUnmask) {
  sim_ref_set_handler(SIM_IRQ_UART, record);
  sim_intc_raise(SIM_IRQ_UART);
  EXPECT_TRUE(order.empty());
  unmask({SIM_IRQ_UART});
  EXPECT_EQ(order, std::vector<unsigned>{SIM_IRQ_UART});
}

void nested_outer(unsigned n) {
  order.push_back(n);
  sim_intc_raise(SIM_IRQ_TIMER_A);  // latched: the flag is off in a handler
  order.push_back(50 + n);
  sim_irq_enable();  // now it nests
  sim_irq_disable();
  order.push_back(100 + n);
}

TEST_F(SimIrq, HandlerWithFlagOnIsInterruptedByTheNextSource) {
  sim_ref_set_handler(SIM_IRQ_TIMER_B, nested_outer);
  sim_ref_set_handler(SIM_IRQ_TIMER_A, record);
  unmask({SIM_IRQ_TIMER_A, SIM_IRQ_TIMER_B});
  sim_intc_raise(SIM_IRQ_TIMER_B);
  EXPECT_EQ(order,
            (std::vector<unsigned>{SIM_IRQ_TIMER_B, 50 + SIM_IRQ_TIMER_B, SIM_IRQ_TIMER_A, 100 + SIM_IRQ_TIMER_B}));
  EXPECT_EQ(max_depth, 2u);
}

// The handler's count, which the device sleeps on in the kernel (futex), woken by the
// handler: a device that polled with yield() would hold the core the CPU thread needs on a
// busy machine, and every hand-off would cost a scheduler tick.
std::atomic<uint32_t> handled;
void count(unsigned) {
  handled.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, &handled, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);  // async-signal-safe
}

// Sleeps until handled differs from seen; false when nothing came for seconds (a lost interrupt).
bool wait_handled(uint32_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handled.load(std::memory_order_acquire) == seen) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    timespec slice{0, 10'000'000};
    syscall(SYS_futex, &handled, FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
  }
  return true;
}

TEST_F(SimIrq, NoInterruptIsLostWhileTheCpuTogglesItsFlag) {
  static_assert(sizeof(handled) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  sim_ref_set_handler(SIM_IRQ_HOST, count);
  unmask({SIM_IRQ_HOST});
  handled = 0;
  // Raises land at random points of the CPU's loop: mostly while its flag is off (latched,
  // delivered by the restore), some in the few instructions between the restore's store
  // of the flag and its claim in the delivery, which is where a lost or doubled interrupt
  // would come from.
  constexpr unsigned kRaises = 20000;
  std::atomic<bool> done{false};
  std::atomic<unsigned> lost_at{0};
  // The device raises, then waits for the handler before raising again, so every raise
  // must become exactly one handler call.
  std::thread device([&] {
    for (unsigned i = 0; i < kRaises; ++i) {
      uint32_t seen = handled.load(std::memory_order_acquire);
      sim_intc_raise(SIM_IRQ_HOST);
      if (!wait_handled(seen)) {
        lost_at = i + 1;
        break;
      }
    }
    done = true;
  });
  volatile unsigned sink = 0;
  while (!done) {
    unsigned long f = sim_irq_save();
    for (int i = 0; i < 50; ++i) sink = sink + i;
    sim_irq_restore(f);
  }
  device.join();
  EXPECT_EQ(lost_at.load(), 0u) << "raise " << lost_at.load() << " was never handled";
  EXPECT_EQ(handled.load(), kRaises);
}

}  // namespace
