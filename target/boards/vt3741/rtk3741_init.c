/* VT3741 kernel initialisation: the unit's entry in the version registry and the interval
 * timer, then the kernel's globals, the software services and the services of the lines. */
#include "rtk3741_modsvc.h"
#include "rtk_it.h"
#include "vtvcm.h"

#define RTK3741_VCM_ID 8198

extern vcm_module_descriptor_struct *rtk_version_ptr;

int rtk_board_init(void) {
  vcm_module_descriptor_struct *e =
      vcm_module_register(RTK3741_VCM_ID, rtk_version_ptr, "RTK3741", 4, 1, 0, 15, 0, 0, 0, 0);
  if (!e) return 0;
  vcm_module_status_set(e, 1);
  return rtk_it_initialize() == 1 ? 0 : 1;
}

/* The unit's software services: no line, the default enable and disable, nothing else. */
static const int software_services[] = {0, 24, 65};

int rtk_initialize(void) {
  if (!rtk_board_init()) return 0;
  rtk_task_list = NULL;
  for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = NULL;
  rtk_current_task = NULL;
  rtk_hp_registered_task = NULL;
  rtk_idle_data = (rtk_idle_data_struct){.subsubentry = -1};
  *rtk_status = 0;
  rtk3741_families_set();
  rtk3741_uart_family_set();
  for (unsigned i = 0; i < sizeof software_services / sizeof software_services[0]; ++i)
    if (!rtk3741_define_service(software_services[i], -1, NULL, NULL, NULL, NULL)) return 0;
  return rtk_init_predefined_services();
}
