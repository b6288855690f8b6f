/* The heap calls' lock on the VT3741 (the VT3615's vt3615_mem.c): the unit's interrupt lock. */
#ifndef ZPR_PPCMEM_BOARD_H
#define ZPR_PPCMEM_BOARD_H

#include "vt3741.h"

typedef uint32_t ppcmem_lock_t;
#define ppcmem_lock vt3741_lock
#define ppcmem_unlock vt3741_unlock

#endif
