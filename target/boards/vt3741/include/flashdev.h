/* The PowerPC boards' flash chip drivers' common part, kept with the VT3615's sources; it
 * takes this unit's device access and names from flashdev_board.h here. */
#include "../../vt3615/include/flashdev.h"
