/* Triggers of the host-service programs: the typed level-crossing family (functions 4..15
 * and 18..69 of the interpreter's table) and the two generic ones (74, 75). */
#ifndef ZPR_HSVC_TRIGGER_H
#define ZPR_HSVC_TRIGGER_H

#include <stdint.h>

#include "hsvc_capture.h"
#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSVC_TRIGGER_DECLARE(t)                                                        \
  void hsvc_pre_trigger_##t##_rise(uint32_t **position, const ts_timestamp_struct *);  \
  void hsvc_pre_trigger_##t##_fall(uint32_t **position, const ts_timestamp_struct *);  \
  void hsvc_post_trigger_##t##_rise(uint32_t **position, const ts_timestamp_struct *); \
  void hsvc_post_trigger_##t##_fall(uint32_t **position, const ts_timestamp_struct *);
HSVC_TRIGGER_DECLARE(int32)
HSVC_TRIGGER_DECLARE(flt32)
HSVC_TRIGGER_DECLARE(uint32)
HSVC_TRIGGER_DECLARE(flt64)
HSVC_TRIGGER_DECLARE(int16)
HSVC_TRIGGER_DECLARE(uint16)
HSVC_TRIGGER_DECLARE(int8)
HSVC_TRIGGER_DECLARE(uint8)
HSVC_TRIGGER_DECLARE(pint32)
HSVC_TRIGGER_DECLARE(pflt32)
HSVC_TRIGGER_DECLARE(puint32)
HSVC_TRIGGER_DECLARE(pflt64)
HSVC_TRIGGER_DECLARE(pint16)
HSVC_TRIGGER_DECLARE(puint16)
HSVC_TRIGGER_DECLARE(pint8)
HSVC_TRIGGER_DECLARE(puint8)
#undef HSVC_TRIGGER_DECLARE

/* The generic time-stamped triggers (74, 75): signal by type code through a pointer chain;
 * firing toggles the mask's bits in this processor's trigger word. */
void hsvc_pre_trigger_ts(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_post_trigger_ts(uint32_t **position, const ts_timestamp_struct *time_stamp);

/* The trigger's time stamp in the descriptor: the run's, or -1, -1 without one. */
void hsvc_trigger_time_set(hsvc_buffer_struct *d, const ts_timestamp_struct *time_stamp);
/* A pre-trigger fires: the trigger's state, time and position, and the post-trigger count
 * (`post_count`, the entry's word) less the trigger sample outside mode 3. */
void hsvc_pre_trigger_fire(hsvc_buffer_struct *d, uint32_t *post_count, const ts_timestamp_struct *time_stamp);

#ifdef __cplusplus
}
#endif
#endif
