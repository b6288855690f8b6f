/* Level-crossing triggers of the host-service programs, typed (one function per signal type)
 * and generic (a type code and a pointer chain, with trigger-word toggling): a crossing
 * moves the entry's buffer from armed to triggered. A pre-trigger keeps a ring running and counts
 * down the samples after the event; a post-trigger starts the capture at the event,
 * optionally after a delay. */
#include "hsvc_trigger.h"

#include <string.h>

#include "hsvc_capture.h"
#include "hsvc_routing.h"
#include "torlib_cfg.h"

/* Runs level-crossing triggers as entries of a program: each finds its buffer descriptor through
   the entry, compares the signal with the level and the previous sample, and either steps past
   itself or hands over to hsvc_end_run. In the descriptor, trigger_state 1 means armed and 0
   triggered. Counters, previous values and time stamps live in the entry's own words and are
   rewritten at each sample. The typed functions all go through pre_trigger or post_trigger; the
   two generic ones add a pointer chain and toggle this processor's trigger word, which they do
   under the interrupt lock. */
typedef enum { TT_I32, TT_F32, TT_U32, TT_F64, TT_I16, TT_U16, TT_I8, TT_U8 } trig_type;

/* Integers go to i, where 64 bits hold the signed and unsigned 32-bit ranges alike; floating-point
   values go to d, which holds a 32-bit float exactly. */
typedef struct trig_value {
  int is_float;
  int64_t i;
  double d;
} trig_value;

/* Words that a level or a previous value takes in a typed entry; the positions of the fields after
   them depend on it. */
static uint32_t type_words(trig_type t) { return t == TT_F64 ? 2 : 1; }
static uint32_t type_bytes(trig_type t) {
  /* Indexed by trig_type, so the order must follow the enumeration. */
  static const uint8_t b[] = {4, 4, 4, 8, 2, 2, 1, 1};
  return b[t];
}

/* The value held in the low bytes of raw, by type. */
static trig_value decode(trig_type t, uint64_t raw) {
  trig_value v = {0, 0, 0.0};
  switch (t) {
    case TT_I32: v.i = (int32_t)raw; break;
    case TT_U32: v.i = (uint32_t)raw; break;
    case TT_I16: v.i = (int16_t)raw; break;
    case TT_U16: v.i = (uint16_t)raw; break;
    /* The cast drops the upper bits and sets the sign: raw 0xFF is -1 here and 255 as TT_U8. */
    case TT_I8: v.i = (int8_t)raw; break;
    case TT_U8: v.i = (uint8_t)raw; break;
    case TT_F32: {
      float f;
      uint32_t w = (uint32_t)raw;
      memcpy(&f, &w, 4);
      v.is_float = 1;
      v.d = f;
      break;
    }
    default: {
      v.is_float = 1;
      memcpy(&v.d, &raw, 8);
      break;
    }
  }
  return v;
}

static uint64_t entry_raw(trig_type t, const uint32_t *w) {
  /* A 64-bit value lies in the entry with its low word first. */
  return t == TT_F64 ? (uint64_t)w[0] | (uint64_t)w[1] << 32 : w[0];
}

/* A new previous value goes into the low bits its type uses; the rest of the word stays. */
static void store_previous(trig_type t, uint32_t *w, uint64_t raw) {
  switch (type_bytes(t)) {
    case 1: w[0] = (w[0] & ~0xFFu) | (uint32_t)(raw & 0xFFu); break;
    case 2: w[0] = (w[0] & ~0xFFFFu) | (uint32_t)(raw & 0xFFFFu); break;
    case 4: w[0] = (uint32_t)raw; break;
    default:
      w[0] = (uint32_t)raw;
      w[1] = (uint32_t)(raw >> 32);
      break;
  }
}

/* Rising: v >= level coming from below; falling: v <= level coming from above. A NaN
 * compares false, so it never triggers. */
static int crossed(trig_value v, trig_value p, trig_value level, int rising) {
  /* The previous value must lie strictly on the other side. With a rising level of 5, 4 then 5
     triggers, but 5 then 6 does not. */
  if (v.is_float) return rising ? (v.d >= level.d && p.d < level.d) : (v.d <= level.d && p.d > level.d);
  return rising ? (v.i >= level.i && p.i < level.i) : (v.i <= level.i && p.i > level.i);
}

/* A missing time stamp is stored as all ones. The remote triggers use this too. */
void hsvc_trigger_time_set(hsvc_buffer_struct *d, const ts_timestamp_struct *ts) {
  d->trigger_time[0] = ts ? ts->macro : 0xFFFFFFFFu;
  d->trigger_time[1] = ts ? ts->micro : 0xFFFFFFFFu;
}

/* From the next run on, state 0 makes the entry count post_count down and finish the buffer at 0.
   A count of 10 becomes 9 outside mode 3, so the trigger run and nine more get past the entry; in
   mode 3 it is the trigger run and ten more. */
void hsvc_pre_trigger_fire(hsvc_buffer_struct *d, uint32_t *post_count, const ts_timestamp_struct *ts) {
  d->trigger_state = 0;
  hsvc_trigger_time_set(d, ts);
  /* Outside mode 3 the trigger sample counts as the first after the trigger. */
  if (d->mode != 3 && *post_count > 0) --*post_count;
  d->trigger_position = d->write_position;
}

/* The signal's raw bits; p types read the pointer anew at every sample. */
static uint64_t read_signal(trig_type t, const uint32_t *address_word, int indirect) {
  uint32_t address = indirect ? hsvc_operand_address(address_word[0], address_word[1]) : address_word[0];
  return hsvc_read_operand(address, type_bytes(t));
}

/* Entry words: 2 is the count after the trigger, 3 the count of samples before arming, then level,
   previous value and address. A direct 32-bit entry has 7 words, an indirect 64-bit one 10. Until
   the count after the trigger has run out the position moves on, fired or not, so the entries
   behind it keep running. */
static void pre_trigger(uint32_t **position, const ts_timestamp_struct *ts, trig_type t, int indirect, int rising) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  const uint32_t k = type_words(t), length = 5 + 2 * k + (uint32_t)indirect;
  if (!d || !hsvc_in_program(e, length)) return;
  uint32_t *level = e + 4, *previous = e + 4 + k, *address = e + 4 + 2 * k;
  if (d->trigger_state == 0) {
    if (e[2] == 0) {
      d->finished = 1;
      hsvc_end_run(position, d);
      return;
    }
    --e[2];
  } else if (e[3] > 0) {
    --e[3];
    /* Keeps the previous value current while no trigger is allowed yet, so the first armed sample
       is compared with the one just before it. */
    store_previous(t, previous, read_signal(t, address, indirect));
  } else {
    d->trigger_state = 1;
    const uint64_t raw = read_signal(t, address, indirect);
    /* The old previous value has to be decoded before the new one overwrites it. The signal is
       read once, so the value tested is also the one kept for the next sample. */
    const trig_value v = decode(t, raw), p = decode(t, entry_raw(t, previous));
    store_previous(t, previous, raw);
    if (crossed(v, p, decode(t, entry_raw(t, level)), rising)) hsvc_pre_trigger_fire(d, &e[2], ts);
  }
  *position = e + length;
}

/* Entry words: level from word 2, previous value, address, and the delay last; 6 words for a
   direct 32-bit entry, 9 for an indirect 64-bit one. Until the crossing, and then until the delay
   has run out, the position does not move past the entry. */
static void post_trigger(uint32_t **position, const ts_timestamp_struct *ts, trig_type t, int indirect, int rising) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  const uint32_t k = type_words(t), length = 4 + 2 * k + (uint32_t)indirect;
  if (!d || !hsvc_in_program(e, length)) return;
  uint32_t *level = e + 2, *previous = e + 2 + k, *address = e + 2 + 2 * k, *delay = e + length - 1;
  const uint32_t state = d->trigger_state;
  if (state == 1) {
    const uint64_t raw = read_signal(t, address, indirect);
    const trig_value v = decode(t, raw), p = decode(t, entry_raw(t, previous));
    store_previous(t, previous, raw);
    if (!crossed(v, p, decode(t, entry_raw(t, level)), rising)) {
      hsvc_end_run(position, d);
      return;
    }
    d->trigger_state = 0;
    hsvc_trigger_time_set(d, ts);
  } else if (state != 0) {
    hsvc_end_run(position, d); /* not a state the host writes: nothing changes */
    return;
  }
  /* The trigger run itself uses up the first count: a delay of 3 holds back that run and the next
     two, and the one after them passes. At 0 the trigger sample passes at once. The counter then
     stays 0, so later runs pass too. */
  if (*delay > 0) {
    --*delay;
    hsvc_end_run(position, d);
    return;
  }
  *position = e + length;
}

/* Name, signal type and whether the address is a pointer to follow. Each of the 16 rows yields
   four functions: pre- and post-trigger, rising and falling. */
#define HSVC_TYPED_TRIGGERS(X)                                                                                   \
  X(int32, TT_I32, 0)                                                                                            \
  X(flt32, TT_F32, 0)                                                                                            \
  X(uint32, TT_U32, 0)                                                                                           \
  X(flt64, TT_F64, 0)                                                                                            \
  X(int16, TT_I16, 0) X(uint16, TT_U16, 0) X(int8, TT_I8, 0) X(uint8, TT_U8, 0) X(pint32, TT_I32, 1)             \
      X(pflt32, TT_F32, 1) X(puint32, TT_U32, 1) X(pflt64, TT_F64, 1) X(pint16, TT_I16, 1) X(puint16, TT_U16, 1) \
          X(pint8, TT_I8, 1) X(puint8, TT_U8, 1)
#define HSVC_DEFINE_TRIGGERS(name, type, indirect)                                           \
  void hsvc_pre_trigger_##name##_rise(uint32_t **position, const ts_timestamp_struct *ts) {  \
    pre_trigger(position, ts, type, indirect, 1);                                            \
  }                                                                                          \
  void hsvc_pre_trigger_##name##_fall(uint32_t **position, const ts_timestamp_struct *ts) {  \
    pre_trigger(position, ts, type, indirect, 0);                                            \
  }                                                                                          \
  void hsvc_post_trigger_##name##_rise(uint32_t **position, const ts_timestamp_struct *ts) { \
    post_trigger(position, ts, type, indirect, 1);                                           \
  }                                                                                          \
  void hsvc_post_trigger_##name##_fall(uint32_t **position, const ts_timestamp_struct *ts) { \
    post_trigger(position, ts, type, indirect, 0);                                           \
  }
HSVC_TYPED_TRIGGERS(HSVC_DEFINE_TRIGGERS)

/* ---- generic time-stamped triggers (74, 75) -------------------------------------------- */

/* Type codes of the generic entries; 0 for a code that never triggers. */
static int generic_type(uint32_t code, trig_type *t) {
  switch (code) {
    case 2: *t = TT_F32; return 1;
    case 4: *t = TT_F64; return 1;
    case 6: *t = TT_I32; return 1;
    case 8: *t = TT_I8; return 1;
    case 10: *t = TT_I16; return 1;
    case 14: *t = TT_U8; return 1;
    case 16: *t = TT_U16; return 1;
    case 18: *t = TT_U32; return 1;
    default: return 0;
  }
}

/* The signal through a chain of n pointers from base; a null pointer on the way reads 0. */
static uint64_t read_chain(trig_type t, uint32_t base, uint32_t n, const uint32_t *offsets) {
  uint32_t address = base;
  for (uint32_t i = 0; i < n && address; ++i) {
    const uint32_t pointer = (uint32_t)hsvc_read_operand(address, 4);
    address = pointer ? pointer + offsets[i] : 0;
  }
  return hsvc_read_operand(address, type_bytes(t));
}

/* A previous value of the generic entries: 8- and 16-bit values widened to a word. */
static void store_widened(trig_type t, uint32_t *w, uint64_t raw) {
  const trig_value v = decode(t, raw);
  if (t == TT_F64) {
    w[0] = (uint32_t)raw;
    w[1] = (uint32_t)(raw >> 32);
  } else {
    w[0] = v.is_float ? (uint32_t)raw : (uint32_t)v.i;
  }
}

static void stamp_words(uint32_t *w, const ts_timestamp_struct *ts) {
  w[0] = ts ? ts->macro : 0xFFFFFFFFu;
  w[1] = ts ? ts->micro : 0xFFFFFFFFu;
}

/* The change reaches other processors through hsvc_local_trigger_dispatch. Callers hold the
   interrupt lock, as this reads and rewrites a shared word. */
static void toggle_own(uint32_t mask) {
  if (hsvc_trigger_ptr) hsvc_trigger_ptr->trigger_word ^= mask;
}

/* Entry words: 3 and 4 are the counts after the trigger and before arming, 6 the level, 8 the
   toggle mask, 9 the direction (0 rises), 10 the previous value, 12 the time stamp, 14 the type
   code, 15 the chain length, 16 the base, 17 onwards the offsets. Level, previous value and stamp
   have two words each. */
void hsvc_pre_trigger_ts(uint32_t **position, const ts_timestamp_struct *ts) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 17)) return;
  const uint32_t n = e[15];
  /* The limit keeps 17 + n from wrapping: n = 0xFFFFFFFF would give 16 and pass the range check. */
  if (n > 0xFFFFu || !hsvc_in_program(e, 17 + n)) return;
  trig_type t = TT_U32;
  const int known = generic_type(e[14], &t);
  if (d->trigger_state == 0) {
    if (e[3] == 0) {
      d->finished = 1;
      hsvc_end_run(position, d);
      return;
    }
    --e[3];
  } else if (e[4] > 0) {
    --e[4];
    if (known) store_widened(t, e + 10, read_chain(t, e[16], n, e + 17));
    stamp_words(e + 12, ts);
  } else {
    d->trigger_state = 1;
    uint64_t raw = 0;
    /* The chain is walked before the lock is taken, so interrupts are not disabled for its length. */
    if (known) raw = read_chain(t, e[16], n, e + 17);
    torlib_int_lock_t lock = torlib_int_lock();
    int fired = 0;
    if (known) {
      const trig_value v = decode(t, raw), p = decode(t, entry_raw(t, e + 10));
      store_widened(t, e + 10, raw);
      fired = crossed(v, p, decode(t, entry_raw(t, e + 6)), e[9] == 0);
    }
    if (fired) {
      hsvc_pre_trigger_fire(d, &e[3], ts);
      toggle_own(e[8]);
    } else {
      /* Holds the time of the latest sample that did not fire. It is left alone on firing, so it
         then belongs to the sample before the trigger. */
      stamp_words(e + 12, ts);
    }
    torlib_int_unlock(lock);
  }
  *position = e + 17 + n;
}

/* The layout differs from the pre-trigger's: 3 is the toggle mask, 6 the level, 8 the direction, 9
   the type code, 10 the previous value, 12 the time stamp, 14 the chain length, 15 the base, 16
   onwards the offsets. An unknown type code never fires, but the stamp is still updated. */
void hsvc_post_trigger_ts(uint32_t **position, const ts_timestamp_struct *ts) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 16)) return;
  const uint32_t n = e[14];
  if (n > 0xFFFFu || !hsvc_in_program(e, 16 + n)) return;
  trig_type t = TT_U32;
  const int known = generic_type(e[9], &t);
  const uint32_t state = d->trigger_state;
  int fired = 0;
  if (state == 1) {
    uint64_t raw = 0;
    if (known) raw = read_chain(t, e[15], n, e + 16);
    torlib_int_lock_t lock = torlib_int_lock();
    if (known) {
      const trig_value v = decode(t, raw), p = decode(t, entry_raw(t, e + 10));
      store_widened(t, e + 10, raw);
      fired = crossed(v, p, decode(t, entry_raw(t, e + 6)), e[8] == 0);
    }
    if (fired) {
      d->trigger_state = 0;
      hsvc_trigger_time_set(d, ts);
      toggle_own(e[3]);
    } else {
      stamp_words(e + 12, ts);
    }
    torlib_int_unlock(lock);
  }
  /* The third argument is 0 once the trigger has fired, now or in an earlier run, and nonzero
     while armed or in a state other than 0 and 1. The last one is the address of the entry that
     follows. */
  hsvc_post_trigger_next(position, d, state == 1 ? !fired : state != 0, &e[4], e + 16 + n);
}
