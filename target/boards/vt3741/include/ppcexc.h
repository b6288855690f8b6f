/* The PowerPC boards' exception interface, kept with the VT3615's sources; it takes this
 * unit's roles from ppcexc_board.h here. */
#include "../../vt3615/include/ppcexc.h"
