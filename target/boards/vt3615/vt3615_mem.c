/* The board library's heap calls on the VT3615: the background heap (the process's
 * allocator, which start-up moved onto the heap behind the program) under the interrupt
 * lock, callable from any context. */
#include <stdlib.h>

#include "vt3615_lock.h"
#include "vtmem.h"

void *torlib_malloc(size_t size) {
  vt3615_int_lock_t l = vt3615_int_lock();
  void *p = malloc(size);
  vt3615_int_unlock(l);
  return p;
}

void *torlib_calloc(size_t count, size_t size) {
  vt3615_int_lock_t l = vt3615_int_lock();
  void *p = calloc(count, size);
  vt3615_int_unlock(l);
  return p;
}

void *torlib_realloc(void *block, size_t size) {
  vt3615_int_lock_t l = vt3615_int_lock();
  void *p = realloc(block, size);
  vt3615_int_unlock(l);
  return p;
}

void torlib_free(void *block) {
  vt3615_int_lock_t l = vt3615_int_lock();
  free(block);
  vt3615_int_unlock(l);
}
