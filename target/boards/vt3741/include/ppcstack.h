/* The PowerPC boards' stack control, kept with the VT3615's sources; it takes this unit's
 * stack limits from ppcexc_board.h here. */
#include "../../vt3615/include/ppcstack.h"
