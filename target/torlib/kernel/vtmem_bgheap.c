/* The background heap: the rest of the base module's segment memory, run by the board's
 * allocator. The process's malloc family already runs on it from before main (the
 * simulator's heap, under the process-wide heap lock); the set-up adopts that region and
 * installs the heap library's break function (vtmem_heaplib.c), which keeps the
 * host-visible information block current. */
#include "vtmem.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dlmalloc.h"
#include "int3626.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_sim.h"

uint32_t _BG_HEAP_START, _BG_HEAP_END, _BG_HEAP;
static int bgheap_done;

int bgheap_init(void) {
  if (bgheap_done) return 0;
  vSegmentIncVirtBy4M();
  uint32_t size = ulSegmentMemAvailable();
  uint32_t start = ulGetSegment(&size);
  if (!start || size < MIN_HEAP_SIZE) {
    msg_error_printf(5, 15, " unable allocate heap memory ");
    return 1;
  }
  unsigned long f = sim_heap_lock();
  /* The heap has been growing into this segment since the process started: keep what
   * it holds and take over its break. */
  uint32_t brk = sim_bgheap_break();
  if (brk < start || brk >= start + size) {
    sim_heap_unlock(f);
    msg_error_printf(5, 15, " unable allocate heap memory ");
    return 1;
  }
  _BG_HEAP_START = start;
  _BG_HEAP_END = start + size;
  _BG_HEAP = brk;
  memset(sim_board_to_ptr(brk), 0x7F, _BG_HEAP_END - brk);
  dlmallopt(DLM_MMAP_THRESHOLD, -1);
  dlmallopt(DLM_GRANULARITY, 0x40000);
  dlmallopt(DLM_TRIM_THRESHOLD, 0x200000);
  sim_heap_set_morecore(bgheap_sbrk);
  bgheap_done = 1;
  sim_heap_unlock(f);
  return 0;
}

/* ---- locked wrappers -------------------------------------------------------------------- */

void *torlib_malloc(size_t size) {
  torlib_int_lock_t l = torlib_int_lock();
  void *p = malloc(size);
  torlib_int_unlock(l);
  return p;
}

void *torlib_calloc(size_t count, size_t size) {
  torlib_int_lock_t l = torlib_int_lock();
  void *p = calloc(count, size);
  torlib_int_unlock(l);
  return p;
}

void *torlib_realloc(void *block, size_t size) {
  torlib_int_lock_t l = torlib_int_lock();
  void *p = realloc(block, size);
  torlib_int_unlock(l);
  return p;
}

void torlib_free(void *block) {
  torlib_int_lock_t l = torlib_int_lock();
  free(block);
  torlib_int_unlock(l);
}

/* ---- the allocator's further operations --------------------------------------------------- */

int mallopt(int param, int value) {
  unsigned long f = sim_heap_lock();
  int r = dlmallopt(param, value);
  sim_heap_unlock(f);
  return r;
}

int malloc_trim(size_t pad) {
  unsigned long f = sim_heap_lock();
  int r = dlmalloc_trim(pad);
  sim_heap_unlock(f);
  return r;
}

size_t malloc_footprint(void) {
  unsigned long f = sim_heap_lock();
  size_t r = dlmalloc_footprint();
  sim_heap_unlock(f);
  return r;
}

size_t malloc_max_footprint(void) {
  unsigned long f = sim_heap_lock();
  size_t r = dlmalloc_max_footprint();
  sim_heap_unlock(f);
  return r;
}

static void stats_line(const char *line) {
  size_t n = strlen(line);
  ssize_t w = write(2, line, n);
  w = write(2, "\n", 1);
  (void)w;
}

void malloc_stats(void) {
  unsigned long f = sim_heap_lock();
  dlmalloc_stats(stats_line);
  sim_heap_unlock(f);
}

void **independent_calloc(size_t count, size_t size, void *chunks[]) {
  unsigned long f = sim_heap_lock();
  void **r = dlindependent_calloc(count, size, chunks);
  sim_heap_unlock(f);
  return r;
}

void **independent_comalloc(size_t count, size_t sizes[], void *chunks[]) {
  unsigned long f = sim_heap_lock();
  void **r = dlindependent_comalloc(count, sizes, chunks);
  sim_heap_unlock(f);
  return r;
}
