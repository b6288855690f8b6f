/* The heap library on the unit: the process's allocator (the board library's dlmalloc)
 * runs on the heap the start-up lays behind the program, from its break in _HEAP. The
 * set-up registers the library's entry with the host-visible information block as its
 * data, takes over the heap's morecore so that the block's break stays current, and hooks
 * the statistics into the background loop, which fills them when the host asks. */
#include <stdint.h>

#include "background.h"
#include "dlmalloc.h"
#include "vt3741.h"
#include "vtmem.h"
#include "vtvcm.h"
#include "zpr_sim.h"

#define VCM_ID_MALLOC 4403

vt_heap_info *volatile vt_heap_info_block;
static vcm_module_descriptor_struct *malloc_entry;

/* Under the heap lock (the allocator calls it there). */
static void *heap_sbrk(intptr_t increment) {
  const int64_t next = (int64_t)_HEAP + increment;
  if (next < (int64_t)_HEAP_START || next > (int64_t)_HEAP_END) return (void *)-1;
  const uint32_t old = _HEAP;
  _HEAP = (uint32_t)next;
  vt_heap_info *info = vt_heap_info_block;
  if (info) {
    info->brk = _HEAP;
    info->remaining = _HEAP_END - _HEAP;
  }
  return sim_board_to_ptr(old);
}

int dlmalloc_init(void) {
  if (malloc_entry) return 0;
  vcm_module_descriptor_struct *torlib = vcm_module_find(VCM_ID_TORLIB, NULL);
  vcm_module_descriptor_struct *e =
      vcm_module_register(VCM_ID_MALLOC, torlib, "Malloc Library", 1, 1, 0, VCM_TYPE_RELEASE, 0, 0,
                          VT_MALLOC_STATS_IDLE, 0);
  if (!e) return 1;
  vt_heap_info *info = malloc_global(sizeof *info);
  if (!info) return 1;
  unsigned long f = sim_heap_lock();
  const vt_heap_info fresh = {0, _HEAP_END - _HEAP, _HEAP_START, _HEAP_END, _HEAP, 0};
  vt_memcpyx(info, &fresh, sizeof fresh);
  vt_heap_info_block = info;
  sim_heap_set_morecore(heap_sbrk);
  sim_heap_unlock(f);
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
  unsigned long f = sim_heap_lock();
  const uint32_t used = (uint32_t)dlmalloc_used_bytes();
  const uint32_t peak = (uint32_t)dlmalloc_max_footprint();
  sim_heap_unlock(f);
  info->used = used;
  info->peak = peak;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  e->user_word = VT_MALLOC_STATS_IDLE;
}
