/* The background heap's allocator: a boundary-tag allocator with binned free lists that
 * grows and shrinks only through a caller-given morecore (sbrk semantics). It takes no
 * lock and never maps memory: callers serialise every call (the interrupt-locked wrappers
 * do). Every block is aligned to 16 bytes. The first call of any function initialises it;
 * there are no constructors. */
#ifndef ZPR_DLMALLOC_H
#define ZPR_DLMALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dlmallopt parameters. */
#define DLM_TRIM_THRESHOLD (-1) /* top size above which free gives memory back; -1 never */
#define DLM_GRANULARITY (-2)    /* growth unit: a power of two of at least 4096 */
#define DLM_MMAP_THRESHOLD (-3) /* kept for callers; nothing is ever mapped */

/* dlmalloc_check results. */
enum {
  DLMALLOC_CHECK_OK = 0,
  DLMALLOC_CHECK_SEGMENT = -1,  /* segment record damaged */
  DLMALLOC_CHECK_CHUNK = -2,    /* chunk size out of its segment or misaligned */
  DLMALLOC_CHECK_TAG = -3,      /* in-use bit or footer disagrees with a neighbour */
  DLMALLOC_CHECK_ADJACENT = -4, /* two free chunks touch */
  DLMALLOC_CHECK_TOP = -5,      /* top chunk not where its segment ends */
  DLMALLOC_CHECK_BIN = -6,      /* free list link, bin or bitmap wrong */
  DLMALLOC_CHECK_TOTALS = -7    /* chunks do not add up to the footprint */
};

struct dlmallinfo {
  size_t arena;    /* footprint: bytes taken through morecore */
  size_t ordblks;  /* free chunks, the top chunk included */
  size_t smblks;   /* 0 */
  size_t hblks;    /* 0: nothing is mapped */
  size_t hblkhd;   /* 0 */
  size_t usmblks;  /* largest footprint reached */
  size_t fsmblks;  /* 0 */
  size_t uordblks; /* bytes in in-use chunks, headers included */
  size_t fordblks; /* arena - uordblks */
  size_t keepcost; /* size of the top chunk, what trimming can give back */
};

/* sbrk semantics: returns the old break or (void *)-1; 0 queries, negative shrinks. Set it
 * before the first allocation; until then every allocation fails. */
void dlmalloc_set_morecore(void *(*morecore)(intptr_t increment));

void *dlmalloc(size_t bytes);
void dlfree(void *mem);
void *dlcalloc(size_t count, size_t size);
void *dlrealloc(void *mem, size_t bytes);
void *dlmemalign(size_t alignment, size_t bytes);
int dlposix_memalign(void **out, size_t alignment, size_t bytes);
void *dlvalloc(size_t bytes);
void *dlpvalloc(size_t bytes);
void **dlindependent_calloc(size_t count, size_t size, void *chunks[]);
void **dlindependent_comalloc(size_t count, const size_t sizes[], void *chunks[]);

int dlmalloc_trim(size_t pad);
size_t dlmalloc_footprint(void);
size_t dlmalloc_max_footprint(void);
struct dlmallinfo dlmallinfo(void);
void dlmalloc_stats(void (*print)(const char *line));
size_t dlmalloc_usable_size(const void *mem);
/* The usable size of a block of at most max bytes that its caller owns, from its own header
 * and its neighbour's, without the lock; 0 when they do not describe such an in-use block.
 * Inline for the heap's per-size lists: a header word (size | 2 in use | 1 previous in use)
 * sits just below each block, the next chunk's 16 bytes after the block's chunk size. */
static inline size_t dlmalloc_small_usable(const void *mem, size_t max) {
  if (!mem || ((uintptr_t)mem & 15u)) return 0;
  const size_t *head = (const size_t *)mem - 1;
  size_t s = *head & ~(size_t)3;
  if (!(*head & 2u) || s < 32 || s - sizeof(size_t) > max) return 0;
  const size_t *next_head = (const size_t *)((const char *)head + s);
  if (!(*next_head & 1u)) return 0;
  return s - sizeof(size_t);
}
int dlmallopt(int param, int value);

/* Full walk of every segment and free list; 0 or a DLMALLOC_CHECK_ code. */
int dlmalloc_check(void);
/* Footprint minus the top chunk, every free chunk and the segments' own bookkeeping. */
size_t dlmalloc_used_bytes(void);

#ifdef __cplusplus
}
#endif
#endif
