// What the jitter benchmarks' boards share: the timer interrupt handler that records the
// lateness of each step-timer release, and the quantiles of what it recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zpr_sim.h"

namespace lateness {

inline std::vector<std::uint64_t> samples;  // ns, one per release, sized before the timer runs
inline volatile std::uint32_t taken;

inline void on_release(unsigned) {
  if (taken < samples.size()) samples[taken] = __atomic_load_n(&sim_ctl()->step_last_lateness_ns, __ATOMIC_RELAXED);
  taken = taken + 1;
}

// The lateness at quantile q of sorted samples v, in microseconds.
inline double quantile_us(const std::vector<std::uint64_t>& v, double q) {
  return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) / 1e3;
}

}  // namespace lateness
