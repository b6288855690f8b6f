/* Interpreter memory on the board heap. The raw domain is the interpreter's only use of
 * the C library's allocator and pymalloc's arenas otherwise come from mmap; routed here,
 * all interpreter memory is bounded board memory, taken under the heap's interrupt lock
 * (the board's malloc family takes it), so the timer task may run the interpreter while
 * the background is inside the allocator. */
#include "zpy_interp.h"

#include <stdlib.h>

static size_t arena_bytes;
static int installed;

static void *raw_malloc(void *ctx, size_t n) {
  (void)ctx;
  return malloc(n ? n : 1);
}

static void *raw_calloc(void *ctx, size_t count, size_t size) {
  (void)ctx;
  if (count == 0 || size == 0) {
    count = 1;
    size = 1;
  }
  return calloc(count, size);
}

static void *raw_realloc(void *ctx, void *p, size_t n) {
  (void)ctx;
  return realloc(p, n ? n : 1);
}

static void raw_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

static void *arena_alloc(void *ctx, size_t n) {
  (void)ctx;
  void *p = malloc(n);
  if (p) __atomic_add_fetch(&arena_bytes, n, __ATOMIC_RELAXED);
  return p;
}

static void arena_free(void *ctx, void *p, size_t n) {
  (void)ctx;
  if (!p) return;
  __atomic_sub_fetch(&arena_bytes, n, __ATOMIC_RELAXED);
  free(p);
}

void zpy_alloc_install(void) {
  if (installed) return;
  PyMemAllocatorEx raw = {NULL, raw_malloc, raw_calloc, raw_realloc, raw_free};
  PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &raw);
  PyObjectArenaAllocator arena = {NULL, arena_alloc, arena_free};
  PyObject_SetArenaAllocator(&arena);
  installed = 1;
}

size_t zpy_alloc_arena_bytes(void) { return __atomic_load_n(&arena_bytes, __ATOMIC_RELAXED); }
