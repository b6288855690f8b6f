/* VT3741 kernel bind path: the entry of a sub-entry, made when missing, takes the task;
 * the service's init function and its real-time handler follow. */
#include "rtk3741_bind.h"

#include <stdlib.h>
#include <string.h>

#include "rtk3741_modsvc.h"
#include "vt3741.h"

/* The unit's services get their entries in the order they ask for them, so ranges are
 * not ordered by service number: every range above the grown one moves up. */
int rtk_expand_mapping_table(int service, int subentry) {
  if (service < 0 || service >= rtk_num_services || subentry < 0) return 0;
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  const int grow = subentry + 1 - d->map_count;
  if (grow <= 0) return 1;
  const int count = rtk_mapping_count, total = count + grow;
  rtk_task_mapping_struct *fresh = malloc((size_t)total * sizeof *fresh);
  if (!fresh) return 0;
  uint32_t lock = vt3741_lock();
  rtk_task_mapping_struct *previous = rtk_task_mapping_table;
  const int at = d->map_count > 0 ? d->map_pos + d->map_count : count;
  if (at > 0) memcpy(fresh, previous, (size_t)at * sizeof *fresh);
  for (int i = at; i < at + grow; ++i)
    fresh[i] = (rtk_task_mapping_struct){.reload = 1, .step_counter = 1, .service = service};
  if (count > at) memcpy(fresh + at + grow, previous + at, (size_t)(count - at) * sizeof *fresh);
  for (int s = 0; s < rtk_num_services; ++s) {
    rtk_handler_descriptor_struct *o = &rtk_handler_descriptor_table[s];
    if (s != service && o->map_count > 0 && o->map_pos >= at) o->map_pos += grow;
  }
  if (d->map_count == 0) d->map_pos = at;
  d->map_count += grow;
  for (int v = 0; v < rtk_num_int_vectors; ++v) {
    rtk_interrupt_descriptor_struct *iv = &rtk_interrupt_descriptor_table[v];
    if (iv->service >= 0 && iv->service < rtk_num_services)
      iv->first_pos = rtk_handler_descriptor_table[iv->service].map_pos;
  }
  rtk_task_mapping_table = fresh;
  rtk_mapping_count = total;
  vt3741_unlock(lock);
  free(previous);
  return 1;
}

int rtk_bind_interrupt(int service, int subentry, rtk_task_struct *task, double sample_time, int mode, int ipi_number,
                       rtk_hook_fcn hook) {
  if (service < 0) return RTK_BIND_NO_SERVICE;
  if (service >= rtk_num_services && !rtk3741_define_service(service, -1, NULL, NULL, NULL, NULL))
    return RTK_BIND_NO_SERVICE;
  if (subentry < 0 || !rtk_expand_mapping_table(service, subentry)) return RTK_BIND_NO_MEMORY;
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  uint32_t lock = vt3741_lock();
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[d->map_pos + subentry];
  d->mode |= mode;
  if (task) {
    task->sample_time = sample_time;
    e->task = task;
  }
  e->mode = mode;
  e->ipi_number = ipi_number;
  e->service = service;
  e->flags = RTK_F_BOUND | RTK_F_REALTIME;
  if (hook) e->hook = hook;
  if (task && sample_time > 0.0 && sample_time < d->min_sample_time) d->min_sample_time = sample_time;
  vt3741_unlock(lock);
  /* The init function sees whether the service was bound before (the board timer's does). */
  if (d->init_fcn && d->init_fcn(service, subentry, sample_time) != 0) return RTK_BIND_INIT_FAILED;
  rtk_install_proper_int_handler(service, rtk_handler_descriptor_table[service].mode);
  rtk_handler_descriptor_table[service].bound = 1;
  return 0;
}
