/* Memory of the board image: the global heap in host-shared memory, the small
 * service-table heap, the background heap with its interrupt-locked wrappers and
 * statistics, the word-safe copy for host-shared memory, and the segments the interrupt
 * set-up takes from the base module. Every address here is a 32-bit board address. */
#ifndef ZPR_VTMEM_H
#define ZPR_VTMEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- global heap ------------------------------------------------------------------------ */

void vtmem_init(void);
void *malloc_global(size_t size); /* 8-byte aligned, or null */
void free_global(void *block);
void *more_globalmem(uint32_t units);
int vtmem_vcm_register(void);
int vtstd_vcm_register(void);

/* ---- service-table heap ----------------------------------------------------------------- */

#define VT_HEAP_SIZE 0x10000u
extern uint32_t _VT_HEAP_START, _VT_HEAP_END, _VT_HEAP;
void *vt_malloc(size_t size);
void vt_free(void *block);
void *vt_sbrk(intptr_t increment); /* old break, or (void *)-1 */
int vt_heap_corrupt(void);

/* ---- background heap -------------------------------------------------------------------- */

#define MIN_HEAP_SIZE 0x70000u
extern uint32_t _BG_HEAP_START, _BG_HEAP_END, _BG_HEAP;

/* The heap information block (data block of registry entry 4403), host-visible. */
typedef struct vt_heap_info {
  uint32_t used;
  uint32_t remaining;
  uint32_t start;
  uint32_t end;
  uint32_t brk;
  uint32_t peak;
} vt_heap_info;
extern vt_heap_info *volatile vt_heap_info_block;

enum { VT_MALLOC_STATS_IDLE = 1, VT_MALLOC_STATS_REQUESTED = 2, VT_MALLOC_STATS_BUSY = 3 };

int bgheap_init(void);                 /* 0, or 1 when the segment is too small */
void *bgheap_sbrk(intptr_t increment); /* the heap's morecore */
int dlmalloc_init(void);
void update_malloc_statistics(void);

/* Measured interrupt locks around the background heap; callable from any context. */
void *torlib_malloc(size_t size);
void *torlib_calloc(size_t count, size_t size);
void *torlib_realloc(void *block, size_t size);
void torlib_free(void *block);

/* The allocator's further operations over the background heap (malloc, free, calloc,
 * realloc, memalign, valloc and pvalloc are the process's own). */
int mallopt(int param, int value);
int malloc_trim(size_t pad);
size_t malloc_footprint(void);
size_t malloc_max_footprint(void);
void malloc_stats(void);
void **independent_calloc(size_t count, size_t size, void *chunks[]);
void **independent_comalloc(size_t count, size_t sizes[], void *chunks[]);

/* ---- segments from the base module ------------------------------------------------------ */

#define STACK_SIZE 0x80000u
extern uint32_t vt3626_int_stack_base;
int vt3626_stack_init(void); /* 0 or 1 */
int vt3626_heap_init(void);  /* 0 or 1 */

/* ---- host-shared copy ------------------------------------------------------------------- */

/* Copies with aligned 32-bit accesses only; bytes around the range keep their values. */
void *vt_memcpyx(void *destination, const void *source, size_t count);

#ifdef __cplusplus
}
#endif
#endif
