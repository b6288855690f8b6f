/* VT3615 time base, decrementer and the controller's timers A and B. Seconds become ticks
 * by truncation; a period shorter than one tick takes one tick and one longer than the
 * 32-bit register takes the largest it holds. */
#include "vt3615.h"

#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

double vt3615_bus_clck, vt3615_bus_prd, vt3615_tmra_frq, vt3615_tmra_prd, vt3615_decr_frq, vt3615_decr_prd;
double vt3615_tmrb_frq, vt3615_tmrb_prd;
const double vt3615_tmrb_frq_mltply[8] = {0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625, 0.001953125};
volatile int32_t vt3615_dec_period_reg = 0x7FFFFFFF;

void vt3615_clocks_init(void) {
  vt3615_bus_clck = (double)vt3615_cfg_section->bus_clock;
  vt3615_bus_prd = 1.0 / vt3615_bus_clck;
  vt3615_tmra_frq = vt3615_bus_clck * 0.5;
  vt3615_tmra_prd = vt3615_bus_prd * 2.0;
  vt3615_decr_frq = vt3615_bus_clck * 0.25;
  vt3615_decr_prd = vt3615_bus_prd * 4.0;
}

uint64_t vt3615_ticks_of(double frq, double seconds) {
  double ticks = frq * seconds;
  if (!(ticks >= 1.0)) return 1; /* also for NaN */
  if (ticks >= 4294967296.0) return 1ull << 32;
  return (uint64_t)ticks;
}

/* ---- time base ------------------------------------------------------------------------ */

static uint32_t tb_upper(void) { return (uint32_t)(sim_ppc_timebase() >> 32); }

uint32_t vt3615_timebase_low_read(void) { return (uint32_t)sim_ppc_timebase(); }

/* The processor reads the two halves one at a time: upper, lower, upper again until the
 * upper halves agree, so a carry between the reads is never mixed in. */
void vt3615_timebase_read(uint32_t out[2]) {
  uint32_t upper, lower;
  do {
    upper = tb_upper();
    lower = vt3615_timebase_low_read();
  } while (tb_upper() != upper);
  out[0] = lower;
  out[1] = upper;
}

double vt3615_timebase_fltread(void) {
  uint32_t tb[2];
  vt3615_timebase_read(tb);
  return (double)tb[1] * vt3615_decr_prd * 4294967296.0 + (double)tb[0] * vt3615_decr_prd;
}

/* ---- decrementer ---------------------------------------------------------------------- */

void vt3615_decrementer_set(int32_t value) { sim_ppc_dec_write(value); }

void vt3615_decrementer_period_set(double seconds) {
  uint64_t ticks = vt3615_ticks_of(vt3615_decr_frq, seconds);
  if (ticks > 0x80000000ull) ticks = 0x80000000ull; /* the register is signed */
  vt3615_dec_period_reg = (int32_t)(ticks - 1);
  sim_ppc_dec_write(vt3615_dec_period_reg);
}

void vt3615_decrementer_read(double *out) { *out = (double)(uint32_t)sim_ppc_dec_read() * vt3615_decr_prd; }

/* The next period starts where this one should have ended: the count has run below zero
 * by the latency, which the reload takes off. Still negative (a latency beyond a period):
 * the sign bit is made to turn again so that the next exception comes at once. */
void vt3615_decrementer_reload(void) {
  int32_t next = (int32_t)((uint32_t)vt3615_dec_period_reg + 1u + (uint32_t)sim_ppc_dec_read());
  sim_ppc_dec_write(next);
  if (next < 0) {
    sim_ppc_dec_write(0);
    sim_ppc_dec_write((int32_t)0xFFFF0000u);
    sim_ppc_dec_write(next);
  }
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
