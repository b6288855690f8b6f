/* The decrementer tick service. The decrementer runs at the shortest period bound so
 * far; a binding's reload is its own period in ticks of that, so that a later, shorter
 * binding leaves the earlier ones at their rates. */
#include "rtk3615_dec.h"

#include <limits.h>
#include <math.h>

#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtelog.h"
#include "vtvl3615.h"

double rtk_dec_period;
static double binding_period[RTK_DEC_BINDINGS];

enum { LOCAL, GENERAL, IDLE };

static int reload_of(double period) {
  if (!(period > 0.0) || !(rtk_dec_period > 0.0)) return 1;
  double ticks = floor(period / rtk_dec_period + 0.5);
  return ticks < 1.0 ? 1 : ticks > (double)INT_MAX ? INT_MAX : (int)ticks;
}

static void set_reload(rtk_task_mapping_struct *e, int subentry) {
  e->reload = reload_of(binding_period[subentry]);
  e->step_counter = e->reload;
}

int rtk_init_dec_int(int service, int subentry, double period) {
  if (subentry < 0 || subentry >= RTK_DEC_BINDINGS) return 1;
  vt3615_int_lock_t l = vt3615_int_lock();
  binding_period[subentry] = period;
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  int shorter = period > 0.0 && (!(rtk_dec_period > 0.0) || period < rtk_dec_period);
  if (shorter) {
    rtk_dec_period = period;
    vt3615_disable_hardware_int(VT3615_LINE_DEC);
    vt3615_reset_interrupt_flag(VT3615_LINE_DEC);
    vt3615_decrementer_period_set(period);
  }
  for (int i = 0; i < d->map_count && i < RTK_DEC_BINDINGS; ++i) {
    rtk_task_mapping_struct *e = &rtk_task_mapping_table[d->map_pos + i];
    if (i == subentry || (shorter && (e->flags & RTK_F_BOUND))) set_reload(e, i);
  }
  rtk_task_mapping_struct *own = rtk_get_mapping_table_entry(service, subentry);
  if (own) own->flags |= RTK_F_INITIALISED;
  vt3615_int_unlock(l);
  return 0;
}

int rtk_dec_enable_fcn(int position, int service) {
  (void)service;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  e->flags |= RTK_F_ENABLED;
  if (e->flags & RTK_F_INITIALISED) {
    vt3615_disable_hardware_int(VT3615_LINE_DEC);
    vt3615_enable_hardware_int(VT3615_LINE_DEC);
  }
  return 0;
}

int rtk_dec_disable_fcn(int position, int service) {
  (void)service;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  if (e->flags & RTK_F_INITIALISED) vt3615_disable_hardware_int(VT3615_LINE_DEC);
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

static void forward(const rtk_task_mapping_struct *e) {
  for (unsigned port = 0; port < 4; ++port)
    if (e->mode & (2 << port)) vt3615_ipi_interrupt(port, (unsigned)e->ipi_number);
}

/* Every binding is forwarded before any is released, so that the other processors start
 * their step at the same tick. A released task may bind and move the tables: each entry
 * is looked up afresh. */
static void tick(int variant) {
  elog_event(RTK_EV_INT_START, 0, 0);
  int count = rtk_handler_descriptor_table[RTK_SERVICE_DEC].map_count;
  if (variant != LOCAL)
    for (int i = 0; i < count; ++i) {
      const rtk_task_mapping_struct *e =
          &rtk_task_mapping_table[rtk_handler_descriptor_table[RTK_SERVICE_DEC].map_pos + i];
      if (e->flags & RTK_F_BOUND) forward(e);
    }
  for (int i = 0; i < count; ++i) {
    int pos = rtk_handler_descriptor_table[RTK_SERVICE_DEC].map_pos + i;
    if (!(rtk_task_mapping_table[pos].flags & RTK_F_BOUND)) continue;
    if (variant != IDLE) rtk_entry_release(pos);
    else if (rtk_entry_is_idle_source(RTK_SERVICE_DEC, i)) rtk_entry_idle_release(pos);
  }
  elog_event(RTK_EV_INT_END, 0, 0);
}

void rtk_dec_handler_local(void) { tick(LOCAL); }
void rtk_dec_handler_general(void) { tick(GENERAL); }
void rtk_dec_handler_idle(void) { tick(IDLE); }

static void local_vector(unsigned argument) {
  (void)argument;
  rtk_dec_handler_local();
}
static void general_vector(unsigned argument) {
  (void)argument;
  rtk_dec_handler_general();
}

void rtk_dec_install_handler(int mode) {
  vt3615_set_interrupt_vector(RTK_DEC_SLOT, mode == 1 ? local_vector : general_vector, 1);
}
