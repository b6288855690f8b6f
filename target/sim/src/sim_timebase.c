/* The board's bus-clocked time-stamp counters (timer control bit 16 runs them): a micro
 * down-counter at half the bus clock that reloads from the ticks-per-macro register, and
 * a macro counter that starts at 1 and counts the reloads. Without link hardware both
 * multiprocessor modes count locally from the processor's time-stamp counter. */
#include "sim_internal.h"
#include "vt3626_regs.h"

#define TB_RUN VT3626_CTRL_TB_RUN

/* Written by the board's register writes and read there and by the timer and watchdog
 * models (timer signal, stepping thread): every access is a sequentially consistent atomic,
 * through these helpers. */
static volatile uint32_t tb_control;
static volatile uint32_t tb_per_macro = 1;
static volatile uint64_t tb_started; /* time-stamp counter when bit 16 was set */

static uint32_t get32(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put32(volatile uint32_t *w, uint32_t value) { __atomic_store_n(w, value, __ATOMIC_SEQ_CST); }

static uint64_t micro_ticks(void) {
  if (!(get32(&tb_control) & TB_RUN)) return 0;
  uint64_t tsc = sim_tsc_read() - __atomic_load_n(&tb_started, __ATOMIC_SEQ_CST);
  /* micro tick = 2 / bus clock */
  return (uint64_t)((unsigned __int128)tsc * (SIM_FW_BUS_CLOCK_HZ / 2u) / sim_tsc_hz());
}

uint32_t sim_timebase_read(uint32_t offset) {
  uint32_t per = get32(&tb_per_macro);
  if (!per) per = 1u;
  switch (offset) {
    case VT3626_REG_TIMER_CTRL: return get32(&tb_control);
    case VT3626_REG_TB_PER_MACRO: return get32(&tb_per_macro);
    case VT3626_REG_TB_MICRO_DOWN: return per - (uint32_t)(micro_ticks() % per);
    case VT3626_REG_TB_MACRO_COUNT: return (uint32_t)(micro_ticks() / per) + 1u;
    default: sim_log_unmodelled("time-base read", offset); return 0;
  }
}

void sim_timebase_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case VT3626_REG_TIMER_CTRL: {
      uint32_t old = get32(&tb_control);
      if ((value & TB_RUN) && !(old & TB_RUN)) __atomic_store_n(&tb_started, sim_tsc_read(), __ATOMIC_SEQ_CST);
      put32(&tb_control, value);
      if ((value & VT3626_CTRL_START_LINE) && !(old & VT3626_CTRL_START_LINE)) sim_start_line_raise();
      break;
    }
    case VT3626_REG_TB_PER_MACRO: put32(&tb_per_macro, value); break;
    default: sim_log_unmodelled("time-base write", offset); break;
  }
}
