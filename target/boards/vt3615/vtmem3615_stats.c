/* The background heap's statistics block that the engine's heap query reads: the
 * VT3615's heap (the process's allocator behind the program) keeps none, so the block
 * stays null and the query answers that it has no figures. */
#include "vtmem.h"

vt_heap_info *volatile vt_heap_info_block;

void update_malloc_statistics(void) {}
