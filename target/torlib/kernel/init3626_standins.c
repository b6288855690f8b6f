/* Stand-ins for bus and link services whose modules are not part of the library yet
 * (bus link boards, I/O board start states, multi-client ring buffers). Each is what a board without such hardware sees; the module that brings
 * the real service deletes its stand-in here. */
#include "init3626_standins.h"

/* No bus link board (VT583) on the bus: nothing to warn about. */
void vt583_check_vt36xx_fw_revision(void) {}

/* No I/O board driver keeps a start state yet: the slot is left as it is. */
int vIoBoardInitOrVcmRegister(uint32_t first, uint32_t slot_offset, uint32_t third, uint32_t fourth) {
  (void)first;
  (void)slot_offset;
  (void)third;
  (void)fourth;
  return 0;
}

/* The ring buffer module is not there: it reports nothing initialised (1). */
int vtmcr_init(void) { return 1; }
