/* Heap calls of the common sources: the unit's process heap is the board heap. */
#ifndef ZPR_CAN3741_COMPAT_MEM_H
#define ZPR_CAN3741_COMPAT_MEM_H

#include <stdlib.h>

#define torlib_malloc malloc
#define torlib_free free
#define torlib_realloc realloc

#endif
