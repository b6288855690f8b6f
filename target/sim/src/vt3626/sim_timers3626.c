/* Board timers A, B and D of the VT3626 register window. A and D count up at half the bus
 * clock from 0 to their period register and raise their lines at each wrap; B runs free
 * at the bus clock times its prescaler's multiplier and raises its line once each time it
 * reaches the compare register, so a value just passed comes round after a full wrap.
 * Counters are computed from the time-stamp counter, the expiries are the simulator's
 * timers, so both clock modes work unchanged. */
#include "sim_internal.h"
#include "vt3626_regs.h"

struct periodic_timer {
  unsigned id, irq;
  uint32_t run_bit;
  uint32_t period;  /* register: counts - 1 */
  uint32_t held;    /* counter while stopped */
  uint64_t started; /* time-stamp counter at the start */
  int running;
};

static struct periodic_timer timer_a = {.id = SIM_TIMER_A, .irq = VT3626_INT_TIMER_A, .run_bit = VT3626_CTRL_TIMER_A};
static struct periodic_timer timer_d = {.id = SIM_TIMER_D, .irq = VT3626_INT_TIMER_D, .run_bit = VT3626_CTRL_TIMER_D};

static struct {
  uint32_t prescaler;
  uint32_t base; /* counter at `since` */
  uint64_t since;
  uint32_t compare;
  int running;
} timer_b;

uint32_t sim_bus_clock_hz(void) {
  uint32_t hz = *sim_cfg_word(SIM_CFG_BUS_CLOCK_HZ);
  return hz ? hz : SIM_FW_BUS_CLOCK_HZ;
}

/* Counts of a clock of num/den Hz in the time-stamp ticks given, and back (rounded up, so
 * the count has been reached when the tick count has passed). */
static uint64_t counts_in(uint64_t ticks, uint64_t num, uint64_t den) {
  return (uint64_t)((unsigned __int128)ticks * num / ((unsigned __int128)sim_tsc_hz() * den));
}
static uint64_t ticks_for(uint64_t counts, uint64_t num, uint64_t den) {
  unsigned __int128 n = (unsigned __int128)counts * sim_tsc_hz() * den;
  uint64_t t = (uint64_t)((n + num - 1) / num);
  return t ? t : 1;
}

/* ---- A and D ---------------------------------------------------------------------------- */

static uint32_t periodic_count(const struct periodic_timer *t) {
  if (!t->running) return t->held;
  uint64_t counts = counts_in(sim_clock_now() - t->started, sim_bus_clock_hz(), 2);
  return (uint32_t)(counts % ((uint64_t)t->period + 1));
}

static void periodic_start(struct periodic_timer *t) {
  t->held = 0;
  t->started = sim_clock_now();
  t->running = 1;
  sim_timer_start(t->id, ticks_for((uint64_t)t->period + 1, sim_bus_clock_hz(), 2), 1, t->irq);
}

static void periodic_stop(struct periodic_timer *t) {
  t->held = periodic_count(t);
  t->running = 0;
  sim_timer_stop(t->id);
}

/* ---- B ---------------------------------------------------------------------------------- */

static uint32_t b_divider(void) { return 4u << timer_b.prescaler; } /* 1/4 .. 1/512 */

static uint32_t b_count(void) {
  if (!timer_b.running) return timer_b.base;
  return timer_b.base + (uint32_t)counts_in(sim_clock_now() - timer_b.since, sim_bus_clock_hz(), b_divider());
}

/* Counting goes on from the present value (a new rate or a stop keeps it). */
static void b_rebase(void) {
  timer_b.base = b_count();
  timer_b.since = sim_clock_now();
}

static void b_expired(unsigned id);

static void b_arm(void) {
  if (!timer_b.running) {
    sim_timer_stop(SIM_TIMER_B);
    return;
  }
  uint32_t distance = timer_b.compare - b_count();
  uint64_t counts = distance ? distance : 1ull << 32; /* just passed: the next wrap */
  sim_timer_set_expiry(SIM_TIMER_B, b_expired);
  sim_timer_start(SIM_TIMER_B, ticks_for(counts, sim_bus_clock_hz(), b_divider()), 0, VT3626_INT_TIMER_B);
}

/* The counter comes round to the same compare value again after 2^32 counts. */
static void b_expired(unsigned id) {
  (void)id;
  sim_intc_raise(VT3626_INT_TIMER_B);
  b_arm();
}

/* ---- registers -------------------------------------------------------------------------- */

uint32_t sim_timers_read(uint32_t offset) {
  switch (offset) {
    case VT3626_REG_TIMER_A_COUNT: return periodic_count(&timer_a);
    case VT3626_REG_TIMER_A_PERIOD: return timer_a.period;
    case VT3626_REG_TIMER_B_COUNT: return b_count();
    case VT3626_REG_TIMER_B_COMPARE: return timer_b.compare;
    case VT3626_REG_TIMER_D_COUNT: return periodic_count(&timer_d);
    case VT3626_REG_TIMER_D_PERIOD: return timer_d.period;
    default: sim_log_unmodelled("timer read", offset); return 0;
  }
}

void sim_timers_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_D_PERIOD: {
      struct periodic_timer *t = offset == VT3626_REG_TIMER_A_PERIOD ? &timer_a : &timer_d;
      t->period = value;
      if (t->running) periodic_start(t);
      break;
    }
    case VT3626_REG_TIMER_B_COUNT:
      timer_b.base = value;
      timer_b.since = sim_clock_now();
      b_arm();
      break;
    case VT3626_REG_TIMER_B_COMPARE:
      timer_b.compare = value;
      b_arm();
      break;
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_D_COUNT: break; /* read-only */
    default: sim_log_unmodelled("timer write", offset); break;
  }
}

void sim_timers_control(uint32_t old, uint32_t control) {
  struct periodic_timer *periodic[2] = {&timer_a, &timer_d};
  for (int i = 0; i < 2; ++i) {
    struct periodic_timer *t = periodic[i];
    int on = (control & t->run_bit) != 0, was = (old & t->run_bit) != 0;
    if (on && !was) periodic_start(t);
    else if (!on && was) periodic_stop(t);
  }
  uint32_t prescaler = (control & VT3626_CTRL_PRESCALER) >> VT3626_CTRL_PRESCALER_SHIFT;
  int b_on = (control & VT3626_CTRL_TIMER_B) != 0;
  if (prescaler != timer_b.prescaler || b_on != timer_b.running) {
    b_rebase();
    timer_b.prescaler = prescaler;
    timer_b.running = b_on;
    b_arm();
  }
}
