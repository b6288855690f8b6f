/* Which entry idle mode runs on, the same on every board's kernel. */
#include <stddef.h>

#include "rtk_entry.h"
#include "rtk_task.h"

/* Choosing the entry that idle mode runs on looks up the requested entry, and its optional child
   in the linked service, before anything changes, so an unbound one returns RTK_BAD_ENTRY and
   keeps the earlier choice. A subsubentry of -1 means no child. */
static rtk_task_mapping_struct *bound_at(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  return e && (e->flags & RTK_F_BOUND) ? e : NULL;
}

int rtk_idle_entry_define(int service, int subentry, int subsubentry) {
  rtk_task_mapping_struct *e = bound_at(service, subentry);
  if (!e) return RTK_BAD_ENTRY;
  rtk_task_mapping_struct *child = NULL;
  if (subsubentry != -1) {
    child = bound_at(e->linked_service, subsubentry);
    if (!child) return RTK_BAD_ENTRY;
  }
  /* The old marks go before the new ones are set; in the other order, choosing the same entry
     again would erase its idle flag. */
  rtk_task_mapping_struct *old = rtk_get_mapping_table_entry(rtk_idle_data.service, rtk_idle_data.subentry);
  if (old) {
    if (rtk_idle_data.subsubentry != -1) {
      rtk_task_mapping_struct *old_child = rtk_get_mapping_table_entry(old->linked_service, rtk_idle_data.subsubentry);
      if (old_child) old_child->flags &= ~RTK_F_IDLE;
    }
    old->flags &= ~RTK_F_IDLE;
  }
  e->flags |= RTK_F_REALTIME | RTK_F_IDLE;
  if (child) child->flags |= RTK_F_REALTIME | RTK_F_IDLE;
  rtk_idle_data.service = service;
  rtk_idle_data.subentry = subentry;
  rtk_idle_data.subsubentry = subsubentry;
  return 0;
}
