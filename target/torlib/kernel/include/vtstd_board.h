/* The time stamps' counters of modes 1 and 2 on the VT3626, for vtstd.c: the board's
 * bus-clocked micro down-counter (reloaded from the ticks-per-macro register) and macro
 * counter, which the processors of a multiprocessor system share over the links' line 15.
 * Each board type has a header of this name in its own include directory. */
#ifndef ZPR_VTSTD_BOARD_H
#define ZPR_VTSTD_BOARD_H

#include <stdint.h>

#include "torlib_cfg.h"
#include "vtstd.h"
#include "zpr_sim.h"

/* The micro counter runs at half the bus clock. */
static inline double ts_board_micro_period(void) { return 2.0 / torlib_bus_clock(); }

/* Stopped, in the mode (1: own clock, sent out; 2: ticks from a link), with the period;
 * ts_board_restart starts them. */
static inline void ts_board_setup(int mode, uint32_t per, uint64_t *origin) {
  (void)origin;
  uint32_t control = sim_reg_read32(TS_TIMER_CONTROL) & ~TS_RUN_BIT;
  sim_reg_write32(TS_TIMER_CONTROL, control);
  control = mode == 1 ? control | TS_MODE1_BIT : control & ~TS_MODE1_BIT;
  sim_reg_write32(TS_TIMER_CONTROL, control);
  sim_reg_write32(TS_TICKS_PER_MACRO, per);
  sim_reg_write32(TS_TIMER_CONTROL, control & ~TS_RUN_BIT);
}

static inline void ts_board_restart(uint64_t *origin) {
  (void)origin;
  uint32_t control = sim_reg_read32(TS_TIMER_CONTROL);
  sim_reg_write32(TS_TIMER_CONTROL, control & ~TS_RUN_BIT);
  sim_reg_write32(TS_TIMER_CONTROL, control | TS_RUN_BIT);
}

/* The two counters are separate registers: a macro tick between the reads would pair a
 * new micro count with the old macro count, so read the macro count again. */
static inline void ts_board_read(uint32_t per, uint64_t origin, ts_timestamp_struct *out) {
  (void)origin;
  uint32_t macro = sim_reg_read32(TS_MACRO_COUNT), down, again;
  for (int tries = 0;; ++tries) {
    down = sim_reg_read32(TS_MICRO_DOWN);
    again = sim_reg_read32(TS_MACRO_COUNT);
    if (again == macro || tries == 3) break;
    macro = again;
  }
  out->macro = again - 1u;
  out->micro = per - down;
}

#endif
