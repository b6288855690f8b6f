// The unit's task and interrupt events as a host finds them: the common event log's active
// host buffer after the background service's copy, complete records in sequence order.
// Clearing remembers the next sequence number; every category is logged in ring mode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vtelog.h"
#include "vtstd.h"
#include "zpr_sim.h"

struct elog_tap_event {
  std::uint32_t sequence, code, step, task_id;
  ts_timestamp_struct time;
};
#define ELOG_TAP_EVENTS 256u

inline std::uint32_t &elog_tap_floor() {
  static std::uint32_t floor;
  return floor;
}

inline std::vector<elog_tap_event> elog_tap_all() {
  std::vector<elog_tap_event> out;
  elog_info_struct *info = elog_info();
  if (!info) return out;
  elog_service();
  const auto *r = static_cast<const elog_event_struct *>(
      sim_board_to_ptr(info->active_buffer ? info->host_buffer1 : info->host_buffer0));
  for (std::uint32_t i = 0; i < info->records_per_buffer; ++i)
    if (r[i].sequence == r[i].sequence_end && r[i].event_code)
      out.push_back({r[i].sequence, r[i].event_code, r[i].data1, r[i].data2, {r[i].ts_macro, r[i].ts_micro}});
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.sequence < b.sequence; });
  return out;
}

// Copies up to cap events logged since the last clear, oldest first; the number held.
inline unsigned elog_tap_read(elog_tap_event *to, unsigned cap) {
  unsigned n = 0;
  for (const auto &e : elog_tap_all())
    if (e.sequence >= elog_tap_floor()) {
      if (n < cap) to[n] = e;
      ++n;
    }
  return n;
}

inline void elog_tap_clear() {
  const std::uint32_t categories = elog_categories;
  if (elog_init() == 0) elog_category_write(categories);  // a first set-up starts with none
  elog_buffer_mode_set(0);
  const auto all = elog_tap_all();
  if (!all.empty()) elog_tap_floor() = all.back().sequence + 1;
}
