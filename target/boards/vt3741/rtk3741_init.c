/* VT3741 kernel board initialisation: the unit's entry in the version registry and the
 * interval timer. */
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
