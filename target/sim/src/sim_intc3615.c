/* VT3615 on-board controller: interrupt lines 1-19 latched until acknowledged, the mask,
 * the identification register (the highest pending unmasked line), and the window's timer
 * and watchdog registers, passed to the models the VT3626 shares (timers A and B count
 * alike on both boards). The processor's decrementer asserts the CPU's line too, without
 * a controller bit. */
#include "sim_internal.h"
#include "vt3626_regs.h"
#include "zpr_sim_ppc.h"

/* Latches raised lines in flags and kicks the CPU when an unmasked one is set. Line n is bit n-1
   in flags, mask and counted, but index n in owed. A counted raise stores what the single flag bit
   cannot hold in owed, and acknowledge latches those raises again one at a time. Register accesses
   and raises share these words without a lock, so they go through sequentially consistent atomics. */
#define LINE_BITS ((1u << SIM_VT3615_LINES) - 1u)
#define BUS_LINES 0x3FCu /* lines 3-10 */

static volatile uint32_t flags;
/* A set bit masks its line, so nothing is pending until the board writes the mask. */
static volatile uint32_t mask = 0xFFFFFFFFu;
static volatile uint32_t owed[32];
static volatile uint32_t counted;
static volatile uint32_t plain[VT3626_REG_SIZE / 4];

static uint32_t get(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put(volatile uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }
static uint32_t set_bits(volatile uint32_t *w, uint32_t b) { return __atomic_fetch_or(w, b, __ATOMIC_SEQ_CST); }
static uint32_t clear_bits(volatile uint32_t *w, uint32_t b) { return __atomic_fetch_and(w, ~b, __ATOMIC_SEQ_CST); }
static int take_one(volatile uint32_t *w) {
  uint32_t left = get(w);
  /* A failed exchange reloads left, so the loop retries with the current count and stops at 0
     instead of wrapping below it. */
  while (left && !__atomic_compare_exchange_n(w, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
  return left != 0;
}

int sim_board_irq_route_open(void) { return 1; }

uint32_t sim_intc_pending(void) { return get(&flags) & ~get(&mask) & LINE_BITS; }

/* The decrementer is asked separately because it has no bit in flags. */
int sim_intc_asserted(void) { return sim_intc_pending() != 0 || sim_ppc_dec_pending(); }

void sim_intc_raise(unsigned number) {
  if (number < 1 || number > SIM_VT3615_LINES) return;
  uint32_t bit = 1u << (number - 1);
  /* The flag is set before the mask is read, while a mask write stores the mask before looking at
     the flags. Whichever comes second sees the other, so a raise that races with unmasking still
     kicks the CPU. */
  set_bits(&flags, bit);
  if (bit & ~get(&mask)) sim_cpu_kick();
}

int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched) {
  if (number < 1 || number > SIM_VT3615_LINES || count == 0) return 0;
  uint32_t bit = 1u << (number - 1);
  set_bits(&counted, bit);
  uint32_t old = set_bits(&flags, bit);
  /* A masked line keeps its latched flag but is owed nothing. */
  if (get(&mask) & bit) return 0;
  int latched = (old & bit) != 0;
  /* The flag itself stands for one raise. A count of 3 on a clear line owes 2; on a latched line
     it owes 3 with owe_latched set and 2 without. */
  uint32_t extra = latched && owe_latched ? count : count - 1;
  if (extra) __atomic_add_fetch(&owed[number], extra, __ATOMIC_SEQ_CST);
  sim_cpu_kick();
  return latched;
}

uint32_t sim_intc_owed(unsigned number) { return number >= 1 && number < 32 ? get(&owed[number]) : 0; }

void sim_intc_lower(unsigned number) {
  if (number >= 1 && number <= SIM_VT3615_LINES) clear_bits(&flags, 1u << (number - 1));
}

static void acknowledge(uint32_t bits) {
  bits &= LINE_BITS;
  /* Reports only lines that were latched, not each bit the board wrote. */
  sim_clock_lines_acked(clear_bits(&flags, bits) & bits);
  uint32_t lines = bits & get(&counted);
  int kick = 0;
  while (lines) {
    unsigned n = (unsigned)__builtin_ctz(lines) + 1;
    uint32_t bit = 1u << (n - 1);
    lines &= ~bit;
    /* Acknowledging a masked line discards what it is still owed. */
    if (get(&mask) & bit) {
      put(&owed[n], 0);
      continue;
    }
    /* One owed raise per acknowledge: a line raised with a count of 3 needs three acknowledges
       before its flag stays clear. */
    if (!take_one(&owed[n])) continue;
    set_bits(&flags, bit);
    kick = 1;
  }
  if (kick) sim_cpu_kick();
}

static uint32_t identification(void) {
  uint32_t p = sim_intc_pending();
  return p ? (uint32_t)(32 - __builtin_clz(p)) << 27 : 0;
}

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: return get(&flags);
    case VT3626_REG_INT_MASK: return get(&mask);
    case VT3626_REG_INT_BUSACK: return 0;
    case VT3626_REG_INT_HIGHEST: return identification();
    case VT3626_REG_TIMER_CTRL: return sim_timebase_read(off);
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE: return sim_timers_read(off);
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: return sim_wd_read(off);
    case SIM_VT3615_TEMP_SENSOR - VT3626_REG_BASE: return sim_thermal_sensor();
    default: sim_log_unmodelled("vt3615 window read", off); return get(&plain[(off & (VT3626_REG_SIZE - 1u)) >> 2]);
  }
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: acknowledge(value); break;
    case VT3626_REG_INT_MASK:
      put(&mask, value);
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    case VT3626_REG_INT_BUSACK: acknowledge(value & BUS_LINES); break;
    case VT3626_REG_INT_HIGHEST: break;
    case VT3626_REG_TIMER_CTRL: {
      /* The old control word must be read before the write replaces it, since sim_timers_control
         takes both. */
      uint32_t old = sim_timebase_read(VT3626_REG_TIMER_CTRL);
      sim_timebase_write(VT3626_REG_TIMER_CTRL, value);
      sim_timers_control(old, value);
      break;
    }
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE: sim_timers_write(off, value); break;
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: sim_wd_write(off, value); break;
    default:
      sim_log_unmodelled("vt3615 window write", off);
      put(&plain[(off & (VT3626_REG_SIZE - 1u)) >> 2], value);
      break;
  }
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};

void sim_intc_init(void) {
  sim_dev_register(VT3626_REG_BASE, VT3626_REG_SIZE, &regs_ops, NULL, "vt3615-regs");
  sim_wd_service_order(0xAAu, 0x55u); /* the VT3615 strobes 0xAA first */
}
