/* The host's bus-control command on the VT3615 while the peripheral-bus table, its
 * interrupts and the link boards are not built for this board: the four reports find no
 * bus and print nothing; the command is still acknowledged. The bus modules' build for
 * this board takes this file's place. */
#include "mastserv.h"

void xpb_bus_info(void) {}
void xpb_basetable_info(void) {}
void xpbint_info(void) {}
void vt583_print_board_state_all(void) {}
