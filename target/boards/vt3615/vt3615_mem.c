/* The board library's heap calls on the PowerPC boards: the process's allocator (the heap
 * the start-up lays behind the program) under the board's interrupt lock (its
 * ppcmem_board.h), callable from any context. The VT3741 builds this source too. */
#include <stdlib.h>

#include <ppcmem_board.h>

#include "vtmem.h"

void *torlib_malloc(size_t size) {
  ppcmem_lock_t l = ppcmem_lock();
  void *p = malloc(size);
  ppcmem_unlock(l);
  return p;
}

void *torlib_calloc(size_t count, size_t size) {
  ppcmem_lock_t l = ppcmem_lock();
  void *p = calloc(count, size);
  ppcmem_unlock(l);
  return p;
}

void *torlib_realloc(void *block, size_t size) {
  ppcmem_lock_t l = ppcmem_lock();
  void *p = realloc(block, size);
  ppcmem_unlock(l);
  return p;
}

void torlib_free(void *block) {
  ppcmem_lock_t l = ppcmem_lock();
  free(block);
  ppcmem_unlock(l);
}
