// A coroutine call and resume round trip (co_call into a coroutine that co_resumes back)
// against Boost.Context's fcontext jump pair, in the same run on the same board process.
#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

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
