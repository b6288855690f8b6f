/* Time base and board timers of VT3626. Period and compare values are truncated counts
 * of the timer's clock; values below 0 or beyond 32 bits are clamped to the register. */
#include "tmr3626.h"

#include "init3626.h"
#include "int3626.h"
#include "zpr_sim.h"

/* Both stay zero until vt3626_timerB_init or b_frequency fills them. b_frequency takes a frequency
   of zero to mean that no prescaler has been chosen yet. */
double vt3626_tmrb_frq, vt3626_tmrb_prd;
double vt3626_tmrb_frq_mltply = 0.25;

/* The full fence keeps later memory accesses from moving ahead of the register write, so a stop
   takes effect before the period write that follows it. */
static void write_reg(uint32_t address, uint32_t value) {
  sim_reg_write32(address, value);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/* Range checks come before the cast because converting an out-of-range double to uint32_t is
   undefined in C. 499.9 gives 499, -1.0 gives 0. */
static uint32_t counts(double value) {
  if (!(value > 0.0)) return 0; /* also NaN */
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return (uint32_t)value;
}

/* The read and the write sit under one interrupt lock, so a handler changing other control bits in
   between is not overwritten. clear is applied before set, so a bit named in both ends up set. */
uint32_t vt3626_timer_control_change(uint32_t clear, uint32_t set) {
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t control = (sim_reg_read32(VT3626_TIMER_CTRL) & ~clear) | set;
  write_reg(VT3626_TIMER_CTRL, control);
  torlib_int_unlock(l);
  return control;
}

/* ---- time base ----------------------------------------------------------------------- */

uint32_t vt3626_timebase_low_read(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t low = (uint32_t)sim_tsc_read();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return low;
}

/* One 64-bit read is split in two, so both halves belong to the same instant and no carry can fall
   between them. out[0] is the low word. */
void vt3626_timebase_read(uint32_t out[2]) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint64_t tsc = sim_tsc_read();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  out[0] = (uint32_t)tsc;
  out[1] = (uint32_t)(tsc >> 32);
}

double vt3626_timebase_fltread(void) { return (double)sim_tsc_read() * vt3626_cpu_prd; }

/* ---- timers A and D ------------------------------------------------------------------ */

struct periodic {
  uint32_t count, period, run;
  /* Pointers rather than values let the table be constant while each call still uses the clock
     figures of that moment. */
  const double *frq, *prd;
};
static const struct periodic timer_a = {VT3626_TIMER_A_COUNT, VT3626_TIMER_A_PERIOD, VT3626_CTRL_TIMER_A,
                                        &vt3626_tmra_frq, &vt3626_tmra_prd};
static const struct periodic timer_d = {VT3626_TIMER_D_COUNT, VT3626_TIMER_D_PERIOD, VT3626_CTRL_TIMER_D,
                                        &vt3626_tmrd_frq, &vt3626_tmrd_prd};

/* The register holds one less than the number of counts: 0.5 s at 1000 Hz gives 499. Zero seconds
   gives -1, which counts() turns into 0. */
static void period_set(const struct periodic *t, double seconds) {
  write_reg(t->period, counts(seconds * *t->frq - 1.0));
}

/* Stopped around the write with interrupts off, and running again if it ran. */
static void period_reload(const struct periodic *t, double seconds) {
  /* The control word is read with interrupts already off, so writing it back whole below cannot
     undo a change made by a handler. */
  unsigned long flag = sim_irq_save();
  uint32_t control = sim_reg_read32(VT3626_TIMER_CTRL);
  write_reg(VT3626_TIMER_CTRL, control & ~t->run);
  period_set(t, seconds);
  if (control & t->run) write_reg(VT3626_TIMER_CTRL, control);
  sim_irq_restore(flag);
}

void vt3626_timerA_period_set(double seconds) { period_set(&timer_a, seconds); }
void vt3626_timerA_period_reload(double seconds) { period_reload(&timer_a, seconds); }
double vt3626_timerA_read(void) { return (double)sim_reg_read32(timer_a.count) * vt3626_tmra_prd; }
void vt3626_timerA_start(void) { vt3626_timer_control_change(0, VT3626_CTRL_TIMER_A); }
void vt3626_timerA_stop(void) { vt3626_timer_control_change(VT3626_CTRL_TIMER_A, 0); }

void vt3626_timerD_period_set(double seconds) { period_set(&timer_d, seconds); }
void vt3626_timerD_period_reload(double seconds) { period_reload(&timer_d, seconds); }
double vt3626_timerD_read(void) { return (double)sim_reg_read32(timer_d.count) * vt3626_tmrd_prd; }
void vt3626_timerD_start(void) { vt3626_timer_control_change(0, VT3626_CTRL_TIMER_D); }
void vt3626_timerD_stop(void) { vt3626_timer_control_change(VT3626_CTRL_TIMER_D, 0); }

/* ---- timer B --------------------------------------------------------------------------- */

void vt3626_timerB_init(unsigned prescaler) {
  /* Three bits limit the divider below to 4 through 512; prescaler 3 divides the bus clock by 32. */
  prescaler &= 7u;
  /* The timer is stopped before its prescaler changes and is left stopped; vt3626_timerB_start
     must follow. */
  vt3626_timer_control_change(VT3626_CTRL_TIMER_B, 0);
  vt3626_timer_control_change(VT3626_CTRL_PRESCALER, prescaler << VT3626_CTRL_PRESCALER_SHIFT);
  vt3626_tmrb_frq_mltply = 1.0 / (double)(4u << prescaler);
  vt3626_tmrb_frq = vt3626_bus_clck * vt3626_tmrb_frq_mltply;
  vt3626_tmrb_prd = 1.0 / vt3626_tmrb_frq;
}

/* Before an init the timer runs at the reset prescaler 0. */
static double b_frequency(void) {
  if (vt3626_tmrb_frq <= 0.0) {
    vt3626_tmrb_frq = vt3626_bus_clck / 4.0;
    vt3626_tmrb_prd = 1.0 / vt3626_tmrb_frq;
  }
  return vt3626_tmrb_frq;
}

void vt3626_timerB_compare_set(double seconds) {
  /* The new compare value is relative to the current count. The 32-bit sum wraps with the counter:
     0xFFFFFFF0 plus 0x20 gives 0x10. */
  uint32_t delta = counts(seconds * b_frequency());
  write_reg(VT3626_TIMER_B_COMPARE, sim_reg_read32(VT3626_TIMER_B_COUNT) + delta);
}

void vt3626_timerB_compare_set_periodically(double seconds) {
  /* Adding to the previous compare value, not to the count, keeps a late call from shifting later
     periods. A first vt3626_timerB_compare_set supplies the starting point. */
  uint32_t delta = counts(seconds * b_frequency());
  write_reg(VT3626_TIMER_B_COMPARE, sim_reg_read32(VT3626_TIMER_B_COMPARE) + delta);
}

double vt3626_timerB_read(void) {
  (void)b_frequency();
  /* b_frequency is called above only to make sure the period is set. The subtraction is cut to 32
     bits before the conversion to double. */
  return (double)(uint32_t)(sim_reg_read32(VT3626_TIMER_B_COUNT) - 1u) * vt3626_tmrb_prd;
}

void vt3626_timerB_start(void) { vt3626_timer_control_change(0, VT3626_CTRL_TIMER_B); }
void vt3626_timerB_stop(void) { vt3626_timer_control_change(VT3626_CTRL_TIMER_B, 0); }
