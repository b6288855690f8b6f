/* Trigger-word entries: toggling this processor's word when a capture has triggered, and
 * the remote triggers that start, stop or pre-trigger a capture when the expected bits of
 * a source processor's word have toggled. Words and pending bits change only with
 * interrupts disabled: the timer task and the background both run these entries. */
#include "hsvc_remote.h"

#include "hsvc_capture.h"
#include "hsvc_routing.h"
#include "hsvc_trigger.h"
#include "torlib_cfg.h"

static void stamp_store(uint32_t *words, const ts_timestamp_struct *ts) {
  words[0] = ts ? ts->macro : 0xFFFFFFFFu;
  words[1] = ts ? ts->micro : 0xFFFFFFFFu;
}

/* Whether all bits of mask are pending for the source; they are consumed when so. A
 * source beyond the processors of the routing never fires. Called under the lock. */
static int consume(uint32_t source, uint32_t mask) {
  if (!hsvc_trigger_array || source >= (uint32_t)hsvc_num_cpus) return 0;
  hsvc_trigger_record_struct *r = &hsvc_trigger_array[source];
  if ((r->pending & mask) != mask) return 0;
  r->pending &= ~mask;
  return 1;
}

void hsvc_trigger_set(uint32_t **position, const ts_timestamp_struct *ts) {
  (void)ts;
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 4)) return;
  if (d->trigger_state == 0 && hsvc_trigger_ptr) {
    torlib_int_lock_t lock = torlib_int_lock();
    if (e[2] == 0) {
      e[2] = 1;
      hsvc_trigger_ptr->trigger_word ^= e[3];
    }
    torlib_int_unlock(lock);
  }
  *position = e + 4;
}

void hsvc_trigger_remote(uint32_t **position, const ts_timestamp_struct *ts) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 6)) return;
  /* Once started the capture goes on: the bits were consumed when it fired. */
  if (d->trigger_state != 0) {
    torlib_int_lock_t lock = torlib_int_lock();
    const int fired = consume(e[2], e[3]);
    if (fired) {
      d->trigger_state = 0;
      hsvc_trigger_time_set(d, ts);
    } else {
      stamp_store(e + 4, ts);
    }
    torlib_int_unlock(lock);
    if (!fired) {
      hsvc_end_run(position, d);
      return;
    }
  }
  *position = e + 6;
}

void hsvc_trigger_remote_stop(uint32_t **position, const ts_timestamp_struct *ts) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 6)) return;
  torlib_int_lock_t lock = torlib_int_lock();
  const int fired = consume(e[2], e[3]);
  if (fired) {
    d->finished = 1;
    hsvc_trigger_time_set(d, ts);
  } else {
    stamp_store(e + 4, ts);
  }
  torlib_int_unlock(lock);
  if (fired) {
    hsvc_end_run(position, d);
    return;
  }
  *position = e + 6;
}

void hsvc_pre_trigger_remote_ts(uint32_t **position, const ts_timestamp_struct *ts) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 10)) return;
  if (d->trigger_state == 0) {
    if (e[3] == 0) {
      d->finished = 1;
      hsvc_end_run(position, d);
      return;
    }
    --e[3];
  } else if (e[4] > 0) {
    --e[4];
    stamp_store(e + 8, ts);
  } else {
    d->trigger_state = 1;
    torlib_int_lock_t lock = torlib_int_lock();
    if (consume(e[6], e[7])) {
      hsvc_pre_trigger_fire(d, &e[3], ts);
    } else {
      stamp_store(e + 8, ts);
    }
    torlib_int_unlock(lock);
  }
  *position = e + 10;
}

void hsvc_post_trigger_remote_ts(uint32_t **position, const ts_timestamp_struct *ts) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 9)) return;
  const uint32_t state = d->trigger_state;
  int fired = 0;
  if (state == 1) {
    torlib_int_lock_t lock = torlib_int_lock();
    fired = consume(e[8], e[3]);
    if (fired) {
      d->trigger_state = 0;
      hsvc_trigger_time_set(d, ts);
    } else {
      stamp_store(e + 6, ts);
    }
    torlib_int_unlock(lock);
  }
  hsvc_post_trigger_next(position, d, state == 1 ? !fired : state != 0, &e[4], e + 9);
}
