/* The hook packages' common work. The hook runs in interrupt context: it only registers
 * tasks, and one scheduler call at the end runs the highest. */
#include "rtk3741_hookpkg.h"

#include "rtk3741.h"
#include "vt3741.h"
#include "zpr_sim.h"

/* Turns a module interrupt into task releases. Serving finds the module from the last interrupt
   vector, acknowledges the source, then draws its pending channels one by one and maps each to an
   entry of the hooked service. Enabling, disabling and initialising go the other way, from an
   entry to its channel, and reach the module through the parent service's line. They touch the
   hardware only when a module is found; enable and disable also need the entry to have been
   initialised first. */
static uint32_t module_of_line(int line) {
  const VtIntDescriptor *d = line >= 0 ? vt3741_get_int_descriptor_ptr((uint16_t)line) : 0;
  return d ? d->module_address : 0;
}

/* The module of a hooked service: through the line of its parent, the board service. */
static uint32_t module_of_hooked(int h) {
  if (h <= 0 || h >= rtk_num_services) return 0;
  const int parent = rtk3741_service_ext_table[h].parent_service;
  if (parent <= 0 || parent >= rtk_num_services) return 0;
  return module_of_line(rtk_handler_descriptor_table[parent].vector);
}

/* The service index is checked before it is used on the descriptor table, so an idle service out
   of range simply does not match. */
static int idle_source(int m, int sub) {
  const int s = rtk_task_mapping_table[m].service;
  return rtk_idle_data.subsubentry == sub && s == rtk_idle_data.service && s >= 0 && s < rtk_num_services &&
         rtk_handler_descriptor_table[s].map_pos + rtk_idle_data.subentry == m;
}

void rtk3741_hookpkg_serve(const rtk3741_hook_source *src, int m, int idle) {
  if (m < 0 || m >= rtk_mapping_count) return;
  const uint32_t module = module_of_line((int)vt3741_last_int_vector);
  if (!module) return; /* a line without a module: nothing to acknowledge or ask */
  const int h = rtk_task_mapping_table[m].linked_service;
  /* The acknowledge must precede the loop, since it is what makes raised channels pending. */
  src->ack(module);
  const int valid = h > 0 && h < rtk_num_services;
  for (int c; (c = src->pending(module)) != 0;) {
    /* Channels beyond the hooked service's entries were acknowledged; nothing to release. */
    if (!valid || c < 1 || c > rtk_handler_descriptor_table[h].map_count) continue;
    /* Channel numbers start at 1: with map_pos 10, channel 3 is entry 12. channel_of is the
       inverse. */
    const int at = rtk_handler_descriptor_table[h].map_pos + c - 1;
    rtk_task_mapping_struct *e = &rtk_task_mapping_table[at];
    rtk_dispatch_int(h);
    if (idle) {
      if (!rtk_entry_count_down(e)) continue;
      if (idle_source(m, c - 1)) rtk_idle_function();
      else if (e->mode & RTK_MODE_LOCAL) rtk_register_task(e->task);
    } else if ((e->mode & RTK_MODE_LOCAL) && rtk_entry_count_down(e)) {
      rtk_register_task(e->task);
    }
  }
  if (rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
}

static int channel_of(int e, int h) { return e - rtk_handler_descriptor_table[h].map_pos + 1; }

int rtk3741_hookpkg_enable(const rtk3741_hook_source *src, int e, int h) {
  if (e < 0 || e >= rtk_mapping_count || h <= 0 || h >= rtk_num_services) return 0;
  const uint32_t module = module_of_hooked(h);
  /* The flag is set even when the entry is not yet initialised; the module is then left alone. */
  rtk_task_mapping_table[e].flags |= RTK_F_ENABLED;
  const uint32_t lock = vt3741_lock();
  const uint64_t from = sim_tsc_read();
  if (module && (rtk_task_mapping_table[e].flags & RTK_F_INITIALISED)) {
    const int c = channel_of(e, h);
    /* Events raised earlier are acknowledged while the channel is off, so that enabling does not
       begin with an old one. */
    src->disable(module, c);
    src->ack(module);
    src->enable(module, c);
  }
  torlib_check_int_lock_duration(sim_tsc_read() - from);
  vt3741_unlock(lock);
  return 0;
}

int rtk3741_hookpkg_disable(const rtk3741_hook_source *src, int e, int h) {
  if (e < 0 || e >= rtk_mapping_count || h <= 0 || h >= rtk_num_services) return 0;
  const uint32_t module = module_of_hooked(h);
  const uint32_t lock = vt3741_lock();
  const uint64_t from = sim_tsc_read();
  if (module && (rtk_task_mapping_table[e].flags & RTK_F_INITIALISED)) {
    src->disable(module, channel_of(e, h));
    src->ack(module);
  }
  torlib_check_int_lock_duration(sim_tsc_read() - from);
  vt3741_unlock(lock);
  rtk_task_mapping_table[e].flags &= ~RTK_F_ENABLED;
  return 0;
}

int rtk3741_hookpkg_init(const rtk3741_hook_source *src, int h, int k) {
  if (h <= 0 || h >= rtk_num_services) return 0;
  const uint32_t module = module_of_hooked(h);
  if (module) {
    src->disable(module, k + 1);
    src->ack(module);
  }
  /* The entry is marked even when no module was found, and a missing entry is passed over. */
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(h, k);
  if (e) e->flags |= RTK_F_INITIALISED;
  return 0;
}
