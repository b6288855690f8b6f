// A coroutine call and resume round trip (co_call into a coroutine that co_resumes back)
// against Boost.Context's fcontext jump pair, in the same run on the same board process;
// BM_CoCallResume_vs_Fcontext alternates the two batch by batch and prints the ratio.
#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

#include "coro.h"
#include "zpr_sim.h"

namespace {

namespace bc = boost::context::detail;

void* echo(void* v) {
  for (;;) v = co_resume(v);
}

void BM_CoCallResume(benchmark::State& state) {
  coroutine* co = co_create(echo, nullptr, STACK_SIZE);
  intptr_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(co_call(co, reinterpret_cast<void*>(i++)));
  co_delete(co);
}
BENCHMARK(BM_CoCallResume);

void fctx_echo(bc::transfer_t t) {
  for (;;) t = bc::jump_fcontext(t.fctx, t.data);
}

void BM_FcontextRoundTrip(benchmark::State& state) {
  std::vector<unsigned char> stack(STACK_SIZE);
  bc::fcontext_t ctx = bc::make_fcontext(stack.data() + stack.size(), stack.size(), fctx_echo);
  intptr_t i = 0;
  for (auto _ : state) {
    bc::transfer_t t = bc::jump_fcontext(ctx, reinterpret_cast<void*>(i++));
    ctx = t.fctx;
    benchmark::DoNotOptimize(t.data);
  }
}
BENCHMARK(BM_FcontextRoundTrip);

void BM_CoCallResume_vs_Fcontext(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 256;
  coroutine* co = co_create(echo, nullptr, STACK_SIZE);
  std::vector<unsigned char> stack(STACK_SIZE);
  bc::fcontext_t ctx = bc::make_fcontext(stack.data() + stack.size(), stack.size(), fctx_echo);
  double co_ns = 0, fctx_ns = 0, trips = 0;
  intptr_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(co_call(co, reinterpret_cast<void*>(i++)));
    auto t1 = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      bc::transfer_t t = bc::jump_fcontext(ctx, reinterpret_cast<void*>(i++));
      ctx = t.fctx;
      benchmark::DoNotOptimize(t.data);
    }
    auto t2 = Clock::now();
    co_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    fctx_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    trips += kBatch;
  }
  co_delete(co);
  state.counters["coro_ns"] = co_ns / trips;
  state.counters["fcontext_ns"] = fctx_ns / trips;
  state.counters["coro_vs_fcontext"] = co_ns / fctx_ns;
}
BENCHMARK(BM_CoCallResume_vs_Fcontext);

// What a round trip spends on the interrupt flag: two disable-and-restore pairs (the
// switch runs with interrupts off, since a timer interrupt may enter coroutines itself).
void BM_TwoIrqSaveRestorePairs(benchmark::State& state) {
  for (auto _ : state) {
    unsigned long f = sim_irq_save();
    sim_irq_restore(f);
    f = sim_irq_save();
    sim_irq_restore(f);
  }
}
BENCHMARK(BM_TwoIrqSaveRestorePairs);

}  // namespace

BENCHMARK_MAIN();
