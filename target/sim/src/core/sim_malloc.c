/* The process's malloc family, replaced: every allocation of a board process (the image,
 * the interpreter, the C++ runtime) goes to the board's background heap, under the
 * interrupt lock on the CPU and under a spin lock against the simulator's own threads.
 * Before board memory exists (the loader and the C library allocate early) the heap grows
 * into a bootstrap arena inside the image's bss, which the remap carries over. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "dlmalloc.h"

#include <errno.h>
#include <stdlib.h>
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

/* Small blocks freed on the CPU wait in per-size lists for the CPU's next requests, so the
 * common pair takes neither the spin lock nor the allocator. The lists belong to the CPU
 * alone and are touched only with its interrupt flag clear, so an interrupt that allocates
 * while the background is here finds them whole. To the allocator, a listed block is in
 * use; anything that looks at the heap as a whole empties the lists first. */
#define CACHE_GRAIN 16u
#define CACHE_CLASSES 64u /* blocks up to 1 KiB */
#define CACHE_DEPTH 8u

struct cached_block {
  struct cached_block *next;
  uintptr_t mark; /* cache_mark while listed: a second free of a listed block is caught */
};
static struct cached_block *cache_head[CACHE_CLASSES + 1];
static unsigned char cache_count[CACHE_CLASSES + 1];

static const uintptr_t cache_mark = (uintptr_t)0x5a7072636163686bull;

static inline unsigned class_of_request(size_t n) { return n ? (unsigned)((n + CACHE_GRAIN - 1) / CACHE_GRAIN) : 1u; }

/* With the CPU's interrupt flag clear. */
static void cache_flush_locked(void) {
  for (unsigned k = 1; k <= CACHE_CLASSES; k++) {
    while (cache_head[k]) {
      struct cached_block *b = cache_head[k];
      cache_head[k] = b->next;
      dlfree(b);
    }
    cache_count[k] = 0;
  }
}

static void *cache_take(size_t n) {
  if (n > CACHE_CLASSES * CACHE_GRAIN || !sim_tls_on_cpu || sim_heap_tracing) return NULL;
  unsigned k = class_of_request(n);
  int f = sim_irq_brief_begin();
  struct cached_block *b = cache_head[k];
  if (b) {
    cache_head[k] = b->next;
    cache_count[k]--;
    b->mark = 0;
  }
  sim_irq_brief_end(f);
  return b;
}

static int listed_in(const struct cached_block *b, unsigned k) {
  for (const struct cached_block *x = cache_head[k]; x; x = x->next)
    if (x == b) return 1;
  return 0;
}

static int cache_put(void *p) {
  if (!sim_tls_on_cpu || sim_heap_tracing) return 0;
  /* The block is the caller's until it is listed: its header can be read unlocked. */
  size_t usable = dlmalloc_small_usable(p, CACHE_CLASSES * CACHE_GRAIN + CACHE_GRAIN - 1);
  unsigned k = (unsigned)(usable / CACHE_GRAIN);
  if (k == 0) return 0;
  if (k > CACHE_CLASSES) k = CACHE_CLASSES;
  struct cached_block *b = p;
  int f = sim_irq_brief_begin();
  /* A freed block stays in use to the allocator: it would not see a double free. */
  if (b->mark == cache_mark && listed_in(b, k)) abort();
  int listed = cache_count[k] < CACHE_DEPTH;
  if (listed) {
    b->next = cache_head[k];
    b->mark = cache_mark;
    cache_head[k] = b;
    cache_count[k]++;
  }
  sim_irq_brief_end(f);
  return listed;
}

void *malloc(size_t n) {
  void *p = cache_take(n);
  if (p) return p;
  unsigned long f = heap_lock();
  p = dlmalloc(n);
  sim_heap_trace(SIM_HEAP_MALLOC, n, NULL, p);
  heap_unlock(f);
  if (!p) errno = ENOMEM;
  return p;
}

void free(void *p) {
  if (!p || cache_put(p)) return;
  unsigned long f = heap_lock();
  dlfree(p);
  sim_heap_trace(SIM_HEAP_FREE, 0, p, NULL);
  heap_unlock(f);
}

void *calloc(size_t count, size_t size) {
  unsigned long f = heap_lock();
  void *p = dlcalloc(count, size);
  sim_heap_trace(SIM_HEAP_CALLOC, count * size, NULL, p);
  heap_unlock(f);
  if (!p) errno = ENOMEM;
  return p;
}

void *realloc(void *p, size_t n) {
  unsigned long f = heap_lock();
  void *r = dlrealloc(p, n);
  sim_heap_trace(SIM_HEAP_REALLOC, n, p, r);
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
  sim_heap_trace(SIM_HEAP_MEMALIGN, n, (const void *)alignment, p);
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

/* For the kernel's memory module: its own calls of the allocator under the same lock, with
 * the CPU's listed blocks given back, so that its figures and walks see the whole heap. */
unsigned long sim_heap_lock(void) {
  unsigned long f = heap_lock();
  if (sim_on_cpu()) cache_flush_locked();
  return f;
}
void sim_heap_unlock(unsigned long flag) { heap_unlock(flag); }

/* For tests and diagnostics: the heap walk under the same lock. */
int sim_heap_check(void) {
  unsigned long f = sim_heap_lock();
  int r = dlmalloc_check();
  heap_unlock(f);
  return r;
}
