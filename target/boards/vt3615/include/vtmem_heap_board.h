/* The heap library's roles on the VT3615, for vtmem_heaplib.c: the heap behind the
 * program; the root entry 4354 is registered before it and required. */
#ifndef ZPR_VTMEM_HEAP_BOARD_H
#define ZPR_VTMEM_HEAP_BOARD_H

#include "vtmem_heap_ppc.h"

#define VTMEM_HEAP_NEEDS_PARENT 1

#endif
