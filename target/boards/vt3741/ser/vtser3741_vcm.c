/* The serial communication module's entry in the common registry that the host reads. Apart
 * from the driver's other sources: they see the CAN driver's own registry under the same
 * names (can/compat). */
#include <stdlib.h>

#include "vtmsg.h"
#include "vtser.h"
#include "vtvcm.h"

void vtser_vcm_register(void) {
  static int done;
  if (done) return;
  vcm_module_descriptor_struct *e = vcm_module_register(VTSER_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "Serial Communication Module", 2, 3, 0, VCM_TYPE_RELEASE, 0, 0,
                                                        0, 0);
  if (!e) {
    msg_error_printf(VTSER_MODULE, 15, "Memory allocation error.");
    exit(1);
  }
  vcm_module_status_set(e, 1);
  done = 1;
}
