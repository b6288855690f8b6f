/* The VT3626 watchdog: a period of (register + 1) x 1024 bus clocks that runs from the
 * first write of its period register and raises line 2 at the end of each period. A
 * service pair written to the service register serves it. With the control bit on, a
 * period that ends while the previous one is still unserved resets the board. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "vt3626_regs.h"

#include <unistd.h>

/* unserved and services are written by the board's register writes and at period ends (in
 * the timer signal or the stepping thread), and read by tests from their own threads: every
 * access to them is a sequentially consistent atomic. */
static struct {
  uint32_t period;       /* 15 bits */
  volatile int unserved; /* a period ended and no service pair came since */
  uint32_t last_byte;    /* first byte of a pair seen, or 0x100 for none */
  volatile uint32_t services;
} wd = {0, 0, 0x100, 0};

/* The VT3626 serves with 0x55 then 0xAA; a board model may name another order. */
static uint32_t pair_first = VT3626_WD_SERVICE_FIRST, pair_second = VT3626_WD_SERVICE_SECOND;

void sim_wd_service_order(uint32_t first, uint32_t second) {
  pair_first = first;
  pair_second = second;
}

static void set_unserved(int on) { __atomic_store_n(&wd.unserved, on, __ATOMIC_SEQ_CST); }

uint32_t sim_wd_services(void) { return __atomic_load_n(&wd.services, __ATOMIC_SEQ_CST); }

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
  if ((sim_timebase_read(VT3626_REG_TIMER_CTRL) & VT3626_CTRL_WATCHDOG) &&
      __atomic_load_n(&wd.unserved, __ATOMIC_SEQ_CST))
    reset_board();
  set_unserved(1);
  sim_intc_raise(VT3626_INT_WATCHDOG);
}

uint32_t sim_wd_read(uint32_t offset) {
  if (offset == VT3626_REG_WD_PERIOD) return wd.period;
  if (offset != VT3626_REG_WD_SERVICE) sim_log_unmodelled("watchdog read", offset);
  return 0; /* the service register reads as 0 */
}

void sim_wd_write(uint32_t offset, uint32_t value) {
  if (offset == VT3626_REG_WD_PERIOD) {
    wd.period = value & VT3626_WD_PERIOD_MASK;
    set_unserved(0);
    uint64_t bus_clocks = ((uint64_t)wd.period + 1) * 1024u;
    uint64_t ticks = (uint64_t)((unsigned __int128)bus_clocks * sim_tsc_hz() / sim_bus_clock_hz());
    sim_timer_set_expiry(SIM_TIMER_WD, on_period_end);
    sim_timer_start(SIM_TIMER_WD, ticks ? ticks : 1, 1, VT3626_INT_WATCHDOG);
  } else if (offset == VT3626_REG_WD_SERVICE) {
    uint32_t byte = value & 0xFFu;
    if (wd.last_byte == pair_first && byte == pair_second) {
      set_unserved(0);
      __atomic_add_fetch(&wd.services, 1, __ATOMIC_SEQ_CST);
      wd.last_byte = 0x100;
    } else {
      wd.last_byte = byte;
    }
  } else {
    sim_log_unmodelled("watchdog write", offset);
  }
}
