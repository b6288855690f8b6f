/* Handler families of the four link ports (services 8 to 11, board lines 13 to 16). The
 * low-level entry passes the port's pending IPI line; line 13 carries the link
 * sub-interrupts, served as sub-entries 16 + s. An entry whose IPI number is its own line
 * is routed by the link hardware to the ports it forwards to (the receiving port's gate,
 * mask bit 15 + line, lets it through), except between a physical and an emulated port,
 * which the hardware cannot join: those get the line from the handler. */
#include "rtk3626.h"

#include "vtelog.h"
#include "vtvl3626.h"

enum { LOCAL = RTK_VARIANT_LOCAL, GENERAL = RTK_VARIANT_GENERAL, IDLE = RTK_VARIANT_IDLE };
enum { LINES = 16, SINT_LINE = 13, FORWARD_BITS = 0x1E };

static int link_service(unsigned port) { return RTK_SERVICE_LINK0 + (int)port; }

/* One port physical, the other emulated: no hardware route between them. */
static int mixed(unsigned a, unsigned b) {
  uint32_t ma = atVlPort[a].mode, mb = atVlPort[b].mode;
  return (ma == VTVL_PORT_PHYSICAL && mb == VTVL_PORT_VIRTUAL) || (ma == VTVL_PORT_VIRTUAL && mb == VTVL_PORT_PHYSICAL);
}

static int forwards_to(const rtk_task_mapping_struct *e, unsigned port) { return (e->mode & (2 << port)) != 0; }

static int routable(unsigned own, unsigned port) { return port == own || !mixed(own, port); }

/* An entry of line d that the hardware routes, and the gate mask of its own port: the
 * route bit, and the line itself where the handler still has work (a local release, or a
 * forward to a port the hardware cannot reach). */
static int hardware_route(unsigned own, const rtk_task_mapping_struct *e, int d, uint32_t *mask) {
  if (d < 0 || d >= LINES || e->ipi_number != d || !(e->mode & FORWARD_BITS)) return 0;
  int any = 0, by_software = (e->mode & RTK_MODE_LOCAL) != 0;
  for (unsigned p = 0; p < 4; ++p) {
    if (!forwards_to(e, p)) continue;
    if (routable(own, p)) any = 1;
    else by_software = 1;
  }
  if (!any) return 0;
  *mask = (1u << (d + 15)) | (by_software ? 1u << d : 0u);
  return 1;
}

/* ---- handlers ------------------------------------------------------------------------- */

/* Forwarding of the general and idle variants. A line entry on its own IPI number went out
 * in hardware; only the ports the hardware cannot reach from here get it from us. */
static void forward_from(unsigned own, const rtk_task_mapping_struct *e, int subentry, int line) {
  if (!(subentry == line && e->ipi_number == line)) {
    rtk_entry_forward(e);
    return;
  }
  const rtk_link_ops *links = rtk_link_ops_get();
  for (unsigned p = 0; p < 4; ++p)
    if (p != own && forwards_to(e, p) && mixed(own, p)) links->ipi_interrupt((int)p, e->ipi_number);
}

static void serve(unsigned port, int subentry, int line, int variant) {
  int service = link_service(port);
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  if (subentry >= d->map_count) return;
  int pos = d->map_pos + subentry;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (!(e->flags & RTK_F_ENABLED)) return;
  if (variant != LOCAL) forward_from(port, e, subentry, line);
  if (variant != IDLE) {
    rtk_entry_release(pos);
  } else if (rtk_entry_is_idle_source(service, subentry)) {
    rtk_entry_idle_release(pos);
  } else if (e->hook) {
    e->hook(pos);
  } else if (e->mode & RTK_MODE_LOCAL) {
    /* In idle mode other link entries release at every interrupt. */
    e->step_counter = e->reload;
    rtk_scheduler(e->task);
  }
}

static void link_interrupt(unsigned port, int line, int variant) {
  unsigned vector = VT3626_INT_LINK0 + port;
  elog_event(RTK_EV_INT_START, 0, vector);
  if (line == SINT_LINE) {
    vt3626_ipi_sint_acknowledge(port);
    for (int s; (s = vt3626_ipi_sint_decode(port)) >= 0;) serve(port, LINES + s, line, variant);
  } else if (line >= 0 && line < LINES) {
    serve(port, line, line, variant);
  }
  elog_event(RTK_EV_INT_END, 0, vector);
}

void rtk_velolink0_handler_local(int line) { link_interrupt(0, line, LOCAL); }
void rtk_velolink0_handler_general(int line) { link_interrupt(0, line, GENERAL); }
void rtk_velolink0_handler_idle(int line) { link_interrupt(0, line, IDLE); }
void rtk_velolink1_handler_local(int line) { link_interrupt(1, line, LOCAL); }
void rtk_velolink1_handler_general(int line) { link_interrupt(1, line, GENERAL); }
void rtk_velolink1_handler_idle(int line) { link_interrupt(1, line, IDLE); }
void rtk_velolink2_handler_local(int line) { link_interrupt(2, line, LOCAL); }
void rtk_velolink2_handler_general(int line) { link_interrupt(2, line, GENERAL); }
void rtk_velolink2_handler_idle(int line) { link_interrupt(2, line, IDLE); }
void rtk_velolink3_handler_local(int line) { link_interrupt(3, line, LOCAL); }
void rtk_velolink3_handler_general(int line) { link_interrupt(3, line, GENERAL); }
void rtk_velolink3_handler_idle(int line) { link_interrupt(3, line, IDLE); }

/* ---- enable, disable, init -------------------------------------------------------------- */

static int link_enable(unsigned port, int pos, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  e->flags |= RTK_F_ENABLED;
  if (!(e->flags & RTK_F_INITIALISED)) return 0;
  int d = pos - rtk_handler_descriptor_table[service].map_pos;
  uint32_t mask;
  if (hardware_route(port, e, d, &mask)) {
    vt3626_ipi_disable_bm(port, mask);
    vt3626_ipi_acknowledge(port, (unsigned)d);
    for (unsigned p = 0; p < 4; ++p)
      if (forwards_to(e, p) && routable(port, p)) vt3626_ipi_configure(p, (unsigned)d, 2);
    vt3626_ipi_enable_bm(port, mask);
  } else {
    vt3626_ipi_disable(port, (unsigned)d);
    vt3626_ipi_acknowledge(port, (unsigned)d);
    vt3626_ipi_enable(port, (unsigned)d);
  }
  return 0;
}

static int link_disable(unsigned port, int pos, int service) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  if (e->flags & RTK_F_INITIALISED) {
    int d = pos - rtk_handler_descriptor_table[service].map_pos;
    uint32_t mask;
    if (hardware_route(port, e, d, &mask)) vt3626_ipi_disable_bm(port, mask);
    else vt3626_ipi_disable(port, (unsigned)d);
  }
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

/* Sub-interrupt entries are not marked initialised: their enabling is line 13's, done
 * here once for all of them. */
static int link_init(unsigned port, int service, int subentry) {
  unsigned vector = VT3626_INT_LINK0 + port;
  vt3626_disable_hardware_int(vector);
  if (vt3626_vl_initialized(port)) {
    if (subentry >= LINES) {
      vt3626_ipi_disable(port, SINT_LINE);
      vt3626_ipi_acknowledge(port, SINT_LINE);
      vt3626_ipi_enable(port, SINT_LINE);
    }
    vt3626_reset_interrupt_flag(vector);
    vt3626_enable_hardware_int(vector);
  }
  if (subentry < LINES) {
    rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
    if (e) e->flags |= RTK_F_INITIALISED;
  }
  return 0;
}

#define PORT_FUNCTIONS(k)                                                                                     \
  int rtk_velolink##k##_enable_fcn(int pos, int service) { return link_enable(k, pos, service); }             \
  int rtk_velolink##k##_disable_fcn(int pos, int service) { return link_disable(k, pos, service); }           \
  int rtk_init_velolink##k##_int(int service, int subentry, double sample_time) {                             \
    (void)sample_time;                                                                                        \
    return link_init(k, service, subentry);                                                                   \
  }                                                                                                           \
  const rtk_service_family rtk_velolink##k##_family = {(vt3626_int_handler)rtk_velolink##k##_handler_local,   \
                                                       (vt3626_int_handler)rtk_velolink##k##_handler_general, \
                                                       (vt3626_int_handler)rtk_velolink##k##_handler_idle,    \
                                                       rtk_velolink##k##_enable_fcn,                          \
                                                       rtk_velolink##k##_disable_fcn,                         \
                                                       rtk_init_velolink##k##_int,                            \
                                                       NULL,                                                  \
                                                       NULL};

PORT_FUNCTIONS(0)
PORT_FUNCTIONS(1)
PORT_FUNCTIONS(2)
PORT_FUNCTIONS(3)

/* ---- the link driver as the kernel's link operations ----------------------------------- */

static void driver_ipi(int port, int number) {
  if (port >= 0 && number >= 0) vt3626_ipi_interrupt((unsigned)port, (unsigned)number);
}
static int driver_configure(int port, int line, int value) {
  return port >= 0 && line >= 0 ? (int)vt3626_ipi_configure((unsigned)port, (unsigned)line, (uint32_t)value) : 0;
}
static uint32_t driver_disable_bm(int port, uint32_t bits) { return vt3626_ipi_disable_bm((unsigned)port, bits); }

const rtk_link_ops rtk_link_driver_ops = {.ipi_interrupt = driver_ipi,
                                          .ipi_configure = driver_configure,
                                          .ipi_disable_bm = driver_disable_bm,
                                          .module_present = vt3626_vl_module_present};
