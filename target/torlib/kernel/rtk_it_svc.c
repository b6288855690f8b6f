/* The interval service: its interrupt handlers, the disable function that parks an
 * entry's periodic events, and the init function of a binding. Putting parked events back
 * when an entry is enabled is the board's (rtk_it_3626.c, the VT3741's rtk3741_it.c). */
#include "rtk_it_internal.h"

#include <math.h>

#include "zpr_sim.h"

enum { LOCAL, GENERAL, IDLE };

/* ---- the interrupt ------------------------------------------------------------------------ */

static void limit_from_now(ts_timestamp_struct *limit) {
  ts_timestamp_struct now, isr = {0, rtk_it_min_mit_isr};
  rtk_it_ts_read_fast(&now);
  rtk_it_ts_add(&now, &isr, limit);
}

/* The next release of a periodic event E (and of its deadline D): the first point of E's
 * grid after now. A handler held back past a whole period skips the points it missed
 * instead of programming a value the counter has passed (which would wait for the wrap). */
static void successor(const rtk_it_event_struct *ev, double period, const rtk_it_event_struct *deadline) {
  ts_timestamp_struct now;
  rtk_it_ts_read_fast(&now);
  double late = rtk_it_ts_interval(&ev->due_time, &now);
  double k = late >= period ? floor(late / period) + 1.0 : 1.0;
  uint32_t shift = (uint32_t)((uint64_t)k * it_period_ticks(period));
  ts_timestamp_struct due, step;
  rtk_it_ts_calculate(k * period, &step);
  rtk_it_ts_add(&ev->due_time, &step, &due);
  rtk_it_event_struct *next =
      it_queue_at(ev->service, ev->subentry, ev->timer_value + shift, &due, 0, k * period - late);
  if (next) next->time_table = ev->time_table;
  if (!deadline) return;
  ts_timestamp_struct dl_due;
  rtk_it_ts_add(&deadline->due_time, &step, &dl_due);
  double ahead = rtk_it_ts_interval(&now, &dl_due);
  rtk_it_event_struct *d =
      it_queue_at(deadline->service, deadline->subentry, deadline->timer_value + shift, &dl_due, 1, ahead);
  if (d) d->time_table = deadline->time_table;
  if (next) {
    next->deadline_event = d;
  } else {
    /* No release carries the next deadline: it becomes the task's, and stays queued when
     * this release's delivery hands the task its own, so the lost period is reported. */
    rtk_task_mapping_struct *e = it_entry(ev->service, ev->subentry, NULL);
    if (e && e->task) e->task->dlv_event = d;
  }
}

static void idle_release(int pos, rtk_it_event_struct *deadline) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  e->task->dlv_event = deadline;
  int idle_pos = rtk_it_mapping_pos(rtk_idle_data.service, rtk_idle_data.subentry);
  if (pos == idle_pos) {
    if (--e->step_counter <= 0) {
      e->step_counter = e->reload;
      rtk_idle_function();
    }
  } else if (e->hook) {
    e->hook(pos);
  } else if (e->mode & RTK_MODE_LOCAL) {
    rtk_register_task(e->task);
  }
}

/* Takes the head off the queue and delivers it; its record is freed only after the
 * delivery, so that the next period's registration cannot take it over meanwhile. */
static void process_head(int variant) {
  rtk_it_event_struct *ev = rtk_it_p_next_event;
  const rtk_it_event_struct copy = *ev;
  rtk_it_p_next_event = ev->next;
  ev->next = NULL;
  ev->flags &= ~RTK_IT_QUEUED;
  int pos, deadline = (copy.flags & RTK_IT_DEADLINE) != 0;
  rtk_task_mapping_struct *e = it_entry(copy.service, copy.subentry, &pos);
  if (!e) {
    it_free(ev);
    return;
  }
  if ((variant == IDLE || (variant == GENERAL && !deadline)) && e->ipi_number != 1) it_forward(e);
  if (deadline) {
    it_free(ev);
    if (it_enabled(e)) it_deliver_deadline(pos);
    return;
  }
  double period = it_period(e);
  if (period > 0.0) successor(&copy, period, copy.deadline_event);
  if (it_enabled(e)) {
    if (variant == IDLE) idle_release(pos, copy.deadline_event);
    else it_deliver_release(pos, copy.deadline_event, 0);
  }
  it_free(ev);
}

/* The compare register fired (or an old value came round again): serve the head and
 * whatever falls due within one service time, then program the next head. */
static void interval_interrupt(int variant) {
  rtk_it_event(RTK_EV_INT_START);
  if (!rtk_it_p_next_event) {
    rtk_it_line_mask();
  } else {
    ts_timestamp_struct limit;
    limit_from_now(&limit);
    int first = 1;
    for (rtk_it_event_struct *head = rtk_it_p_next_event; head && (!first || (head->flags & RTK_IT_ARMED)) &&
                                                          rtk_it_ts_compare(&head->due_time, &limit, TS_LESS_EQUAL);
         head = rtk_it_p_next_event) {
      process_head(variant);
      limit_from_now(&limit);
      first = 0;
    }
    it_rearm();
  }
  if (rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
  rtk_it_event(RTK_EV_INT_END);
}

void rtk_interval_handler_local(void) { interval_interrupt(LOCAL); }
void rtk_interval_handler_general(void) { interval_interrupt(GENERAL); }
void rtk_interval_handler_idle(void) { interval_interrupt(IDLE); }

/* ---- disable --------------------------------------------------------------------- */

int it_entry_events(int service, int subentry, rtk_it_handle out[RTK_IT_EVENTS]) {
  int n = 0;
  for (rtk_it_event_struct *ev = rtk_it_p_next_event; ev && n < RTK_IT_EVENTS; ev = ev->next)
    if (ev->service == service && ev->subentry == subentry) out[n++] = rtk_it_handle_of(ev);
  return n;
}

rtk_it_event_struct *it_still_queued(rtk_it_handle h) {
  rtk_it_event_struct *ev = h.event;
  return ev->reuse == h.reuse && (ev->flags & RTK_IT_QUEUED) ? ev : NULL;
}

/* Parks the entry's periodic events at the far end of the queue (due time all ones, not
 * armed) and cancels its one-shots. */
int rtk_interval_disable_fcn(int pos, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (!(e->flags & RTK_F_ENABLED)) return 0;
  rtk_it_lock_t l = rtk_it_lock();
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  d->enabled_count--;
  static rtk_it_handle events[RTK_IT_EVENTS];
  int n = it_entry_events(service, pos - d->map_pos, events);
  int periodic = it_period(e) > 0.0;
  for (int i = 0; i < n; ++i) {
    rtk_it_event_struct *ev = it_still_queued(events[i]);
    if (!ev) continue;
    if (!periodic) {
      it_cancel(ev);
      continue;
    }
    rtk_it_event_struct **link = (rtk_it_event_struct **)&rtk_it_p_next_event;
    while (*link != ev) link = &(*link)->next;
    *link = ev->next;
    while (*link) link = &(*link)->next;
    *link = ev;
    ev->next = NULL;
    ev->due_time = (ts_timestamp_struct){0xFFFFFFFFu, 0xFFFFFFFFu};
    ev->flags &= ~RTK_IT_ARMED;
  }
  it_rearm();
  if (!rtk_it_p_next_event || d->enabled_count == 0) it_line_disable(e);
  e->flags &= ~RTK_F_ENABLED;
  rtk_it_unlock(l);
  return 0;
}

/* ---- init ----------------------------------------------------------------------------------- */

/* The counter is started once and then left running (rtk_it_counter_start_once). A sample
 * time asks for a periodic release from now on. */
int rtk_init_interval_int(int service, int subentry, double sample_time) {
  rtk_it_lock_t l = rtk_it_lock();
  rtk_it_line_mask();
  rtk_it_line_acknowledge();
  rtk_it_counter_start_once();
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (e) e->flags |= RTK_F_INITIALISED;
  rtk_it_unlock(l);
  int status = 0;
  if (sample_time != 0.0) {
    rtk_it_handle h = rtk_it_task_register_rel(service, subentry, -1, sample_time, 0.0, sample_time, &rtk_it_ts_zero);
    if (!h.event) status = 1;
  }
  /* Other entries' events keep their interrupt. */
  l = rtk_it_lock();
  if (rtk_it_p_next_event && rtk_handler_descriptor_table[service].enabled_count > 0)
    rtk_it_line_unmask();
  rtk_it_unlock(l);
  return status;
}
