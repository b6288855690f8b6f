/* The heap library's registry entry 4403 over the heap the process's allocator runs on:
 * the host-visible information block, the break function that keeps its break and
 * remaining bytes current, and the statistics the background computes when the host or
 * the engine asks. One source for every board; vtmem_heap_board.h in the board's include
 * directory says which heap it is, how its break may move and who installs the break
 * function. */
#include "vtmem.h"

#include "background.h"
#include "dlmalloc.h"
#include "torlib_cfg.h"
#include "vtmem_heap_board.h"
#include "vtvcm.h"
#include "zpr_sim.h"

#define VCM_ID_MALLOC 4403

vt_heap_info *volatile vt_heap_info_block;
static vcm_module_descriptor_struct *malloc_entry;

/* The allocator's morecore, so under the heap lock. */
void *bgheap_sbrk(intptr_t increment) {
  if (!VTMEM_HEAP_START) return (void *)-1;
  if (increment == 0) return sim_board_to_ptr(VTMEM_HEAP_BREAK);
  const int64_t next = (int64_t)VTMEM_HEAP_BREAK + increment;
  if (!vtmem_heap_break_allowed(next)) return (void *)-1;
  const uint32_t old = VTMEM_HEAP_BREAK;
  VTMEM_HEAP_BREAK = (uint32_t)next;
  vt_heap_info *info = vt_heap_info_block;
  if (info) {
    info->brk = VTMEM_HEAP_BREAK;
    info->remaining = VTMEM_HEAP_END - VTMEM_HEAP_BREAK;
  }
  return sim_board_to_ptr(old);
}

int dlmalloc_init(void) {
  if (malloc_entry) return 0;
  vcm_module_descriptor_struct *existing = vcm_module_find(VCM_ID_MALLOC, NULL);
  if (existing && vcm_module_status_get(existing) == 1) {
    malloc_entry = existing;
    return 0;
  }
  vcm_module_descriptor_struct *parent = vcm_module_find(VCM_ID_TORLIB, NULL);
  if (!parent && VTMEM_HEAP_NEEDS_PARENT) return 1;
  vcm_module_descriptor_struct *e = vcm_module_register(VCM_ID_MALLOC, parent, "Malloc Library", 1, 1, 0,
                                                        VCM_TYPE_RELEASE, 0, 0, VT_MALLOC_STATS_IDLE, 0);
  if (!e) return 1;
  vt_heap_info *info = malloc_global(sizeof *info);
  if (!info) return 1;
  /* The bounds and the break as the allocator leaves them, and from here on moved only
   * through bgheap_sbrk. */
  unsigned long f = sim_heap_lock();
  const vt_heap_info fresh = {.remaining = VTMEM_HEAP_END - VTMEM_HEAP_BREAK,
                              .start = VTMEM_HEAP_START,
                              .end = VTMEM_HEAP_END,
                              .brk = VTMEM_HEAP_BREAK};
  vt_memcpyx(info, &fresh, sizeof fresh);
  vt_heap_info_block = info;
  if (VTMEM_HEAP_ADOPT_AT_INIT) sim_heap_set_morecore(bgheap_sbrk);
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
  /* The walk over every free chunk is the longest section here: the monitor sees it. */
  torlib_int_lock_t l = torlib_int_lock();
  unsigned long f = sim_heap_lock();
  const uint32_t used = (uint32_t)dlmalloc_used_bytes();
  const uint32_t peak = (uint32_t)dlmalloc_max_footprint();
  sim_heap_unlock(f);
  torlib_int_unlock(l);
  info->used = used;
  info->peak = peak;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  e->user_word = VT_MALLOC_STATS_IDLE;
}
