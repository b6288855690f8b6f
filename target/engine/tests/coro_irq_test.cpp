// A coroutine interrupted by the board timer at arbitrary points, whose handler enters
// another coroutine and returns: the interrupted coroutine, its own switches and its
// locals come through unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "coro.h"
#include "zpr_sim.h"

namespace {

constexpr uint64_t kPeriod = 1000;
constexpr unsigned kInterrupts = 3000;

coroutine* worker;
coroutine* handler_co;
coroutine* ping;
std::atomic<unsigned> handled;
std::atomic<unsigned> bad_in_handler;

void* handler_fn(void* v) {
  // Suspend once per interrupt; the interrupt's co_call continues us.
  while (!co_cancelled(co_current)) v = co_resume(reinterpret_cast<void*>(reinterpret_cast<intptr_t>(v) + 1));
  return nullptr;
}

void on_timer(unsigned) {
  int saved = errno;
  coroutine* interrupted = co_current;
  intptr_t r = reinterpret_cast<intptr_t>(co_call(handler_co, reinterpret_cast<void*>(7)));
  if (r != 8 || co_current != interrupted || handler_co->caller != interrupted) bad_in_handler++;
  handled++;
  errno = saved;
}

void* ping_fn(void* v) { return v; }

struct WorkerResult {
  uint64_t sum = 0;
  unsigned calls = 0;
  bool ok = true;
};
WorkerResult result;

void* worker_fn(void*) {
  // Work that keeps values in registers and switches to another coroutine itself, so
  // interrupts also land inside co_call.
  volatile double x = 1.0;
  uint64_t sum = 0;
  unsigned i = 0;
  while (handled.load(std::memory_order_relaxed) < kInterrupts) {
    intptr_t r = reinterpret_cast<intptr_t>(co_call(ping, reinterpret_cast<void*>(static_cast<intptr_t>(i))));
    if (r != static_cast<intptr_t>(i) || co_current != worker) result.ok = false;
    sum += static_cast<uint64_t>(r);
    x = x * 1.0000001;
    ++i;
  }
  result.calls = i;
  result.sum = sum;
  if (static_cast<uint64_t>(i) * (i - 1) / 2 != sum) result.ok = false;
  return nullptr;
}

TEST(CoroIrq, TimerHandlerEntersAnotherCoroutineAndReturns) {
  ASSERT_TRUE(sim_clock_is_stepped());
  worker = co_create(worker_fn, nullptr, STACK_SIZE);
  handler_co = co_create(handler_fn, nullptr, STACK_SIZE);
  ping = co_create(ping_fn, nullptr, STACK_SIZE);
  ASSERT_TRUE(worker && handler_co && ping);
  sim_irq_disable();
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_timer);
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  ASSERT_EQ(sim_timer_start(SIM_TIMER_A, kPeriod, 1, SIM_IRQ_TIMER_A), 0);
  handled = 0;
  sim_irq_enable();
  // The timer is moved from another thread, so its interrupt arrives as a signal at
  // whatever instruction the worker is on.
  std::thread device([] {
    for (unsigned n = 0; n < kInterrupts; ++n) {
      unsigned before = handled.load();
      sim_clock_advance(kPeriod);
      while (handled.load() == before) std::this_thread::yield();
    }
  });
  co_call(worker, nullptr);
  device.join();
  sim_timer_stop(SIM_TIMER_A);
  sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
  EXPECT_EQ(handled.load(), kInterrupts);
  EXPECT_EQ(bad_in_handler.load(), 0u);
  EXPECT_TRUE(result.ok);
  EXPECT_GT(result.calls, 0u);
  EXPECT_EQ(co_current, &co_main);
  co_delete(worker);
  co_delete(handler_co);
  co_delete(ping);
}

}  // namespace
