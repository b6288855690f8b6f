/* The steps every handler family takes with one entry of the mapping table: the
 * downsampling countdown, the release through the hook or the scheduler, and the idle
 * release. Handlers call them with interrupts disabled. */
#include "rtk_entry.h"

int rtk_entry_count_down(rtk_task_mapping_struct *e) {
  if (--e->step_counter > 0) return 0;
  e->step_counter = e->reload;
  return 1;
}

void rtk_entry_release(int position) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  if (e->hook) e->hook(position);
  else if ((e->mode & RTK_MODE_LOCAL) && rtk_entry_count_down(e)) rtk_scheduler(e->task);
}

void rtk_entry_idle_release(int position) {
  if (rtk_entry_count_down(&rtk_task_mapping_table[position])) rtk_idle_function();
}

int rtk_entry_is_idle_source(int service, int subentry) {
  return service == rtk_idle_data.service && subentry == rtk_idle_data.subentry;
}
