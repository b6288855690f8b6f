// The interval timer's handler per release, with 1 and with 128 periodic events queued,
// against the timer-A family's handler releasing a task, interleaved in one run: timer A
// fires every millisecond and the interval events half a millisecond after, so each step
// of the stepped clock serves one of the two. The wall time of a step is charged to the
// source whose task ran in it; the simulator's own part of a step is the same for both.
// With 128 events, each release's successor is queued behind the 127 others.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ktest_boot.h"
#include "rtk3626.h"
#include "rtk_it.h"
#include "zpr_sim.h"

namespace {

int interval_runs, timer_a_runs;
void count_interval(rtk_task_struct*) { ++interval_runs; }
void count_timer_a(rtk_task_struct*) { ++timer_a_runs; }

bool boot() {
  static const bool ok = [] {
    ktest_boot();
    if (!sim_clock_is_stepped() || !rtk_initialize()) return false;
    for (int se = 0; se < RTK_IT_EVENTS; ++se) {
      rtk_task_struct* t = rtk_create_task(count_interval, 2, RTK_OVC_COUNT, nullptr, 0, 0);
      if (!t || rtk_bind_interrupt(RTK_SERVICE_INTERVAL, se, t, 0.0, RTK_MODE_LOCAL, -1, nullptr) != 0) return false;
      rtk_subint_enable(RTK_SERVICE_INTERVAL, se, -1);
    }
    rtk_task_struct* a = rtk_create_task(count_timer_a, 2, RTK_OVC_COUNT, nullptr, 0, 0);
    if (!a || rtk_bind_interrupt(RTK_SERVICE_TIMER_A, 0, a, 1e-3, RTK_MODE_LOCAL, -1, nullptr) != 0) return false;
    sim_irq_enable();  // the background's state: interrupts are served
    return true;
  }();
  return ok;
}

void BM_IntervalReleaseAgainstTimerA(benchmark::State& state) {
  if (!boot()) {
    state.SkipWithError("the kernel did not start on the stepped clock");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  for (int k = 0; k < n; ++k)
    rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, k, -1, (k + 0.5) * 1e-3, 0.0, n * 1e-3, nullptr);
  rtk_subint_enable(RTK_SERVICE_TIMER_A, 0, -1);
  double interval_ns = 0, timer_a_ns = 0;
  int64_t interval_steps = 0, timer_a_steps = 0;
  for (auto _ : state) {
    const int i0 = interval_runs, a0 = timer_a_runs;
    const auto t0 = std::chrono::steady_clock::now();
    sim_clock_step();
    const double d = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (interval_runs != i0 && timer_a_runs == a0) {
      interval_ns += d;
      ++interval_steps;
    } else if (timer_a_runs != a0 && interval_runs == i0) {
      timer_a_ns += d;
      ++timer_a_steps;
    }
  }
  rtk_subint_disable(RTK_SERVICE_TIMER_A, 0, -1);
  for (int k = 0; k < n; ++k) rtk_get_task_pointer(RTK_SERVICE_INTERVAL, k, -1)->sample_time = 0.0;
  rtk_it_queue_reset();
  if (interval_steps == 0 || timer_a_steps == 0) {
    state.SkipWithError("the two sources did not alternate");
    return;
  }
  const double per_interval = interval_ns / static_cast<double>(interval_steps);
  const double per_timer_a = timer_a_ns / static_cast<double>(timer_a_steps);
  state.counters["interval_ns"] = per_interval;
  state.counters["timerA_ns"] = per_timer_a;
  state.counters["ratio"] = per_interval / per_timer_a;
  state.counters["queued"] = n;
}
// Enough steps for both sources at once: a first run of one step would serve only one.
BENCHMARK(BM_IntervalReleaseAgainstTimerA)->Arg(1)->Arg(RTK_IT_EVENTS)->Iterations(40000)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
