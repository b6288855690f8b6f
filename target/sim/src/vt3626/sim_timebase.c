/* The board's bus-clocked time-stamp counters (timer control bit 16 runs them): a micro
 * down-counter at half the bus clock that reloads from the ticks-per-macro register, and
 * a macro counter that starts at 1 and counts the reloads.
 *
 * In mode 1 (bit 13 set) the reloads come from the board's own clock, and each one goes
 * out as line 15 on the link ports whose line 15 is in mode 2. In mode 2 the counters
 * follow the macro ticks that come in on a port whose line 15 is in mode 1: each tick
 * counts and reloads the down-counter, which waits at its last count until the next tick
 * comes. A board without such a port counts from its own clock in both modes. */
#include "sim_internal.h"
#include "vt3626_regs.h"

#define TB_RUN VT3626_CTRL_TB_RUN
#define TB_LOCAL VT3626_CTRL_TB_MODE1

/* Written by the board's register writes and read there and by the timer and watchdog
 * models (timer signal, stepping thread) and the link threads: every access is a
 * sequentially consistent atomic, through these helpers. */
static volatile uint32_t tb_control;
static volatile uint32_t tb_per_macro = 1;
static volatile uint64_t tb_started;   /* clock when bit 16 was set */
static volatile uint32_t tb_ticks_in;  /* macro ticks counted from a link since bit 16 */
static volatile uint64_t tb_tick_at;   /* clock at the latest of them (or the start) */
static volatile uint32_t tb_ticks_out; /* own reloads sent out on the links */
static volatile int tb_sending;        /* a port carries them: the timer is armed */

static uint32_t get32(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put32(volatile uint32_t *w, uint32_t value) { __atomic_store_n(w, value, __ATOMIC_SEQ_CST); }
static uint64_t get64(volatile uint64_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put64(volatile uint64_t *w, uint64_t value) { __atomic_store_n(w, value, __ATOMIC_SEQ_CST); }

static uint32_t per_macro(void) {
  uint32_t per = get32(&tb_per_macro);
  return per ? per : 1u;
}

/* micro tick = 2 / bus clock */
static uint64_t micro_between(uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  return (uint64_t)((unsigned __int128)(to - from) * (SIM_FW_BUS_CLOCK_HZ / 2u) / sim_tsc_hz());
}

static int running(void) { return (get32(&tb_control) & TB_RUN) != 0; }
static int follows_link(void) { return running() && !(get32(&tb_control) & TB_LOCAL) && sim_link_mat_input(); }

static uint64_t own_micro(uint64_t now) { return running() ? micro_between(get64(&tb_started), now) : 0; }

/* ---- mode 1: the own reloads out on the links --------------------------------------------- */

static void arm_ticks(void);

static void on_reload(unsigned id) {
  (void)id;
  uint32_t count = (uint32_t)(own_micro(sim_clock_now()) / per_macro());
  uint32_t sent = get32(&tb_ticks_out);
  if (count != sent && __atomic_compare_exchange_n(&tb_ticks_out, &sent, count, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    sim_link_mat_send(count - sent);
  arm_ticks();
}

/* A timer only while some port carries the ticks: the next reload is due when the micro
 * count reaches the next multiple of the period. Reloads while no port carried them are
 * not sent later. */
static void arm_ticks(void) {
  if (!running() || !(get32(&tb_control) & TB_LOCAL) || !sim_link_mat_output()) {
    __atomic_store_n(&tb_sending, 0, __ATOMIC_SEQ_CST);
    sim_timer_stop(SIM_TIMER_MACRO);
    return;
  }
  uint64_t now = sim_clock_now(), next = own_micro(now) / per_macro() + 1u;
  if (!__atomic_exchange_n(&tb_sending, 1, __ATOMIC_SEQ_CST)) put32(&tb_ticks_out, (uint32_t)(next - 1u));
  unsigned __int128 micro = (unsigned __int128)next * per_macro();
  uint64_t due = get64(&tb_started) +
                 (uint64_t)((micro * sim_tsc_hz() + SIM_FW_BUS_CLOCK_HZ / 2u - 1u) / (SIM_FW_BUS_CLOCK_HZ / 2u));
  sim_timer_set_expiry(SIM_TIMER_MACRO, on_reload);
  sim_timer_start(SIM_TIMER_MACRO, due > now ? due - now : 1u, 0, VT3626_INT_TIMER_A);
}

void sim_timebase_links_changed(void) { arm_ticks(); }

/* ---- mode 2: ticks from a link ------------------------------------------------------------- */

void sim_timebase_macro_ticks(uint32_t n) {
  if (!n || !follows_link()) return;
  __atomic_add_fetch(&tb_ticks_in, n, __ATOMIC_SEQ_CST);
  put64(&tb_tick_at, sim_clock_now());
}

static uint32_t link_macro(void) { return get32(&tb_ticks_in) + 1u; }

static uint32_t link_down(void) {
  uint32_t per = per_macro();
  uint64_t since = micro_between(get64(&tb_tick_at), sim_clock_now());
  return per - (uint32_t)(since < per ? since : per - 1u);
}

/* ---- registers ------------------------------------------------------------------------------ */

uint32_t sim_timebase_read(uint32_t offset) {
  uint32_t per = per_macro();
  switch (offset) {
    case VT3626_REG_TIMER_CTRL: return get32(&tb_control);
    case VT3626_REG_TB_PER_MACRO: return get32(&tb_per_macro);
    case VT3626_REG_TB_MICRO_DOWN:
    case VT3626_REG_TB_MACRO_COUNT: {
      if (follows_link()) {
        sim_link_mat_poll(); /* ticks already on the fibre count before the read */
        return offset == VT3626_REG_TB_MACRO_COUNT ? link_macro() : link_down();
      }
      uint64_t micro = own_micro(sim_tsc_read());
      return offset == VT3626_REG_TB_MACRO_COUNT ? (uint32_t)(micro / per) + 1u : per - (uint32_t)(micro % per);
    }
    default: sim_log_unmodelled("time-base read", offset); return 0;
  }
}

void sim_timebase_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case VT3626_REG_TIMER_CTRL: {
      uint32_t old = get32(&tb_control);
      if ((value & TB_RUN) && !(old & TB_RUN)) {
        uint64_t now = sim_tsc_read();
        put64(&tb_started, now);
        put64(&tb_tick_at, now);
        put32(&tb_ticks_in, 0);
        put32(&tb_ticks_out, 0);
      }
      put32(&tb_control, value);
      if ((value ^ old) & (TB_RUN | TB_LOCAL)) arm_ticks();
      if ((value & VT3626_CTRL_START_LINE) && !(old & VT3626_CTRL_START_LINE)) sim_start_line_raise();
      break;
    }
    case VT3626_REG_TB_PER_MACRO:
      put32(&tb_per_macro, value);
      arm_ticks();
      break;
    default: sim_log_unmodelled("time-base write", offset); break;
  }
}
