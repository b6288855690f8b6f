/* What the interval timer's modules share: the pool and queue, delivery, and the
 * counter's line. All of it is called with interrupts disabled. */
#ifndef ZPR_RTK_IT_INTERNAL_H
#define ZPR_RTK_IT_INTERNAL_H

#include "rtk_it_board.h"
#include "rtk_it.h"

/* The entry an event releases, or null (its position through *position). */
rtk_task_mapping_struct *it_entry(int service, int subentry, int *position);
int it_enabled(const rtk_task_mapping_struct *e);
double it_period(const rtk_task_mapping_struct *e); /* seconds between its events, 0: one-shot */
uint32_t it_period_ticks(double period);

rtk_it_event_struct *it_take(void);
void it_free(rtk_it_event_struct *event);
void it_cancel(rtk_it_event_struct *event);
/* Queues an event due at `ticks` / `due` that is never delivered at once (null: none free). */
rtk_it_event_struct *it_queue_at(int service, int subentry, uint32_t ticks, const ts_timestamp_struct *due,
                                 int deadline, double ahead);
void it_rearm(void);

/* Delivery: `forward` sends the interrupt to the entry's link ports first (not for IPI 1,
 * which the hardware routes). */
void it_deliver_release(int position, rtk_it_event_struct *deadline, int forward);
void it_deliver_deadline(int position);
void it_forward(const rtk_task_mapping_struct *e);

/* Handles of the queued events of one entry, taken before the queue is changed, and a
 * handle's record while it is still queued for it. */
int it_entry_events(int service, int subentry, rtk_it_handle out[RTK_IT_EVENTS]);
rtk_it_event_struct *it_still_queued(rtk_it_handle h);

/* The counter's line for an entry: through the routing mask when the entry forwards on IPI 1. */
void it_line_disable(const rtk_task_mapping_struct *e);
void it_line_enable(const rtk_task_mapping_struct *e);

/* Runs the scheduler on the most urgent release, if any, with interrupts off. */
void it_schedule(void);

#endif
