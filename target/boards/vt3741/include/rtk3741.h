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

/* Task events: a record is kept when its code meets the categories and the log is in ring
 * mode or not full. */
typedef struct rtk3741_event {
  uint32_t code, step, task_id;
  ts_timestamp_struct time;
} rtk3741_event;
#define RTK3741_EVENTS 256
extern uint32_t rtk3741_elog_categories;
extern int rtk3741_elog_ring; /* 0: stop when full */
void rtk3741_elog_write(uint32_t code, uint32_t step, uint32_t task_id, const ts_timestamp_struct *time);
/* Copies up to cap records, oldest first; the number held. */
unsigned rtk3741_elog_read(rtk3741_event *out, unsigned cap);
void rtk3741_elog_clear(void);

#ifdef __cplusplus
}
#endif
#endif
