/* What the common modules take from the unit under their own names: the interrupt lock,
 * each section keeping its own start so that a nested one does not shorten the outer's
 * length, measured on the time base's low word modulo 2^32. */
#ifndef ZPR_VT3741_TORLIB_H
#define ZPR_VT3741_TORLIB_H

#include <stdint.h>

#include "vt3741.h"
#include "zpr_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vt3741_int_lock_s {
  uint32_t status;
  uint32_t start;
} torlib_int_lock_t;

static inline torlib_int_lock_t torlib_int_lock(void) {
  torlib_int_lock_t l;
  l.status = vt3741_get_interrupt_status();
  sim_irq_disable();
  l.start = vt3741_timebase_low_read();
  torlib_int_disable_start_time = (int64_t)(int32_t)l.start;
  return l;
}

static inline void torlib_int_unlock(torlib_int_lock_t l) {
  torlib_check_int_lock_duration((uint64_t)(uint32_t)(vt3741_timebase_low_read() - l.start));
  vt3741_set_interrupt_status(l.status);
}

#ifdef __cplusplus
}
#endif
#endif
