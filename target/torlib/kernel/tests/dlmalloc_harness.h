/* Test harness of the allocator: a morecore over a static arena that tests can limit,
 * make fail, or make non-contiguous, and a reset to a fresh allocator. */
#ifndef DLMALLOC_HARNESS_H
#define DLMALLOC_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HARNESS_ARENA_SIZE ((size_t)64 << 20)

/* Fresh allocator state (defaults, no heap) over a fresh arena whose break starts at
 * offset `misalign` and may not pass `limit` bytes. */
void harness_reset(size_t limit, size_t misalign);
/* Before every growth someone else takes `gap` bytes first: each growth is non-contiguous. */
void harness_set_gap(size_t gap);
/* Someone else moves the break now; returns 0, or -1 past the limit. */
int harness_take(size_t bytes);
size_t harness_break(void);    /* arena offset of the break */
size_t harness_foreign(void);  /* bytes of the arena others took (gaps included) */
size_t harness_segments(void); /* segments in the allocator's list */
void *harness_morecore(intptr_t increment);

#ifdef __cplusplus
}
#endif
#endif
