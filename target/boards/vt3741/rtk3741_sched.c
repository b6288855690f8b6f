/* VT3741 task scheduler. One processor, no threads: every release comes from an interrupt
 * handler with external interrupts off; task functions run with them on, so a more urgent
 * release nests another pass, which returns when it walks into the preempted task. */
#include "rtk3741.h"

#include <string.h>

#include "rtk_task.h"
#include "vt3741.h"
#include "vtelog.h"
#include "zpr_sim.h"

/* Releases tasks, queues them and runs them by walking one linked list, which must be kept in
   priority order with the lowest number first. A handler either passes one task to rtk_scheduler,
   or registers several with rtk_register_task and then passes on the task it returned, which is
   not released twice. run() executes a task and yields its list successor, so less urgent released
   tasks follow in the same pass. Time stamps taken on the way feed each task's absolute time, its
   turnaround time and the event log. */
static rtk_task_struct *ready_ends[RTK_PRIORITIES];
rtk_task_struct *rtk_task_list;
/* One pointer per priority to the last released task of that priority, NULL when none is waiting
   or running there; queue() places the next release by it. */
rtk_task_struct **rtk_end_of_ready_queue = ready_ends;
rtk_task_struct *volatile rtk_hp_registered_task;
/* NULL while only the background runs. A nested pass puts the preempted task back here before it
   returns. */
rtk_task_struct *volatile rtk_current_task;
void (*rtk_background_enter_hook_fcn_pointer)(void);
void (*rtk_background_leave_hook_fcn_pointer)(void);
void (*rtk_it_event_cancel_hook)(void *event);

/* ---- time stamps ------------------------------------------------------------------------ */

static uint64_t ticks(const ts_timestamp_struct *t) { return (uint64_t)t->macro << 32 | t->micro; }
static void from_ticks(uint64_t v, ts_timestamp_struct *out) {
  out->macro = (uint32_t)(v >> 32);
  out->micro = (uint32_t)v;
}
/* Without a positive rate the divisor is 1.0, so the conversions never divide by zero. */
static double frequency(void) { return vt3741_decr_frq > 0 ? vt3741_decr_frq : 1.0; }

void rtk3741_ts_read(ts_timestamp_struct *out) {
  uint32_t tb[2];
  vt3741_timebase_read(tb);
  out->macro = tb[1];
  out->micro = tb[0];
}

double rtk3741_ts_interval(const ts_timestamp_struct *from, const ts_timestamp_struct *to) {
  /* The unsigned difference is read as signed, so the interval is negative when the second stamp
     is the earlier one. */
  return (double)(int64_t)(ticks(to) - ticks(from)) / frequency();
}

void rtk3741_ts_calculate(double seconds, ts_timestamp_struct *out) {
  double t = seconds * frequency();
  /* Rounds to the nearest tick: 0.0026 s at 1000 ticks a second is 2.6, plus 0.5, cut to 3.
     Negative and NaN products become 0 before the unsigned conversion, which is undefined for
     them. */
  from_ticks(t > 0 ? (uint64_t)(t + 0.5) : 0, out);
}

void rtk3741_ts_offset(const ts_timestamp_struct *base, const ts_timestamp_struct *from, const ts_timestamp_struct *to,
                       ts_timestamp_struct *out) {
  from_ticks(ticks(base) + (ticks(to) - ticks(from)), out);
}

void rtk3741_ts_time_offset(double seconds, const ts_timestamp_struct *from, const ts_timestamp_struct *to,
                            ts_timestamp_struct *out) {
  ts_timestamp_struct s;
  rtk3741_ts_calculate(seconds, &s);
  rtk3741_ts_offset(&s, from, to, out);
}

/* The kernel's time in seconds, as the word-based receivers' waits read it; weak, so that
 * an image with the common time stamps (same time base, its own origin) keeps theirs. */
__attribute__((weak)) double ts_time_read(void) {
  ts_timestamp_struct now;
  rtk3741_ts_read(&now);
  return (double)((uint64_t)now.macro << 32 | now.micro) / frequency();
}

/* ---- event log ------------------------------------------------------------------------- */

/* The records go to the common event log, the one the host finds through its registry
 * entry; its categories and buffer mode decide what is kept. */
void rtk3741_elog_write(uint32_t code, uint32_t step, uint32_t task_id, const ts_timestamp_struct *time) {
  if (!elog_wanted(code)) return;
  /* The saved state is put back instead of simply enabling interrupts, because release() and run()
     log with them already off. */
  uint32_t status = vt3741_get_interrupt_status();
  sim_irq_disable();
  uint32_t start = vt3741_timebase_low_read();
  elog_event_stamped(code, step, task_id, time);
  torlib_check_int_lock_duration(vt3741_timebase_low_read() - start);
  vt3741_set_interrupt_status(status);
}

static void log_task(uint32_t code, const rtk_task_struct *t, const ts_timestamp_struct *time) {
  rtk3741_elog_write(code, (uint32_t)(int32_t)t->task_calls, (uint32_t)t->task_id, time);
}

/* ---- release ---------------------------------------------------------------------------- */

static void set_calls(rtk_task_struct *t, double v) {
  t->task_calls = v;
  if (t->task_calls_ptr) *t->task_calls_ptr = v;
}

static int ready_or_running(const rtk_task_struct *t) { return t->state == RTK_READY || t->state == RTK_RUNNING; }

/* Policy 0 queues first in, first out: the task moves behind the last released one and becomes the
   new end. Any other policy puts it before the first released task of its priority, and the end
   stays where it was. */
static void queue(rtk_task_struct *t) {
  const int p = t->priority;
  rtk_task_struct *e = rtk_end_of_ready_queue[p];
  if (!e) {
    rtk_end_of_ready_queue[p] = t;
    return;
  }
  if (t->scheduling_policy == 0) {
    if (e != t) {
      rtk_task_list_unlink(t);
      rtk_task_list_insert_after(t, e);
    }
    rtk_end_of_ready_queue[p] = t;
    return;
  }
  rtk_task_struct *w = e;
  while (w->prev && w->prev->priority == p && ready_or_running(w->prev) && w->prev != t) w = w->prev;
  if (w != t && w->prev != t) {
    rtk_task_list_unlink(t);
    rtk_task_list_insert_before(t, w);
  }
}

static void absolute_time(rtk_task_struct *t) {
  const rtk_task_struct *r = t->reference_task;
  switch (t->task_type) {
    /* The release has already counted this call, hence the minus one: call 3 at 0.01 s with offset
       0.002 s gives 0.022 s. */
    case 0: rtk3741_ts_calculate((t->task_calls - 1.0) * t->sample_time + t->start_offset, &t->absolute_time); break;
    case 1:
      if (!r) t->absolute_time = t->trigger_time;
      else if (r->task_calls <= 0.0) memset(&t->absolute_time, 0, sizeof t->absolute_time);
      else if (r->task_calls <= r->idle_calls) {
        const ts_timestamp_struct zero = {0, 0};
        /* While the reference is still within its idle calls, the time is its absolute time plus
           one of its sample times, not a measured trigger distance. */
        rtk3741_ts_time_offset(r->sample_time, &zero, &r->absolute_time, &t->absolute_time);
      } else rtk3741_ts_offset(&r->absolute_time, &r->trigger_time, &t->trigger_time, &t->absolute_time);
      break;
    default:
      if (t->release_task) t->absolute_time = t->release_task->absolute_time;
      break;
  }
}

static void overrun(rtk_task_struct *t) {
  switch (t->ovc_type) {
    case RTK_OVC_COUNT: t->ovc_counter++; break;
    case RTK_OVC_CALL:
      t->ovc_counter++;
      if (t->ovc_fcn) t->ovc_fcn(t);
      break;
    case RTK_OVC_QUEUE:
      if (t->ovc_repeat > t->ovc_max && t->ovc_fcn) t->ovc_fcn(t);
      /* Each queued release adds one more turn to the loop in run(). With ovc_max 2, the repeat
         count goes 1 to 2 to 3, and the next release calls ovc_fcn first but is still counted. */
      t->ovc_repeat++;
      t->ovc_counter++;
      break;
    default: break; /* -1 and unknown types: the release is ignored */
  }
}

/* 1 when the release ends the call (the task was ready or running). */
static int release(rtk_task_struct *t) {
  switch (t->state) {
    case RTK_IDLE:
      t->state = RTK_READY;
      set_calls(t, t->task_calls + 1.0);
      t->ovc_repeat = 1;
      t->release_task = rtk_current_task;
      rtk3741_ts_read(&t->trigger_time);
      log_task(RTK_EV_TASK_RELEASED, t, NULL);
      /* Needs the call count, releasing task and trigger time set above, since each task type
         derives its time from one of them. */
      absolute_time(t);
      queue(t);
      return 0;
    case RTK_READY:
    case RTK_RUNNING:
      log_task(RTK_EV_OVERRUN, t, NULL);
      overrun(t);
      return 1;
    case RTK_SUSPEND_REQUESTED:
      t->state = RTK_SUSPENDED;
      if (rtk_end_of_ready_queue[t->priority] == t)
        rtk_end_of_ready_queue[t->priority] = t->prev && t->prev->priority == t->priority ? t->prev : NULL;
      return 0;
    default: return 0;
  }
}

/* ---- dispatch --------------------------------------------------------------------------- */

static rtk_task_struct *run(rtk_task_struct *t) {
  t->state = RTK_RUNNING;
  rtk_current_task = t;
  /* Interrupts are on only around the task function; a release during it may raise ovc_repeat and
     so extend this loop. */
  while (t->ovc_repeat > 0) {
    log_task(RTK_EV_TASK_START, t, NULL);
    sim_irq_enable();
    t->task_fcn(t);
    sim_irq_disable();
    ts_timestamp_struct end;
    rtk3741_ts_read(&end);
    log_task(RTK_EV_TASK_END, t, &end);
    if (t->dlv_event && rtk_it_event_cancel_hook) rtk_it_event_cancel_hook(t->dlv_event);
    t->turnaround_time = rtk3741_ts_interval(&t->trigger_time, &end);
    if (t->turnaround_time_ptr) *t->turnaround_time_ptr = t->turnaround_time;
    set_calls(t, t->task_calls + 1.0);
    t->ovc_repeat--;
  }
  /* Takes back the last increment of the loop: a release moves 5 to 6, one run makes it 7, and the
     count settles at 6. */
  set_calls(t, t->task_calls - 1.0);
  if (rtk_end_of_ready_queue[t->priority] == t) rtk_end_of_ready_queue[t->priority] = NULL;
  t->state = RTK_IDLE;
  return t->next;
}

void rtk_scheduler(rtk_task_struct *task) {
  if (!task) return;
  if (task != rtk_hp_registered_task && release(task)) return;
  if (rtk_background_leave_hook_fcn_pointer && !rtk_current_task) rtk_background_leave_hook_fcn_pointer();
  rtk_hp_registered_task = NULL;
  const rtk_task_struct *running = rtk_current_task;
  /* With both at priority 3, policy 0 leaves the running task alone, while any other policy
     preempts it. A task that must wait stays queued, and the interrupted pass reaches it further
     down the list. */
  if (running && (task->scheduling_policy ? running->priority < task->priority : running->priority <= task->priority))
    return;
  for (rtk_task_struct *t = task; t;) {
    if (t->state == RTK_READY) {
      t = run(t);
    } else if (t->state == RTK_RUNNING) {
      /* This is the preempted task: the nested pass ends here, and the interrupted run() carries
         on. */
      rtk_current_task = t;
      return;
    } else {
      t = t->next;
    }
  }
  rtk_current_task = NULL;
  if (rtk_background_enter_hook_fcn_pointer) rtk_background_enter_hook_fcn_pointer();
}

/* Marks the task released and remembers the most urgent one of the batch; the handler
 * calls the scheduler with it once at the end. */
rtk_task_struct *rtk_register_task(rtk_task_struct *task) {
  if (!task) return rtk_hp_registered_task;
  uint32_t status = vt3741_get_interrupt_status();
  sim_irq_disable();
  /* Tested before release() changes the state. At equal priority only a non-zero policy takes
     over, because queue() puts that task ahead and the scheduler must start its walk at the
     earliest one. */
  if (task->state == RTK_IDLE) {
    rtk_task_struct *hp = rtk_hp_registered_task;
    if (!hp || task->priority < hp->priority || (task->scheduling_policy != 0 && task->priority == hp->priority))
      rtk_hp_registered_task = task;
  }
  release(task);
  vt3741_set_interrupt_status(status);
  return rtk_hp_registered_task;
}

int rtk_get_subentry(int service, uint32_t address, int subentry) {
  (void)service;
  (void)address;
  return subentry;
}

int rtk_strip_subentry(int service, int *subentry) {
  (void)subentry;
  return service;
}
