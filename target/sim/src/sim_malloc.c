/* The process's malloc family, replaced: every allocation of a board process (the image,
 * the interpreter, the C++ runtime) goes to the board's background heap, under the
 * interrupt lock on the CPU and under a spin lock against the simulator's own threads.
 * Before board memory exists (the loader and the C library allocate early) the heap grows
 * into a bootstrap arena inside the image's bss, which the remap carries over. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "dlmalloc.h"

#include <errno.h>
#include <string.h>

#define BOOT_ARENA_SIZE (1u << 20)
static _Alignas(64) char boot_arena[BOOT_ARENA_SIZE];
static size_t boot_brk;
static int morecore_set;
static volatile int heap_spin;

static void *sim_morecore(intptr_t increment) {
  if (sim_board.mapped) {
    void *r = sim_bgheap_sbrk(increment);
    if (r != (void *)-1 || increment >= 0) return r;
  }
  /* Still before the remap, or trimming the bootstrap arena. */
  int64_t next = (int64_t)boot_brk + increment;
  if (next < 0 || next > (int64_t)BOOT_ARENA_SIZE) return (void *)-1;
  size_t old = boot_brk;
  boot_brk = (size_t)next;
  return boot_arena + old;
}

static void *(*volatile morecore_override)(intptr_t);

void sim_heap_set_morecore(void *(*fn)(intptr_t)) { morecore_override = fn; }

static void *morecore_dispatch(intptr_t increment) {
  void *(*fn)(intptr_t) = morecore_override;
  return fn ? fn(increment) : sim_morecore(increment);
}

static inline unsigned long heap_lock(void) {
  unsigned long flag = 0;
  if (sim_on_cpu()) flag = sim_irq_save();
  while (__atomic_exchange_n(&heap_spin, 1, __ATOMIC_ACQUIRE)) {
    while (__atomic_load_n(&heap_spin, __ATOMIC_RELAXED)) __builtin_ia32_pause();
  }
  if (!morecore_set) {
    dlmalloc_set_morecore(morecore_dispatch);
    morecore_set = 1;
  }
  return flag;
}

static inline void heap_unlock(unsigned long flag) {
  __atomic_store_n(&heap_spin, 0, __ATOMIC_RELEASE);
  if (flag) sim_irq_restore(flag);
}

void *malloc(size_t n) {
  unsigned long f = heap_lock();
  void *p = dlmalloc(n);
  heap_unlock(f);
  if (!p) errno = ENOMEM;
  return p;
}

void free(void *p) {
  if (!p) return;
  unsigned long f = heap_lock();
  dlfree(p);
  heap_unlock(f);
}

void *calloc(size_t count, size_t size) {
  unsigned long f = heap_lock();
  void *p = dlcalloc(count, size);
  heap_unlock(f);
  if (!p) errno = ENOMEM;
  return p;
}

void *realloc(void *p, size_t n) {
  unsigned long f = heap_lock();
  void *r = dlrealloc(p, n);
  heap_unlock(f);
  if (!r && n) errno = ENOMEM;
  return r;
}

void *reallocarray(void *p, size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(p, n);
}

void *memalign(size_t alignment, size_t n) {
  unsigned long f = heap_lock();
  void *p = dlmemalign(alignment, n);
  heap_unlock(f);
  if (!p) errno = ENOMEM;
  return p;
}

int posix_memalign(void **out, size_t alignment, size_t n) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1))) return EINVAL;
  void *p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *aligned_alloc(size_t alignment, size_t n) {
  if (alignment == 0 || (alignment & (alignment - 1))) {
    errno = EINVAL;
    return NULL;
  }
  return memalign(alignment, n);
}

void *valloc(size_t n) { return memalign(4096, n); }

void *pvalloc(size_t n) {
  size_t r = (n + 4095) & ~(size_t)4095;
  if (r < n) {
    errno = ENOMEM;
    return NULL;
  }
  return memalign(4096, r ? r : 4096);
}

size_t malloc_usable_size(void *p) {
  if (!p) return 0;
  unsigned long f = heap_lock();
  size_t n = dlmalloc_usable_size(p);
  heap_unlock(f);
  return n;
}

/* For the kernel's memory module: its own calls of the allocator under the same lock. */
unsigned long sim_heap_lock(void) { return heap_lock(); }
void sim_heap_unlock(unsigned long flag) { heap_unlock(flag); }

/* For tests and diagnostics: the heap walk under the same lock. */
int sim_heap_check(void) {
  unsigned long f = heap_lock();
  int r = dlmalloc_check();
  heap_unlock(f);
  return r;
}
