/* Time tables: rounds of releases with deadlines, each entry an interval and a deadline
 * from the round's reference time, registered one round at a time. */
#include "rtk_it_internal.h"

#include <string.h>

#include "int3626.h"
#include "tmr3626.h"
#include "init3626.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "zpr_sim.h"

/* Stores rounds of releases sorted by interval and turns one round at a time into timer events.
   Adding an entry creates the table on first use and grows its rounds as needed; registering walks
   one round backwards and registers each bound entry's release and then its deadline, linking the
   two so that the delivered release can hand the deadline to the task. The current round counts
   from 1 and moves on with each registration that passes the round check. Events point back to
   their table, so deletion cancels them before it frees the memory. */
static int grow(rtk_it_tt_struct *t, int rounds) {
  rtk_it_tt_round_struct *r = torlib_realloc(t->round, (size_t)rounds * sizeof *r);
  if (!r) return 0;
  /* The realloc leaves the added rounds undefined. Zeroing gives them a null entry array and a
     count of 0, from which rtk_it_tt_entry_add starts; growing from 2 to 5 rounds clears rounds 3
     to 5. */
  memset(r + t->rounds, 0, (size_t)(rounds - t->rounds) * sizeof *r);
  t->round = r;
  t->rounds = rounds;
  if (t->current_round == 0) t->current_round = 1;
  return 1;
}

rtk_it_tt_struct *rtk_it_tt_entry_add(int service, int subentry, int subsubentry, double interval, double deadline,
                                      rtk_it_tt_struct *table, int round) {
  if (round < 1 || subentry < 0 || service < 0 || subsubentry < -1) return NULL;
  /* With a sub-sub-entry the release belongs to the service linked from this entry, so service and
     subentry are both replaced; an entry without a link is refused. */
  if (service != 0 && subsubentry != -1) {
    int linked = rtk_get_hook_service(service, subentry);
    if (linked <= 0) return NULL;
    service = linked;
    subentry = subsubentry;
  }
  int fresh = table == NULL;
  if (fresh) {
    table = torlib_calloc(1, sizeof *table);
    if (!table) return NULL;
  }
  if (round > table->rounds && !grow(table, round)) {
    if (fresh) torlib_free(table);
    return NULL;
  }
  /* Service 0 only makes sure that the table and the round exist; no entry is stored. */
  if (service == 0) return table;
  rtk_it_tt_round_struct *r = &table->round[round - 1];
  rtk_it_tt_entry_struct *entries = torlib_realloc(r->entries, (size_t)(r->count + 1) * sizeof *entries);
  if (!entries) return NULL;
  r->entries = entries;
  int at = r->count;
  while (at > 0 && entries[at - 1].interval > interval) --at; /* behind equal intervals */
  /* With intervals 1, 2, 2, 5 stored, a new 2 gets index 3 and only the 5 moves up. */
  memmove(entries + at + 1, entries + at, (size_t)(r->count - at) * sizeof *entries);
  rtk_it_tt_entry_struct *n = &entries[at];
  *n = (rtk_it_tt_entry_struct){.service = service, .subentry = subentry, .interval = interval, .deadline = deadline};
  /* Negative values become a zero timestamp, while the plain interval and deadline keep their sign
     for the delays in register_entry. */
  ts_timestamp_calculate(interval > 0.0 ? interval : 0.0, &n->interval_ts);
  ts_timestamp_calculate(deadline > 0.0 ? deadline : 0.0, &n->deadline_ts);
  r->count++;
  return table;
}

/* One entry: its release and deadline with the k-th thresholds of the call. */
static int register_entry(rtk_it_tt_struct *table, const rtk_it_tt_entry_struct *n, double period,
                          const ts_timestamp_struct *base, uint32_t base_ticks, const ts_timestamp_struct *reference,
                          double elapsed, int *k) {
  int pos;
  rtk_task_mapping_struct *e = it_entry(n->service, n->subentry, &pos);
  /* An entry that is not bound is passed over without an error. */
  if (!e || !(e->flags & RTK_F_BOUND)) return RTK_IT_TT_OK;
  if (period != 0.0 && e->task && e->task != rtk_dummy_task) e->task->sample_time = period;
  /* Due times count from the reference if there is one, otherwise from the moment of the call.
     With an interval of 0.005 s and 0.002 s elapsed since the reference, the delay below is 0.003
     s. */
  const ts_timestamp_struct *from = reference ? reference : base;
  ts_timestamp_struct due, dl_due;
  ts_timestamp_add(from, &n->interval_ts, &due);
  ts_timestamp_add(from, &n->deadline_ts, &dl_due);
  int status, result = RTK_IT_TT_OK;
  double delay = n->interval - elapsed;
  /* k rises with every release and deadline registered in the call: the first release is measured
     against 1 threshold, its deadline against 2, the next release against 3. */
  rtk_it_handle release = rtk_it_event_register(n->service, n->subentry, pos, &due, base, base_ticks, delay,
                                                ++*k * RTK_IT_RELEASE_THRESHOLD, 0, &status);
  if (status == RTK_IT_NO_EVENT) result = RTK_IT_TT_NO_EVENT;
  if (release.event) release.event->time_table = table;
  /* Needs the k of the release, so it has to come before the deadline raises k again. */
  int delivered = delay < *k * RTK_IT_RELEASE_THRESHOLD;
  if (n->deadline == 0.0 || (!release.event && !delivered)) return result;
  rtk_it_handle dl = rtk_it_event_register(n->service, n->subentry, pos, &dl_due, base, base_ticks,
                                           n->deadline - elapsed, ++*k * RTK_IT_RELEASE_THRESHOLD, 1, NULL);
  if (dl.event) dl.event->time_table = table;
  if (!delivered) {
    release.event->deadline_event = dl.event;
  } else {
    /* Looked up again instead of reusing the earlier pointer, which a grown mapping table would
       have left behind. */
    e = it_entry(n->service, n->subentry, NULL);
    if (e && e->task) e->task->dlv_event = dl.event;
    /* Delivered and still holding an event means that the event is the next period's release,
       which needs a deadline of its own. With the first deadline 0.004 s ahead and a period of
       0.010 s, the second lies 0.014 s ahead. */
    if (release.event && dl.event) {
      double p = it_period(e);
      ts_timestamp_struct next_due, step;
      ts_timestamp_calculate(p, &step);
      ts_timestamp_add(&dl.event->due_time, &step, &next_due);
      rtk_it_event_struct *d = it_queue_at(n->service, n->subentry, dl.event->timer_value + it_period_ticks(p),
                                           &next_due, 1, n->deadline - elapsed + p);
      if (d) d->time_table = table;
      release.event->deadline_event = d;
    }
  }
  return result;
}

int rtk_it_tt_register_rel(rtk_it_tt_struct *table, int round, double period, const ts_timestamp_struct *reference) {
  if (!table || round < 0 || round > table->rounds) return RTK_IT_TT_BAD_ROUND;
  if (round == 0) round = table->current_round;
  if (round == 0) return RTK_IT_TT_BAD_ROUND;
  int result = RTK_IT_TT_OK;
  torlib_int_lock_t l = torlib_int_lock();
  /* Advances from the current round even if the caller named another one, and wraps: of 3 rounds,
     1 leads to 2 and 3 back to 1. A round that passed the checks implies at least one round, so
     the modulus is not zero. */
  table->current_round = table->current_round % table->rounds + 1;
  /* Ticks and timestamp are read back to back under the lock, so that both describe the same
     moment for all entries of the round. */
  uint32_t base_ticks = rtk_it_timer_get();
  ts_timestamp_struct base;
  ts_timestamp_read_fast(&base);
  double elapsed = reference ? ts_timestamp_interval(reference, &base) : 0.0;
  const rtk_it_tt_round_struct *r = &table->round[round - 1];
  int k = 0;
  /* Goes from the longest interval to the shortest. A failed entry shows in the result but does
     not keep the others from being registered. */
  for (int i = r->count - 1; i >= 0; --i)
    if (register_entry(table, &r->entries[i], period, &base, base_ticks, reference, elapsed, &k) != RTK_IT_TT_OK)
      result = RTK_IT_TT_NO_EVENT;
  torlib_int_unlock(l);
  it_schedule();
  return result;
}

int rtk_it_tt_round_get(const rtk_it_tt_struct *table) { return table ? table->current_round : 0; }

/* Its queued events go first: a release left behind would point at freed memory. */
void rtk_it_tt_delete(rtk_it_tt_struct *table) {
  if (!table) return;
  rtk_it_tt_cancel(table);
  for (int i = 0; i < table->rounds; ++i) torlib_free(table->round[i].entries);
  torlib_free(table->round);
  torlib_free(table);
}

/* 10 ms of the board's clock, in pauses of about a millisecond; at most ten of them, as a
 * stepped clock stands still while nobody steps it. */
static void pause_10ms(void) {
  uint32_t start = vt3626_timebase_low_read();
  /* The unsigned difference survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 it is 0x20, or
     32 ticks. */
  for (int i = 0; i < 10 && (double)(uint32_t)(vt3626_timebase_low_read() - start) * vt3626_cpu_prd < 0.01; ++i)
    sim_cpu_idle();
}

/* Waits between entries so that the host keeps up with the messages; never with
 * interrupts off or in a task, where the wait would hold up everything else. */
int rtk_it_tt_print(const rtk_it_tt_struct *table) {
  if (!table || !sim_irq_enabled() || rtk_current_task) return 1;
  msg_info_printf(0, 0, "<---- TimeTable contents ---------------->");
  msg_info_printf(0, 0, "  number of rounds: %d", table->rounds);
  msg_info_printf(0, 0, "  current round: %d", table->current_round);
  int event = 0;
  for (int i = 0; i < table->rounds; ++i) {
    const rtk_it_tt_round_struct *r = &table->round[i];
    msg_info_printf(0, 0, "  -- round #%d - %d tasks -------", i + 1, r->count);
    for (int j = 0; j < r->count; ++j) {
      pause_10ms();
      const rtk_it_tt_entry_struct *n = &r->entries[j];
      msg_info_printf(0, 0, "    ** event #%d, svc %d, se %d", ++event, n->service, n->subentry);
      msg_info_printf(0, 0, "       iv %g, dl %g", n->interval, n->deadline);
    }
  }
  msg_info_printf(0, 0, "<---- TimeTable end --------------------->");
  return 0;
}
