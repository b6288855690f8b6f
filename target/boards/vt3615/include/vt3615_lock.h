/* The VT3615's interrupt lock: the enable bit saved and cleared, the start in time-base
 * ticks (the sign-extended low word, also stored in the global for readers of the old
 * convention), and at the end the length handed to the monitor. Each section keeps its
 * own start, so a nested one does not shorten the outer's length, and the length is taken
 * modulo 2^32, so a section across 0x7FFFFFFF is as long as it was. */
#ifndef ZPR_VT3615_LOCK_H
#define ZPR_VT3615_LOCK_H

#include <stdint.h>

#include "vt3615.h"

#ifdef __cplusplus
extern "C" {
#endif

extern volatile int64_t torlib_int_disable_start_time;
extern volatile uint64_t torlib_int_disable_max_time;
extern volatile uintptr_t torlib_int_disable_max_time_ip;
extern volatile double torlib_int_disable_max_time_flt;
extern volatile int vt3615_rtk_rtmode; /* the monitor keeps figures only in real-time mode */
void torlib_check_int_lock_duration(uint64_t ticks);

typedef struct vt3615_int_lock_s {
  uint32_t status;
  uint32_t start;
} vt3615_int_lock_t;

static inline vt3615_int_lock_t vt3615_int_lock(void) {
  vt3615_int_lock_t l;
  l.status = vt3615_get_interrupt_status();
  vt3615_set_interrupt_status(0);
  l.start = vt3615_timebase_low_read();
  torlib_int_disable_start_time = (int64_t)(int32_t)l.start;
  return l;
}

static inline void vt3615_int_unlock(vt3615_int_lock_t l) {
  torlib_check_int_lock_duration((uint64_t)(uint32_t)(vt3615_timebase_low_read() - l.start));
  vt3615_set_interrupt_status(l.status);
}

/* The common modules' names of the same lock (the byte FIFO's, the heap's). */
typedef vt3615_int_lock_t torlib_int_lock_t;
static inline torlib_int_lock_t torlib_int_lock(void) { return vt3615_int_lock(); }
static inline void torlib_int_unlock(torlib_int_lock_t l) { vt3615_int_unlock(l); }

#ifdef __cplusplus
}
#endif
#endif
