/* Stand-ins for what the master commands call in modules this image does not have yet:
 * the FlexRay layer (command 33) and the peripheral-bus diagnostics (command 35). Each is
 * weak, so the real module's definition takes its place once it is linked; the module
 * that brings one deletes it here. */
#include <string.h>

#include "hostsvc.h"
#include "mastserv.h"
#include "vtmsg.h"

/* No FlexRay time-source controller: every field of the record is 0. */
__attribute__((weak)) void vtflexray_timestruct_get(void *record) { memset(record, 0, VTFLEXRAY_TIMESTRUCT_SIZE); }

/* No peripheral bus on this image. */
__attribute__((weak)) void xpb_bus_info(void) { msg_info_set(5, 0, "xpb_bus_info: no peripheral bus"); }
__attribute__((weak)) void xpb_basetable_info(void) { msg_info_set(5, 0, "xpb_basetable_info: no peripheral bus"); }
__attribute__((weak)) void xpbint_info(void) { msg_info_set(5, 0, "xpbint_info: no peripheral bus"); }
__attribute__((weak)) void vt583_print_board_state_all(void) {
  msg_info_set(5, 0, "vt583_print_board_state_all: no link boards");
}
