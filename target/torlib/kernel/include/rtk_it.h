/* The interval timer: a kernel service (14 on the VT3626 on timer B and line 12, 1 on the
 * VT3741 on the board timer and line 1) releasing tasks at chosen moments, once or
 * periodically, with optional deadlines, on a free-running counter and its compare
 * register. Pending releases and deadlines are events of one queue ordered by due time;
 * the compare register is programmed for the head. A deadline that comes due before its
 * task has finished is a deadline violation (event 1045 "DLV", the task's dlv_counter and
 * dlv_fcn). Time tables group releases with deadlines into rounds registered one round at
 * a time.
 *
 * Events are records of a fixed pool of 128 that are used again: a registration hands out
 * a handle of the record and its reuse count, and a handle whose record has been used
 * again since is stale (status 0.0, cancel does nothing). */
#ifndef ZPR_RTK_IT_H
#define ZPR_RTK_IT_H

#include <stdint.h>

#include "rtkit.h"
#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTK_IT_EVENTS 128
#define RTK_IT_RELEASE_THRESHOLD 6e-06    /* closer releases are delivered at once */
#define RTK_IT_DEADLINE_THRESHOLD 1.2e-05 /* closer deadlines likewise */
#define RTK_IT_MIN_ISR_TIME 2.283e-06     /* shortest service time of the interrupt */

/* Event flags; QUEUED is ours: the record is in the queue (not on the free stack). */
enum { RTK_IT_ARMED = 1, RTK_IT_DEADLINE = 2, RTK_IT_QUEUED = 4 };

/* Results of rtk_it_event_register's status word and of the time tables. */
enum { RTK_IT_QUEUED_OK = 0, RTK_IT_DELIVERED_NEXT_QUEUED = 1, RTK_IT_NO_EVENT = 2 };
enum { RTK_IT_TT_OK = 0, RTK_IT_TT_BAD_ROUND = 1, RTK_IT_TT_NO_EVENT = 2 };

struct rtk_it_tt_struct;

typedef struct rtk_it_event_struct {
  int service, subentry;
  uint32_t timer_value;         /* the counter at which it is due */
  ts_timestamp_struct due_time; /* the queue key */
  struct rtk_it_event_struct *next;
  struct rtk_it_event_struct *deadline_event; /* of a release, or null */
  int flags;
  struct rtk_it_tt_struct *time_table;
  uint32_t reuse; /* counts the record's uses */
} rtk_it_event_struct;

typedef struct rtk_it_handle {
  rtk_it_event_struct *event; /* null: none */
  uint32_t reuse;
} rtk_it_handle;

typedef struct rtk_it_tt_entry_struct {
  int service, subentry;
  double interval, deadline; /* seconds from the round's reference; deadline 0: none */
  ts_timestamp_struct interval_ts, deadline_ts;
} rtk_it_tt_entry_struct;

typedef struct rtk_it_tt_round_struct {
  int count;
  rtk_it_tt_entry_struct *entries; /* by interval, ties in order of addition */
} rtk_it_tt_round_struct;

typedef struct rtk_it_tt_struct {
  int rounds;
  int current_round; /* 1-based; 0 while the table has no round */
  rtk_it_tt_round_struct *round;
} rtk_it_tt_struct;

extern rtk_it_event_struct *volatile rtk_it_p_next_event;
extern rtk_it_event_struct **rtk_it_p_free_events;
extern volatile int rtk_it_free_idx; /* events in use */
extern double rtk_it_tics_per_second, rtk_it_max_timer_interval;
extern uint32_t rtk_it_min_mit_isr, rtk_it_min_cancel_dist_mit, rtk_it_cancel_tic_offset;
extern ts_timestamp_struct rtk_it_ts_zero;

int rtk_it_initialize(void); /* 0, or 1 */
uint32_t rtk_it_timer_get(void);
void rtk_it_timer_set_abs(uint32_t value);

rtk_it_handle rtk_it_task_register_rel(int service, int subentry, int subsubentry, double delay, double deadline,
                                       double period, const ts_timestamp_struct *reference);
rtk_it_handle rtk_it_task_register_abs(int service, int subentry, int subsubentry, const ts_timestamp_struct *release,
                                       const ts_timestamp_struct *deadline, double period);
rtk_it_handle rtk_it_task_register_tics_abs(int service, int subentry, int position,
                                            const ts_timestamp_struct *base_time, uint32_t base_ticks,
                                            uint32_t due_ticks, int deadline);
rtk_it_handle rtk_it_event_register(int service, int subentry, int position, const ts_timestamp_struct *due_time,
                                    const ts_timestamp_struct *base_time, uint32_t base_ticks, double delay,
                                    double threshold, int deadline, int *status);
void rtk_it_event_enqueue(rtk_it_event_struct *event);
void rtk_it_event_cancel(rtk_it_handle handle);
void rtk_it_queue_reset(void);
double rtk_it_event_status(rtk_it_handle handle);
void rtk_it_dlv_fcn_set(rtk_task_struct *task, rtk_task_fcn fcn);

/* The handle of a record as it is now (for records the kernel holds, such as dlv_event). */
rtk_it_handle rtk_it_handle_of(rtk_it_event_struct *event);

rtk_it_tt_struct *rtk_it_tt_entry_add(int service, int subentry, int subsubentry, double interval, double deadline,
                                      rtk_it_tt_struct *table, int round);
int rtk_it_tt_register_rel(rtk_it_tt_struct *table, int round, double period, const ts_timestamp_struct *reference);
void rtk_it_tt_cancel(rtk_it_tt_struct *table);
void rtk_it_tt_delete(rtk_it_tt_struct *table);
int rtk_it_tt_round_get(const rtk_it_tt_struct *table);
int rtk_it_tt_print(const rtk_it_tt_struct *table); /* 0, or 1 refused (under the lock, in a task) */

void rtk_interval_handler_local(void);
void rtk_interval_handler_general(void);
void rtk_interval_handler_idle(void);
int rtk_interval_enable_fcn(int position, int service);
int rtk_interval_disable_fcn(int position, int service);
int rtk_init_interval_int(int service, int subentry, double sample_time);

#ifdef __cplusplus
}
#endif
#endif
