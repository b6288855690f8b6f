/* The VT3626's side of the entry steps: the service of a vector and the forwarding by the
 * mode bits over the kernel's link operations (the board-neutral steps are in
 * rtk_entry.c). Handlers call them with interrupts disabled. */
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
