/* The interval timer's pool, queue and registrations. Events are kept in due-time order;
 * the compare register of the board's interval counter always holds the head's counter
 * value, or, for a head due more than a counter period ahead (not armed), whatever it
 * held: the counter passes it again within one period and the head is looked at then.
 * The board's counter, line, lock and time stamps come by role from rtk_it_board.h.
 *
 * A compare value the counter has already passed would fire only after the full 2^32
 * wrap, so a head due (nearly) now is programmed a little ahead instead and served late
 * by that little. */
#include "rtk_it_internal.h"

#include <math.h>
#include <string.h>

#include "vtmem.h"
#include "zpr_sim.h"

/* Releases and deadlines wait here as pool records in one queue, and the counter's compare
   register is set for the first of them. A registration turns its delay into a counter value and a
   due time, then either delivers at once or takes a record and enqueues it. Cancelling unlinks the
   record, sets the compare register for the new head and returns the record to the pool. The pool
   must be initialised first. The public cancel, status, rel and abs calls take the lock
   themselves, while the it_ functions and rtk_it_event_register do not. */
rtk_it_event_struct *volatile rtk_it_p_next_event;
rtk_it_event_struct **rtk_it_p_free_events;
/* Counts the records taken. The free ones stand from this index to the end of
   rtk_it_p_free_events, which works as a stack. */
volatile int rtk_it_free_idx;
double rtk_it_tics_per_second, rtk_it_max_timer_interval;
uint32_t rtk_it_min_mit_isr, rtk_it_min_cancel_dist_mit, rtk_it_cancel_tic_offset;
ts_timestamp_struct rtk_it_ts_zero;

static rtk_it_event_struct *pool;

static void cancel_hook(void *event) { it_cancel(event); }

/* A repeated call returns 0 and leaves the queue as it is. If either allocation fails, both are
   undone and pool is null again, so a later call can try anew. */
int rtk_it_initialize(void) {
  if (pool) return 0;
  pool = torlib_calloc(RTK_IT_EVENTS, sizeof *pool);
  rtk_it_p_free_events = torlib_malloc(RTK_IT_EVENTS * sizeof *rtk_it_p_free_events);
  if (!pool || !rtk_it_p_free_events) {
    torlib_free(pool);
    torlib_free(rtk_it_p_free_events);
    pool = NULL;
    rtk_it_p_free_events = NULL;
    return 1;
  }
  for (int i = 0; i < RTK_IT_EVENTS; ++i) rtk_it_p_free_events[i] = &pool[i];
  rtk_it_tics_per_second = rtk_it_board_tick_rate();
  /* The counter has 2^32 values, so this is the time it takes to come round: about 42.9 s at 100
     MHz. */
  rtk_it_max_timer_interval = 4294967296.0 / rtk_it_tics_per_second;
  rtk_it_free_idx = 0;
  rtk_it_p_next_event = NULL;
  ts_timestamp_struct isr;
  rtk_it_ts_calculate(RTK_IT_MIN_ISR_TIME, &isr);
  if (isr.macro != 0) return 1;
  rtk_it_min_mit_isr = isr.micro;
  /* A head nearer than 1.5 interrupt times is too close to program directly; program() then sets
     the compare two interrupt times ahead. With rtk_it_min_mit_isr at 3 the limit is 4, as the
     fraction is cut off. */
  rtk_it_min_cancel_dist_mit = (uint32_t)(1.5 * rtk_it_min_mit_isr);
  rtk_it_cancel_tic_offset = (uint32_t)(2.0 * RTK_IT_MIN_ISR_TIME * rtk_it_tics_per_second);
  rtk_it_event_cancel_hook = cancel_hook;
  return 0;
}

/* ---- entries and the counter's line ------------------------------------------------------- */

rtk_task_mapping_struct *it_entry(int service, int subentry, int *position) {
  int pos = rtk_it_mapping_pos(service, subentry);
  if (pos < 0) return NULL;
  if (position) *position = pos;
  return &rtk_task_mapping_table[pos];
}

int it_enabled(const rtk_task_mapping_struct *e) { return e && (e->flags & RTK_F_ENABLED); }

/* Time between two timer events of the entry, not between two runs of its task: with a sample time
   of 0.01 s and a reload of 5 the timer fires every 0.002 s. The result 0.0 marks an entry without
   a period, whose events are one-shot. */
double it_period(const rtk_task_mapping_struct *e) {
  if (!e || !e->task || e->task == RTK_IT_UNBOUND_TASK || !(e->task->sample_time > 0.0)) return 0.0;
  return e->task->sample_time / (e->reload > 0 ? e->reload : 1);
}

/* Rounds to the nearest tick and keeps the result between 1 and 2^32 - 1, so that a very short
   period still moves the compare value on. */
uint32_t it_period_ticks(double period) {
  double t = floor(period * rtk_it_tics_per_second + 0.5);
  return t < 1.0 ? 1u : t >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)t;
}

static int routed(const rtk_task_mapping_struct *e) {
  return RTK_IT_ROUTING && e && e->ipi_number == 1 && (e->mode & 0x1E);
}
/* The second bit joins only when the entry is also released on this processor. Masking and
   unmasking both take their bits from here, so they act on the same ones. */
static uint32_t route_mask(const rtk_task_mapping_struct *e) {
  return 0x200000u | ((e->mode & RTK_MODE_LOCAL) ? 0x800u : 0u);
}

void it_line_disable(const rtk_task_mapping_struct *e) {
  if (routed(e)) rtk_it_route_mask(route_mask(e));
  else rtk_it_line_mask();
}

void it_line_enable(const rtk_task_mapping_struct *e) {
  if (routed(e)) rtk_it_route_unmask(route_mask(e));
  else rtk_it_line_unmask();
}

/* The public registrations call this after giving up the timer lock, because the scheduler may
   switch tasks. Interrupts stay off from the test to the call, so the pointer cannot change in
   between. */
void it_schedule(void) {
  unsigned long flag = sim_irq_save();
  if (rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
  sim_irq_restore(flag);
}

/* ---- pool ------------------------------------------------------------------------------- */

rtk_it_event_struct *it_take(void) {
  if (!pool || rtk_it_free_idx >= RTK_IT_EVENTS) return NULL;
  rtk_it_event_struct *ev = rtk_it_p_free_events[rtk_it_free_idx++];
  /* The use count survives the clearing and goes up by one, which makes each handle to the
     record's former use fail in live(). */
  uint32_t reuse = ev->reuse + 1u;
  memset(ev, 0, sizeof *ev);
  ev->reuse = reuse;
  return ev;
}

/* A freed record is forgotten by whoever held it: the task whose pending deadline it was
 * and the release it was linked to. */
void it_free(rtk_it_event_struct *ev) {
  rtk_task_mapping_struct *e = it_entry(ev->service, ev->subentry, NULL);
  if (e && e->task && e->task->dlv_event == ev) e->task->dlv_event = NULL;
  if (ev->flags & RTK_IT_DEADLINE)
    for (rtk_it_event_struct *q = rtk_it_p_next_event; q; q = q->next)
      if (q->deadline_event == ev) q->deadline_event = NULL;
  ev->flags = 0;
  /* The record must be out of the queue by now: clearing next on a queued one would cut off the
     events behind it. */
  ev->next = ev->deadline_event = NULL;
  ev->time_table = NULL;
  rtk_it_p_free_events[--rtk_it_free_idx] = ev;
}

static int in_pool(const rtk_it_event_struct *ev) {
  return pool && ev >= pool && ev < pool + RTK_IT_EVENTS &&
         (size_t)((const char *)ev - (const char *)pool) % sizeof *ev == 0;
}

rtk_it_handle rtk_it_handle_of(rtk_it_event_struct *ev) {
  return ev ? (rtk_it_handle){ev, ev->reuse} : (rtk_it_handle){NULL, 0};
}

/* The handle's record while it is queued for that handle's use, else null. */
static rtk_it_event_struct *live(rtk_it_handle h) {
  rtk_it_event_struct *ev = h.event;
  /* The pointer is checked against the pool before the record is read, since a handle comes from
     the caller and may hold anything. */
  if (!in_pool(ev) || ev->reuse != h.reuse || !(ev->flags & RTK_IT_QUEUED)) return NULL;
  return ev;
}

/* ---- the compare register --------------------------------------------------------------- */

static void program(const rtk_it_event_struct *ev) {
  /* Time stamp and counter are read together so that both describe the same moment. An overdue
     event has a negative distance and takes the near branch too. If the limit were 4 us, an event
     3 us away would get the current count plus the offset, and one 10 us away its own timer value. */
  ts_timestamp_struct now;
  rtk_it_ts_read_fast(&now);
  uint32_t ticks = rtk_it_timer_get();
  double ahead = rtk_it_ts_interval(&now, &ev->due_time);
  double min_ahead = (double)rtk_it_min_cancel_dist_mit * rtk_it_ts_micro_period();
  rtk_it_timer_set_abs(ahead < min_ahead ? ticks + rtk_it_cancel_tic_offset : ev->timer_value);
}

static double seconds_until(const rtk_it_event_struct *ev) {
  ts_timestamp_struct now;
  rtk_it_ts_read_fast(&now);
  return rtk_it_ts_interval(&now, &ev->due_time);
}

void it_rearm(void) {
  rtk_it_event_struct *head = rtk_it_p_next_event;
  if (!head) {
    rtk_it_line_mask();
    return;
  }
  if (!(head->flags & RTK_IT_ARMED)) {
    /* With a counter period of 40 s, a head 100 s away stays unarmed until less than 40 s remain.
       Its timer value was computed without the whole rounds, so it can then be programmed
       unchanged. */
    if (!(seconds_until(head) < rtk_it_max_timer_interval)) return;
    head->flags |= RTK_IT_ARMED;
  }
  program(head);
}

/* ---- queue ------------------------------------------------------------------------------ */

static int later(const rtk_it_event_struct *a, const rtk_it_event_struct *b) {
  return rtk_it_ts_compare(&a->due_time, &b->due_time, TS_GREATER);
}

void rtk_it_event_enqueue(rtk_it_event_struct *ev) {
  rtk_it_event_struct *prev = NULL, *cur = rtk_it_p_next_event;
  /* Passing over equal due times keeps events of the same instant in the order they were queued: a
     new event due at 2 goes behind those already waiting for 2. */
  while (cur && !later(cur, ev)) {
    prev = cur;
    cur = cur->next;
  }
  int was_empty = rtk_it_p_next_event == NULL;
  ev->next = cur;
  ev->flags |= RTK_IT_QUEUED;
  if (prev) prev->next = ev;
  else rtk_it_p_next_event = ev;
  /* A leftover interrupt is acknowledged before the compare is programmed, since doing it
     afterwards could wipe out the new event's own. The line was masked when the queue ran empty
     and opens again only for an enabled entry. */
  if (was_empty) {
    rtk_it_line_acknowledge();
    if (ev->flags & RTK_IT_ARMED) program(ev);
    rtk_task_mapping_struct *e = it_entry(ev->service, ev->subentry, NULL);
    if (it_enabled(e)) it_line_enable(e);
  } else if (!prev && (ev->flags & RTK_IT_ARMED)) {
    program(ev);
  }
}

static void unlink_event(rtk_it_event_struct *ev, rtk_it_event_struct *prev) {
  if (prev) prev->next = ev->next;
  else rtk_it_p_next_event = ev->next;
  ev->next = NULL;
  ev->flags &= ~RTK_IT_QUEUED;
}

/* Takes no lock; rtk_it_event_cancel and cancel_all hold it around the call. Null and events not
   queued are ignored. */
void it_cancel(rtk_it_event_struct *ev) {
  if (!ev || !(ev->flags & RTK_IT_QUEUED)) return;
  rtk_it_event_struct *prev = NULL, *cur = rtk_it_p_next_event;
  while (cur && cur != ev) {
    prev = cur;
    cur = cur->next;
  }
  if (!cur) return;
  unlink_event(ev, prev);
  /* Only the removal of the head concerns the compare register. The old head may have fired
     already, so the line is masked and acknowledged before the next event is programmed, and
     unmasked only while the service has enabled entries. */
  if (!prev) {
    rtk_it_event_struct *head = rtk_it_p_next_event;
    if (!head) {
      rtk_it_line_mask();
    } else if (head->flags & RTK_IT_ARMED) {
      rtk_it_line_mask();
      rtk_it_line_acknowledge();
      program(head);
      if (rtk_handler_descriptor_table[RTK_SERVICE_INTERVAL].enabled_count > 0)
        rtk_it_line_unmask();
    } else {
      it_rearm();
    }
  }
  /* Read before it_free clears the link. A deadline has no partner of its own, so the recursion
     ends after one step. */
  rtk_it_event_struct *deadline = (ev->flags & RTK_IT_DEADLINE) ? NULL : ev->deadline_event;
  it_free(ev);
  if (deadline) it_cancel(deadline);
}

void rtk_it_event_cancel(rtk_it_handle h) {
  rtk_it_lock_t l = rtk_it_lock();
  it_cancel(live(h));
  rtk_it_unlock(l);
}

double rtk_it_event_status(rtk_it_handle h) {
  rtk_it_lock_t l = rtk_it_lock();
  rtk_it_event_struct *ev = live(h);
  /* The due time is copied under the lock because the record may be freed and reused right after
     it. An overdue event gives a negative result, a stale handle 0.0. */
  ts_timestamp_struct due = ev ? ev->due_time : rtk_it_ts_zero;
  rtk_it_unlock(l);
  if (!ev) return 0.0;
  ts_timestamp_struct now;
  rtk_it_ts_read(&now);
  return rtk_it_ts_interval(&now, &due);
}

/* Cancels the first queued event that `match` picks, again until none is left: a cancel
 * takes a release's deadline with it, so the successor seen before may be gone. */
static void cancel_all(int (*match)(const rtk_it_event_struct *, const void *), const void *arg) {
  rtk_it_lock_t l = rtk_it_lock();
  for (;;) {
    rtk_it_event_struct *ev = rtk_it_p_next_event;
    while (ev && !match(ev, arg)) ev = ev->next;
    if (!ev) break;
    it_cancel(ev);
  }
  rtk_it_unlock(l);
}

/* Also matches events whose entry no longer exists, as it_period gives 0.0 for a null entry.
   Deadlines of periodic tasks stay queued with their releases. */
static int one_shot(const rtk_it_event_struct *ev, const void *arg) {
  (void)arg;
  return it_period(it_entry(ev->service, ev->subentry, NULL)) == 0.0;
}

void rtk_it_queue_reset(void) { cancel_all(one_shot, NULL); }

static int of_table(const rtk_it_event_struct *ev, const void *table) { return ev->time_table == table; }

void rtk_it_tt_cancel(rtk_it_tt_struct *table) {
  /* Null has to be refused: records are taken with a null time_table, so it would match each event
     queued without a table. */
  if (table) cancel_all(of_table, table);
}

void rtk_it_dlv_fcn_set(rtk_task_struct *task, rtk_task_fcn fcn) {
  if (task) task->dlv_fcn = fcn;
}

/* ---- delivery --------------------------------------------------------------------------- */

void it_forward(const rtk_task_mapping_struct *e) {
  /* Port p is bit p + 1 of the mode, so 0x0A forwards to ports 0 and 2. */
  for (int port = 0; port < RTK_IT_PORTS; ++port)
    if (e->mode & (2 << port)) rtk_it_forward(port, e->ipi_number);
}

/* The pending deadline is stored before the hook or the task can run, and null clears the previous
   one. Without a hook the task is registered at each reload-th event, so with a reload of 3 at the
   third; the switch to it is left to the scheduler call that follows. */
void it_deliver_release(int pos, rtk_it_event_struct *deadline, int forward) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (forward && e->ipi_number != 1) it_forward(e);
  e->task->dlv_event = deadline;
  if (e->hook) {
    e->hook(pos);
  } else if ((e->mode & RTK_MODE_LOCAL) && --e->step_counter <= 0) {
    e->step_counter = e->reload;
    rtk_register_task(e->task);
  }
}

void it_deliver_deadline(int pos) {
  rtk_task_struct *t = rtk_task_mapping_table[pos].task;
  rtk_it_deadline_event(t);
  /* The pending deadline is cleared and the miss counted before the callback, so the callback sees
     the updated task and may be left unset. */
  t->dlv_event = NULL;
  t->dlv_counter++;
  if (t->dlv_fcn) t->dlv_fcn(t);
}

/* ---- registration ----------------------------------------------------------------------- */

rtk_it_event_struct *it_queue_at(int service, int subentry, uint32_t ticks, const ts_timestamp_struct *due,
                                 int deadline, double ahead) {
  rtk_it_event_struct *ev = it_take();
  if (!ev) return NULL;
  ev->service = service;
  ev->subentry = subentry;
  ev->timer_value = ticks;
  ev->due_time = *due;
  /* Only an event within one counter period is armed; a farther one waits for it_rearm. The tick
     count serves the compare register, the due time the queue order, so both must name the same
     instant. */
  ev->flags = (ahead < rtk_it_max_timer_interval ? RTK_IT_ARMED : 0) | (deadline ? RTK_IT_DEADLINE : 0);
  rtk_it_event_enqueue(ev);
  return ev;
}

static void deliver_now(int service, int subentry, int deadline) {
  int pos;
  rtk_task_mapping_struct *e = it_entry(service, subentry, &pos);
  /* An event that falls due at once for a disabled entry is dropped, not kept for later. */
  if (!it_enabled(e)) return;
  if (deadline) it_deliver_deadline(pos);
  else it_deliver_release(pos, NULL, 1);
}

static void add_seconds(const ts_timestamp_struct *base, double seconds, ts_timestamp_struct *out) {
  ts_timestamp_struct d;
  rtk_it_ts_calculate(seconds > 0.0 ? seconds : 0.0, &d);
  rtk_it_ts_add(base, &d, out);
}

rtk_it_handle rtk_it_task_register_tics_abs(int service, int subentry, int position,
                                            const ts_timestamp_struct *base_time, uint32_t base_ticks,
                                            uint32_t due_ticks, int deadline) {
  (void)position; /* positions move when the table grows: resolved at delivery */
  /* The unsigned difference stays right across a counter wrap: from 0xFFFFFFF0 to 0x10 is 32
     ticks. A due count behind the base would read as almost a full counter period ahead. */
  double delay = (double)(uint32_t)(due_ticks - base_ticks) / rtk_it_tics_per_second;
  if (delay < RTK_IT_RELEASE_THRESHOLD) {
    deliver_now(service, subentry, deadline);
    return rtk_it_handle_of(NULL);
  }
  ts_timestamp_struct due;
  add_seconds(base_time, delay, &due);
  return rtk_it_handle_of(it_queue_at(service, subentry, due_ticks, &due, deadline, delay));
}

rtk_it_handle rtk_it_event_register(int service, int subentry, int position, const ts_timestamp_struct *due_time,
                                    const ts_timestamp_struct *base_time, uint32_t base_ticks, double delay,
                                    double threshold, int deadline, int *status) {
  (void)position;
  int dummy;
  if (!status) status = &dummy;
  *status = RTK_IT_QUEUED_OK;
  if (delay < threshold) {
    rtk_it_event_struct *next = NULL;
    /* Deadlines never repeat by themselves. For an immediate release the handle returned at the
       end is that of the next period, or empty for a one-shot. */
    double period = deadline ? 0.0 : it_period(it_entry(service, subentry, NULL));
    if (period > 0.0) {
      /* The next period first, never delivered at once itself: a chain of immediate
       * deliveries would end the periodic task. */
      ts_timestamp_struct due;
      add_seconds(base_time, period, &due);
      next = it_queue_at(service, subentry, base_ticks + it_period_ticks(period), &due, 0, period);
      *status = next ? RTK_IT_DELIVERED_NEXT_QUEUED : RTK_IT_NO_EVENT;
    }
    deliver_now(service, subentry, deadline);
    return rtk_it_handle_of(next);
  }
  if (!pool || rtk_it_free_idx >= RTK_IT_EVENTS) {
    *status = RTK_IT_NO_EVENT;
    return rtk_it_handle_of(NULL);
  }
  /* With a counter period of 40 s, a delay of 100 s is 2 rounds and a rest of 20 s. Only the rest
     goes into the compare value, and the full delay passed on leaves the event unarmed. */
  double rounds = floor(delay / rtk_it_max_timer_interval);
  double rest = delay - rounds * rtk_it_max_timer_interval;
  double ticks = floor(rest * rtk_it_tics_per_second + 0.5); /* the count nearest the due time */
  uint32_t tv = base_ticks + (ticks >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)ticks);
  return rtk_it_handle_of(it_queue_at(service, subentry, tv, due_time, deadline, rounds == 0.0 ? 0.0 : delay));
}

/* The release and its deadline, from base values read once; delays may be negative (a
 * reference in the past): such a release is due now. */
static rtk_it_handle register_pair(int service, int subentry, int subsubentry, const ts_timestamp_struct *base_time,
                                   uint32_t base_ticks, const ts_timestamp_struct *due, double delay,
                                   const ts_timestamp_struct *deadline_due, double deadline, double period) {
  rtk_task_mapping_struct *e = rtk_it_entry_si(service, subentry, subsubentry);
  if (!e || !(e->flags & RTK_F_BOUND)) return rtk_it_handle_of(NULL);
  /* From here on the numbers are those of the entry found: index 23 in a service whose map_pos is
     20 is subentry 3. */
  service = e->service;
  subentry = (int)(e - rtk_task_mapping_table) - rtk_handler_descriptor_table[service].map_pos;
  /* Must come before the registration, which reads the period back through the task's sample time.
     A period of 0.0 keeps the present one. */
  if (period != 0.0 && e->task && e->task != RTK_IT_UNBOUND_TASK) e->task->sample_time = period;
  int status;
  rtk_it_handle release = rtk_it_event_register(service, subentry, -1, due, base_time, base_ticks, delay,
                                                RTK_IT_RELEASE_THRESHOLD, 0, &status);
  /* An empty handle alone is ambiguous: it comes from an immediate one-shot release as well as
     from an exhausted pool. The same threshold as in the registration tells them apart. */
  const int at_once = delay < RTK_IT_RELEASE_THRESHOLD;
  if (!release.event && !at_once) return release; /* no event free */
  if (deadline != 0.0) {
    rtk_it_handle dl = rtk_it_event_register(service, subentry, -1, deadline_due, base_time, base_ticks, deadline,
                                             RTK_IT_DEADLINE_THRESHOLD, 1, NULL);
    if (!at_once) {
      release.event->deadline_event = dl.event;
    } else {
      /* The task was released already: this deadline is the one its run must meet. */
      e = it_entry(service, subentry, NULL);
      if (e && e->task) e->task->dlv_event = dl.event;
      /* A record here is the next period's release. With delay 0, deadline 0.003 s and period
         0.010 s, the running task has its deadline at 0.003, and the release queued for 0.010 is
         linked to one at 0.013. */
      if (release.event) {
        /* The next period's deadline, one period after this one. */
        double p = it_period(e);
        uint32_t dl_ticks =
            dl.event ? dl.event->timer_value : base_ticks + (uint32_t)floor(deadline * rtk_it_tics_per_second + 0.5);
        ts_timestamp_struct dl_due;
        add_seconds(deadline_due, p, &dl_due);
        rtk_it_event_struct *next =
            it_queue_at(service, subentry, dl_ticks + it_period_ticks(p), &dl_due, 1, deadline + p);
        release.event->deadline_event = next;
      }
    }
  }
  return release;
}

rtk_it_handle rtk_it_task_register_rel(int service, int subentry, int subsubentry, double delay, double deadline,
                                       double period, const ts_timestamp_struct *reference) {
  rtk_it_lock_t l = rtk_it_lock();
  uint32_t base_ticks = rtk_it_timer_get();
  ts_timestamp_struct base;
  rtk_it_ts_read_fast(&base);
  /* Delays count from the reference: 1.0 s from a reference 0.3 s ago leaves 0.7 s. A deadline of
     0.0 means none and must not be shifted into a real one. */
  if (reference) {
    double elapsed = rtk_it_ts_interval(reference, &base);
    delay -= elapsed;
    if (deadline != 0.0) deadline -= elapsed;
  }
  ts_timestamp_struct due, deadline_due;
  add_seconds(&base, delay, &due);
  add_seconds(&base, deadline, &deadline_due);
  rtk_it_handle h =
      register_pair(service, subentry, subsubentry, &base, base_ticks, &due, delay, &deadline_due, deadline, period);
  rtk_it_unlock(l);
  it_schedule();
  return h;
}

rtk_it_handle rtk_it_task_register_abs(int service, int subentry, int subsubentry, const ts_timestamp_struct *release,
                                       const ts_timestamp_struct *deadline, double period) {
  if (!release) return rtk_it_handle_of(NULL);
  rtk_it_lock_t l = rtk_it_lock();
  uint32_t base_ticks = rtk_it_timer_get();
  ts_timestamp_struct base;
  rtk_it_ts_read_fast(&base);
  double delay = rtk_it_ts_interval(&base, release);
  double dl = deadline ? rtk_it_ts_interval(&base, deadline) : 0.0;
  if (deadline && dl == 0.0) dl = -1e-9; /* due now, not "none" */
  /* Without a deadline dl is 0.0 and the base time only fills the argument; register_pair does not
     use it then. */
  rtk_it_handle h = register_pair(service, subentry, subsubentry, &base, base_ticks, release, delay,
                                  deadline ? deadline : &base, dl, period);
  rtk_it_unlock(l);
  it_schedule();
  return h;
}
