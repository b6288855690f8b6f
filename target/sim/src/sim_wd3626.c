/* The VT3626 watchdog: a period of (register + 1) x 1024 bus clocks that runs from the
 * first write of its period register and raises line 2 at the end of each period. A
 * service pair written to the service register serves it. With the control bit on, a
 * period that ends while the previous one is still unserved resets the board. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <unistd.h>

static struct {
  uint32_t period;       /* 15 bits */
  volatile int unserved; /* a period ended and no service pair came since */
  uint32_t last_byte;    /* first byte of a pair seen, or 0x100 for none */
  volatile uint32_t services;
} wd = {0, 0, 0x100, 0};

uint32_t sim_wd_services(void) { return wd.services; }

static void reset_board(void) {
  sim_log("sim: watchdog reset (period ended unserved twice)");
  *sim_cfg_word(SIM_CFG_WD_RESET) = 1;
  sim_board_shutdown();
  _exit(SIM_EXIT_WD_RESET);
}

/* Runs at the end of each period (in the timer signal on the CPU, or in the stepping
 * thread); the control word is read where it lives, in the time-base model. */
static void on_period_end(unsigned id) {
  (void)id;
  if ((sim_timebase_read(0x018) & SIM_TIMER_CTRL_WD_ON) && wd.unserved) reset_board();
  wd.unserved = 1;
  sim_intc_raise(SIM_IRQ_WATCHDOG);
}

uint32_t sim_wd_read(uint32_t offset) { return offset == 0x048 ? wd.period : 0; }

void sim_wd_write(uint32_t offset, uint32_t value) {
  if (offset == 0x048) {
    wd.period = value & 0x7FFFu;
    wd.unserved = 0;
    uint64_t bus_clocks = ((uint64_t)wd.period + 1) * 1024u;
    uint64_t ticks = (uint64_t)((unsigned __int128)bus_clocks * sim_tsc_hz() / sim_bus_clock_hz());
    sim_timer_set_expiry(SIM_TIMER_WD, on_period_end);
    sim_timer_start(SIM_TIMER_WD, ticks ? ticks : 1, 1, SIM_IRQ_WATCHDOG);
  } else if (offset == 0x02C) {
    uint32_t byte = value & 0xFFu;
    if (wd.last_byte == SIM_WD_SERVICE_FIRST && byte == SIM_WD_SERVICE_SECOND) {
      wd.unserved = 0;
      wd.services++;
      wd.last_byte = 0x100;
    } else {
      wd.last_byte = byte;
    }
  }
}
