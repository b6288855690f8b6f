/* Trigger-word entries of the host-service programs (functions 72, 73 and 76..78). */
#ifndef ZPR_HSVC_REMOTE_H
#define ZPR_HSVC_REMOTE_H

#include <stdint.h>

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Matches hsvc_function so it can sit in hsvc_function_table; an entry must move the position past
   itself, or to the end word to end the run. */
void hsvc_trigger_set(uint32_t **position, const ts_timestamp_struct *time_stamp);
/* Toggled bits wait in the source processor's pending word until consumed or acknowledged. */
void hsvc_trigger_remote(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_trigger_remote_stop(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_pre_trigger_remote_ts(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_post_trigger_remote_ts(uint32_t **position, const ts_timestamp_struct *time_stamp);

#ifdef __cplusplus
}
#endif
#endif
