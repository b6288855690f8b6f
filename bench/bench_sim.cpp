// Simulator costs in a board process: the interrupt-lock pair, interrupt delivery from a
// line raise to the handler (on the CPU and from another thread), and the board heap's
// locked malloc/free pair against the C library's own allocator in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "zpr_sim.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace {

void BM_InterruptLockPair(benchmark::State& state) {
  for (auto _ : state) {
    unsigned long f = sim_irq_save();
    benchmark::ClobberMemory();
    sim_irq_restore(f);
  }
}
BENCHMARK(BM_InterruptLockPair);

std::atomic<uint64_t> handled_at;
void stamp(unsigned) { handled_at.store(sim_tsc_read(), std::memory_order_release); }

void prepare() {
  sim_clock_set_stepped(0);  // real time stamps
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_HOST, stamp);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_HOST - 1)));
}

void BM_DeliveryOnCpu(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    sim_intc_raise(SIM_IRQ_HOST);
    benchmark::DoNotOptimize(handled_at.load());
  }
}
BENCHMARK(BM_DeliveryOnCpu);

void BM_DeliveryFromDeviceThread(benchmark::State& state) {
  prepare();
  std::atomic<int> go{0};
  std::atomic<uint64_t> raised_at{0};
  std::atomic<bool> quit{false};
  std::thread device([&] {
    while (!quit.load()) {
      if (go.exchange(0)) {
        raised_at.store(sim_tsc_read());
        sim_intc_raise(SIM_IRQ_HOST);
      }
    }
  });
  for (auto _ : state) {
    handled_at.store(0);
    go.store(1);
    while (handled_at.load(std::memory_order_acquire) == 0) {}
    state.SetIterationTime(double(handled_at.load() - raised_at.load()) / double(sim_tsc_hz()));
  }
  quit = true;
  device.join();
}
BENCHMARK(BM_DeliveryFromDeviceThread)->UseManualTime();

void BM_BoardHeapPair(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  for (auto _ : state) {
    void* p = malloc(n);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_BoardHeapPair)->Arg(16)->Arg(256)->Arg(4096);

void BM_LibcHeapPair(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  for (auto _ : state) {
    void* p = __libc_malloc(n);
    benchmark::DoNotOptimize(p);
    __libc_free(p);
  }
}
BENCHMARK(BM_LibcHeapPair)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
