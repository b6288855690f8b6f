/* The VT3626's kernel services: the handler families of its sources, the link operations,
 * the service vectors, the board's registry entry, the predefined services and the
 * initialisation (the tables, binding and modes are rtk_svc.c). */
#include "rtk3626.h"

#include "init3626.h"
#include "rtk_hook.h"
#include "rtk_xpbint.h"
#include "ser3626.h"
#include "vtelog.h"
#include "vtmem.h"
#include "vtser.h"
#include "vtvcm.h"

#define RTK_VCM_BOARD 8200
#define RTK_VCM_KERNEL 8192
/* Service numbers 0 to 15 can have a family; the register and get functions both check against
   this bound. */
#define FAMILY_SLOTS 16

/* ---- seams ---------------------------------------------------------------------------- */

static const rtk_service_family *families[FAMILY_SLOTS] = {
    [RTK_SERVICE_TIMER_A] = &rtk_timer1_family,      [RTK_SERVICE_TIMER_D] = &rtk_timerD_family,
    [RTK_SERVICE_WATCHDOG] = &rtk_wd_family,         [RTK_SERVICE_UART] = &rtk_uart_family,
    [RTK_SERVICE_HOST] = &rtk_host_family,           [RTK_SERVICE_INTERVAL] = &rtk_interval_family,
    [RTK_SERVICE_LINK0] = &rtk_velolink0_family,     [RTK_SERVICE_LINK0 + 1] = &rtk_velolink1_family,
    [RTK_SERVICE_LINK0 + 2] = &rtk_velolink2_family, [RTK_SERVICE_LINK0 + 3] = &rtk_velolink3_family,
};

/* Keeps the pointer and not a copy, so the family must stay valid afterwards; NULL empties the
   slot. rtk_init_predefined_services reads the idle, enable, disable and init functions from here,
   so a replacement that is to supply them has to be registered before it runs. */
int rtk_service_family_register(int service, const rtk_service_family *family) {
  if (service < 0 || service >= FAMILY_SLOTS) return 0;
  families[service] = family;
  return 1;
}

const rtk_service_family *rtk_service_family_get(int service) {
  return service >= 0 && service < FAMILY_SLOTS ? families[service] : NULL;
}

static const rtk_link_ops *link_ops = &rtk_link_driver_ops;

/* NULL brings back the driver's own operations, so link_ops is never null and its callers need no
   check. */
void rtk_link_ops_install(const rtk_link_ops *ops) { link_ops = ops ? ops : &rtk_link_driver_ops; }
const rtk_link_ops *rtk_link_ops_get(void) { return link_ops; }

/* ---- vectors -------------------------------------------------------------------------- */

vt3626_int_handler rtk_install_service_vector(int service, vt3626_int_handler handler) {
  /* A service defined with vector -1, such as the soft ones, has no hardware vector and gets NULL,
     just like a number out of range. */
  if (service < 0 || service >= rtk_num_services) return NULL;
  int vector = rtk_handler_descriptor_table[service].vector;
  if (vector < 0) return NULL;
  /* The bus service owns eight lines, so the handler goes on each of them; the returned previous
     handler is that of the first line alone. */
  if (service == RTK_SERVICE_XPB) {
    vt3626_int_handler previous = vt3626_get_interrupt_vector(VT3626_INT_BUS0);
    for (unsigned v = VT3626_INT_BUS0; v <= VT3626_INT_BUS7; ++v) vt3626_set_interrupt_vector(v, handler, 1);
    return previous;
  }
  /* The UART handler is a callback with a channel and a cause. It goes to the serial layer and not
     into the vector table, and is cast back to its real type on the way. */
  if (service == RTK_SERVICE_UART)
    return (vt3626_int_handler)vtser_subint_handler_inst(vtser_lookup_table[VTSER_ONBOARD], (vtser_handler_fn)handler);
  return vt3626_set_interrupt_vector((unsigned)vector, handler, 1);
}

vt3626_int_handler rtk_get_service_vector(int service) {
  if (service < 0 || service >= rtk_num_services) return NULL;
  int vector = rtk_handler_descriptor_table[service].vector;
  return vector < 0 ? NULL : vt3626_get_interrupt_vector((unsigned)vector);
}

/* Only a mode exactly equal to RTK_MODE_LOCAL selects the local handler; with any other mode bit
   set the general one, which can forward, is taken. A family without the chosen handler leaves the
   vector as it was. */
void rtk_install_proper_int_handler(int service, int mode) {
  const rtk_service_family *f = rtk_service_family_get(service);
  if (!f) return;
  vt3626_int_handler h = mode == RTK_MODE_LOCAL ? f->local : f->general;
  if (h) rtk_install_service_vector(service, h);
}

/* ---- initialisation ------------------------------------------------------------------- */

int rtk_board_init(void) {
  vcm_module_descriptor_struct *e = vcm_module_register(RTK_VCM_BOARD, NULL, "RTK3626", 1, 3, 0, 15, 0, 0, 0, 0);
  if (!e) return 0;
  /* The mask covers bits 15 to 28 and is applied to all four ports, but only when a link module is
     present. */
  if (link_ops->module_present())
    for (int port = 0; port < 4; ++port) link_ops->ipi_disable_bm(port, 0x1FFF8000u);
  vcm_module_status_set(e, 1);
  /* Families run in slot order, and the first one whose board_init returns 0 ends the
     initialisation; the slots after it are not called. */
  for (int s = 0; s < FAMILY_SLOTS; ++s)
    if (families[s] && families[s]->board_init && !families[s]->board_init()) return 0;
  return 1;
}

int rtk_init_predefined_services(void) {
  static const struct {
    int service, vector;
  } predefined[] = {
      {RTK_SERVICE_TIMER_A, VT3626_INT_TIMER_A},     {RTK_SERVICE_TIMER_D, VT3626_INT_TIMER_D},
      {RTK_SERVICE_WATCHDOG, VT3626_INT_WATCHDOG},   {RTK_SERVICE_UART, VT3626_INT_UART},
      {RTK_SERVICE_HOST, VT3626_INT_HOST},           {RTK_SERVICE_XPB, VT3626_INT_BUS0},
      {RTK_SERVICE_LINK0, VT3626_INT_LINK0},         {RTK_SERVICE_LINK0 + 1, VT3626_INT_LINK0 + 1},
      {RTK_SERVICE_LINK0 + 2, VT3626_INT_LINK0 + 2}, {RTK_SERVICE_LINK0 + 3, VT3626_INT_LINK3},
      {RTK_SERVICE_INTERVAL, VT3626_INT_TIMER_B},
  };
  /* A service without a family is still defined, with its vector but without functions. */
  for (size_t i = 0; i < sizeof predefined / sizeof predefined[0]; ++i) {
    int s = predefined[i].service;
    const rtk_service_family *f = rtk_service_family_get(s);
    if (!rtk_define_service(s, predefined[i].vector, f ? f->idle : NULL, f ? f->enable : NULL, f ? f->disable : NULL,
                            f ? f->init : NULL))
      return 0;
    /* Entries are defined per service, so this follows the definition of the service itself. */
    if (f && f->define_entries && !f->define_entries(s)) return 0;
  }
  return rtk_hook_bind_bus_lines();
}

int rtk_initialize(void) {
  static int done;
  /* A second call after success changes nothing. After a failure done is still 0, so the next call
     goes through all steps again. */
  if (done) return 1;
  /* The bus service's family, unless one was registered before. */
  if (!families[RTK_SERVICE_XPB]) families[RTK_SERVICE_XPB] = &rtk_xpbint_family;
  /* The board module must be registered first: the kernel module below looks it up by number. */
  if (!rtk_board_init()) return 0;
  vcm_module_descriptor_struct *e = vcm_module_register(RTK_VCM_KERNEL, vcm_module_find(RTK_VCM_BOARD, NULL),
                                                        "Real-Time Kernel", 1, 16, 0, 15, 0, 0, 0, 0);
  if (!e || !rtk_global_data_initialize()) return 0;
  /* Soft services have no interrupt line; vector -1 makes the vector functions return NULL for
     them. */
  static const int soft[] = {RTK_SERVICE_SOFT0, RTK_SERVICE_SOFT12, RTK_SERVICE_SOFT13};
  for (size_t i = 0; i < sizeof soft / sizeof soft[0]; ++i)
    if (!rtk_define_service(soft[i], -1, NULL, rtk_softint_enable_fcn, rtk_softint_disable_fcn, NULL)) return 0;
  if (!rtk_init_predefined_services()) return 0;
  rtk_start_system_timer();
  /* Allocated only if no status exists yet, so an attempt repeated after a later failure reuses
     the first block. */
  if (!rtk_status) {
    int *status = torlib_malloc(sizeof *status);
    if (!status) return 0;
    rtk_status = status;
  }
  rtk_describe_kernel_events();
  *rtk_status = 0;
  /* The lock monitor follows the status: a frame that starts running without ever entering
   * idle mode is in real-time mode from here, and its locks are measured. */
  torlib_rtk_set_rt_mode(1);
  /* Set last, so the kernel's module gets this status only after every step has succeeded. */
  vcm_module_status_set(e, 1);
  done = 1;
  return 1;
}
