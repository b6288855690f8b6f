/* The board library's heap calls on the unit: the process's allocator (which the start-up
 * moved onto the heap behind the program) under the interrupt lock, callable from any
 * context. */
#include <stdlib.h>

#include "vt3741_torlib.h"
#include "vtmem.h"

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
