/* The bus-control reports of the modules not built for the VT3615 yet: the bus interrupts'
 * and the link board's states print nothing (the command is still acknowledged). Their
 * builds for this board take these places. */
#include "mastserv.h"

void xpbint_info(void) {}
void vt583_print_board_state_all(void) {}
