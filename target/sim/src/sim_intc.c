/* VT3626 board interrupt controller and the rest of the 4 KB register window. Flags latch
 * until acknowledged; the CPU's line is asserted while a pending source is unmasked. The
 * timer control word and the timer and watchdog registers are passed to their models. */
#include "sim_internal.h"
#include "vt3626_regs.h"
#include "zpr_base.h"
#include "zpr_xpb_icu.h"

/* Reached only through the word_* helpers below. */
static volatile uint32_t intc_flags;
static volatile uint32_t intc_mask = 0xFFFFFFFFu;
/* Raises of a counted line that found its flag still latched: each is latched again when
 * the one before is acknowledged, so none merges into another. Masked lines owe nothing. */
static volatile uint32_t owed[32];
static volatile uint32_t counted_lines;
static volatile uint32_t plain[VT3626_REG_SIZE / 4]; /* the window's other registers read back */

#define PLAIN(offset) plain[(offset) >> 2]

/* These words are written by the board (register accesses, on the CPU) and by the
 * simulator's device threads (raises), and read by both and by the CPU's signal handlers.
 * Every access goes through these helpers, all sequentially consistent: a raise that sets
 * its flag and then looks at the mask, and a mask write that then looks at the flags,
 * cannot both miss each other, so the line is kicked at least once; no caller needs an
 * ordering of its own. */
static uint32_t word_get(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void word_put(volatile uint32_t *w, uint32_t value) { __atomic_store_n(w, value, __ATOMIC_SEQ_CST); }
/* The word before the bits were set. */
static uint32_t word_set_bits(volatile uint32_t *w, uint32_t bits) {
  return __atomic_fetch_or(w, bits, __ATOMIC_SEQ_CST);
}
/* The word before the bits were cleared. */
static uint32_t word_clear_bits(volatile uint32_t *w, uint32_t bits) {
  return __atomic_fetch_and(w, ~bits, __ATOMIC_SEQ_CST);
}
static void word_add(volatile uint32_t *w, uint32_t n) { __atomic_add_fetch(w, n, __ATOMIC_SEQ_CST); }
/* Takes one from a count; 0 when it was already 0. */
static int word_take_one(volatile uint32_t *w) {
  uint32_t left = word_get(w);
  while (left && !__atomic_compare_exchange_n(w, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
  return left != 0;
}

/* The FPGA's message to this core (second generation) or IO-APIC IRQ 5 (first). */
int sim_board_irq_route_open(void) {
  if (sim_board_generation() == 2) return !((word_get(&PLAIN(VT3626_REG_INT_MSG_MASK)) >> sim_core_id()) & 1u);
  return !sim_ioapic_irq_masked(5);
}

uint32_t sim_intc_pending(void) { return word_get(&intc_flags) & ~word_get(&intc_mask); }

int sim_intc_asserted(void) { return sim_intc_pending() != 0 && sim_board_irq_route_open(); }

/* Timer A, timer B and the watchdog also go out on the link ports set to carry them. */
static void to_links(unsigned number) {
  if (number == VT3626_INT_TIMER_A || number == VT3626_INT_TIMER_B || number == VT3626_INT_WATCHDOG)
    sim_link_source_fired(number);
}

void sim_intc_raise(unsigned number) {
  if (number < 1 || number > 31) return;
  to_links(number);
  uint32_t bit = 1u << (number - 1);
  word_set_bits(&intc_flags, bit);
  if (bit & ~word_get(&intc_mask)) sim_cpu_kick();
}

int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched) {
  if (number < 1 || number > 31 || count == 0) return 0;
  to_links(number);
  uint32_t bit = 1u << (number - 1);
  /* Counted stays counted: the locked write only the first time. */
  if (!(word_get(&counted_lines) & bit)) word_set_bits(&counted_lines, bit);
  uint32_t old = word_set_bits(&intc_flags, bit);
  /* A masked source is one the board has switched off: nothing is owed to it. */
  if (word_get(&intc_mask) & bit) return 0;
  int latched = (old & bit) != 0;
  uint32_t extra = latched && owe_latched ? count : count - 1;
  if (extra) word_add(&owed[number], extra);
  if (bit & ~word_get(&intc_mask)) sim_cpu_kick();
  return latched;
}

uint32_t sim_intc_owed(unsigned number) { return number >= 1 && number <= 31 ? word_get(&owed[number]) : 0; }

/* An acknowledge of counted lines: the next owed raise latches at once, unless the line
 * is masked (the source was switched off; what it owed goes with it). */
static void relatch(uint32_t acked) {
  uint32_t lines = acked & word_get(&counted_lines);
  int kick = 0;
  while (lines) {
    unsigned n = (unsigned)__builtin_ctz(lines) + 1;
    uint32_t bit = 1u << (n - 1);
    lines &= ~bit;
    if (word_get(&intc_mask) & bit) {
      word_put(&owed[n], 0);
      continue;
    }
    if (!word_take_one(&owed[n])) continue;
    word_set_bits(&intc_flags, bit);
    kick = 1;
  }
  if (kick) sim_cpu_kick();
}

void sim_intc_lower(unsigned number) {
  if (number < 1 || number > 31) return;
  word_clear_bits(&intc_flags, 1u << (number - 1));
}

static uint32_t highest(void) {
  uint32_t p = sim_intc_pending();
  return p ? (uint32_t)(__builtin_ctz(p) + 1) << 27 : 0;
}

/* Registers the board writes and reads back without a model behind them. Any other
 * offset still reads back what was written, but is logged: a model may be missing. */
static int plain_register(uint32_t off) {
  switch (off) {
    case VT3626_REG_BOOT_STATE:
    case VT3626_REG_INT_MSG_MASK:
    case VT3626_REG_HT_IRQ_ADDRESS:
    case VT3626_REG_HT_IRQ_DATA:
    case VT3626_REG_HT_IRQ_CONTROL: return 1;
    default: return 0;
  }
}

static void note_unmodelled(const char *what, uint32_t off) {
  if (!plain_register(off)) sim_log_unmodelled(what, off);
}

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: return word_get(&intc_flags);
    case VT3626_REG_INT_MASK: return word_get(&intc_mask);
    case VT3626_REG_INT_BUSACK: return sim_xpb_master_vector(); /* read: the bus master's vector */
    case VT3626_REG_INT_HIGHEST: return highest();
    case VT3626_REG_TIMER_CTRL:
    case VT3626_REG_TB_PER_MACRO:
    case VT3626_REG_TB_MICRO_DOWN:
    case VT3626_REG_TB_MACRO_COUNT: return sim_timebase_read(off);
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE:
    case VT3626_REG_TIMER_D_COUNT:
    case VT3626_REG_TIMER_D_PERIOD: return sim_timers_read(off);
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: return sim_wd_read(off);
    default: note_unmodelled("window read", off); return word_get(&PLAIN(off & (VT3626_REG_SIZE - 1u)));
  }
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS:
      sim_clock_lines_acked(word_clear_bits(&intc_flags, value) & value);
      relatch(value);
      break;
    case VT3626_REG_INT_MASK:
      word_put(&intc_mask, value);
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    case VT3626_REG_INT_BUSACK: word_clear_bits(&intc_flags, value & VT3626_INT_BUSACK_LINES); break;
    case VT3626_REG_INT_HIGHEST: break;
    case VT3626_REG_TIMER_CTRL: {
      uint32_t old = sim_timebase_read(VT3626_REG_TIMER_CTRL);
      sim_timebase_write(VT3626_REG_TIMER_CTRL, value);
      sim_timers_control(old, value);
      break;
    }
    case VT3626_REG_TB_PER_MACRO: sim_timebase_write(off, value); break;
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE:
    case VT3626_REG_TIMER_D_COUNT:
    case VT3626_REG_TIMER_D_PERIOD: sim_timers_write(off, value); break;
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: sim_wd_write(off, value); break;
    case VT3626_REG_INT_MSG_MASK:
      word_put(&PLAIN(VT3626_REG_INT_MSG_MASK), value);
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    default:
      note_unmodelled("window write", off);
      word_put(&PLAIN(off & (VT3626_REG_SIZE - 1u)), value);
      break;
  }
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};

void sim_intc_init(void) { sim_dev_register(VT3626_REG_BASE, VT3626_REG_SIZE, &regs_ops, NULL, "vt3626-regs"); }
