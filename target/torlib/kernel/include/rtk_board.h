/* The kernel's roles on the VT3626, for its board-neutral sources (rtkit.c, rtk_svc.c):
 * the bus service whose sub-entries are addresses, the lock monitor's mode, the idle
 * periods the serial hooks count, and the system timer (each board type has a header of
 * this name in its own include directory). */
#ifndef ZPR_RTK_BOARD_H
#define ZPR_RTK_BOARD_H

#include "init3626.h"
#include "int3626.h"
#include "rtk3626.h"
#include "rtk_hook.h"
#include "tmr3626.h"

#define RTK_BOARD_SERVICE_BUS RTK_SERVICE_XPB
#define rtk_board_set_rt_mode(mode) ((void)torlib_rtk_set_rt_mode(mode))
#define rtk_board_idle_entered() ((void)++rtk_idle_period)

static inline uint32_t rtk_board_timer_read(void) { return vt3626_timebase_low_read(); }
/* The time base counts at a quarter of the bus clock. */
static inline double rtk_board_time_per_tic(void) { return 4.0 / (double)*vt3626_cfg_word(VT3626_CFG_BUS_CLOCK_HZ); }

#endif
