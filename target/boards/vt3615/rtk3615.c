/* The VT3615's kernel services: the decrementer service and the software services, the
 * service vectors on the board's handler slots, forwarding over the link IPIs, the
 * registry entries and the initialisation (tables, binding and modes are rtk_svc.c). */
#include "rtk3615.h"

#include "rtk_board.h"
#include "vt3615.h"
#include "vtelog.h"
#include "vtmem.h"
#include "vtvcm.h"

#define RTK_VCM_BOARD 8200
#define RTK_VCM_KERNEL 8192

/* The board's slots pass the line; the kernel's handlers take nothing. */
static void dec_idle_vector(unsigned argument) {
  (void)argument;
  rtk_dec_handler_idle();
}

void rtk_entry_forward(const rtk_task_mapping_struct *e) {
  for (unsigned port = 0; port < RTK_DEC_PORTS; ++port)
    if (e->mode & (2 << port)) rtk_dec_forward(port, (unsigned)e->ipi_number);
}

rtk_vector_fcn rtk_install_service_vector(int service, rtk_vector_fcn handler) {
  if (service < 0 || service >= rtk_num_services) return NULL;
  int vector = rtk_handler_descriptor_table[service].vector;
  if (vector < 0) return NULL;
  return (rtk_vector_fcn)vt3615_set_interrupt_vector(vector, (vt3615_int_handler)handler, 1);
}

rtk_vector_fcn rtk_get_service_vector(int service) {
  if (service < 0 || service >= rtk_num_services) return NULL;
  int vector = rtk_handler_descriptor_table[service].vector;
  return vector < 0 ? NULL : (rtk_vector_fcn)vt3615_get_interrupt_vector(vector);
}

void rtk_install_proper_int_handler(int service, int mode) {
  if (service == RTK_SERVICE_DEC) rtk_dec_install_handler(mode);
}

static int define_services(void) {
  static const int soft[] = {RTK3615_SERVICE_SOFT0, RTK3615_SERVICE_SOFT12, RTK3615_SERVICE_SOFT13};
  for (size_t i = 0; i < sizeof soft / sizeof soft[0]; ++i)
    if (!rtk_define_service(soft[i], -1, NULL, rtk_softint_enable_fcn, rtk_softint_disable_fcn, NULL)) return 0;
  return rtk_define_service(RTK_SERVICE_DEC, RTK_DEC_SLOT, (rtk_vector_fcn)dec_idle_vector, rtk_dec_enable_fcn,
                            rtk_dec_disable_fcn, rtk_init_dec_int);
}

int rtk_initialize(void) {
  static int done;
  if (done) return 1;
  vcm_module_descriptor_struct *board = vcm_module_register(RTK_VCM_BOARD, NULL, "RTK3615", 1, 3, 0, 15, 0, 0, 0, 0);
  if (!board) return 0;
  vcm_module_status_set(board, 1);
  vcm_module_descriptor_struct *e =
      vcm_module_register(RTK_VCM_KERNEL, board, "Real-Time Kernel", 1, 16, 0, 15, 0, 0, 0, 0);
  if (!e || !rtk_global_data_initialize() || !define_services()) return 0;
  rtk_start_system_timer();
  if (!rtk_status) {
    int *status = torlib_malloc(sizeof *status);
    if (!status) return 0;
    rtk_status = status;
  }
  rtk_describe_kernel_events();
  *rtk_status = 0;
  /* As on every board: real-time mode from here unless the frame enters idle mode. */
  rtk_board_set_rt_mode(1);
  vcm_module_status_set(e, 1);
  done = 1;
  return 1;
}
