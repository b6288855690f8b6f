// The VT3741's interrupt-lock pair and its time-base read in seconds, against the VT3626's
// lock pair (the same steps as its inline pair in int3626.h: flag saved, time-stamp read,
// length reported) and its time-stamp read, interleaved in batches in one VT3741 board
// process on the real-time clock. Prints nanoseconds per call (median of the batches) and
// the ratios.
//
// usage: zpr_bench_vt3741_lock [batches]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vt3741.h"
#include "zpr_sim.h"

namespace {

// ---- the VT3626's forms, as its kernel headers have them -----------------------------
volatile uint64_t anchor_start, anchor_max;
__attribute__((noinline)) void anchor_check(uint64_t ticks) {
  if (ticks > anchor_max) anchor_max = ticks;
}
struct AnchorLock {
  unsigned long flags;
  uint64_t start;
};
inline AnchorLock anchor_lock() {
  AnchorLock l;
  l.flags = sim_irq_save();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  l.start = sim_tsc_read();
  anchor_start = l.start;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return l;
}
inline void anchor_unlock(AnchorLock l) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint64_t now = sim_tsc_read();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  anchor_check(now - l.start);
  sim_irq_restore(l.flags);
}
struct Stamp {
  uint32_t macro, micro;
};
__attribute__((noinline)) void anchor_timestamp(Stamp* out) {
  uint64_t c = sim_tsc_read();
  out->macro = uint32_t(c >> 32);
  out->micro = uint32_t(c);
}

// ---- one batch of each -----------------------------------------------------------------
constexpr int kCalls = 200000;
volatile double sink;

template <class F>
double ns_per_call(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  sim_clock_set_stepped(0);
  vt3741_clocks_init();
  sim_irq_enable();
  std::vector<double> lock41, lock26, tb41, ts26;
  for (int b = 0; b < batches; ++b) {
    lock41.push_back(ns_per_call([] { vt3741_unlock(vt3741_lock()); }));
    lock26.push_back(ns_per_call([] { anchor_unlock(anchor_lock()); }));
    tb41.push_back(ns_per_call([] { sink = vt3741_timebase_fltread(); }));
    ts26.push_back(ns_per_call([] {
      Stamp s;
      anchor_timestamp(&s);
      sink = double(s.micro);
    }));
  }
  const double l41 = median(lock41), l26 = median(lock26), t41 = median(tb41), t26 = median(ts26);
  std::printf("lock pair       VT3741 %8.1f ns   VT3626 %8.1f ns   ratio %.2f\n", l41, l26, l41 / l26);
  std::printf("time read       VT3741 %8.1f ns   VT3626 %8.1f ns   ratio %.2f (time base in seconds / time stamp)\n",
              t41, t26, t41 / t26);
  return 0;
}
