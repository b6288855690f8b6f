/* The task list's links, which every board's scheduler keeps in priority order (the
 * common rtkit.c, the VT3741's rtk3741_sched.c and rtk3741_task.c). */
#include "rtk_task.h"

#include <stddef.h>

void rtk_task_list_unlink(rtk_task_struct *t) {
  if (t->prev) t->prev->next = t->next;
  else if (rtk_task_list == t) rtk_task_list = t->next;
  if (t->next) t->next->prev = t->prev;
  t->next = t->prev = NULL;
}

void rtk_task_list_insert_after(rtk_task_struct *t, rtk_task_struct *at) {
  t->prev = at;
  t->next = at->next;
  if (at->next) at->next->prev = t;
  at->next = t;
}

void rtk_task_list_insert_before(rtk_task_struct *t, rtk_task_struct *at) {
  t->next = at;
  t->prev = at->prev;
  if (at->prev) at->prev->next = t;
  else rtk_task_list = t;
  at->prev = t;
}

void rtk_task_list_insert(rtk_task_struct *t) {
  rtk_task_struct *at = rtk_task_list, *before = NULL;
  while (at && at->priority <= t->priority) before = at, at = at->next;
  t->prev = before;
  t->next = at;
  if (at) at->prev = t;
  if (before) before->next = t;
  else rtk_task_list = t;
}
