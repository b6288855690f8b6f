/* Handler families of the board's own sources: timers A, B and D, the watchdog, the host
 * interrupt and the on-board UART. A vector handler finds its service through the
 * interrupt descriptor of its line, and its entry by position, without search; it runs
 * with interrupts disabled and leaves its entry alone once the scheduler has run (a task
 * may bind, and a bind may move the table). */
#include "rtk3626.h"

#include <float.h>
#include <math.h>

#include "ser3626.h"
#include "tmr3626.h"
#include "vtelog.h"
#include "vtser.h"
#include "wd3626.h"

enum { LOCAL = RTK_VARIANT_LOCAL, GENERAL = RTK_VARIANT_GENERAL, IDLE = RTK_VARIANT_IDLE };

/* Gives -1 when the line has no service, which the callers test before they index the descriptor
   table. */
static int service_of_line(unsigned line) { return rtk_service_of_vector(line); }

/* RTK_F_INITIALISED decides whether the enable and disable functions touch the hardware; without
   it they only record RTK_F_ENABLED. */
static void mark_initialised(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (e) e->flags |= RTK_F_INITIALISED;
}

/* ---- sources with one entry (sub-entry 0) ----------------------------------------------- */

struct source {
  unsigned line;
  int gate_ipi;                /* forwarding skipped for this IPI number (hardware routes it); -1 none */
  void (*before)(int service); /* before the dispatch, in every variant */
};

/* Common body of the vector handlers. The start and end events are logged even when the line has
   no service or no entry, so they stay paired. */
static void source_interrupt(const struct source *src, int variant) {
  elog_event(RTK_EV_INT_START, 0, src->line);
  int service = service_of_line(src->line);
  if (service >= 0) {
    /* Runs before the map_count test: timer B is set again and the watchdog strobed even when no
       task is bound. */
    if (src->before) src->before(service);
    const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
    if (d->map_count > 0) {
      /* The position is kept beside the pointer because the release functions take the position,
         and e may be stale once they have run the scheduler. */
      int pos = d->map_pos;
      rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
      /* Forwarding comes before the release because it reads the entry. With gate_ipi 1, an entry
         on IPI 1 is left to the hardware route, while one on IPI 3 is forwarded here. */
      if (variant != LOCAL && !(src->gate_ipi >= 0 && e->ipi_number == src->gate_ipi)) rtk_entry_forward(e);
      if (variant == IDLE) rtk_entry_idle_release(pos);
      else rtk_entry_release(pos);
    }
  }
  elog_event(RTK_EV_INT_END, 0, src->line);
}

/* Uses the period that rtk_init_timerB_int stored. As a before step it sets the next compare ahead
   of any task that this interrupt releases. */
static void rearm_timer_b(int service) {
  vt3626_timerB_compare_set_periodically(rtk_handler_descriptor_table[service].timer_b_period);
}
static void strobe(int service) {
  (void)service;
  vt3626_wd_strobe();
}

/* The gate numbers 0, 1 and 4 must agree with the ipi fields of timer1_route, timerB_route and
   wd_route below; otherwise an interrupt would be forwarded twice or not at all. Timer D and the
   host have no route, so -1 forwards them in software for every IPI number. */
static const struct source timer1_src = {VT3626_INT_TIMER_A, 0, NULL};
static const struct source timerB_src = {VT3626_INT_TIMER_B, 1, rearm_timer_b};
static const struct source timerD_src = {VT3626_INT_TIMER_D, -1, NULL};
static const struct source wd_src = {VT3626_INT_WATCHDOG, 4, strobe};
static const struct source host_src = {VT3626_INT_HOST, -1, NULL};

/* The vector table calls these without arguments, so each one fixes its source and variant. */
void rtk_timer1_handler_local(void) { source_interrupt(&timer1_src, LOCAL); }
void rtk_timer1_handler_general(void) { source_interrupt(&timer1_src, GENERAL); }
void rtk_timer1_handler_idle(void) { source_interrupt(&timer1_src, IDLE); }
void rtk_timerB_handler_local(void) { source_interrupt(&timerB_src, LOCAL); }
void rtk_timerB_handler_general(void) { source_interrupt(&timerB_src, GENERAL); }
void rtk_timerB_handler_idle(void) { source_interrupt(&timerB_src, IDLE); }
void rtk_timerD_handler_local(void) { source_interrupt(&timerD_src, LOCAL); }
void rtk_timerD_handler_general(void) { source_interrupt(&timerD_src, GENERAL); }
void rtk_timerD_handler_idle(void) { source_interrupt(&timerD_src, IDLE); }
void rtk_wd_handler_local(void) { source_interrupt(&wd_src, LOCAL); }
void rtk_wd_handler_general(void) { source_interrupt(&wd_src, GENERAL); }
void rtk_wd_handler_idle(void) { source_interrupt(&wd_src, IDLE); }
void rtk_host_handler_local(void) { source_interrupt(&host_src, LOCAL); }
void rtk_host_handler_general(void) { source_interrupt(&host_src, GENERAL); }
void rtk_host_handler_idle(void) { source_interrupt(&host_src, IDLE); }

/* ---- enable and disable ------------------------------------------------------------------ */

/* Sources whose line a link port can route in hardware when the entry forwards on the
 * IPI number the hardware uses. */
struct routed {
  unsigned line;
  int ipi;
  /* route_mask is used for every routed entry; local_mask is added when this processor is to take
     the interrupt too. */
  uint32_t route_mask, local_mask;
};

static const struct routed timer1_route = {VT3626_INT_TIMER_A, 0, 0x100000u, 0x400u};
static const struct routed timerB_route = {VT3626_INT_TIMER_B, 1, 0x200000u, 0x800u};
static const struct routed wd_route = {VT3626_INT_WATCHDOG, 4, 0x80000u, 0x2u};

/* 0x1E joins the four port bits 2 << port that rtk_entry_forward tests. An entry with another IPI
   number, or with no port bit, is handled as a plain line. */
static int is_routed(const struct routed *r, const rtk_task_mapping_struct *e) {
  return e->ipi_number == r->ipi && (e->mode & 0x1E);
}

/* For timer B, an entry that is local and forwarded gives 0x200800; one that is only forwarded
   gives 0x200000, which leaves the local line out. */
static uint32_t route_mask(const struct routed *r, const rtk_task_mapping_struct *e) {
  return r->route_mask | ((e->mode & RTK_MODE_LOCAL) ? r->local_mask : 0u);
}

/* The flag is cleared while the line is disabled, so an interrupt left over from before is not
   delivered on enabling. */
static void line_restart(unsigned line) {
  vt3626_disable_hardware_int(line);
  vt3626_reset_interrupt_flag(line);
  vt3626_enable_hardware_int(line);
}

static int routed_enable(const struct routed *r, int pos) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  /* Recorded even before the source is initialised; the hardware is left alone until then. */
  e->flags |= RTK_F_ENABLED;
  if (!(e->flags & RTK_F_INITIALISED)) return 0;
  if (is_routed(r, e)) {
    /* The lines stay masked until the flag is cleared and every port is configured, so no
       interrupt reaches a port that is half set up. */
    uint32_t m = route_mask(r, e);
    vt3626_disable_hardware_int_bm(m);
    vt3626_reset_interrupt_flag(r->line);
    const rtk_link_ops *links = rtk_link_ops_get();
    /* Port p takes part when mode bit 2 << p is set: mode bits 0x0A configure ports 0 and 2. */
    for (int port = 0; port < 4; ++port)
      if (e->mode & (2 << port)) links->ipi_configure(port, r->ipi, 1);
    vt3626_enable_hardware_int_bm(m);
  } else {
    line_restart(r->line);
  }
  return 0;
}

static int routed_disable(const struct routed *r, int pos) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (e->flags & RTK_F_INITIALISED) {
    /* The mask is worked out again from the entry, so it matches the one used for enabling only
       while mode and ipi_number have not changed in between. */
    if (is_routed(r, e)) vt3626_disable_hardware_int_bm(route_mask(r, e));
    else vt3626_disable_hardware_int(r->line);
  }
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

/* For sources without a hardware route; their port bits matter only to the forwarding in the
   handler. */
static int plain_enable(unsigned line, int pos) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  e->flags |= RTK_F_ENABLED;
  if (e->flags & RTK_F_INITIALISED) line_restart(line);
  return 0;
}

/* With clear_flag 0 a pending interrupt keeps its flag until line_restart clears it at the next
   enable; with 1 it is dropped at once. */
static int plain_disable(unsigned line, int pos, int clear_flag) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (e->flags & RTK_F_INITIALISED) {
    vt3626_disable_hardware_int(line);
    if (clear_flag) vt3626_reset_interrupt_flag(line);
  }
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

int rtk_timer1_enable_fcn(int pos, int service) {
  (void)service;
  return routed_enable(&timer1_route, pos);
}
int rtk_timer1_disable_fcn(int pos, int service) {
  (void)service;
  return routed_disable(&timer1_route, pos);
}
int rtk_wd_enable_fcn(int pos, int service) {
  (void)service;
  return routed_enable(&wd_route, pos);
}
int rtk_wd_disable_fcn(int pos, int service) {
  (void)service;
  return routed_disable(&wd_route, pos);
}

int rtk_timerB_enable_fcn(int pos, int service) {
  routed_enable(&timerB_route, pos);
  const rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  /* The handler moves the compare on from interrupt to interrupt, and that chain stops while the
     line is disabled. Setting the compare here starts it again; a routed entry keeps the compare
     it has. */
  if ((e->flags & RTK_F_INITIALISED) && !is_routed(&timerB_route, e))
    vt3626_timerB_compare_set(rtk_handler_descriptor_table[service].timer_b_period);
  return 0;
}
int rtk_timerB_disable_fcn(int pos, int service) {
  (void)service;
  return routed_disable(&timerB_route, pos);
}

int rtk_timerD_enable_fcn(int pos, int service) {
  (void)service;
  return plain_enable(VT3626_INT_TIMER_D, pos);
}
int rtk_timerD_disable_fcn(int pos, int service) {
  (void)service;
  return plain_disable(VT3626_INT_TIMER_D, pos, 0);
}
int rtk_host_enable_fcn(int pos, int service) {
  (void)service;
  return plain_enable(VT3626_INT_HOST, pos);
}
/* A host request still pending at this point is discarded, unlike timer D's. */
int rtk_host_disable_fcn(int pos, int service) {
  (void)service;
  return plain_disable(VT3626_INT_HOST, pos, 1);
}

/* ---- init ------------------------------------------------------------------------------- */

/* A timer is programmed for the first binding of its service and again for a shorter
 * sample time; a sample time that is not positive leaves it as it is. */
static int wants_programming(int service, double sample_time, double *programmed) {
  /* Written as a negated comparison so that a NaN is refused along with zero and negative values. */
  if (!(sample_time > 0.0)) return 0;
  /* With 0.001 programmed and the service bound, 0.002 or another 0.001 returns 0, while 0.0005 is
     stored and returns 1. Without a binding any positive time is accepted, even a longer one than
     before. */
  if (rtk_handler_descriptor_table[service].bound && !(sample_time < *programmed)) return 0;
  *programmed = sample_time;
  return 1;
}

/* DBL_MAX lets the first positive sample time through even if the service was already bound
   without a rate. */
static double timer_a_programmed = DBL_MAX, timer_b_programmed = DBL_MAX, timer_d_programmed = DBL_MAX;

int rtk_init_timer1_int(int service, int subentry, double sample_time) {
  (void)subentry;
  if (wants_programming(service, sample_time, &timer_a_programmed)) {
    /* The line is disabled and its flag cleared before the period changes, and it stays disabled:
       opening it is left to the enable function. */
    vt3626_disable_hardware_int(VT3626_INT_TIMER_A);
    vt3626_reset_interrupt_flag(VT3626_INT_TIMER_A);
    vt3626_timerA_period_set(sample_time);
    vt3626_timerA_start();
  }
  /* The timer has one entry, so sub-entry 0 is marked whatever was passed, and also when the timer
     was not programmed, so that enabling reaches the line. */
  mark_initialised(service, 0);
  return 0;
}

int rtk_init_timerB_int(int service, int subentry, double sample_time) {
  (void)subentry;
  if (wants_programming(service, sample_time, &timer_b_programmed)) {
    vt3626_disable_hardware_int(VT3626_INT_TIMER_B);
    vt3626_reset_interrupt_flag(VT3626_INT_TIMER_B);
    /* Stored in the descriptor because rearm_timer_b and rtk_timerB_enable_fcn need the period
       later. */
    rtk_handler_descriptor_table[service].timer_b_period = sample_time;
    vt3626_timerB_init(0);
    /* The compare is in place before the counter starts, so the first interrupt already follows
       the new period. */
    vt3626_timerB_compare_set(sample_time);
    vt3626_timerB_start();
  }
  mark_initialised(service, 0);
  return 0;
}

int rtk_init_timerD_int(int service, int subentry, double sample_time) {
  (void)subentry;
  if (wants_programming(service, sample_time, &timer_d_programmed)) {
    vt3626_disable_hardware_int(VT3626_INT_TIMER_D);
    vt3626_reset_interrupt_flag(VT3626_INT_TIMER_D);
    vt3626_timerD_period_set(sample_time);
    vt3626_timerD_start();
  }
  mark_initialised(service, 0);
  return 0;
}

/* A negative sample time arms the watchdog's reset as well; 0 (a binding without a rate)
 * leaves the watchdog as it is. */
int rtk_init_wd_int(int service, int subentry, double sample_time) {
  (void)subentry;
  /* -0.5 calls vt3626_wd_set(1, 0.5) and 0.5 calls vt3626_wd_set(0, 0.5). There is no test for a
     shorter time here: each non-zero value programs the watchdog again. */
  if (sample_time != 0.0) {
    vt3626_disable_hardware_int(VT3626_INT_WATCHDOG);
    vt3626_reset_interrupt_flag(VT3626_INT_WATCHDOG);
    vt3626_wd_set(sample_time < 0, fabs(sample_time));
  }
  mark_initialised(service, 0);
  return 0;
}

int rtk_init_host_int(int service, int subentry, double sample_time) {
  (void)subentry;
  (void)sample_time;
  /* Clears a request raised before the binding; there is no rate to program, so the sample time is
     ignored. */
  vt3626_reset_interrupt_flag(VT3626_INT_HOST);
  mark_initialised(service, 0);
  return 0;
}

/* ---- the UART ---------------------------------------------------------------------------- */

static void uart_callback(int cause, int variant) {
  /* The callback takes the interrupt lock itself and holds it until after the end event. */
  torlib_int_lock_t l = torlib_int_lock();
  elog_event(RTK_EV_INT_START, 0, VT3626_INT_UART);
  int service = service_of_line(VT3626_INT_UART);
  /* A negative cause names no sub-entry. It is the point where the scheduler runs for tasks that
     earlier causes have registered, and nothing happens if none is waiting. */
  if (cause < 0) {
    if (rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
  } else if (service >= 0 && cause < rtk_handler_descriptor_table[service].map_count) {
    /* The entries of a service lie side by side in cause order: with map_pos 20, cause 2 is at
       position 22. A cause beyond map_count is ignored. */
    int pos = rtk_handler_descriptor_table[service].map_pos + cause;
    rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
    if (variant != LOCAL) rtk_entry_forward(e);
    /* In the idle variant only the idle source takes this path; other causes go on to the hook or
       the count-down as usual. */
    if (variant == IDLE && rtk_entry_is_idle_source(service, cause)) {
      rtk_entry_idle_release(pos);
    } else if (e->hook) {
      /* A hook replaces both the count-down and the registering of the task. */
      e->hook(pos);
    } else if ((e->mode & RTK_MODE_LOCAL) && rtk_entry_count_down(e)) {
      /* Only registers the task; the scheduler is not called here. The local mode bit is tested
         first, so an entry that is only forwarded does not use up its count. */
      rtk_register_task(e->task);
    }
  }
  elog_event(RTK_EV_INT_END, 0, VT3626_INT_UART);
  torlib_int_unlock(l);
}

/* The channel is not needed, since rtk_install_service_vector installs these callbacks on the
   on-board channel alone. */
void rtk_uart_callback_local(struct vtser_channel_struct *ch, int cause) {
  (void)ch;
  uart_callback(cause, LOCAL);
}
void rtk_uart_callback_general(struct vtser_channel_struct *ch, int cause) {
  (void)ch;
  uart_callback(cause, GENERAL);
}
void rtk_uart_callback_idle(struct vtser_channel_struct *ch, int cause) {
  (void)ch;
  uart_callback(cause, IDLE);
}

/* Reverses the position sum in uart_callback. The result becomes a bit in an 8-bit mask, so it
   must lie between 0 and 7: cause 2 gives 0x04. */
static int uart_cause(int pos, int service) { return pos - rtk_handler_descriptor_table[service].map_pos; }

int rtk_uart_enable_fcn(int pos, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  e->flags |= RTK_F_ENABLED;
  /* The flag also guards the channel pointer: rtk_init_uart_int sees to the channel before it
     marks the entry. */
  if (e->flags & RTK_F_INITIALISED)
    vtser_subint_enable(vtser_lookup_table[VTSER_ONBOARD], (uint8_t)(1u << uart_cause(pos, service)));
  return 0;
}

int rtk_uart_disable_fcn(int pos, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (e->flags & RTK_F_INITIALISED)
    vtser_subint_disable(vtser_lookup_table[VTSER_ONBOARD], (uint8_t)(1u << uart_cause(pos, service)));
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

int rtk_init_uart_int(int service, int subentry, double sample_time) {
  (void)sample_time;
  /* A channel that is already open keeps its settings; otherwise one is opened first. */
  if (!vtser_lookup_table[VTSER_ONBOARD]) vtser_init(0, 0, 64);
  /* Each cause has its own entry, so the given sub-entry is marked and not always 0. */
  mark_initialised(service, subentry);
  return 0;
}

/* ---- the families ------------------------------------------------------------------------ */

const rtk_service_family rtk_timer1_family = {rtk_timer1_handler_local,
                                              rtk_timer1_handler_general,
                                              rtk_timer1_handler_idle,
                                              rtk_timer1_enable_fcn,
                                              rtk_timer1_disable_fcn,
                                              rtk_init_timer1_int,
                                              NULL,
                                              NULL};
/* The table in rtk3626.c puts rtk_interval_family on timer B's line. To use this family instead,
   register it for that service before rtk_initialize. */
const rtk_service_family rtk_timerB_family = {rtk_timerB_handler_local,
                                              rtk_timerB_handler_general,
                                              rtk_timerB_handler_idle,
                                              rtk_timerB_enable_fcn,
                                              rtk_timerB_disable_fcn,
                                              rtk_init_timerB_int,
                                              NULL,
                                              NULL};
const rtk_service_family rtk_timerD_family = {rtk_timerD_handler_local,
                                              rtk_timerD_handler_general,
                                              rtk_timerD_handler_idle,
                                              rtk_timerD_enable_fcn,
                                              rtk_timerD_disable_fcn,
                                              rtk_init_timerD_int,
                                              NULL,
                                              NULL};
const rtk_service_family rtk_wd_family = {rtk_wd_handler_local,
                                          rtk_wd_handler_general,
                                          rtk_wd_handler_idle,
                                          rtk_wd_enable_fcn,
                                          rtk_wd_disable_fcn,
                                          rtk_init_wd_int,
                                          NULL,
                                          NULL};
/* While VT3626_CFG_HOST_RESET_MODE is 1, iVtLlIsrHandler calls the host reset handler in place of
   the one installed from here. */
const rtk_service_family rtk_host_family = {rtk_host_handler_local,
                                            rtk_host_handler_general,
                                            rtk_host_handler_idle,
                                            rtk_host_enable_fcn,
                                            rtk_host_disable_fcn,
                                            rtk_init_host_int,
                                            NULL,
                                            NULL};
/* The casts serve storage only. These callbacks take two arguments and must not be placed in the
   vector table, which calls its handlers without any; rtk_install_service_vector casts them back
   for the serial layer. */
const rtk_service_family rtk_uart_family = {(vt3626_int_handler)rtk_uart_callback_local,
                                            (vt3626_int_handler)rtk_uart_callback_general,
                                            (vt3626_int_handler)rtk_uart_callback_idle,
                                            rtk_uart_enable_fcn,
                                            rtk_uart_disable_fcn,
                                            rtk_init_uart_int,
                                            NULL,
                                            NULL};
