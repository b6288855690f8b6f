/* The heap library's roles on the unit, for vtmem_heaplib.c: the heap behind the
 * program. An older boot firmware leaves no board library entry: the library then
 * registers at the top level. */
#ifndef ZPR_VTMEM_HEAP_BOARD_H
#define ZPR_VTMEM_HEAP_BOARD_H

#include "vtmem_heap_ppc.h"

#define VTMEM_HEAP_NEEDS_PARENT 0

#endif
