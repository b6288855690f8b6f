/* The flash management's registry entry, below the board library's root. */
#include <stdlib.h>

#include "vtflash.h"
#include "vtflash_port.h"
#include "vtmsg.h"
#include "vtvcm.h"

#define MODULE 5
#define VCM_ID 4387
#define VCM_PARENT VTFLASH_VCM_PARENT

void vtflash_vcm_register(void) {
  /* Makes a repeated call harmless: an entry already present is left as it is. */
  if (vcm_module_find(VCM_ID, NULL)) return;
  /* The parent is looked up at this moment, so it has to be registered earlier to be found. */
  vcm_module_descriptor_struct *e = vcm_module_register(VCM_ID, vcm_module_find(VCM_PARENT, NULL),
                                                        "Flash Administration Module", 2, 3, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  if (!e) {
    msg_error_printf(MODULE, 15, "Memory allocation error.");
    exit(1);
  }
  vcm_module_status_set(e, 1);
}
