/* The board's bus-clocked time-stamp counters (timer control bit 16 runs them): a micro
 * down-counter at half the bus clock that reloads from the ticks-per-macro register, and
 * a macro counter that starts at 1 and counts the reloads. Without link hardware both
 * multiprocessor modes count locally from the processor's time-stamp counter. */
#include "sim_internal.h"
#include "vt3626_regs.h"

#define TB_RUN VT3626_CTRL_TB_RUN

static volatile uint32_t tb_control;
static volatile uint32_t tb_per_macro = 1;
static volatile uint64_t tb_started; /* time-stamp counter when bit 16 was set */

static uint64_t micro_ticks(void) {
  if (!(tb_control & TB_RUN)) return 0;
  uint64_t tsc = sim_tsc_read() - tb_started;
  /* micro tick = 2 / bus clock */
  return (uint64_t)((unsigned __int128)tsc * (SIM_FW_BUS_CLOCK_HZ / 2u) / sim_tsc_hz());
}

uint32_t sim_timebase_read(uint32_t offset) {
  uint32_t per = tb_per_macro ? tb_per_macro : 1u;
  switch (offset) {
    case VT3626_REG_TIMER_CTRL: return tb_control;
    case VT3626_REG_TB_PER_MACRO: return tb_per_macro;
    case VT3626_REG_TB_MICRO_DOWN: return per - (uint32_t)(micro_ticks() % per);
    case VT3626_REG_TB_MACRO_COUNT: return (uint32_t)(micro_ticks() / per) + 1u;
    default: sim_log_unmodelled("time-base read", offset); return 0;
  }
}

void sim_timebase_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case VT3626_REG_TIMER_CTRL: {
      uint32_t old = tb_control;
      if ((value & TB_RUN) && !(old & TB_RUN)) tb_started = sim_tsc_read();
      tb_control = value;
      break;
    }
    case VT3626_REG_TB_PER_MACRO: tb_per_macro = value; break;
    default: sim_log_unmodelled("time-base write", offset); break;
  }
}
