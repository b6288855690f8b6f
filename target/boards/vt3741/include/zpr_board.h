/* The board header of the VT3741 under the name common code includes: the roles common
 * code calls, bound to the unit's operations when the image is built. */
#ifndef ZPR_BOARD_H
#define ZPR_BOARD_H

#include "init3741.h"
#include "torlib_cfg.h"
#include "vt3741.h"

/* The unit's debug word; bit 0 gives the information messages. */
#define board_debug vt3741_debug

#endif
