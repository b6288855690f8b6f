/* The VT3615 controller's timers A and B (time base and decrementer: tmr3615.c). Seconds
 * become ticks by truncation; a period shorter than one tick takes one tick and one longer
 * than the 32-bit register takes the largest it holds. */
#include "ppctmr_board.h"

#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

double vt3615_bus_prd, vt3615_tmra_frq, vt3615_tmra_prd;
double vt3615_tmrb_frq, vt3615_tmrb_prd;
const double vt3615_tmrb_frq_mltply[8] = {0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625, 0.001953125};

/* Timer A runs at half the bus clock. */
void vt3615_timer_clocks_init(void) {
  vt3615_bus_prd = 1.0 / vt3615_bus_clck;
  vt3615_tmra_frq = vt3615_bus_clck * 0.5;
  vt3615_tmra_prd = vt3615_bus_prd * 2.0;
}

uint64_t vt3615_ticks_of(double frq, double seconds) {
  double ticks = frq * seconds;
  if (!(ticks >= 1.0)) return 1; /* also for NaN */
  if (ticks >= 4294967296.0) return 1ull << 32;
  return (uint64_t)ticks;
}

/* ---- timer A -------------------------------------------------------------------------- */

static uint32_t control(void) { return sim_reg_read32(SIM_VT3615_CONTROL); }
static void control_set(uint32_t v) { sim_reg_write32(SIM_VT3615_CONTROL, v); }

void vt3615_timerA_period_set(double seconds) {
  sim_reg_write32(SIM_VT3615_TIMER_A_PERIOD, (uint32_t)(vt3615_ticks_of(vt3615_tmra_frq, seconds) - 1));
}

void vt3615_timerA_period_reload(double seconds) {
  uint32_t status = vt3615_get_interrupt_status();
  vt3615_set_interrupt_status(0);
  control_set(control() & ~SIM_VT3615_CTRL_TIMER_A);
  vt3615_timerA_period_set(seconds);
  control_set(control() | SIM_VT3615_CTRL_TIMER_A);
  vt3615_set_interrupt_status(status);
}

void vt3615_timerA_read(double *out) { *out = (double)sim_reg_read32(SIM_VT3615_TIMER_A_COUNT) * vt3615_tmra_prd; }
void vt3615_timerA_start(void) { control_set(control() | SIM_VT3615_CTRL_TIMER_A); }
void vt3615_timerA_stop(void) { control_set(control() & ~SIM_VT3615_CTRL_TIMER_A); }

/* ---- timer B -------------------------------------------------------------------------- */

void vt3615_timerB_init(unsigned index) {
  index &= 7u;
  uint32_t c = control() & ~SIM_VT3615_CTRL_TIMER_B;
  control_set(c);
  control_set((c & ~SIM_VT3615_CTRL_PRESCALER) | (index << 8));
  vt3615_tmrb_frq = vt3615_bus_clck * vt3615_tmrb_frq_mltply[index];
  vt3615_tmrb_prd = 1.0 / vt3615_tmrb_frq;
}

/* A distance of 2^32 counts is the counter's full turn: the compare value itself. */
static uint32_t b_distance(double seconds) { return (uint32_t)vt3615_ticks_of(vt3615_tmrb_frq, seconds); }

void vt3615_timerB_compare_set(double seconds) {
  sim_reg_write32(SIM_VT3615_TIMER_B_COMPARE, sim_reg_read32(SIM_VT3615_TIMER_B_COUNT) + b_distance(seconds));
}

void vt3615_timerB_compare_set_periodically(double seconds) {
  sim_reg_write32(SIM_VT3615_TIMER_B_COMPARE, sim_reg_read32(SIM_VT3615_TIMER_B_COMPARE) + b_distance(seconds));
}

/* The counter's first count is 1; a counter still at 0 has run no time at all. */
void vt3615_timerB_read(double *out) {
  uint32_t count = sim_reg_read32(SIM_VT3615_TIMER_B_COUNT);
  *out = count == 0 ? 0.0 : (double)(count - 1u) * vt3615_tmrb_prd;
}

void vt3615_timerB_start(void) { control_set(control() | SIM_VT3615_CTRL_TIMER_B); }
void vt3615_timerB_stop(void) { control_set(control() & ~SIM_VT3615_CTRL_TIMER_B); }
