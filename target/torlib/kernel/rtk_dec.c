/* The decrementer tick service of the PowerPC boards, one source for each: the board's
 * operations come by role from its rtk_dec_board.h. The decrementer runs at the shortest
 * period bound so far; a binding's reload is its own period in ticks of that, so that a
 * later, shorter binding leaves the earlier ones at their rates. */
#include "rtk_dec.h"

#include <limits.h>
#include <math.h>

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
  rtk_dec_lock_t l = rtk_dec_lock();
  binding_period[subentry] = period;
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  int shorter = period > 0.0 && (!(rtk_dec_period > 0.0) || period < rtk_dec_period);
  if (shorter) {
    rtk_dec_period = period;
    rtk_dec_line_disable();
    rtk_dec_line_acknowledge();
    rtk_dec_period_set(period);
  }
  for (int i = 0; i < d->map_count && i < RTK_DEC_BINDINGS; ++i) {
    rtk_task_mapping_struct *e = &rtk_task_mapping_table[d->map_pos + i];
    if (i == subentry || (shorter && (e->flags & RTK_F_BOUND))) set_reload(e, i);
  }
  rtk_task_mapping_struct *own = rtk_get_mapping_table_entry(service, subentry);
  if (own) own->flags |= RTK_F_INITIALISED;
  rtk_dec_unlock(l);
  return 0;
}

int rtk_dec_enable_fcn(int position, int service) {
  (void)service;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  e->flags |= RTK_F_ENABLED;
  if (e->flags & RTK_F_INITIALISED) {
    rtk_dec_line_disable();
    rtk_dec_line_enable();
  }
  return 0;
}

int rtk_dec_disable_fcn(int position, int service) {
  (void)service;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  if (e->flags & RTK_F_INITIALISED) rtk_dec_line_disable();
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

static void forward(const rtk_task_mapping_struct *e) {
  for (int port = 0; port < RTK_DEC_PORTS; ++port)
    if (e->mode & (2 << port)) rtk_dec_forward((unsigned)port, (unsigned)e->ipi_number);
}

/* Every binding is forwarded before any is released, so that the other processors start
 * their step at the same tick. A released task may bind and move the tables: each entry
 * is looked up afresh. */
static void tick(int variant) {
  rtk_dec_event(RTK_EV_INT_START);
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
  rtk_dec_event(RTK_EV_INT_END);
}

void rtk_dec_handler_local(void) { tick(LOCAL); }
void rtk_dec_handler_general(void) { tick(GENERAL); }
void rtk_dec_handler_idle(void) { tick(IDLE); }

RTK_DEC_VECTOR(local_vector, rtk_dec_handler_local)
RTK_DEC_VECTOR(general_vector, rtk_dec_handler_general)

void rtk_dec_install_handler(int mode) { rtk_dec_set_vector(mode == 1 ? local_vector : general_vector); }
