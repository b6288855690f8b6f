/* The heap calls' lock on the VT3615 (vt3615_mem.c): the interrupt lock with its monitor. */
#ifndef ZPR_PPCMEM_BOARD_H
#define ZPR_PPCMEM_BOARD_H

#include "vt3615_lock.h"

typedef vt3615_int_lock_t ppcmem_lock_t;
#define ppcmem_lock vt3615_int_lock
#define ppcmem_unlock vt3615_int_unlock

#endif
