/* Engine allocation: the board library's background-heap wrappers, which hold the
 * interrupt lock for the heap call alone and report its length, so that the background
 * and the timer task never meet inside the allocator. */
#include "vtzprmalloc.h"

#include "vtmem.h"

void *vtzpr_malloc(size_t size) { return torlib_malloc(size); }
void vtzpr_free(void *block) {
  if (block) torlib_free(block);
}
void *vtzpr_realloc(void *block, size_t size) { return torlib_realloc(block, size); }
