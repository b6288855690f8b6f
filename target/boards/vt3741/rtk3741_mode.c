/* VT3741 kernel modes. The unit's hooked services have no idle handler of their own: the
 * package's idle hook, kept with the hooked service when it was bound, is what the board
 * entry runs in idle mode. */
#include "rtk3741_mode.h"

#include <stddef.h>

#include "rtk3741.h"
#include "rtk3741_modsvc.h"
#include "rtk3741_svc.h"
#include "rtk_task.h"
#include "vt3741.h"

static int valid_service(int s) { return s > 0 && s < rtk_num_services; }

int rtk_define_idle_interrupt(int service, int subentry, int subsubentry) {
  rtk_strip_subentry(service, &subentry);
  return rtk_idle_entry_define(service, subentry, subsubentry);
}

int rtk_define_idle_service(int service, int subentry) { return rtk_define_idle_interrupt(service, subentry, -1); }

static int is_idle(void) { return rtk_status && *rtk_status == 1; }

/* Every bound entry: with `disable`, an enabled one without the mode's mark is disabled;
 * with `enable`, one with the mark that is not enabled is enabled. */
static void switch_entries(int mark, int disable, int enable) {
  for (int s = 0; s < rtk_num_services; ++s) {
    const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[s];
    for (int i = 0; i < d->map_count; ++i) {
      const int pos = d->map_pos + i, flags = rtk_task_mapping_table[pos].flags;
      if (!(flags & RTK_F_BOUND)) continue;
      if (disable && (flags & RTK_F_ENABLED) && !(flags & mark)) {
        if (d->disable_fcn) d->disable_fcn(pos, s);
      } else if (enable && !(flags & RTK_F_ENABLED) && (flags & mark)) {
        if (d->enable_fcn) d->enable_fcn(pos, s);
      }
    }
  }
}

static rtk_task_mapping_struct *hooked_idle_entry(void) {
  if (rtk_idle_data.subsubentry == -1) return NULL;
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(rtk_idle_data.service, rtk_idle_data.subentry);
  return e && valid_service(e->linked_service) ? e : NULL;
}

void rtk_enter_idle_mode(void) {
  rtk3741_elog_write(RTK_EV_ENTER_IDLE, 0, 0, NULL);
  if (is_idle()) return;
  uint32_t l = vt3741_lock();
  switch_entries(RTK_F_IDLE, 1, 1);
  const int s = rtk_idle_data.service;
  if (s >= 0 && s < rtk_num_services)
    rtk_idle_data.saved_handler = rtk_install_service_vector(s, rtk_handler_descriptor_table[s].idle_handler);
  rtk_task_mapping_struct *e = hooked_idle_entry();
  if (e) {
    rtk_idle_data.saved_hook = e->hook;
    e->hook = rtk3741_service_ext_table[e->linked_service].idle_hook;
  }
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next) t->idle_calls = t->task_calls;
  *rtk_status = 1;
  vt3741_unlock(l);
}

void rtk_leave_idle_mode(void) {
  rtk3741_elog_write(RTK_EV_LEAVE_IDLE, 0, 0, NULL);
  if (!is_idle()) return;
  uint32_t l = vt3741_lock();
  const int s = rtk_idle_data.service;
  if (s >= 0 && s < rtk_num_services && rtk_idle_data.saved_handler)
    rtk_install_service_vector(s, rtk_idle_data.saved_handler);
  rtk_task_mapping_struct *e = hooked_idle_entry();
  if (e) e->hook = rtk_idle_data.saved_hook;
  switch_entries(RTK_F_REALTIME, 1, 1);
  *rtk_status = 0;
  vt3741_unlock(l);
}

void rtk_enable_services(void) {
  rtk3741_elog_write(RTK_EV_ENABLE, 0, 0, NULL);
  switch_entries(is_idle() ? RTK_F_IDLE : RTK_F_REALTIME, 0, 1);
}

void rtk_disable_services(void) {
  rtk3741_elog_write(RTK_EV_DISABLE, 0, 0, NULL);
  switch_entries(0, 1, 0);
}
