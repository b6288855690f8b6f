/* Kernel tasks and the scheduler: creation, release, the priority-ordered list with its
 * ready blocks, the scheduler walk, overruns and the resets. Releases and the walk run
 * with interrupts disabled; only a task function runs with them enabled.
 *
 * The ready block of a priority holds its released tasks that have not finished: ready,
 * running and suspend-requested ones. It is kept contiguous and ends at the priority's
 * rtk_end_of_ready_queue entry: a task that leaves the block from its middle is moved
 * behind it, and a task at its end hands the end to its predecessor in the block. */
#define _GNU_SOURCE
#include "rtkit.h"

#include <stdio.h>
#include <string.h>

#include "rtk_board.h"
#include "rtk_internal.h"
#include "rtk_svc.h"
#include "rtk_task.h"
#include "torlib_cfg.h"
#include "vtelog.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "zpr_sim.h"

rtk_task_struct *rtk_task_list;
rtk_task_struct **rtk_end_of_ready_queue;
rtk_task_struct *volatile rtk_hp_registered_task;
rtk_task_struct *volatile rtk_current_task;
rtk_task_struct *rtk_dummy_task;
void (*rtk_background_enter_hook_fcn_pointer)(void);
void (*rtk_background_leave_hook_fcn_pointer)(void);
double rtk_sys_time_per_tic;
void (*rtk_it_event_cancel_hook)(void *event);

static int next_task_id = 1;
static int task_count;

void rtk_dummy_task_fcn(rtk_task_struct *task) { (void)task; }
void rtk_dummy_ovc_fcn(rtk_task_struct *task) { (void)task; }
int rtk_dummy_fcn(void) { return 0; }
void rtk_dummy_void_fcn(void) {}

static void copy_double(double *target, double value) {
  if (target) *target = value;
}

/* ---- ready blocks ---------------------------------------------------------------------- */

static int in_block(const rtk_task_struct *t) {
  return t->state == RTK_READY || t->state == RTK_RUNNING || t->state == RTK_SUSPEND_REQUESTED;
}

/* Before t's state leaves the block. */
static void leave_block(rtk_task_struct *t) {
  rtk_task_struct *end = rtk_end_of_ready_queue[t->priority];
  if (end == t) {
    rtk_task_struct *p = t->prev;
    rtk_end_of_ready_queue[t->priority] = p && p->priority == t->priority && in_block(p) ? p : NULL;
  } else if (end) {
    rtk_task_list_unlink(t);
    rtk_task_list_insert_after(t, end);
  }
}

static void queue_task(rtk_task_struct *t) {
  rtk_task_struct **end = &rtk_end_of_ready_queue[t->priority];
  if (!*end) {
    *end = t;
    return;
  }
  if (t->scheduling_policy == 0) {
    if (*end != t) {
      rtk_task_list_unlink(t);
      rtk_task_list_insert_after(t, *end);
    }
    *end = t;
    return;
  }
  rtk_task_struct *first = *end;
  while (first->prev && first->prev != t && first->prev->priority == t->priority && in_block(first->prev))
    first = first->prev;
  if (first != t) {
    rtk_task_list_unlink(t);
    rtk_task_list_insert_before(t, first);
  }
}

/* Makes every priority's block contiguous again and sets its end (after the resets,
 * which change many states at once). */
static void rebuild_blocks(void) {
  for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = NULL;
  rtk_task_struct *t = rtk_task_list;
  while (t) {
    rtk_task_struct *next = t->next;
    if (in_block(t)) {
      rtk_task_struct *end = rtk_end_of_ready_queue[t->priority];
      if (end && end->next != t) {
        rtk_task_list_unlink(t);
        rtk_task_list_insert_after(t, end);
      }
      rtk_end_of_ready_queue[t->priority] = t;
    }
    t = next;
  }
}

/* ---- creation -------------------------------------------------------------------------- */

static void describe_events(rtk_task_struct *t) {
  static const struct {
    uint32_t code, type;
    const char *name;
  } events[] = {
      {RTK_EV_TASK_START, 5, "TS"}, {RTK_EV_TASK_END, 9, "TE"},  {RTK_EV_TASK_RELEASED, 17, "TR"},
      {RTK_EV_OVERRUN, 1, "OD"},    {RTK_EV_DEADLINE, 1, "DLV"},
  };
  t->elog_display = elog_define_display(t->task_name);
  if (t->elog_display < 0) return;
  for (size_t i = 0; i < sizeof events / sizeof events[0]; ++i)
    elog_describe_event(events[i].code, (uint32_t)t->elog_display, events[i].type, 0, (uint32_t)t->task_id,
                        events[i].name);
}

rtk_task_struct *rtk_create_task(rtk_task_fcn fcn, int priority, int ovc_type, rtk_task_fcn ovc_fcn, int ovc_max,
                                 uint32_t user_data) {
  /* A priority without a ready-block entry would index past the table. */
  if (priority < 0 || priority > RTK_DUMMY_PRIORITY) return NULL;
  rtk_task_struct *t = torlib_calloc(1, sizeof *t);
  if (!t) return NULL;
  t->task_id = next_task_id++;
  rtk_task_fields_init(t, fcn, priority, ovc_type, ovc_fcn, ovc_max, user_data);
  torlib_int_lock_t l = torlib_int_lock();
  rtk_task_list_insert(t);
  task_count++;
  torlib_int_unlock(l);
  t->task_name = torlib_calloc(1, RTK_TASK_NAME_SIZE);
  if (!t->task_name) {
    l = torlib_int_lock();
    rtk_task_list_unlink(t);
    task_count--;
    torlib_int_unlock(l);
    torlib_free(t);
    return NULL;
  }
  snprintf(t->task_name, RTK_TASK_NAME_SIZE, "Task %i", t->task_id);
  if (fcn != rtk_dummy_task_fcn) describe_events(t);
  return t;
}

int rtk_global_data_initialize(void) {
  if (!rtk_end_of_ready_queue) {
    rtk_end_of_ready_queue = torlib_calloc(RTK_PRIORITIES, sizeof *rtk_end_of_ready_queue);
    if (!rtk_end_of_ready_queue) return 0;
  }
  if (!rtk_dummy_task) {
    rtk_dummy_task =
        rtk_create_task(rtk_dummy_task_fcn, RTK_DUMMY_PRIORITY, RTK_OVC_COUNT, rtk_dummy_ovc_fcn, 0x7FFFFFFF, 0);
    if (!rtk_dummy_task) return 0;
    rtk_dummy_task->state = RTK_SUSPENDED;
  }
  rtk_idle_data.service = 0;
  rtk_idle_data.subentry = 0;
  rtk_idle_data.saved_handler = NULL;
  rtk_idle_data.subsubentry = -1;
  rtk_idle_data.saved_hook = NULL;
  return 1;
}

/* ---- release --------------------------------------------------------------------------- */

static void absolute_time(rtk_task_struct *t) {
  if (t->task_type == 0) {
    ts_timestamp_calculate((t->task_calls - 1.0) * t->sample_time + t->start_offset, &t->absolute_time);
  } else if (t->task_type == 1) {
    rtk_task_struct *ref = t->reference_task;
    if (!ref) {
      t->absolute_time = t->trigger_time;
    } else if (!(ref->task_calls > 0.0)) {
      t->absolute_time.macro = t->absolute_time.micro = 0;
    } else if (ref->task_calls > ref->idle_calls) {
      ts_timestamp_offset(&ref->absolute_time, &ref->trigger_time, &t->trigger_time, &t->absolute_time);
    } else {
      static const ts_timestamp_struct zero = {0, 0};
      ts_time_offset(ref->sample_time, &zero, &ref->absolute_time, &t->absolute_time);
    }
  } else {
    /* Released from the background there is no releasing task: its own trigger time. */
    t->absolute_time = t->release_task ? t->release_task->absolute_time : t->trigger_time;
  }
}

static void overrun(rtk_task_struct *t) {
  elog_event(RTK_EV_OVERRUN, (uint32_t)(uint64_t)t->task_calls, (uint32_t)t->task_id);
  switch (t->ovc_type) {
    case RTK_OVC_COUNT: t->ovc_counter++; break;
    case RTK_OVC_CALL:
      t->ovc_counter++;
      if (t->ovc_fcn) t->ovc_fcn(t);
      break;
    case RTK_OVC_QUEUE: {
      int before = t->ovc_repeat++;
      if (before > t->ovc_max && t->ovc_fcn) t->ovc_fcn(t);
      t->ovc_counter++;
      break;
    }
    default: break;
  }
}

static void release(rtk_task_struct *t) {
  switch (t->state) {
    case RTK_IDLE: {
      rtk_task_struct *hp = rtk_hp_registered_task;
      if (!hp || t->priority < hp->priority || (t->scheduling_policy != 0 && t->priority == hp->priority))
        rtk_hp_registered_task = t;
      t->task_calls += 1.0;
      copy_double(t->task_calls_ptr, t->task_calls);
      t->state = RTK_READY;
      t->ovc_repeat = 1;
      t->release_task = rtk_current_task;
      ts_timestamp_read(&t->trigger_time);
      elog_event(RTK_EV_TASK_RELEASED, (uint32_t)(uint64_t)t->task_calls, (uint32_t)t->task_id);
      absolute_time(t);
      queue_task(t);
      break;
    }
    case RTK_READY:
    case RTK_RUNNING: overrun(t); break;
    case RTK_SUSPEND_REQUESTED:
      leave_block(t);
      t->state = RTK_SUSPENDED;
      break;
    default: break;
  }
}

rtk_task_struct *rtk_register_task(rtk_task_struct *task) {
  if (task) {
    unsigned long flag = sim_irq_save();
    release(task);
    sim_irq_restore(flag);
  }
  return rtk_hp_registered_task;
}

/* ---- scheduler ------------------------------------------------------------------------- */

/* Runs t once per queued release; returns the task the walk goes on with. */
static rtk_task_struct *run(rtk_task_struct *t) {
  t->state = RTK_RUNNING;
  rtk_current_task = t;
  do {
    elog_event(RTK_EV_TASK_START, (uint32_t)(uint64_t)t->task_calls, (uint32_t)t->task_id);
    sim_irq_enable();
    t->task_fcn(t);
    sim_irq_disable();
    ts_timestamp_struct end;
    ts_timestamp_read(&end);
    elog_event(RTK_EV_TASK_END, (uint32_t)(uint64_t)t->task_calls, (uint32_t)t->task_id);
    if (t->dlv_event && rtk_it_event_cancel_hook) rtk_it_event_cancel_hook(t->dlv_event);
    t->turnaround_time = ts_timestamp_interval(&t->trigger_time, &end);
    copy_double(t->turnaround_time_ptr, t->turnaround_time);
    t->task_calls += 1.0;
    copy_double(t->task_calls_ptr, t->task_calls);
    t->ovc_repeat--;
  } while (t->ovc_repeat > 0);
  t->task_calls -= 1.0;
  copy_double(t->task_calls_ptr, t->task_calls);
  rtk_task_struct *next = t->next;
  leave_block(t);
  t->state = RTK_IDLE;
  return next;
}

void rtk_scheduler(rtk_task_struct *task) {
  unsigned long flag = sim_irq_save();
  rtk_task_struct *start, *running;
  if (task && task != rtk_hp_registered_task) {
    int state = task->state;
    release(task);
    if (state == RTK_READY || state == RTK_RUNNING) goto out; /* the pass under way takes it */
  }
  /* Several releases of one interrupt: the pass starts at the most urgent of them. */
  start = rtk_hp_registered_task ? rtk_hp_registered_task : task;
  if (!start) goto out;
  if (rtk_background_leave_hook_fcn_pointer && !rtk_current_task) rtk_background_leave_hook_fcn_pointer();
  rtk_hp_registered_task = NULL;
  running = rtk_current_task;
  if (running &&
      (start->scheduling_policy == 0 ? start->priority >= running->priority : start->priority > running->priority))
    goto out;
  for (rtk_task_struct *t = start; t;) {
    if (t->state == RTK_READY) {
      t = run(t);
    } else if (t->state == RTK_RUNNING) {
      rtk_current_task = t; /* an interrupted task: its own pass goes on */
      goto out;
    } else {
      t = t->next;
    }
  }
  rtk_current_task = NULL;
  if (rtk_background_enter_hook_fcn_pointer) rtk_background_enter_hook_fcn_pointer();
out:
  sim_irq_restore(flag);
}

/* ---- suspension and resets ------------------------------------------------------------- */

/* A suspend-requested task stays in its ready block until its next release. */
int rtk_task_suspend(rtk_task_struct *t) {
  torlib_int_lock_t l = torlib_int_lock();
  int changed = 1;
  if (t->state == RTK_IDLE) t->state = RTK_SUSPENDED;
  else if (t->state == RTK_READY) t->state = RTK_SUSPEND_REQUESTED;
  else changed = 0;
  torlib_int_unlock(l);
  return changed;
}

int rtk_task_activate(rtk_task_struct *t) {
  torlib_int_lock_t l = torlib_int_lock();
  int changed = 1;
  if (t->state == RTK_SUSPENDED) t->state = RTK_IDLE;
  else if (t->state == RTK_SUSPEND_REQUESTED) t->state = RTK_READY;
  else changed = 0;
  torlib_int_unlock(l);
  return changed;
}

void rtk_reset_scheduling(void) {
  torlib_int_lock_t l = torlib_int_lock();
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next) {
    switch (t->state) {
      case RTK_READY:
        t->state = RTK_IDLE;
        t->ovc_repeat = 0;
        break;
      case RTK_RUNNING: t->ovc_repeat = 1; break;
      case RTK_SUSPEND_REQUESTED:
        t->state = RTK_SUSPENDED;
        t->ovc_repeat = 0;
        break;
      default: t->ovc_repeat = 0; break;
    }
  }
  rebuild_blocks();
  rtk_hp_registered_task = NULL;
  torlib_int_unlock(l);
}

void rtk_reset_tasks(void) {
  torlib_int_lock_t l = torlib_int_lock();
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next) {
    rtk_task_counters_reset(t);
  }
  rebuild_blocks();
  torlib_int_unlock(l);
}

/* ---- overruns, names, hooks ------------------------------------------------------------ */

void rtk_setup_overrun_handling(rtk_task_struct *t, int ovc_type, rtk_task_fcn ovc_fcn, int ovc_max) {
  t->ovc_type = ovc_type;
  t->ovc_fcn = ovc_fcn;
  t->ovc_max = ovc_max;
}

int rtk_task_name_set(rtk_task_struct *t, const char *label) {
  if (!label) label = "";
  rtk_task_name_copy(t, label);
  return elog_set_display_label(t->elog_display, label);
}

void rtk_background_enter_hook_fcn_set(void (*fcn)(void)) { rtk_background_enter_hook_fcn_pointer = fcn; }
void rtk_background_leave_hook_fcn_set(void (*fcn)(void)) { rtk_background_leave_hook_fcn_pointer = fcn; }

static const char *name_or_none(const rtk_task_struct *t) { return t ? t->task_name : "None"; }

void rtk_task_list_print(const char *title) {
  msg_info_printf(0, 0, "#---- %s ------------------------------------------------#", title ? title : "");
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next)
    msg_info_printf(0, 0, "task %d, ~%s~ Prio %d, State %d, EORQ[%d]: ~%s~, prev: ~%s~", t->task_id, t->task_name,
                    t->priority, t->state, t->priority, name_or_none(rtk_end_of_ready_queue[t->priority]),
                    name_or_none(t->prev));
  msg_info_printf(0, 0, "#------------------------------------------------------------#");
}

uint32_t rtk_read_system_timer(void) { return rtk_board_timer_read(); }

void rtk_start_system_timer(void) { rtk_sys_time_per_tic = rtk_board_time_per_tic(); }

/* ---- check ----------------------------------------------------------------------------- */

int rtk_task_list_check(void) {
  if (!rtk_end_of_ready_queue) return rtk_task_list ? RTK_LIST_BAD_BLOCK_END : RTK_LIST_OK;
  const rtk_task_struct *last[RTK_PRIORITIES] = {0};
  int limit = task_count + 1, gap = 0;
  const rtk_task_struct *prev = NULL;
  for (const rtk_task_struct *t = rtk_task_list; t; prev = t, t = t->next) {
    if (--limit < 0 || t->prev != prev) return RTK_LIST_BAD_LINKS;
    if (t->priority < 0 || t->priority >= RTK_PRIORITIES || (prev && prev->priority > t->priority))
      return RTK_LIST_BAD_ORDER;
    if (!prev || prev->priority != t->priority) gap = 0;
    if (in_block(t)) {
      if (gap) return RTK_LIST_BAD_BLOCK;
      last[t->priority] = t;
    } else if (last[t->priority]) {
      gap = 1;
    }
  }
  for (int p = 0; p < RTK_PRIORITIES; ++p)
    if (rtk_end_of_ready_queue[p] != last[p]) return RTK_LIST_BAD_BLOCK_END;
  return RTK_LIST_OK;
}

/* ---- accessors ------------------------------------------------------------------------- */

#define CURRENT(field, none) (rtk_current_task ? rtk_current_task->field : (none))
double rtk_current_task_turnaround_time_get(void) { return CURRENT(turnaround_time, 0.0); }
int rtk_current_task_priority_get(void) { return CURRENT(priority, 0); }
int rtk_current_task_task_id_get(void) { return CURRENT(task_id, 0); }
int rtk_current_task_ovc_type_get(void) { return CURRENT(ovc_type, 0); }
int rtk_current_task_ovc_counter_get(void) { return CURRENT(ovc_counter, 0); }
int rtk_current_task_ovc_repeat_get(void) { return CURRENT(ovc_repeat, 0); }
int rtk_current_task_ovc_max_get(void) { return CURRENT(ovc_max, 0); }
const char *rtk_current_task_task_name_get(void) { return CURRENT(task_name, NULL); }
double rtk_current_task_task_calls_get(void) { return CURRENT(task_calls, 0.0); }
ts_timestamp_struct *rtk_current_task_trigger_time_ptr_get(void) {
  return rtk_current_task ? &rtk_current_task->trigger_time : NULL;
}
ts_timestamp_struct *rtk_current_task_absolute_time_ptr_get(void) {
  return rtk_current_task ? &rtk_current_task->absolute_time : NULL;
}
int rtk_current_task_dlv_counter_get(void) { return CURRENT(dlv_counter, 0); }
#undef CURRENT

int rtk_task_ovc_type_get(const rtk_task_struct *t) { return t->ovc_type; }
void rtk_task_ovc_type_set(rtk_task_struct *t, int type) { t->ovc_type = type; }
uint32_t rtk_task_user_data_get(const rtk_task_struct *t) { return t->user_data; }
void rtk_task_user_data_set(rtk_task_struct *t, uint32_t word) { t->user_data = word; }
const char *rtk_task_task_name_get(const rtk_task_struct *t) { return t->task_name; }
double rtk_task_task_calls_get(const rtk_task_struct *t) { return t->task_calls; }

void rtk_task_infopointer_set(rtk_task_struct *t, int type, double *pointer) {
  if (type == 1) t->turnaround_time_ptr = pointer;
  else if (type == 2) t->task_calls_ptr = pointer;
}
