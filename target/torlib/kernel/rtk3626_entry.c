/* The steps every handler family takes with one entry of the mapping table: forwarding by
 * the mode bits, the downsampling countdown, the release through the hook or the
 * scheduler, and the idle release. Handlers call them with interrupts disabled. */
#include "rtk3626.h"

int rtk_service_of_vector(unsigned vector) {
  if ((int)vector >= rtk_num_int_vectors) return -1;
  int s = rtk_interrupt_descriptor_table[vector].service;
  return s >= 0 && s < rtk_num_services ? s : -1;
}

void rtk_entry_forward(const rtk_task_mapping_struct *e) {
  const rtk_link_ops *links = rtk_link_ops_get();
  for (int port = 0; port < 4; ++port)
    if (e->mode & (2 << port)) links->ipi_interrupt(port, e->ipi_number);
}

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
