/* The unit's own timing: the time base's reset, the decrementer's exception entry (the
 * PowerPC boards' time base and decrementer are the VT3615's tmr3615.c) and the board timer
 * (prescaled, the compare raising line 1). Seconds become ticks by truncation. */
#include "ppctmr_board.h"

#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

double vt3741_tmr_frq, vt3741_tmr_prd;
const double vt3741_tmr_frq_mltply[7] = {0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625};

/* ---- time base ------------------------------------------------------------------------ */

/* Both halves to 0, with an interrupt lock open around the write: that lock's length is
 * measured from the new origin, not from a start before it. */
void vt3741_timebase_reset(void) {
  const uint32_t status = vt3741_get_interrupt_status();
  sim_irq_disable();
  const int64_t held = (int64_t)(int32_t)vt3741_timebase_low_read() - torlib_int_disable_start_time;
  sim_ppc_timebase_set(0);
  __atomic_thread_fence(__ATOMIC_SEQ_CST); /* the I/O ordering barrier */
  torlib_int_disable_start_time = -held;
  vt3741_set_interrupt_status(status);
}

/* ---- decrementer ---------------------------------------------------------------------- */

/* The exception entry at 0x900: the next period starts where this one should have ended. */
void vt3741_decrementer_entry(void) {
  vt3741_decrementer_reload();
  if (!VT3741_Dec_Int_Enable_Flag) return;
  vt3741_last_int_vector = 0;
  if (VecTable[0]) VecTable[0]();
}

/* ---- board timer ------------------------------------------------------------------------ */

static uint16_t control(void) { return sim_reg_read16(VT3741_TMR_CTRL); }
static void control_set(uint16_t v) {
  sim_reg_write16(VT3741_TMR_CTRL, v);
  __atomic_thread_fence(__ATOMIC_SEQ_CST); /* the I/O ordering barrier */
}

void vt3741_timer_init(uint16_t p) {
  if (p > 6) {
    vt3741_msg_error(5, 900, "vt3741_timer_init: Wrong prescaler value");
    vt3741_exit(1);
    return;
  }
  if (p == 6 && vt3741_cfg_section->revision < 8) {
    vt3741_msg_error(5, 901, "vt3741_timer_init: Prescaler value only possible for KRBX with 750 FX processor");
    vt3741_exit(1);
    return;
  }
  control_set(control() & (uint16_t)~VT3741_TMR_RUN);
  control_set((uint16_t)((control() & ~0x1Cu) | (uint16_t)(p << 2)));
  vt3741_bus_clck = (double)vt3741_cfg_section->bus_clock;
  vt3741_tmr_frq = vt3741_bus_clck * vt3741_tmr_frq_mltply[p];
  vt3741_tmr_prd = 1.0 / vt3741_tmr_frq;
}

/* Low half first: its read latches the high half, so the two are one count. */
static uint32_t counter(void) {
  uint32_t low = sim_reg_read16(VT3741_TMR_LOW);
  uint32_t high = sim_reg_read16(VT3741_TMR_HIGH);
  return high << 16 | low;
}

void vt3741_timer_compare_set(double seconds) {
  control_set(control() & (uint16_t)~VT3741_TMR_RUN);
  uint32_t s = vt3741_lock();
  uint32_t compare = counter() + (uint32_t)(int64_t)(seconds * vt3741_tmr_frq);
  sim_reg_write16(VT3741_TMR_CMP_LOW, (uint16_t)compare);
  sim_reg_write16(VT3741_TMR_CMP_HIGH, (uint16_t)(compare >> 16));
  vt3741_unlock(s);
  control_set(control() | VT3741_TMR_RUN);
}

void vt3741_timer_read(double *out) {
  uint32_t s = vt3741_lock();
  uint32_t count = counter();
  vt3741_unlock(s);
  *out = (double)(uint32_t)(count - 1u) * vt3741_tmr_prd;
}

void vt3741_timer_start(void) { control_set(control() | VT3741_TMR_RUN); }
void vt3741_timer_stop(void) { control_set(control() & (uint16_t)~VT3741_TMR_RUN); }
