/* The heap library's roles for the heap a PowerPC board's start-up lays behind the
 * program (VT3615, VT3741): _HEAP_START to _HEAP_END, its break in _HEAP, grown by the
 * start-up's morecore until dlmalloc_init installs the library's. A board's
 * vtmem_heap_board.h includes it and adds whether the board library's entry is required. */
#ifndef ZPR_VTMEM_HEAP_PPC_H
#define ZPR_VTMEM_HEAP_PPC_H

#include <stdint.h>

extern uint32_t _HEAP, _HEAP_START, _HEAP_END;

#define VTMEM_HEAP_START _HEAP_START
#define VTMEM_HEAP_END _HEAP_END
#define VTMEM_HEAP_BREAK _HEAP
#define VTMEM_HEAP_ADOPT_AT_INIT 1

/* The start-up's rule: anywhere from the start to the end. */
static inline int vtmem_heap_break_allowed(int64_t next) {
  return next >= (int64_t)_HEAP_START && next <= (int64_t)_HEAP_END;
}

#endif
