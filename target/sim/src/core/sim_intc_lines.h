/* The latched lines of a board's interrupt controller: flags set by raises until
 * acknowledged, the mask, and for counted lines the raises still owed, each latched again
 * when the one before is acknowledged. Each controller model keeps one table. */
#ifndef ZPR_SIM_INTC_LINES_H
#define ZPR_SIM_INTC_LINES_H

#include <stdint.h>

typedef struct sim_intc_lines {
  volatile uint32_t flags;
  volatile uint32_t mask; /* bit set = masked */
  volatile uint32_t counted;
  volatile uint32_t owed[32];
  unsigned last;                   /* lines 1 to last exist */
  void (*raised)(unsigned number); /* told of every raise first, or null */
} sim_intc_lines;

/* Every controller look at the lines (each interrupt-flag restore asks whether one is
 * asserted) reads these two: inline, not calls. */
static inline uint32_t sim_lines_get(volatile uint32_t *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
/* raised and unmasked */
static inline uint32_t sim_lines_pending(sim_intc_lines *t) {
  const uint32_t all = t->last >= 32 ? 0xFFFFFFFFu : (1u << t->last) - 1u;
  return sim_lines_get(&t->flags) & ~sim_lines_get(&t->mask) & all;
}
void sim_lines_raise(sim_intc_lines *t, unsigned number);
/* count raises at once; 1 when the flag was still latched. */
int sim_lines_raise_counted(sim_intc_lines *t, unsigned number, uint32_t count, int owe_latched);
uint32_t sim_lines_owed(sim_intc_lines *t, unsigned number);
void sim_lines_lower(sim_intc_lines *t, unsigned number);
/* Clears the flags and latches the next owed raise of each counted line among them. */
void sim_lines_acknowledge(sim_intc_lines *t, uint32_t bits);
/* Clears the flags only: nothing relatches, the clock is not told. */
void sim_lines_clear(sim_intc_lines *t, uint32_t bits);
/* A new mask; the CPU is kicked when something is asserted under it. */
void sim_lines_set_mask(sim_intc_lines *t, uint32_t mask);
#endif
