/* Peripheral-bus interrupt module: its registry entry. */
#include "xpbint.h"

#include "vtvcm.h"

int xpbint_vcm_register(void) {
  vcm_module_descriptor_struct *e = vcm_module_register(4372, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "XPB Bus Interrupt Module", 3, 1, 0, 15, 0, 0, 0, 0);
  if (!e) return 1;
  vcm_module_status_set(e, 1);
  return 0;
}
