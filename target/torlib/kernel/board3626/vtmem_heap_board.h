/* The heap library's roles on the VT3626, for vtmem_heaplib.c: the background heap is the
 * segment bgheap_init takes, and bgheap_init installs the break function there; the board
 * library's entry must exist. Each board type has a header of this name in its own include
 * directory. */
#ifndef ZPR_VTMEM_HEAP_BOARD_H
#define ZPR_VTMEM_HEAP_BOARD_H

#include <stdint.h>

#include "vtmem.h"

#define VTMEM_HEAP_START _BG_HEAP_START
#define VTMEM_HEAP_END _BG_HEAP_END
#define VTMEM_HEAP_BREAK _BG_HEAP
#define VTMEM_HEAP_ADOPT_AT_INIT 0
#define VTMEM_HEAP_NEEDS_PARENT 1

/* As vt_sbrk's: the break neither reaches the end nor falls to the start. */
static inline int vtmem_heap_break_allowed(int64_t next) {
  return next > (int64_t)_BG_HEAP_START && next < (int64_t)_BG_HEAP_END;
}

#endif
