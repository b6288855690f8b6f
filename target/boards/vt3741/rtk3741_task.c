/* Task management on the unit: creating and naming tasks, resetting their counters before
 * a new run, finding the bound entry whose task type is set (rtk_task.c sets it), and the
 * task accessors the frame reads. The scheduler itself and the list it walks are
 * rtk3741_sched.c's. */
#include <stdio.h>
#include <string.h>

#include "rtk3741.h"
#include "rtk3741_mode.h"
#include "rtk_task.h"
#include "vt3741.h"
#include "vtmem.h"
#include "vtvcm.h"

/* The kernel's registry parent: the kernel's entry is top level on the unit. */
vcm_module_descriptor_struct *rtk_version_ptr;

static int next_task_id = 1;

rtk_task_struct *rtk_create_task(rtk_task_fcn fcn, int priority, int ovc_type, rtk_task_fcn ovc_fcn, int ovc_max,
                                 uint32_t user_data) {
  /* A priority beyond the ready queues would index past them. */
  if (priority < 0 || priority >= RTK_PRIORITIES) return NULL;
  rtk_task_struct *t = torlib_calloc(1, sizeof *t);
  if (!t) return NULL;
  t->task_name = torlib_calloc(1, RTK_TASK_NAME_SIZE);
  if (!t->task_name) {
    torlib_free(t);
    return NULL;
  }
  rtk_task_fields_init(t, fcn, priority, ovc_type, ovc_fcn, ovc_max, user_data);
  const uint32_t lock = vt3741_lock();
  t->task_id = next_task_id++;
  rtk_task_list_insert(t);
  vt3741_unlock(lock);
  snprintf(t->task_name, RTK_TASK_NAME_SIZE, "Task %i", t->task_id);
  return t;
}

int rtk_task_name_set(rtk_task_struct *t, const char *label) {
  if (!t) return -1;
  rtk_task_name_copy(t, label);
  return 0;
}

void rtk_reset_tasks(void) {
  const uint32_t lock = vt3741_lock();
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next) {
    rtk_task_counters_reset(t);
  }
  for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = NULL;
  rtk_hp_registered_task = NULL;
  vt3741_unlock(lock);
}

int rtk_set_task_type(int service, int subentry, int subsubentry, int task_type, rtk_task_struct *reference,
                      double start_offset, int downsampling_factor) {
  rtk_strip_subentry(service, &subentry);
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (e && subsubentry != -1 && (e->flags & RTK_F_BOUND))
    e = rtk_get_mapping_table_entry(e->linked_service, subsubentry);
  if (!e || !(e->flags & RTK_F_BOUND) || !e->task) return RTK_BAD_ENTRY;
  rtk_task_type_apply(e, task_type, reference, start_offset, downsampling_factor);
  return 0;
}

#define CURRENT(field, none) (rtk_current_task ? rtk_current_task->field : (none))
ts_timestamp_struct *rtk_current_task_trigger_time_ptr_get(void) {
  return rtk_current_task ? &rtk_current_task->trigger_time : NULL;
}
const char *rtk_task_task_name_get(const rtk_task_struct *t) { return t->task_name; }
double rtk_task_task_calls_get(const rtk_task_struct *t) { return t->task_calls; }
