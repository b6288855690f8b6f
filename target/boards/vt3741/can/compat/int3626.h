/* The unit has no common kernel modules yet: the master/slave channels and ring buffers the
 * CAN driver builds from the board library's sources take the unit's interrupt lock here
 * under the common name. */
#ifndef ZPR_CAN3741_COMPAT_INT_H
#define ZPR_CAN3741_COMPAT_INT_H

#include <stdint.h>

#include "vt3741.h"

typedef uint32_t torlib_int_lock_t;
static inline torlib_int_lock_t torlib_int_lock(void) { return vt3741_lock(); }
static inline void torlib_int_unlock(torlib_int_lock_t l) { vt3741_unlock(l); }

#endif
