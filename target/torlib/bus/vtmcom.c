/* Master/slave communication module: its registry entry. */
#include "vtmcom.h"

#include "vtvcm.h"

int vtmcom_vcm_register(void) {
  vcm_module_descriptor_struct *e = vcm_module_register(4373, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "Master-Slv Communication Module", 1, 3, 1, 15, 0, 0, 0, 0);
  if (!e) return 1;
  vcm_module_status_set(e, 1);
  return 0;
}
