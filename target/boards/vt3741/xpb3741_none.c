/* What the host services and the engine call of the peripheral bus and the virtual links,
 * which the unit does not have: the host's bus-control reports find no bus and print
 * nothing (the command is still acknowledged), the unit has one core, and the trigger
 * routing finds every link window at 0. */
#include <stdint.h>

#include "mastserv.h"
#include "xpbmc.h"

void xpb_bus_info(void) {}
void xpb_basetable_info(void) {}
void xpbint_info(void) {}
void vt583_print_board_state_all(void) {}

int xpb_is_multicore(void) { return 0; }

uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
  return 0;
}
uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
  return 0;
}
