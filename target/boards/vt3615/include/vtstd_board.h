/* The time stamps of modes 1 and 2 on the VT3615, for vtstd.c: the board has no
 * time-stamp counters, so the processor's 64-bit time base (a quarter of the bus clock)
 * counts the micro ticks from the latest restart, P of them to a macro tick. The timer
 * control word's bits stay the start barrier's and the timers'. */
#ifndef ZPR_VTSTD_BOARD_H
#define ZPR_VTSTD_BOARD_H

#include <stdint.h>

#include "torlib_cfg.h"
#include "vtstd.h"

static inline double ts_board_micro_period(void) { return torlib_tick_period(); }

static inline void ts_board_setup(int mode, uint32_t per, uint64_t *origin) {
  (void)mode, (void)per;
  *origin = torlib_tick_read();
}

static inline void ts_board_restart(uint64_t *origin) { *origin = torlib_tick_read(); }

static inline void ts_board_read(uint32_t per, uint64_t origin, ts_timestamp_struct *out) {
  const uint64_t t = torlib_tick_read() - origin;
  out->macro = (uint32_t)(t / per);
  out->micro = (uint32_t)(t % per);
}

#endif
