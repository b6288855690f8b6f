/* The allocator is compiled into this file so that tests can start each case from a fresh
 * state; the morecore stub stands in for the board's sbrk over the background heap. */
#include "dlmalloc_harness.h"
#include "../dlmalloc.c"

static _Alignas(4096) char harness_arena[HARNESS_ARENA_SIZE];
static size_t harness_brk, harness_limit, harness_gap, harness_taken;

void *harness_morecore(intptr_t increment) {
  if (increment > 0 && harness_gap) {
    /* Only when the growth itself fits too, so that a failed growth leaves the break. */
    if ((size_t)increment > harness_limit - harness_brk ||
        harness_gap > harness_limit - harness_brk - (size_t)increment)
      return (void *)-1;
    harness_take(harness_gap);
  }
  if (increment >= 0 ? (size_t)increment > harness_limit - harness_brk : (size_t)-increment > harness_brk)
    return (void *)-1;
  char *old = harness_arena + harness_brk;
  harness_brk += (size_t)increment;
  return old;
}

void harness_reset(size_t limit, size_t misalign) {
  memset(&dl, 0, sizeof dl);
  harness_limit = limit < HARNESS_ARENA_SIZE ? limit : HARNESS_ARENA_SIZE;
  harness_brk = misalign;
  harness_gap = 0;
  harness_taken = 0;
  dlmalloc_set_morecore(harness_morecore);
}

void harness_set_gap(size_t gap) { harness_gap = gap; }

int harness_take(size_t bytes) {
  if (bytes > harness_limit - harness_brk) return -1;
  harness_brk += bytes;
  harness_taken += bytes;
  return 0;
}

size_t harness_break(void) { return harness_brk; }

size_t harness_foreign(void) { return harness_taken; }

size_t harness_segments(void) {
  size_t n = 0;
  for (dl_segment *s = dl.seg; s; s = s->next) n++;
  return n;
}
