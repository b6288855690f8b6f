/* Heap statistics for `_GetHeapInfo`, asked for as a host asks for them: through the
 * request word of the allocator's registry entry. */
#include "vtmem.h"
#include "vtvcm.h"
#include "vtzprsysmodule.h"

int vtzprsysmodule_heap_in_use(uint32_t *used) {
  vcm_module_descriptor_struct *entry = vcm_module_find(VTZPR_VCM_ID_MALLOC, NULL);
  if (!entry || !vt_heap_info_block) return -1;
  entry->user_word = VT_MALLOC_STATS_REQUESTED;
  update_malloc_statistics();
  *used = vt_heap_info_block->used;
  return 0;
}
