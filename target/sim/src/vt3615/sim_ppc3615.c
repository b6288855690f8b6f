/* The VT3615's processor registers: the time base and the decrementer, counting at a
 * quarter of the bus clock on the simulator's time-stamp counter, the registers start-up
 * only sets, and the board's reset. */
#include "sim_internal.h"
#include "zpr_sim_ppc.h"
#include "zpr_vt3615_abi.h"

#include <unistd.h>

#define SIM_TIMER_DEC 7

/* Written on the CPU (register writes) and read in the decrementer's expiry (a signal or
 * the stepping thread): sequentially consistent throughout. */
static volatile uint64_t tb_offset; /* time base = ticks since boot + offset */
static volatile uint64_t dec_written_at;
static volatile uint32_t dec_written;
static volatile int dec_pending;
/* Named, so that a host can read what start-up set there through the image's symbols. */
volatile uint32_t sim_ppc_sprs[SIM_SPR_COUNT];

static uint64_t tb_hz(void) { return sim_bus_clock_hz() / 4u; }

static uint64_t tb_of(uint64_t tsc) { return (uint64_t)((unsigned __int128)tsc * tb_hz() / sim_tsc_hz()); }

/* Time-stamp ticks until the time base has moved by n. */
static uint64_t tsc_for(uint64_t n) {
  unsigned __int128 t = (unsigned __int128)n * sim_tsc_hz();
  uint64_t r = (uint64_t)((t + tb_hz() - 1) / tb_hz());
  return r ? r : 1;
}

uint64_t sim_ppc_timebase(void) { return tb_of(sim_tsc_read()) + __atomic_load_n(&tb_offset, __ATOMIC_SEQ_CST); }

void sim_ppc_timebase_set(uint64_t value) {
  __atomic_store_n(&tb_offset, value - tb_of(sim_tsc_read()), __ATOMIC_SEQ_CST);
}

static int32_t dec_at(uint64_t tb) {
  uint64_t since = tb - __atomic_load_n(&dec_written_at, __ATOMIC_SEQ_CST);
  return (int32_t)(__atomic_load_n(&dec_written, __ATOMIC_SEQ_CST) - (uint32_t)since);
}

int32_t sim_ppc_dec_read(void) { return dec_at(tb_of(sim_clock_now())); }

static void dec_expired(unsigned id) {
  (void)id;
  __atomic_store_n(&dec_pending, 1, __ATOMIC_SEQ_CST);
  sim_cpu_kick();
}

void sim_ppc_dec_write(int32_t value) {
  uint64_t tb = tb_of(sim_clock_now());
  int32_t before = dec_at(tb);
  __atomic_store_n(&dec_written_at, tb, __ATOMIC_SEQ_CST);
  __atomic_store_n(&dec_written, (uint32_t)value, __ATOMIC_SEQ_CST);
  sim_timer_stop(SIM_TIMER_DEC);
  if (before >= 0 && value < 0) dec_expired(SIM_TIMER_DEC);
  if (value >= 0) {
    sim_timer_set_expiry(SIM_TIMER_DEC, dec_expired);
    sim_clock_step_timer_set(SIM_TIMER_DEC, sim_ppc_dec_pending); /* its ticks are the timer task's */
    /* The sign bit turns when the count goes from 0 to -1. */
    sim_timer_start(SIM_TIMER_DEC, tsc_for((uint64_t)value + 1), 0, 31); /* no line: the expiry */
  }
}

int sim_ppc_dec_pending(void) { return __atomic_load_n(&dec_pending, __ATOMIC_SEQ_CST); }

int sim_ppc_dec_take(void) {
  const int taken = __atomic_exchange_n(&dec_pending, 0, __ATOMIC_SEQ_CST);
  if (taken) sim_clock_model_step_taken();
  return taken;
}

void sim_ppc_spr_write(enum sim_ppc_spr spr, uint32_t value) {
  if (spr >= SIM_SPR_COUNT) return;
  __atomic_store_n(&sim_ppc_sprs[spr], value, __ATOMIC_SEQ_CST);
  if (spr == SIM_SPR_THRM1 || spr == SIM_SPR_THRM3) sim_thermal_check();
}

uint32_t sim_ppc_spr_read(enum sim_ppc_spr spr) {
  if (spr >= SIM_SPR_COUNT) return 0;
  uint32_t v = __atomic_load_n(&sim_ppc_sprs[spr], __ATOMIC_SEQ_CST);
  if (spr == SIM_SPR_THRM1 || spr == SIM_SPR_THRM2) return sim_thermal_register(v);
  return spr == SIM_SPR_L2CR ? v & ~1u : v; /* the invalidation ends at once */
}

void sim_ppc_reset(const char *why) {
  sim_log("sim: board reset (%s)", why);
  volatile uint32_t *counter = sim_cfg_word(ZPR_VT3615_ERASE_END);
  *counter = *counter + 1;
  sim_board_shutdown();
  _exit(SIM_EXIT_WD_RESET);
}
