/* What every board's kernel shares of its task management (rtk_task.c: the overrun flag
 * and default overrun handling, a new task's fields, a task's counters cleared for a new
 * run, its name copied, a bound entry's task type; rtk_task_list.c: the task list's links)
 * and of its modes (rtk_idle.c: the entry idle mode runs on). The common scheduler
 * (rtkit.c, rtk_svc.c) and the VT3741's (rtk3741_task.c, rtk3741_mode.c) call them. */
#ifndef ZPR_RTK_TASK_H
#define ZPR_RTK_TASK_H

#include "rtk_entry.h"
#include "rtkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A task's run counters, times and trigger stamps to 0 (and the values they are copied
 * to), a ready task back to idle; called under the kernel's interrupt lock. */
void rtk_task_counters_reset(rtk_task_struct *t);
/* The label's first 31 characters as the task's name, the rest of it zeroed. */
void rtk_task_name_copy(rtk_task_struct *t, const char *label);
/* A new (zeroed) task's arguments, idle, of task type 1 and without an event-log display. */
void rtk_task_fields_init(rtk_task_struct *t, rtk_task_fcn fcn, int priority, int ovc_type, rtk_task_fcn ovc_fcn,
                          int ovc_max, uint32_t user_data);

/* The bound entry's task: its type, reference task and start offset, and the entry's
 * source set up again for the step downsampling_factor divides the task's into (when the
 * entry is initialised and its service has an init function), with its reload. The
 * boards' rtk_set_task_type find the entry. */
void rtk_task_type_apply(rtk_task_mapping_struct *e, int task_type, rtk_task_struct *reference, double start_offset,
                         int downsampling_factor);

/* The links of rtk_task_list, under the kernel's interrupt lock: out of it, after or
 * before a task in it, and behind every task of smaller or equal priority number (the
 * scheduler walks the list from a released task on, most urgent first). */
void rtk_task_list_unlink(rtk_task_struct *t);
void rtk_task_list_insert_after(rtk_task_struct *t, rtk_task_struct *at);
void rtk_task_list_insert_before(rtk_task_struct *t, rtk_task_struct *at);
void rtk_task_list_insert(rtk_task_struct *t);
/* The bound entry (and, with a sub-sub-entry other than -1, the bound entry of the service
 * it links to) that idle mode runs on, in place of the one before; the sub-entry as the
 * board's rtk_strip_subentry left it. 0, or RTK_BAD_ENTRY when one is not bound. */
int rtk_idle_entry_define(int service, int subentry, int subsubentry);

void rtk_enter_idle_mode(void);

#ifdef __cplusplus
}
#endif
#endif
