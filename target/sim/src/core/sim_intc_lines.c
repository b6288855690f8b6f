/* Latched interrupt lines (see sim_intc_lines.h). */
#include "sim_intc_lines.h"

#include "sim_internal.h"

/* These words are written by the board (register accesses, on the CPU) and by the
 * simulator's device threads (raises), and read by both and by the CPU's signal handlers.
 * Every access goes through these helpers, all sequentially consistent: a raise that sets
 * its flag and then looks at the mask, and a mask write that then looks at the flags,
 * cannot both miss each other, so the line is kicked at least once; no caller needs an
 * ordering of its own. The reads, sim_lines_get, are inline in the header. */
static void word_put(volatile uint32_t *w, uint32_t value) { __atomic_store_n(w, value, __ATOMIC_SEQ_CST); }
/* The word before the bits were set. */
static uint32_t word_set_bits(volatile uint32_t *w, uint32_t bits) {
  return __atomic_fetch_or(w, bits, __ATOMIC_SEQ_CST);
}
/* The word before the bits were cleared. */
static uint32_t word_clear_bits(volatile uint32_t *w, uint32_t bits) {
  return __atomic_fetch_and(w, ~bits, __ATOMIC_SEQ_CST);
}
/* Takes one from a count; 0 when it was already 0. */
static int word_take_one(volatile uint32_t *w) {
  uint32_t left = sim_lines_get(w);
  while (left && !__atomic_compare_exchange_n(w, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
  return left != 0;
}

static int exists(const sim_intc_lines *t, unsigned number) { return number >= 1 && number <= t->last; }
static uint32_t all(const sim_intc_lines *t) { return t->last >= 32 ? 0xFFFFFFFFu : (1u << t->last) - 1u; }

void sim_lines_raise(sim_intc_lines *t, unsigned number) {
  if (!exists(t, number)) return;
  if (t->raised) t->raised(number);
  uint32_t bit = 1u << (number - 1);
  word_set_bits(&t->flags, bit);
  if (bit & ~sim_lines_get(&t->mask)) sim_cpu_kick();
}

int sim_lines_raise_counted(sim_intc_lines *t, unsigned number, uint32_t count, int owe_latched) {
  if (!exists(t, number) || count == 0) return 0;
  if (t->raised) t->raised(number);
  uint32_t bit = 1u << (number - 1);
  /* Counted stays counted: the locked write only the first time. */
  if (!(sim_lines_get(&t->counted) & bit)) word_set_bits(&t->counted, bit);
  uint32_t old = word_set_bits(&t->flags, bit);
  /* A masked source is one the board has switched off: nothing is owed to it. */
  if (sim_lines_get(&t->mask) & bit) return 0;
  int latched = (old & bit) != 0;
  uint32_t extra = latched && owe_latched ? count : count - 1;
  if (extra) __atomic_add_fetch(&t->owed[number], extra, __ATOMIC_SEQ_CST);
  sim_cpu_kick();
  return latched;
}

uint32_t sim_lines_owed(sim_intc_lines *t, unsigned number) {
  return exists(t, number) && number < 32 ? sim_lines_get(&t->owed[number]) : 0;
}

void sim_lines_lower(sim_intc_lines *t, unsigned number) {
  if (exists(t, number)) word_clear_bits(&t->flags, 1u << (number - 1));
}

/* The next owed raise of an acknowledged counted line latches at once, unless the line is
 * masked (the source was switched off; what it owed goes with it). */
void sim_lines_acknowledge(sim_intc_lines *t, uint32_t bits) {
  bits &= all(t);
  sim_clock_lines_acked(word_clear_bits(&t->flags, bits) & bits);
  uint32_t lines = bits & sim_lines_get(&t->counted);
  int kick = 0;
  while (lines) {
    unsigned n = (unsigned)__builtin_ctz(lines) + 1;
    uint32_t bit = 1u << (n - 1);
    lines &= ~bit;
    if (sim_lines_get(&t->mask) & bit) {
      word_put(&t->owed[n], 0);
      continue;
    }
    if (!word_take_one(&t->owed[n])) continue;
    word_set_bits(&t->flags, bit);
    kick = 1;
  }
  if (kick) sim_cpu_kick();
}

void sim_lines_clear(sim_intc_lines *t, uint32_t bits) { word_clear_bits(&t->flags, bits & all(t)); }

void sim_lines_set_mask(sim_intc_lines *t, uint32_t mask) {
  word_put(&t->mask, mask);
  if (sim_intc_asserted()) sim_cpu_kick();
}
