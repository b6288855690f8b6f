/* The result codes and the RAM-routine form of the PowerPC boards' flash chip drivers,
 * kept with the VT3615's sources (this unit's binding is flashdev_board.h here). */
#include "../../vt3615/include/flashdev.h"
