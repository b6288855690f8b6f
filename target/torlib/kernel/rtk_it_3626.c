/* The interval timer's VT3626 part: timer B's counter and compare register, the enable
 * function that puts an entry's parked periodic events back on their grid (with IPI 1
 * configured on the link ports it forwards to), and the service family. */
#include "rtk_it_internal.h"

#include "zpr_sim.h"

uint32_t rtk_it_timer_get(void) {
  uint32_t v = sim_reg_read32(VT3626_TIMER_B_COUNT);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return v;
}

void rtk_it_timer_set_abs(uint32_t value) {
  sim_reg_write32(VT3626_TIMER_B_COMPARE, value);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static int routed(const rtk_task_mapping_struct *e) { return e->ipi_number == 1 && (e->mode & 0x1E); }

/* A parked periodic release goes back on its grid: the second grid point after now,
 * between one and two periods ahead; its deadline keeps its distance. */
static void regrid(rtk_it_event_struct *ev, double period) {
  uint32_t p = it_period_ticks(period), now = rtk_it_timer_get();
  ts_timestamp_struct now_ts;
  rtk_it_ts_read_fast(&now_ts);
  int64_t d = (int32_t)(ev->timer_value - now); /* where the grid point lies from now */
  int64_t k = (2 * (int64_t)p - d) / (int64_t)p;
  if ((2 * (int64_t)p - d) % (int64_t)p < 0) --k;
  uint32_t ahead = (uint32_t)(d + k * (int64_t)p);
  uint32_t tv = ev->timer_value + (uint32_t)(k * (int64_t)p);
  rtk_it_tt_struct *table = ev->time_table;
  rtk_it_event_struct *dl = ev->deadline_event;
  int has_deadline = dl != NULL;
  uint32_t dl_offset = has_deadline ? dl->timer_value - ev->timer_value : 0;
  rtk_it_tt_struct *dl_table = has_deadline ? dl->time_table : NULL;
  int service = ev->service, subentry = ev->subentry;
  it_cancel(ev); /* with its deadline: room for the new pair */

  ts_timestamp_struct due;
  double ahead_s = (double)ahead / rtk_it_tics_per_second;
  ts_timestamp_struct step;
  rtk_it_ts_calculate(ahead_s, &step);
  rtk_it_ts_add(&now_ts, &step, &due);
  rtk_it_event_struct *next = it_queue_at(service, subentry, tv, &due, 0, ahead_s);
  if (!next) return;
  next->time_table = table;
  if (!has_deadline) return;
  double dl_s = ahead_s + (double)dl_offset / rtk_it_tics_per_second;
  rtk_it_ts_calculate(dl_s, &step);
  rtk_it_ts_add(&now_ts, &step, &due);
  rtk_it_event_struct *deadline = it_queue_at(service, subentry, tv + dl_offset, &due, 1, dl_s);
  if (deadline) deadline->time_table = dl_table;
  next->deadline_event = deadline;
}

int rtk_interval_enable_fcn(int pos, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (e->flags & RTK_F_ENABLED) return 0;
  rtk_it_lock_t l = rtk_it_lock();
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  int subentry = pos - d->map_pos;
  d->enabled_count++;
  e->flags |= RTK_F_ENABLED;
  it_line_disable(e);
  rtk_it_line_acknowledge();
  if (routed(e)) {
    const rtk_link_ops *links = rtk_link_ops_get();
    for (int port = 0; port < 4; ++port)
      if (e->mode & (2 << port)) links->ipi_configure(port, 1, 1);
  }
  static rtk_it_handle events[RTK_IT_EVENTS]; /* under the lock: one user at a time */
  int n = it_entry_events(service, subentry, events);
  double period = it_period(e);
  for (int i = 0; i < n; ++i) {
    rtk_it_event_struct *ev = it_still_queued(events[i]);
    if (ev && !(ev->flags & RTK_IT_DEADLINE) && period > 0.0) regrid(ev, period);
  }
  for (int i = 0; i < n; ++i) it_cancel(it_still_queued(events[i])); /* deadlines and one-shots */
  it_rearm();
  if (rtk_it_p_next_event && d->enabled_count > 0) it_line_enable(&rtk_task_mapping_table[pos]);
  rtk_it_unlock(l);
  it_schedule();
  return 0;
}

static int interval_board_init(void) { return rtk_it_initialize() == 0; }

const rtk_service_family rtk_interval_family = {.local = rtk_interval_handler_local,
                                                .general = rtk_interval_handler_general,
                                                .idle = rtk_interval_handler_idle,
                                                .enable = rtk_interval_enable_fcn,
                                                .disable = rtk_interval_disable_fcn,
                                                .init = rtk_init_interval_int,
                                                .board_init = interval_board_init,
                                                .define_entries = NULL};
