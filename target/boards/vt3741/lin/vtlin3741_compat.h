/* The LIN communication layer's sources as the unit builds them (forced in front of each):
 * its heap and message calls over what the CAN driver's build has, and
 * the board time and time decoding left to the unit's own versions. */
#ifndef ZPR_VTLIN3741_COMPAT_H
#define ZPR_VTLIN3741_COMPAT_H

#include <stdint.h>
#include <stdlib.h>

#include "vt3741.h"
#include "zpr_sim.h"

static inline double ts_time_read(void) { return vt3741_timebase_fltread(); }
#define torlib_calloc calloc
#define msg_error_set(module, number, text) msg_error_printf(module, number, "%s", text)
#define msg_warning_set(module, number, text) msg_warning_printf(module, number, "%s", text)
#define vtlin_board_time_set vtlin_board_time_set_common
#define vtlin_board_decode_to_float64 vtlin_board_decode_to_float64_common

#endif
