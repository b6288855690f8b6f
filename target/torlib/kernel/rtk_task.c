/* The task management every board's kernel shares: the overrun flag and the default
 * overrun handling, a task's counters cleared for a new run, its name, a new task's
 * fields, and a bound entry's task type. */
#include "rtk_task.h"

#include <string.h>

volatile int rtk_overrun_flag;

void rtk_default_overrun_fcn(rtk_task_struct *task) {
  (void)task;
  rtk_overrun_flag = 1;
  rtk_enter_idle_mode();
}

int rtk_overrun_flag_get(void) { return rtk_overrun_flag; }
void rtk_overrun_flag_set(void) { rtk_overrun_flag = 1; }
void rtk_overrun_flag_clear(void) { rtk_overrun_flag = 0; }

static void copy_double(double *target, double value) {
  if (target) *target = value;
}

void rtk_task_counters_reset(rtk_task_struct *t) {
  t->turnaround_time = 0.0;
  copy_double(t->turnaround_time_ptr, 0.0);
  t->ovc_repeat = 1;
  t->ovc_counter = 0;
  t->rate_counter = 0;
  t->release_task = NULL;
  t->task_calls = 0.0;
  copy_double(t->task_calls_ptr, 0.0);
  t->idle_calls = 0.0;
  t->dlv_counter = 0;
  memset(&t->trigger_time, 0, sizeof t->trigger_time);
  memset(&t->absolute_time, 0, sizeof t->absolute_time);
  if (t->state == RTK_READY) t->state = RTK_IDLE;
}

/* At most 31 characters, so that the name stays terminated. */
void rtk_task_name_copy(rtk_task_struct *t, const char *label) {
  if (!label) label = "";
  size_t n = strnlen(label, RTK_TASK_NAME_SIZE - 1);
  memset(t->task_name, 0, RTK_TASK_NAME_SIZE);
  memcpy(t->task_name, label, n);
}

void rtk_task_fields_init(rtk_task_struct *t, rtk_task_fcn fcn, int priority, int ovc_type, rtk_task_fcn ovc_fcn,
                          int ovc_max, uint32_t user_data) {
  t->task_fcn = fcn;
  t->priority = priority;
  t->ovc_type = ovc_type;
  t->ovc_fcn = ovc_fcn;
  t->ovc_max = ovc_max;
  t->user_data = user_data;
  t->state = RTK_IDLE;
  t->task_type = 1;
  t->elog_display = -1;
}

void rtk_task_type_apply(rtk_task_mapping_struct *e, int task_type, rtk_task_struct *reference, double start_offset,
                         int downsampling_factor) {
  rtk_task_struct *t = e->task;
  t->task_type = task_type;
  t->reference_task = reference;
  t->start_offset = start_offset;
  /* The source is set up again for the step the factor divides the task's into (the
   * decrementer then ticks at it); the reload set after it counts those steps. */
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[e->service];
  const int pos = (int)(e - rtk_task_mapping_table);
  if ((e->flags & RTK_F_INITIALISED) && d->init_fcn) {
    const double step = downsampling_factor > 0 ? t->sample_time / downsampling_factor : t->sample_time;
    (void)d->init_fcn(e->service, pos - d->map_pos, step);
  }
  e = &rtk_task_mapping_table[pos]; /* the init function may have moved the table */
  e->reload = downsampling_factor;
  e->step_counter = 1;
}
