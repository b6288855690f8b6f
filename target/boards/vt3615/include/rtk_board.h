/* The kernel's roles on the VT3615, for its board-neutral sources (rtkit.c, rtk_svc.c):
 * the bus service's number (its sub-entries are addresses), the lock monitor's mode flag,
 * and the system timer, the time base at a quarter of the bus clock. */
#ifndef ZPR_RTK_BOARD_H
#define ZPR_RTK_BOARD_H

#include "vt3615.h"
#include "vt3615_lock.h"

#define RTK_BOARD_SERVICE_BUS 7
#define rtk_board_set_rt_mode(mode) ((void)(vt3615_rtk_rtmode = (mode)))
#define rtk_board_idle_entered() ((void)0)

static inline uint32_t rtk_board_timer_read(void) { return vt3615_timebase_low_read(); }
static inline double rtk_board_time_per_tic(void) { return vt3615_decr_prd; }

#endif
