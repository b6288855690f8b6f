/* The bus-control report of the link board's module, not built for the VT3615 yet: it
 * prints nothing (the command is still acknowledged). Its build for this board takes this
 * place. */
#include "mastserv.h"

void vt583_print_board_state_all(void) {}
