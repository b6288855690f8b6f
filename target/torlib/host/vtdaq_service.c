/* The per-step DAQ service: for every list of a service number it takes over a new
 * configuration, carries out activation requests, evaluates the start and stop conditions
 * and writes a record of the list's variables into the list's ring every d-th sample. The
 * ring is written all the time; trigger windows decide what the background sends. Runs
 * in the timer task: no allocation, no messages. */
#include <math.h>
#include <string.h>

#include "vtdaq.h"
#include "zpr_sim.h"

/* Runs the recording of each list, one sample per call. VtDaq_Service walks the lists of a
   service, and serve_list handles buffer and configuration changes first, then requests, then
   triggers, and last the data record. The buffer's write counter ties these together: it selects
   the ring slot, and trigger windows are ranges of its values. Each buffer has two windows; the
   writer fills one and toggles to the other once a stop is set. The order matters, because window
   limits are worked out from the counter before the sample's data record advances it. */
#define RECORD_HEADER 28u
/* Kinds of event records, which consist of the header alone. Kinds 1 and 2 are the data records
   and are tested by number in VtDaq_ListBufferWrite. */
enum {
  KIND_START = 4,
  KIND_START_TIMEOUT = 5,
  KIND_STOP = 8,
  KIND_STOP_TIMEOUT = 9,
  KIND_ACTIVATION = 10,
  KIND_DEACTIVATION = 11,
  KIND_ENDED = 12,
};

static vtdaq_window *writer(vtdaq_list *l) { return &l->write_buf->window[l->write_buf->writer_window & 1]; }
static void toggle_writer(vtdaq_list *l) { l->write_buf->writer_window ^= 1; }
static uint64_t wc(const vtdaq_list *l) { return l->write_buf->write_counter; }

/* ---- Time ---------------------------------------------------------------------------- */

static ts_timestamp_struct later(const ts_timestamp_struct *now, double seconds) {
  ts_timestamp_struct d, out;
  /* A negative time counts as zero, so the deadline is never earlier than now. */
  ts_timestamp_calculate(seconds > 0 ? seconds : 0, &d);
  ts_timestamp_add(now, &d, &out);
  return out;
}

/* With equal macro parts, a deadline up to 1200 micro units ahead already counts as reached: for a
   deadline of 5000 the first hit is at 3800. The 64-bit sum keeps a large micro value from
   wrapping. */
static int reached(const ts_timestamp_struct *deadline, const ts_timestamp_struct *now) {
  return deadline->macro < now->macro ||
         (deadline->macro == now->macro && (uint64_t)now->micro + 1200u >= deadline->micro);
}

/* ---- Records ------------------------------------------------------------------------- */

/* A variable's value address through its pointer levels; 0 where a pointer is null or
 * off board memory (the variable then reads zeros). */
static const void *value_address(const vtdaq_variable *v) {
  uint32_t a = v->address;
  /* Each level reads a pointer and adds that level's offset: if the word at the address holds
     0x2000 and offset[0] is 8, the next address is 0x2008. At most three levels are followed, and
     each address is checked before it is read. */
  for (uint32_t i = 0; i < v->levels && i < 3; ++i) {
    if (!a || !sim_mem_is_board(sim_board_to_ptr(a), 4)) return 0;
    a = *(const volatile uint32_t *)sim_board_to_ptr(a) + v->offset[i];
  }
  if (!a || !sim_mem_is_board(sim_board_to_ptr(a), v->size)) return 0;
  return sim_board_to_ptr(a);
}

static void copy_variables(const vtdaq_list *l, uint8_t *to) {
  for (uint32_t i = 0; i < l->active.var_count; ++i) {
    const vtdaq_variable *v = &l->active.vars[i];
    const void *from = value_address(v);
    if (!from) {
      memset(to, 0, v->size);
    } else {
      /* The usual sizes are read as one value of their own width through a volatile pointer. They
         are stored with memcpy because values are packed without gaps and the target may be
         unaligned. */
      switch (v->size) {
        case 1: *to = *(const volatile uint8_t *)from; break;
        case 2: {
          uint16_t x = *(const volatile uint16_t *)from;
          memcpy(to, &x, 2);
        } break;
        case 4: {
          uint32_t x = *(const volatile uint32_t *)from;
          memcpy(to, &x, 4);
        } break;
        case 8: {
          uint64_t x = *(const volatile uint64_t *)from;
          memcpy(to, &x, 8);
        } break;
        default: memcpy(to, from, v->size);
      }
    }
    /* The step is taken for an unreadable variable too, so the ones after it keep their fixed
       place in the record. */
    to += v->size;
  }
}

/* Fills the slot completely before advancing the counter. Once the ring is full the oldest record
   is overwritten: with n = 100, counter 205 goes to slot 5. */
int VtDaq_ListBufferWrite(vtdaq_list *l, const ts_timestamp_struct *ts, uint32_t kind) {
  vtdaq_list_buffer *b = l->write_buf;
  if (!b) return VTDAQ_E_NULL;
  uint64_t c = b->write_counter;
  uint8_t *e = b->elements + (size_t)(c % b->n) * b->element_size;
  int data = kind == 1 || kind == 2;
  uint32_t zero = 0, length = data ? b->data_size : 0;
  memcpy(e, &zero, 4);
  memcpy(e + 4, &c, 8);
  memcpy(e + 12, &length, 4);
  e[16] = (uint8_t)(kind & 0x3F);
  /* Activation and deactivation records carry the activation count, the others the configuration
     count, in each case only the low eight bits. */
  e[17] = (uint8_t)(kind == KIND_ACTIVATION || kind == KIND_DEACTIVATION ? l->activation_count : l->config_count);
  /* calls was already incremented for this sample, so the first call is numbered 0. Its low 16
     bits are stored high byte first. */
  uint32_t call = l->entry ? l->entry->calls - 1 : 0;
  e[18] = (uint8_t)(call >> 8);
  e[19] = (uint8_t)call;
  memcpy(e + 20, ts, 8);
  if (data) {
    uint8_t *to = e + RECORD_HEADER;
    /* Kind 2 puts eight bytes of board time, read at this moment, in front of the variables. */
    if (kind == 2) {
      ts_timestamp_struct board;
      ts_timestamp_read(&board);
      memcpy(to, &board, 8);
      to += 8;
    }
    copy_variables(l, to);
  }
  /* The release order makes the record's bytes visible before the new count, so a reader that
     loads the counter with acquire order finds the record complete. */
  __atomic_store_n(&b->write_counter, c + 1, __ATOMIC_RELEASE);
  return 0;
}

/* ---- Triggers ------------------------------------------------------------------------ */

static int condition(vtdaq_list *l, vtdaq_trigger *t, const vtdaq_equation *q, int *met) {
  double v = 0;
  uint32_t base = l->server && l->server->application ? l->server->application->address_base : 0;
  if (vtdaq_evaluate(q, t->state, base, &v) != 0) return VTDAQ_E_EQUATION;
  *met = v != 0;
  return 0;
}

/* Sets both the deadline and the sample count; in_samples later decides which one is looked at. A
   negative timeout means none. */
static void arm_start_timeout(vtdaq_list *l, const ts_timestamp_struct *now) {
  if (l->active.start_timeout < 0) return;
  l->start_deadline = later(now, l->active.start_timeout);
  l->start_timeout_count = (int32_t)l->active.start_timeout;
}

static void prepare_stop_timeout(vtdaq_list *l, const ts_timestamp_struct *now) {
  if (l->active.stop_timeout < 0) return;
  l->stop_deadline = later(now, l->active.stop_timeout);
  /* The extra one balances the stop count being decremented before its test, while the start count
     is tested first. A timeout of 3 thus forces either event at the fourth evaluation that is not
     met. */
  l->stop_timeout_count = (int32_t)l->active.stop_timeout + 1;
}

static void start_recording(vtdaq_list *l, const ts_timestamp_struct *now) {
  l->remaining = l->duration;
  /* A duration of 0 means no limit: recording then goes on until a stop event or a deactivation. */
  l->duration_active = l->duration != 0;
  l->record_start = *now;
  l->deadline = later(now, l->duration);
  prepare_stop_timeout(l, now);
}

static int evaluate_triggers(vtdaq_list *l, const ts_timestamp_struct *now, uint32_t f) {
  const vtdaq_config *c = &l->active;
  int met;
  if (c->options & VTDAQ_OPT_START_EQUATION) {
    /* Evaluated ahead of the state test, so the equation is run with its state even in samples
       where its result is not used. */
    if (condition(l, &l->start, &c->start_eqn, &met) != 0) return VTDAQ_E_EQUATION;
    if (l->acq_state == VTDAQ_ACQ_WAITING || c->retrigger) {
      int forced = 0;
      if (c->start_timeout >= 0 && !met) {
        if (c->in_samples) {
          forced = l->start_timeout_count <= 0;
          l->start_timeout_count--;
        } else {
          forced = reached(&l->start_deadline, now);
        }
      }
      vtdaq_window *w = writer(l);
      /* A start needs a free window. While the writer's window is still marked, the trigger has no
         effect. */
      if ((met || forced) && !w->start_valid && !w->stop_valid) {
        int64_t x = l->start.delay_samples;
        uint64_t pos = wc(l);
        /* A negative delay reaches back before the trigger: position 50 with delay -10 starts at
           40, and position 5 is held at 0 so that the unsigned subtraction cannot wrap. */
        if (x <= 0) w->start = pos > (uint64_t)(-x) ? pos - (uint64_t)(-x) : 0;
        else w->start = pos + (uint64_t)x + 1;
        w->start_valid = 1;
        VtDaq_ListBufferWrite(l, now, forced ? KIND_START_TIMEOUT : KIND_START);
        if (forced) arm_start_timeout(l, now);
        start_recording(l, now);
        l->trigger_count++;
        l->acq_state = VTDAQ_ACQ_RECORDING;
        l->end_record_written = 0;
        l->status = (l->status & 0xFBFFFFFFu) | 0x28000000u;
        l->host_status = (l->host_status & 0x7BFFFFFFu) | 0x28000000u;
      }
    }
  }
  if (c->options & VTDAQ_OPT_STOP_EQUATION) {
    if (condition(l, &l->stop, &c->stop_eqn, &met) != 0) return VTDAQ_E_EQUATION;
    if (l->acq_state == VTDAQ_ACQ_RECORDING) {
      int forced = 0;
      if (l->stop_timeout_count >= 0 && c->stop_timeout >= 0 && !met) {
        if (c->in_samples) {
          l->stop_timeout_count--;
          forced = l->stop_timeout_count <= 0;
        } else {
          forced = reached(&l->stop_deadline, now);
        }
      }
      vtdaq_window *w = writer(l);
      if ((met || forced) && w->start_valid && !w->stop_valid) {
        VtDaq_ListBufferWrite(l, now, forced ? KIND_STOP_TIMEOUT : KIND_STOP);
        /* Switches the stop timeout off until the next recording prepares it again. */
        if (forced) l->stop_timeout_count = -1;
        /* Read after the event record was written: an event at position 50 leaves the counter at
           51, and a delay of 4 gives 55. A negative delay counts as 0 here. */
        w->stop = wc(l) + (uint64_t)(l->stop.delay_samples > 0 ? l->stop.delay_samples : 0);
        w->stop_valid = 1;
        toggle_writer(l);
        double delay = l->stop.delay_samples;
        if (c->in_samples) {
          /* The stop delay can shorten a running duration but not extend it; without a duration it
             becomes the remaining time. */
          if (l->remaining > delay || !l->duration_active) l->remaining = delay;
        } else {
          ts_timestamp_struct cut = later(now, l->stop_delay_seconds);
          if (!l->duration_active || ts_timestamp_compare(&l->deadline, &cut, TS_GREATER)) l->deadline = cut;
        }
        l->duration_active = 1;
        l->status |= VTDAQ_ST_STOP_EVENT;
        l->host_status |= VTDAQ_ST_STOP_EVENT;
      }
    }
  }
  if (l->duration_active && l->acq_state != VTDAQ_ACQ_WAITING &&
      (c->in_samples ? l->remaining < 1 : reached(&l->deadline, now))) {
    vtdaq_list_buffer *b = l->write_buf;
    vtdaq_window *w = writer(l);
    if (w->start_valid && !w->stop_valid) {
      /* If a data record is due in this sample, it will be written at the current counter, which
         becomes the stop. Otherwise the stop is the last record already written: with counter 50
         and d = 5, sample 10 gives 50 and sample 7 gives 49. */
      w->stop = wc(l) - (f % l->d ? 1 : 0);
      w->stop_valid = 1;
      toggle_writer(l);
    } else if (w->start_valid && w->stop_valid) {
      w->stop = wc(l);
    } else {
      /* The stop event has already toggled the windows, so the one that ends now is the other. Its
         predicted stop is replaced by the actual counter. */
      b->window[(b->writer_window ^ 1) & 1].stop = wc(l);
    }
    l->acq_state = VTDAQ_ACQ_WAITING;
    arm_start_timeout(l, now);
    l->duration_active = 0;
  }
  return 0;
}

/* ---- One list, one sample ------------------------------------------------------------ */

static void update_configuration(vtdaq_list *l, const ts_timestamp_struct *now) {
  /* The timer task must not free memory, so the old variable array is set aside here while the
     pending one is moved in. */
  l->retired_vars = l->active.vars;
  l->active.vars = l->pending.vars;
  l->active.var_count = l->pending.var_count;
  l->pending.vars = 0;
  l->pending.var_count = 0;
  /* A new divider restarts the sample count, so that the record pattern begins afresh; the divider
     is held at 1 or more because it is used as a modulus. */
  if (l->d != l->active.d) l->samples = 0;
  l->d = l->active.d ? l->active.d : 1;
  l->duration = l->active.duration;
  l->write_buf = l->new_buf;
  /* Positions in the old buffer mean nothing in the new one, so a running recording continues in
     window 0 from position 0, with its duration and stop timeout started again. */
  if (l->acq_state == VTDAQ_ACQ_RECORDING) {
    l->write_buf->window[0] = (vtdaq_window){.start = 0, .start_valid = 1};
    l->write_buf->writer_window = 0;
    start_recording(l, now);
  }
  l->config_count++;
  l->new_config_pending = 0;
  /* On the first configuration the reader has no buffer yet and gets the writer's at once. */
  if (l->acq_state == VTDAQ_ACQ_NEW) {
    l->acq_state = VTDAQ_ACQ_CONFIGURED;
    l->read_buf = l->write_buf;
  }
}

static void activate(vtdaq_list *l, const ts_timestamp_struct *now) {
  const vtdaq_config *c = &l->active;
  if (c->start_at_activation) {
    l->trigger_count = 1;
    l->acq_state = VTDAQ_ACQ_RECORDING;
    l->run_state = VTDAQ_RUN_RUNNING;
    l->status = (l->status & 0xBB7FFFFFu) | 0x88000000u;
    l->host_status = (l->host_status & 0x7FFFFFFFu) | 0x08000000u;
    vtdaq_window *w = writer(l);
    /* Taken before the activation record is written, so the window includes that record. */
    w->start = wc(l);
    w->start_valid = 1;
    start_recording(l, now);
  } else if (c->pretrigger_fill && l->start.delay_samples < 0) {
    l->acq_state = VTDAQ_ACQ_WAITING;
    l->run_state = VTDAQ_RUN_FILLING;
    l->status = (l->status & 0x37FFFFFFu) | 0x04800000u;
  } else {
    l->acq_state = VTDAQ_ACQ_WAITING;
    l->run_state = VTDAQ_RUN_RUNNING;
    l->status = (l->status & 0xB77FFFFFu) | 0x84000000u;
    arm_start_timeout(l, now);
  }
  l->status &= ~0x33010000u;
  /* The caller sets f to 0 for this sample, so the next one is number 1. */
  l->samples = 1;
  VtDaq_ListBufferWrite(l, now, KIND_ACTIVATION);
  /* Read after the activation record, so that record does not count towards the pretrigger fill. */
  l->write_buf->activation_position = wc(l);
  l->request = VTDAQ_REQ_NONE;
}

/* Returns 1 when the list was stopped. With 0 the request is left standing, and serve_list tries
   again in the next sample. */
static int deactivate(vtdaq_list *l, const ts_timestamp_struct *now) {
  vtdaq_window *w = writer(l);
  if (w->start_valid && !w->stop_valid) {
    VtDaq_ListBufferWrite(l, now, KIND_DEACTIVATION);
    if (l->acq_state == VTDAQ_ACQ_RECORDING) {
      l->acq_state = VTDAQ_ACQ_WAITING;
      l->status = (l->status & 0xF7FFFFFFu) | VTDAQ_ST_WAITING;
      /* The deactivation record has already been written, so the stop lies behind it. */
      w->stop = wc(l);
      w->stop_valid = 1;
      toggle_writer(l);
    }
  } else if (l->acq_state == VTDAQ_ACQ_WAITING) {
    VtDaq_ListBufferWrite(l, now, KIND_DEACTIVATION);
  } else {
    return 0;
  }
  l->run_state = VTDAQ_RUN_STOPPED;
  l->request = VTDAQ_REQ_NONE;
  l->status = (l->status & 0x7F7FFFFFu) | VTDAQ_ST_STOPPED;
  return 1;
}

static int serve_list(vtdaq_list *l, const ts_timestamp_struct *now) {
  if (l->switch_pending) {
    l->write_buf = l->new_buf;
    if (l->acq_state == VTDAQ_ACQ_RECORDING) {
      l->write_buf->window[0] = (vtdaq_window){.start = 0, .start_valid = 1};
      l->write_buf->writer_window = 0;
    }
    l->switch_pending = 0;
  }
  /* While the list is busy the flag stays set, and the takeover is tried again in a later sample. */
  if (l->new_config_pending && !l->busy) update_configuration(l, now);
  if (!l->write_buf) return VTDAQ_E_NULL;
  uint32_t f = l->samples++;
  if (l->request == VTDAQ_REQ_ACTIVATE && l->run_state == VTDAQ_RUN_STOPPED) {
    vtdaq_window *w = writer(l);
    /* Activation waits until the writer's window is free; until then the request stays pending. */
    if (!w->start_valid && !w->stop_valid) {
      activate(l, now);
      f = 0;
    }
  }
  if (l->request == VTDAQ_REQ_DEACTIVATE && l->run_state == VTDAQ_RUN_RUNNING) (void)deactivate(l, now);
  if (l->run_state == VTDAQ_RUN_STOPPED) return 0;
  if (l->run_state == VTDAQ_RUN_FILLING) {
    int64_t x = l->start.delay_samples;
    /* For a delay of -10, triggers are evaluated once the counter has moved 10 positions past the
       activation record. */
    if (wc(l) - l->write_buf->activation_position >= (uint64_t)(x < 0 ? -x : x)) {
      l->run_state = VTDAQ_RUN_RUNNING;
      l->status = (l->status & 0xFF7FFFFFu) | VTDAQ_ST_ACTIVE;
      l->host_status = (l->host_status & 0xFF7FFFFFu) | VTDAQ_ST_ACTIVE;
      arm_start_timeout(l, now);
    }
  }
  int rc = 0;
  if (l->acq_state == VTDAQ_ACQ_NEW || l->run_state == VTDAQ_RUN_RUNNING) rc = evaluate_triggers(l, now, f);
  /* Counted down after the end test: a duration of 3 started in sample s covers s, s+1 and s+2,
     and the test ends it in s+3. */
  if (l->acq_state == VTDAQ_ACQ_RECORDING && l->duration_active && l->active.in_samples) l->remaining -= 1;
  /* Comes after the triggers, so event records precede the data of the same sample. With d = 5,
     samples 0, 5, 10 are written, whether or not a window is open. */
  if (f % l->d == 0) VtDaq_ListBufferWrite(l, now, l->record_kind);
  if (l->acq_state == VTDAQ_ACQ_WAITING && l->trigger_count != 0) {
    l->status = (l->status & 0xF7FFFFFFu) | VTDAQ_ST_WAITING;
    l->host_status = (l->host_status & 0xF7FFFFFFu) | VTDAQ_ST_WAITING;
    if (l->active.single_shot) {
      VtDaq_ListBufferWrite(l, now, KIND_DEACTIVATION);
      l->run_state = VTDAQ_RUN_STOPPED;
      l->status = (l->status & 0x7FFFFFFFu) | VTDAQ_ST_STOPPED;
      l->host_status = (l->host_status & 0xFBFFFFFFu) | VTDAQ_ST_STOPPED;
    } else if (!l->end_record_written) {
      VtDaq_ListBufferWrite(l, now, KIND_ENDED);
      l->end_record_written = 1;
    }
  }
  return rc;
}

int VtDaq_Service(int unused1, int unused2, int service, const ts_timestamp_struct *time_stamp) {
  (void)unused1, (void)unused2;
  vtdaq_manager *m = VtDaq_Manager();
  if (!time_stamp || !m || !m->applications || service < 0 || service >= VTDAQ_MAX_SERVICES) return 0;
  vtdaq_service_entry *e = m->applications->service[service];
  if (!e) return 0;
  /* Incremented before the lists run, because their records use calls - 1 as the sample's number. */
  e->calls++;
  int rc = 0;
  for (vtdaq_list *l = e->lists; l; l = l->next_of_service) {
    if (l->not_configured) continue;
    int r = serve_list(l, time_stamp);
    /* An error does not keep the remaining lists from being served; the last nonzero code is
       returned. */
    if (r) rc = r;
  }
  return rc;
}
