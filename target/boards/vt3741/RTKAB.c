/* VT3741 interrupt source families. Handlers run with external interrupts off; receiver
 * families register every released task and call the scheduler once per interrupt. */
#include "rtk3741_fam.h"

#include <float.h>

#include "rtk_dec.h"
#include "rtk_it.h"
#include "vt3741.h"
#include "vtsint.h"
#include "vtsint_wb.h"

/* Interrupt line of each CAN module, indexed by bits 21 to 24 of the module address; can_callback
   derives the service number from it. */
uint16_t vt3741_module_descriptor_table[16];
/* Sample time the interval timer was last programmed with. It starts at DBL_MAX so that the first
   finite request is shorter. */
static double smallest_timer_period = DBL_MAX;

static rtk_handler_descriptor_struct *svc(int s) { return &rtk_handler_descriptor_table[s]; }
static rtk_task_mapping_struct *entry(int m) { return &rtk_task_mapping_table[m]; }
static int enabled(int m) { return (entry(m)->flags & RTK_F_ENABLED) != 0; }
static int initialised(int m) { return (entry(m)->flags & RTK_F_INITIALISED) != 0; }
static unsigned line_of(int s) { return (unsigned)svc(s)->vector; }

static void mark_initialised(int s, int sub) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(s, sub);
  if (e) e->flags |= RTK_F_INITIALISED;
}

/* Also stores the service's first mapping position beside the owner. A line or service out of
   range leaves the table as it was. */
void rtk3741_line_owner_set(unsigned line, int service) {
  if (line >= 32 || service < 0 || service >= rtk_num_services) return;
  rtk_interrupt_descriptor_table[line].service = service;
  rtk_interrupt_descriptor_table[line].first_pos = svc(service)->map_pos;
}

/* The service a line's interrupt belongs to: its owner, or the service itself. */
static int owner(unsigned line, int fallback) {
  /* Handlers pass -1 as fallback, so an unowned line yields a negative service they can test. The
     enable paths pass their own service and so get a usable index. */
  int s = line < 32 ? rtk_interrupt_descriptor_table[line].service : -1;
  return s >= 0 && s < rtk_num_services ? s : fallback;
}

static void event(uint32_t code, unsigned line) { rtk3741_elog_write(code, 0, line, NULL); }

/* Masking comes first, so a request raised between the two steps cannot be taken; the flag left
   from earlier is then dropped. */
static void mask_ack(unsigned line) {
  vt3741_disable_hardware_int(line);
  vt3741_reset_interrupt_flag(line);
}

/* ---- releases -------------------------------------------------------------------------------- */

static void release_registered(int m) {
  rtk_task_mapping_struct *e = entry(m);
  /* A hook takes over the whole release. Without one, the task is registered only in local mode
     and only when the entry's count-down is through; it does not start here but waits for
     dispatch_registered. */
  if (e->hook) e->hook(m);
  else if ((e->mode & RTK_MODE_LOCAL) && rtk_entry_count_down(e)) rtk_register_task(e->task);
}

/* A hooked idle source (a module channel behind the entry's hook) is served by the hook,
 * which idle mode has set to its package's idle hook: that hook counts the channel down
 * and calls the idle function. */
static int hooked_idle_source(int s, int sub) {
  return rtk_entry_is_idle_source(s, sub) && rtk_idle_data.subsubentry != -1;
}

/* An idle source without a module channel behind it is released directly; the others, hooked idle
   sources included, take the registered path. */
static void release_sub(int s, int sub, int idle) {
  int m = svc(s)->map_pos + sub;
  if (idle && rtk_entry_is_idle_source(s, sub) && !hooked_idle_source(s, sub)) rtk_entry_idle_release(m);
  else release_registered(m);
}

static void dispatch_registered(void) {
  /* Called after a whole batch is drained, so the scheduler chooses among all the tasks that batch
     registered. With none registered it is not entered. */
  if (rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
}

/* ---- line families ------------------------------------------------------------------------- */

static void line_handler(int s, unsigned line, int idle, int reload_timer) {
  /* A line family has a single source per line, so only the service's first mapping entry is
     released, and no receiver is decoded. */
  event(RTK_EV_INT_START, line);
  /* The compare value is renewed before the release, so the task's run time does not delay it. */
  if (reload_timer) vt3741_timer_compare_set(svc(s)->timer_b_period);
  int m = svc(s)->map_pos;
  if (svc(s)->map_count > 0) {
    if (idle && !hooked_idle_source(s, 0)) rtk_entry_idle_release(m);
    else rtk_entry_release(m);
  }
  event(RTK_EV_INT_END, line);
}

/* The enabled flag is recorded even before initialisation, but the hardware is touched only
   afterwards. The init functions do not unmask the line, so an enable made too early must be
   repeated after init. */
static int line_enable(int m, unsigned line, double timer_period) {
  entry(m)->flags |= RTK_F_ENABLED;
  if (initialised(m)) {
    mask_ack(line);
    /* Only the interval timer passes a period; the other line families pass 0 and leave the
       compare value alone. The line is still masked here. */
    if (timer_period > 0) vt3741_timer_compare_set(timer_period);
    vt3741_enable_hardware_int(line);
  }
  return 0;
}

static int line_disable(int m, unsigned line) {
  /* The line is masked before the flag is dropped. There is no count, so one disable closes the
     line whatever number of enables came before. */
  if (initialised(m)) mask_ack(line);
  entry(m)->flags &= ~RTK_F_ENABLED;
  return 0;
}

void rtk_timer_handler_local(void) { line_handler(RTK3741_SVC_INTERVAL, 1, 0, 1); }
void rtk_timer_handler_idle(void) { line_handler(RTK3741_SVC_INTERVAL, 1, 1, 1); }
int rtk_timer_enable_fcn(int m, int s) { return line_enable(m, 1, svc(s)->timer_b_period); }
int rtk_timer_disable_fcn(int m, int s) {
  (void)s;
  return line_disable(m, 1);
}
int rtk_timer_init_fcn(int s, int sub, double sample_time) {
  (void)sub;
  /* A service already bound is reprogrammed only for a shorter period: with 0.001 s in force, a
     request for 0.005 s changes nothing but the initialised flag. An unbound service programs the
     timer in any case. */
  if (!svc(s)->bound || sample_time < smallest_timer_period) {
    smallest_timer_period = sample_time;
    /* The line stays masked after the timer starts; rtk_timer_enable_fcn opens it. */
    mask_ack(1);
    svc(s)->timer_b_period = sample_time;
    vt3741_timer_init(0);
    vt3741_timer_compare_set(sample_time);
    vt3741_timer_start();
  }
  mark_initialised(s, 0);
  return 0;
}

void rtk_byp_eth_handler_local(void) { line_handler(RTK3741_SVC_BYP_ETH, 31, 0, 0); }
void rtk_byp_eth_handler_idle(void) { line_handler(RTK3741_SVC_BYP_ETH, 31, 1, 0); }
int rtk_byp_eth_enable_fcn(int m, int s) {
  (void)s;
  return line_enable(m, 31, 0);
}
int rtk_byp_eth_disable_fcn(int m, int s) {
  (void)s;
  return line_disable(m, 31);
}
int rtk_init_byp_eth_int(int s, int sub, double sample_time) {
  (void)sub;
  (void)sample_time;
  mask_ack(31);
  mark_initialised(s, 0);
  return 0;
}

/* Package 0 serves the line being taken, whichever service owns it. */
static void extint(int idle) {
  /* vt3741_external_entry stores the line number before it calls the handler, which is how one
     handler can serve several lines. An unowned line returns without logging an event. */
  unsigned line = vt3741_last_int_vector;
  int s = owner(line, -1);
  if (s < 0) return;
  line_handler(s, line, idle, 0);
}
void rtk_extint_handler_local(void) { extint(0); }
void rtk_extint_handler_idle(void) { extint(1); }
int rtk_extint_enable_fcn(int m, int s) { return line_enable(m, line_of(s), 0); }
int rtk_extint_disable_fcn(int m, int s) { return line_disable(m, line_of(s)); }
int rtk_extint_init_fcn(int s, int sub, double sample_time) {
  (void)sub;
  (void)sample_time;
  /* Only the flag is cleared here; the mask is left as it is until rtk_extint_enable_fcn. */
  vt3741_reset_interrupt_flag(line_of(s));
  mark_initialised(s, 0);
  return 0;
}

/* ---- receiver families ---------------------------------------------------------------------- */

/* Sub-interrupt k of a receiver is sub-entry first + k; numbers beyond the entries or of
 * disabled entries are skipped. */
static void drain_receiver(vtsint_receiver_struct *r, int s, int first, int idle) {
  if (!r) return;
  /* The acknowledge collects the pending sub-interrupts, and each decode then hands out one
     number, negative when none is left. Decoding without it would miss new events. */
  vtsint_acknowledge(r);
  for (int k; (k = vtsint_decode(r)) >= 0;) {
    int sub = first + k;
    /* A skipped number is still consumed, so a disabled source does not stay pending in the
       receiver and the loop goes on to the next. */
    if (sub >= svc(s)->map_count || !enabled(svc(s)->map_pos + sub)) continue;
    release_sub(s, sub, idle);
  }
}

static void generic(int idle, int both) {
  unsigned line = vt3741_last_int_vector;
  int s = owner(line, -1);
  event(RTK_EV_INT_START, line);
  if (s >= 0) {
    vtsint_receiver_struct *r = rtk3741_service_ext_table[s].receiver;
    drain_receiver(r, s, 0, idle);
    /* The second receiver's numbers follow on from the first's: with a count of 16, its
       sub-interrupt 2 is sub-entry 18. Without a first receiver there is no offset, and the second
       is not drained. */
    if (both && r) drain_receiver(rtk3741_service_ext_table[s].receiver2, s, (int)r->count, idle);
    /* One call after both receivers, so tasks from either compete by priority together. */
    dispatch_registered();
  }
  event(RTK_EV_INT_END, line);
}

/* Acknowledges and discards what is pending, so that events from before the enable release no
   task. */
static void quiet(vtsint_receiver_struct *r) {
  if (!r) return;
  vtsint_acknowledge(r);
  while (vtsint_decode(r) >= 0) {}
}

/* The enabled flag guards the count: a second enable of the same entry returns early, so
   enabled_count stays equal to the number of enabled entries. */
static int counted_enable(int m, int s, int both) {
  if (enabled(m)) return 0;
  uint32_t lock = vt3741_lock();
  unsigned line = line_of(s);
  /* Only the step from 0 to 1 opens the line, after old events are discarded. With three entries,
     the first enable does this and the other two just set their flags. Emptying the receivers
     again then would lose events of entries already running. */
  if (svc(s)->enabled_count++ == 0) {
    vt3741_reset_interrupt_flag(line);
    const rtk3741_service_ext *x = &rtk3741_service_ext_table[owner(line, s)];
    quiet(x->receiver);
    if (both) quiet(x->receiver2);
    vt3741_enable_hardware_int(line);
  }
  entry(m)->flags |= RTK_F_ENABLED;
  vt3741_unlock(lock);
  return 0;
}

static int counted_disable(int m, int s) {
  if (!enabled(m)) return 0;
  uint32_t lock = vt3741_lock();
  /* The step from 1 to 0 masks the line; earlier disables leave it open for the remaining entries. */
  if (svc(s)->enabled_count-- == 1) vt3741_disable_hardware_int(line_of(s));
  entry(m)->flags &= ~RTK_F_ENABLED;
  vt3741_unlock(lock);
  return 0;
}

/* Leaves the line's mask alone, because another entry of the service may already be running on it. */
static int receiver_init(int s, int sub) {
  vt3741_reset_interrupt_flag(line_of(s));
  mark_initialised(s, sub);
  return 0;
}

void rtk_generic_handler_local(void) { generic(0, 0); }
void rtk_generic_handler_idle(void) { generic(1, 0); }
int rtk_generic_enable_fcn(int m, int s) { return counted_enable(m, s, 0); }
int rtk_generic_disable_fcn(int m, int s) { return counted_disable(m, s); }
int rtk_generic_init_fcn(int s, int sub, double sample_time) {
  (void)sample_time;
  return receiver_init(s, sub);
}

void rtk_generic_user_handler_local(void) { generic(0, 1); }
void rtk_generic_user_handler_idle(void) { generic(1, 1); }
int rtk_generic_user_enable_fcn(int m, int s) { return counted_enable(m, s, 1); }
int rtk_generic_user_disable_fcn(int m, int s) { return counted_disable(m, s); }
int rtk_generic_user_init_fcn(int s, int sub, double sample_time) {
  (void)sample_time;
  return receiver_init(s, sub);
}

/* ---- word-based receiver -------------------------------------------------------------------- */

static vtsint_wb_receiver_struct *word_receiver(int s) {
  /* Looked up through the line's owner, so a service sharing the line reaches the same receiver
     that ecu drains. */
  return rtk3741_service_ext_table[owner(line_of(s), s)].word_receiver;
}

static void ecu(int idle) {
  unsigned line = vt3741_last_int_vector;
  int s = owner(line, -1);
  event(RTK_EV_INT_START, line);
  vtsint_wb_receiver_struct *r = s >= 0 ? rtk3741_service_ext_table[s].word_receiver : NULL;
  if (r) {
    vtsint_wb_acknowledge(r);
    /* The decoded number is the sub-entry itself, with no offset, since there is one receiver per
       service. */
    for (int k; (k = vtsint_wb_decode(r)) >= 0;) {
      if (k >= svc(s)->map_count || !enabled(svc(s)->map_pos + k)) continue;
      release_sub(s, k, idle);
    }
    dispatch_registered();
  }
  event(RTK_EV_INT_END, line);
}

void rtk_ecu_handler_local(void) { ecu(0); }
void rtk_ecu_handler_idle(void) { ecu(1); }

/* Counted as packages 1 and 2 are, so that the last disable masks the line again. */
int rtk_ecu_enable_fcn(int m, int s) {
  if (enabled(m)) return 0;
  uint32_t lock = vt3741_lock();
  entry(m)->flags |= RTK_F_ENABLED;
  vtsint_wb_receiver_struct *r = word_receiver(s);
  /* Position within the service is the sub-interrupt number: with map_pos 40, entry 43 is
     sub-interrupt 3. */
  uint32_t k = (uint32_t)(m - svc(s)->map_pos);
  /* Before initialisation the flag and count are taken but the sub-interrupt stays off, and a
     repeated enable returns at the top. So rtk_ecu_init_fcn has to run first. */
  if (initialised(m) && r) {
    /* Switched off and reset before it is switched on, so an event left from earlier does not
       release the task at once. */
    vtsint_wb_subint_disable(r, k);
    vtsint_wb_subint_reset(r, k);
    vtsint_wb_subint_enable(r, k);
  }
  if (++svc(s)->enabled_count == 1) {
    vt3741_reset_interrupt_flag(line_of(s));
    vt3741_enable_hardware_int(line_of(s));
  }
  vt3741_unlock(lock);
  return 0;
}

int rtk_ecu_disable_fcn(int m, int s) {
  if (!enabled(m)) return 0;
  uint32_t lock = vt3741_lock();
  vtsint_wb_receiver_struct *r = word_receiver(s);
  uint32_t k = (uint32_t)(m - svc(s)->map_pos);
  /* The sub-interrupt is silenced singly, because the line may stay open for other entries. */
  if (initialised(m) && r) {
    vtsint_wb_subint_disable(r, k);
    vtsint_wb_subint_reset(r, k);
  }
  if (svc(s)->enabled_count-- == 1) vt3741_disable_hardware_int(line_of(s));
  entry(m)->flags &= ~RTK_F_ENABLED;
  vt3741_unlock(lock);
  return 0;
}

int rtk_ecu_init_fcn(int s, int sub, double sample_time) {
  (void)sample_time;
  vtsint_wb_receiver_struct *r = word_receiver(s);
  /* Leaves the sub-interrupt off and without old events; rtk_ecu_enable_fcn turns it on. */
  if (r && sub >= 0) {
    vtsint_wb_subint_disable(r, (uint32_t)sub);
    vtsint_wb_subint_reset(r, (uint32_t)sub);
  }
  vt3741_reset_interrupt_flag(line_of(s));
  mark_initialised(s, sub);
  return 0;
}

/* ---- CAN module callbacks -------------------------------------------------------------------- */

/* Called once per pending sub-interrupt and with -1 at the end of the batch; numbers at or
 * above the service's entries are ignored. */
static void can_callback(uint32_t address, int k, int idle) {
  uint32_t lock = vt3741_lock();
  unsigned line = vt3741_module_descriptor_table[(address >> 21) & 0xFu];
  int s = 20 + (int)line;
  event(RTK_EV_INT_START, line);
  if (k != -1) {
    /* Registered tasks only collect here. They wait for the closing call with -1, which runs the
       scheduler once for the batch. */
    if (k >= 0 && s < rtk_num_services && k < svc(s)->map_count && enabled(svc(s)->map_pos + k))
      release_sub(s, k, idle);
  } else {
    dispatch_registered();
  }
  event(RTK_EV_INT_END, line);
  vt3741_unlock(lock);
}

void rtk_can_tp1_callback_fcn_local(uint32_t address, int number) { can_callback(address, number, 0); }
void rtk_can_tp1_idle_callback_fcn(uint32_t address, int number) { can_callback(address, number, 1); }
/* Only the flag changes: can_callback tests it for each number, and neither the line nor the
   module is touched. The disable works the same way. */
int rtk_can_tp1_enable_fcn(int m, int s) {
  (void)s;
  entry(m)->flags |= RTK_F_ENABLED;
  return 0;
}
int rtk_can_tp1_disable_fcn(int m, int s) {
  (void)s;
  entry(m)->flags &= ~RTK_F_ENABLED;
  return 0;
}
int rtk_can_tp1_init_fcn(int s, int sub, double sample_time) {
  (void)sample_time;
  mark_initialised(s, sub);
  return 0;
}

/* ---- packages ------------------------------------------------------------------------------- */

int rtk_init_service_packages(void) {
  /* The chain stops at the first package that cannot be defined, leaving the later ones undefined;
     the result is nonzero only when all four succeed. */
  return rtk_define_service_package(0, rtk_extint_handler_local, rtk_extint_handler_idle, rtk_extint_enable_fcn,
                                    rtk_extint_disable_fcn, rtk_extint_init_fcn) &&
         rtk_define_service_package(1, rtk_generic_handler_local, rtk_generic_handler_idle, rtk_generic_enable_fcn,
                                    rtk_generic_disable_fcn, rtk_generic_init_fcn) &&
         rtk_define_service_package(3, rtk_ecu_handler_local, rtk_ecu_handler_idle, rtk_ecu_enable_fcn,
                                    rtk_ecu_disable_fcn, rtk_ecu_init_fcn) &&
         rtk_define_service_package(2, rtk_generic_user_handler_local, rtk_generic_user_handler_idle,
                                    rtk_generic_user_enable_fcn, rtk_generic_user_disable_fcn,
                                    rtk_generic_user_init_fcn);
}

/* The initialisers go by position: local handler, idle handler, enable, disable, init. Enable and
   disable take the same arguments, so a swapped pair would still compile. */
void rtk3741_families_set(void) {
  rtk3741_interval_family = (rtk3741_family){rtk_interval_handler_local, rtk_interval_handler_idle,
                                             rtk_interval_enable_fcn, rtk_interval_disable_fcn, rtk_init_interval_int};
  rtk3741_dec_family = (rtk3741_family){rtk_dec_handler_local, rtk_dec_handler_idle, rtk_dec_enable_fcn,
                                        rtk_dec_disable_fcn, rtk_init_dec_int};
  rtk3741_byp_eth_family = (rtk3741_family){rtk_byp_eth_handler_local, rtk_byp_eth_handler_idle, rtk_byp_eth_enable_fcn,
                                            rtk_byp_eth_disable_fcn, rtk_init_byp_eth_int};
  rtk3741_can_family = (rtk3741_family){rtk_can_tp1_callback_fcn_local, rtk_can_tp1_idle_callback_fcn,
                                        rtk_can_tp1_enable_fcn, rtk_can_tp1_disable_fcn, rtk_can_tp1_init_fcn};
}
