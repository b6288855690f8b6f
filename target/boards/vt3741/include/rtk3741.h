/* The VT3741's board part of the real-time kernel: the scheduler of the unit's one
 * processor, its dispatch and sub-entry entry points, the kernel's time stamps on the
 * unit's time base (macro word = upper, micro word = lower half), and the unit's event
 * log of task events. */
#ifndef ZPR_RTK3741_H
#define ZPR_RTK3741_H

#include <stdint.h>

#include "rtkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's dispatch entry: the service's first mapping position; nothing forwarded. */
int rtk_dispatch_int(int service);
int rtk_get_subentry(int service, uint32_t address, int subentry);
int rtk_strip_subentry(int service, int *subentry);

/* Time stamps on the time base. */
void rtk3741_ts_read(ts_timestamp_struct *out);
double rtk3741_ts_interval(const ts_timestamp_struct *from, const ts_timestamp_struct *to);
void rtk3741_ts_calculate(double seconds, ts_timestamp_struct *out);
/* base + (to - from); seconds + (to - from). */
void rtk3741_ts_offset(const ts_timestamp_struct *base, const ts_timestamp_struct *from, const ts_timestamp_struct *to,
                       ts_timestamp_struct *out);
void rtk3741_ts_time_offset(double seconds, const ts_timestamp_struct *from, const ts_timestamp_struct *to,
                            ts_timestamp_struct *out);

/* Task and interrupt events into the common event log (vtelog.h), under the unit's lock;
 * a null time takes the time now. */
void rtk3741_elog_write(uint32_t code, uint32_t step, uint32_t task_id, const ts_timestamp_struct *time);

#ifdef __cplusplus
}
#endif
#endif
