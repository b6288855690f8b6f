/* Engine allocation wrappers: each holds the interrupt lock for the heap call alone and
 * reports its length, so that the background and the timer task never meet inside the
 * allocator. */
#include "vtzprmalloc.h"

#include <stdlib.h>

#include "vtzpr_kernel.h"

void *vtzpr_malloc(size_t size) {
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  void *p = malloc(size);
  vtzpr_irq_unlock(&s);
  return p;
}

void vtzpr_free(void *block) {
  if (!block) return;
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  free(block);
  vtzpr_irq_unlock(&s);
}

void *vtzpr_realloc(void *block, size_t size) {
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  void *p = realloc(block, size);
  vtzpr_irq_unlock(&s);
  return p;
}
