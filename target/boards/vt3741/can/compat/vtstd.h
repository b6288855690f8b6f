/* Time stamps of the common sources over the unit's time base. */
#ifndef ZPR_CAN3741_COMPAT_STD_H
#define ZPR_CAN3741_COMPAT_STD_H

#include <stdint.h>

#include "vt3741.h"

typedef struct ts_timestamp_struct {
  uint32_t macro;
  uint32_t micro;
} ts_timestamp_struct;

static inline void ts_timestamp_read(ts_timestamp_struct *ts) {
  uint32_t tb[2];
  vt3741_timebase_read(tb);
  ts->micro = tb[0];
  ts->macro = tb[1];
}

static inline double ts_timestamp_interval(const ts_timestamp_struct *a, const ts_timestamp_struct *b) {
  /* Joining the halves before subtracting carries the borrow: from macro 0, micro 0xFFFFFFFF to
     macro 1, micro 0 is one tick. The signed cast keeps the tick difference negative when b is
     earlier. */
  const uint64_t ta = (uint64_t)a->macro << 32 | a->micro, tb = (uint64_t)b->macro << 32 | b->micro;
  return (double)(int64_t)(tb - ta) * vt3741_decr_prd;
}

#endif
