/* The background heap: the rest of the base module's segment memory, run by the board's
 * allocator. The process's malloc family already runs on it from before main (the
 * simulator's heap, under the process-wide heap lock); the set-up adopts that region,
 * installs this module's sbrk so the host-visible information block stays current, and
 * registers the statistics entry. */
#include "vtmem.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "background.h"
#include "dlmalloc.h"
#include "int3626.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_base.h"
#include "zpr_sim.h"

#define VCM_ID_MALLOC 4403

uint32_t _BG_HEAP_START, _BG_HEAP_END, _BG_HEAP;
vt_heap_info *volatile vt_heap_info_block;
static vcm_module_descriptor_struct *malloc_entry;
static int bgheap_done;

void *bgheap_sbrk(intptr_t increment) {
  if (!_BG_HEAP_START) return (void *)-1;
  if (increment == 0) return sim_board_to_ptr(_BG_HEAP);
  int64_t next = (int64_t)_BG_HEAP + increment;
  if (next >= (int64_t)_BG_HEAP_END || next <= (int64_t)_BG_HEAP_START) return (void *)-1;
  uint32_t old = _BG_HEAP;
  _BG_HEAP = (uint32_t)next;
  vt_heap_info *info = vt_heap_info_block;
  if (info) {
    info->brk = _BG_HEAP;
    info->remaining = _BG_HEAP_END - _BG_HEAP;
  }
  return sim_board_to_ptr(old);
}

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

int dlmalloc_init(void) {
  vcm_module_descriptor_struct *existing = vcm_module_find(VCM_ID_MALLOC, NULL);
  if (existing && vcm_module_status_get(existing) == 1) {
    malloc_entry = existing;
    return 0;
  }
  vcm_module_descriptor_struct *torlib = vcm_module_find(VCM_ID_TORLIB, NULL);
  if (!torlib) return 1;
  vcm_module_descriptor_struct *e =
      vcm_module_register(VCM_ID_MALLOC, torlib, "Malloc Library", 1, 1, 0, 15, 0, 0, VT_MALLOC_STATS_IDLE, 0);
  if (!e) return 1;
  vt_heap_info *info = malloc_global(sizeof *info);
  if (!info) return 1;
  vt_heap_info fresh = {0, _BG_HEAP_END - _BG_HEAP, _BG_HEAP_START, _BG_HEAP_END, _BG_HEAP, 0};
  vt_memcpyx(info, &fresh, sizeof fresh);
  vt_heap_info_block = info;
  vcm_memory_ptr_set(e, info, sizeof *info);
  malloc_entry = e;
  torlib_background_hook(update_malloc_statistics);
  vcm_module_status_set(e, 1);
  return 0;
}

/* The host or the engine asks by writing 2 into the entry's user word. */
void update_malloc_statistics(void) {
  vcm_module_descriptor_struct *e = malloc_entry;
  vt_heap_info *info = vt_heap_info_block;
  if (!e || !info || e->user_word != VT_MALLOC_STATS_REQUESTED) return;
  e->user_word = VT_MALLOC_STATS_BUSY;
  torlib_int_lock_t l = torlib_int_lock();
  unsigned long f = sim_heap_lock();
  uint32_t used = (uint32_t)dlmalloc_used_bytes();
  uint32_t peak = (uint32_t)dlmalloc_max_footprint();
  sim_heap_unlock(f);
  torlib_int_unlock(l);
  info->used = used;
  info->peak = peak;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  e->user_word = VT_MALLOC_STATS_IDLE;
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
