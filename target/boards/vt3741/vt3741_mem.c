/* The board library's heap calls on the unit: the process's allocator (the heap the
 * start-up lays behind the program) under the interrupt lock, callable from any context. */
#include <stdlib.h>

#include "vt3741.h"
#include "vtmem.h"

void *torlib_malloc(size_t size) {
  uint32_t l = vt3741_lock();
  void *p = malloc(size);
  vt3741_unlock(l);
  return p;
}

void *torlib_calloc(size_t count, size_t size) {
  uint32_t l = vt3741_lock();
  void *p = calloc(count, size);
  vt3741_unlock(l);
  return p;
}

void *torlib_realloc(void *block, size_t size) {
  uint32_t l = vt3741_lock();
  void *p = realloc(block, size);
  vt3741_unlock(l);
  return p;
}

void torlib_free(void *block) {
  uint32_t l = vt3741_lock();
  free(block);
  vt3741_unlock(l);
}
