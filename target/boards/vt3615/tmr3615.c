/* The PowerPC boards' time base and decrementer, both a quarter of the bus clock. Seconds
 * become ticks by truncation; a decrementer period shorter than one tick takes one tick
 * and one longer than the signed register takes the largest it holds. The names and the
 * board's own clocks come from the board's ppctmr_board.h. */
#include <ppctmr_board.h>

#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

double ppctmr_bus_clck, ppctmr_decr_frq, ppctmr_decr_prd;
volatile ppctmr_dec_word ppctmr_dec_period_reg = 0x7FFFFFFF;

void ppctmr_clocks_init(void) {
  ppctmr_bus_clck = (double)ppctmr_cfg->bus_clock;
  ppctmr_decr_frq = ppctmr_bus_clck * 0.25;
  ppctmr_decr_prd = 1.0 / ppctmr_decr_frq;
  ppctmr_board_clocks_init();
}

/* ---- time base ------------------------------------------------------------------------ */

static uint32_t tb_upper(void) { return (uint32_t)(sim_ppc_timebase() >> 32); }

uint32_t ppctmr_timebase_low_read(void) { return (uint32_t)sim_ppc_timebase(); }

/* The processor reads the two halves one at a time: upper, lower, upper again until the
 * upper halves agree, so a carry between the reads is never mixed in. */
void ppctmr_timebase_read(uint32_t out[2]) {
  uint32_t upper, lower;
  do {
    upper = tb_upper();
    lower = ppctmr_timebase_low_read();
  } while (tb_upper() != upper);
  out[0] = lower;
  out[1] = upper;
}

double ppctmr_timebase_fltread(void) {
  uint32_t tb[2];
  ppctmr_timebase_read(tb);
  return (double)tb[1] * ppctmr_decr_prd * 4294967296.0 + (double)tb[0] * ppctmr_decr_prd;
}

/* ---- decrementer ---------------------------------------------------------------------- */

void ppctmr_decrementer_set(ppctmr_dec_word value) { sim_ppc_dec_write((int32_t)value); }

/* Below one tick (NaN among them) the period is one tick: a reload of -1 would never end. */
void ppctmr_decrementer_period_set(double seconds) {
  double ticks = ppctmr_decr_frq * seconds;
  uint32_t t = !(ticks >= 1.0) ? 1u : ticks >= 2147483648.0 ? 0x80000000u : (uint32_t)ticks;
  ppctmr_dec_period_reg = (ppctmr_dec_word)(t - 1u);
  sim_ppc_dec_write((int32_t)ppctmr_dec_period_reg);
}

void ppctmr_decrementer_read(double *out) { *out = (double)(uint32_t)sim_ppc_dec_read() * ppctmr_decr_prd; }

/* The next period starts where this one should have ended: the count has run below zero
 * by the latency, which the reload takes off. Still negative (a latency beyond a period):
 * the sign bit is made to turn again so that the next exception comes at once. */
void ppctmr_decrementer_reload(void) {
  int32_t next = (int32_t)((uint32_t)ppctmr_dec_period_reg + 1u + (uint32_t)sim_ppc_dec_read());
  sim_ppc_dec_write(next);
  if (next < 0) {
    sim_ppc_dec_write(0);
    sim_ppc_dec_write((int32_t)0xFFFF0000u);
    sim_ppc_dec_write(next);
  }
}
