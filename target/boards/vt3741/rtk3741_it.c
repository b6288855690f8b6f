/* VT3741 interval timer's enable function: the board timer's line, and the re-arming of an
 * entry's periodic events that fell behind while it was disabled (the common interval
 * timer parks them there, rtk_interval_disable_fcn). */
#include "rtk3741_fam.h"
#include "rtk_it.h"
#include "vt3741.h"

enum { MAX_TRIES = 64 }; /* registrations refused as too close before giving up */

/* The first registration the queue keeps, at due or a period later each time one is
 * refused as too close (a release delivered at once is dispatched here). */
static rtk_it_handle register_at(const rtk_it_event_struct *ev, int a, uint32_t due, uint32_t period, int deadline) {
  rtk_it_handle h = {0};
  for (int tries = 0; tries < MAX_TRIES && !h.event; ++tries) {
    ts_timestamp_struct stamp;
    rtk3741_ts_read(&stamp);
    uint32_t now = rtk_it_timer_get();
    due = rtk3741_it_rearm_due(due, now, period);
    h = rtk_it_task_register_tics_abs(ev->service, ev->subentry, a, &stamp, now, due, deadline);
    if (!deadline && rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
  }
  return h;
}

int rtk_interval_enable_fcn(int a, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[a];
  if (e->flags & RTK_F_ENABLED) return 0;
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  d->enabled_count++;
  e->flags |= RTK_F_ENABLED;
  vt3741_disable_hardware_int(1);
  vt3741_reset_interrupt_flag(1);

  /* The entry's events as they stand; the ones registered below are not looked at again. */
  rtk_it_event_struct *late[RTK_IT_EVENTS];
  int n = 0;
  uint32_t lock = vt3741_lock();
  for (rtk_it_event_struct *ev = rtk_it_p_next_event; ev && n < RTK_IT_EVENTS; ev = ev->next)
    if (!(ev->flags & RTK_IT_DEADLINE) && rtk_get_mapping_table_entry(ev->service, ev->subentry) == e) late[n++] = ev;
  vt3741_unlock(lock);

  const double sample_time = e->task ? e->task->sample_time : 0.0;
  const uint32_t period = rtk3741_it_period_ticks(sample_time, e->reload, rtk_it_tics_per_second);
  for (int i = 0; i < n && period != 0; ++i) {
    rtk_it_event_struct *ev = late[i];
    rtk_it_handle old = rtk_it_handle_of(ev);
    lock = vt3741_lock();
    rtk_it_handle h = register_at(ev, a, ev->timer_value, period, 0);
    if (h.event) h.event->time_table = ev->time_table;
    if (h.event && ev->deadline_event) {
      rtk_it_handle l = register_at(ev->deadline_event, a, ev->deadline_event->timer_value, period, 1);
      if (l.event) l.event->time_table = ev->deadline_event->time_table;
      h.event->deadline_event = l.event;
    } else if (h.event) {
      h.event->deadline_event = NULL;
    }
    vt3741_unlock(lock);
    rtk_it_event_cancel(old);
  }
  if (rtk_it_p_next_event && d->enabled_count != 0) vt3741_enable_hardware_int(1);
  return 0;
}
