/* What both PowerPC boards' ports of the flash management (each board's vtflash_port.h)
 * say alike: the time base in seconds and in ticks, a pass of the flash exit's loop, and
 * the background state machine's chip steps the board gives. The port names its board's
 * prefix (VTFLASH_PPC(timebase_read) is vt3615_timebase_read) and includes this. */
#ifndef ZPR_VTFLASH_PORT_PPC_H
#define ZPR_VTFLASH_PORT_PPC_H

#include <stdint.h>
#include <stdlib.h>

#include "zpr_sim.h"

static inline double vtflash_time(void) { return VTFLASH_PPC(timebase_fltread)(); }
static inline uint64_t vtflash_ticks(void) {
  uint32_t tb[2];
  VTFLASH_PPC(timebase_read)(tb);
  return (uint64_t)tb[1] << 32 | tb[0];
}
static inline double vtflash_tick_period(void) {
  return VTFLASH_PPC(decr_prd) > 0 ? VTFLASH_PPC(decr_prd) : 4.0 / (double)VTFLASH_PPC(cfg_section)->bus_clock;
}

/* A pass of the flash exit's loop: the host's stop of the board process is answered once the
 * queued commands are done (a bounded number of passes at most), and an idle machine waits
 * for the next event instead of spinning. The exit status is weak: the flash library is also
 * linked without the board initialisation. */
extern int VTFLASH_PPC(exit_status)(void) __attribute__((weak));
static inline void vtflash_board_exit_pass(int idle) {
  static unsigned stopping;
  if (sim_stop_requested() && (idle || ++stopping > 1000000u)) {
    sim_stop_answer();
    sim_board_shutdown();
    _Exit(VTFLASH_PPC(exit_status) ? VTFLASH_PPC(exit_status)() : 0);
  } else if (idle) {
    sim_cpu_idle();
  }
}

/* The state machine's chip steps (the board's vtflash_chip3615.c or vtflash3741.c): the
 * block's status, a unit read and programmed, the chips back to read mode, an erase started,
 * suspended and resumed, and the erase's state after a suspend and after a resume. */
uint32_t vtflash_board_status(uint32_t address);
int vtflash_board_unit_read(uint32_t address, uint32_t *destination);
int vtflash_board_unit_program(uint32_t address, const uint32_t *source);
void vtflash_board_reset(void);
void vtflash_board_erase_start(uint32_t address);
void vtflash_board_erase_suspend(uint32_t address);
void vtflash_board_erase_resume(uint32_t address);
unsigned vtflash_board_erase_state(uint32_t address);
unsigned vtflash_board_resume_state(uint32_t address);

#endif
