/* VT6230 pulse capture. The drain copies a board FIFO into the two rings of its family;
 * the capture read and the FIFO read each decode their ring into the channel records and
 * start their ring empty again. */
#include "vt6230_capture.h"

#include <stddef.h>

#include "torlib_cfg.h"
#include "vtmsg.h"
#include "xpbcheck.h"

/* Turns the event words of the two board FIFOs into pulse start and end values per channel. A
   drain copies each word into two rings of a family, so the capture view and the FIFO view can
   decode the same events independently. The capture view shows the last completed cycle, while the
   FIFO view hands out single edges in order of arrival. Both reads drain, decode the events of all
   channels, copy out one channel and empty their ring under the interrupt lock. The mode setters
   choose the units and limits that these reads apply. */
#define MSG_BOARDLIB 5
/* Equal read and write indices mean empty, so a ring holds at most 127 events. */
#define RING 128
/* A capture record has 16 entries, split into one half being filled and one half holding the
   finished cycle. */
#define HALF 8
#define FIFO 32

static unsigned long slot_code(uint32_t base) { return (unsigned long)vt6230_slot(base) * 16u; }

/* Filling begins in entries 0 to 7 and the finished half is 8 to 15. -1 marks an edge that was not
   seen; decoded values are 18 bits wide and never negative. */
void vt6230_capture_record_reset(vt6230_capture_record *r) {
  *r = (vt6230_capture_record){.fill_base = 0, .done_base = HALF};
  for (int i = 0; i < 16; ++i) r->start[i] = r->end[i] = -1;
}

/* ---- capture modes ----------------------------------------------------------------------- */

/* The ignition-family group of a capture mode: control bits (extended, time base,
 * 1 us), mode register bits (first flag, standard variant), records. */
struct group {
  const char *name;
  /* Also selects the unit, at unit[1 + index], because unit[0] belongs to injection. */
  int index; /* 0 ignition, 1 aux 1, 2 aux 2 */
  uint32_t ext_bit, time_bit, fine_bit, flag_bit, variant_bit;
  /* Zero-based record numbers, both inclusive. */
  int first, last;
};

static const struct group groups[3] = {
    {"vt6230_ign_capture_mode_set", 0, 1u << 4, 1u << 7, 1u << 0, 1u << 14, 1u << 15, 0, 5},
    {"vt6230_aux1_capture_mode_set", 1, 1u << 5, 1u << 8, 1u << 1, 1u << 16, 1u << 18, 6, 6},
    {"vt6230_aux2_capture_mode_set", 2, 1u << 6, 1u << 9, 1u << 2, 1u << 17, 1u << 19, 7, 7},
};

/* Keeps a limit within one half, from 0 to 8. */
static int clamp_limit(int limit) { return limit < 0 ? 0 : limit > HALF ? HALF : limit; }

/* Returns null silently when the slot has no state, but reports error 106 when the mode needs an
   extended board. The callers change nothing in either case. */
static vt6230_state *mode_state(uint32_t base, const char *name, int needs_extended) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s) return NULL;
  if (needs_extended && !s->extended) {
    msg_error_printf(MSG_BOARDLIB, 106, "%s(0x%02lX): VT6230 board rev. 4 or higher required!", name, slot_code(base));
    xpb_driver_stop(106);
    return NULL;
  }
  return s;
}

/* Types 0 and 1 are the standard modes, 2 is extended with angles, and 3 and 4 are extended with
   time in units of 4 and 1 microseconds. From type 2 on, the board must be extended. */
static void group_mode_set(uint32_t base, const struct group *g, int flag, int type, int limit) {
  vt6230_state *s = mode_state(base, g->name, type >= 2);
  if (!s) return;
  double *unit = &s->unit[1 + g->index];
  int *ext = &s->capture_extended[g->index];
  switch (type) {
    case 0:
    case 1:
      vt6230_reg_change(base, VT6230_CAPTURE, g->ext_bit | g->time_bit, 0);
      /* Type 1 sets the variant bit and type 0 clears it. */
      vt6230_reg_change(base, VT6230_MODE, g->variant_bit, type & 1 ? g->variant_bit : 0);
      *ext = 0;
      *unit = VT6230_ANGLE_UNIT;
      break;
    case 2:
      vt6230_reg_change(base, VT6230_CAPTURE, g->time_bit, g->ext_bit);
      *ext = 1;
      *unit = VT6230_ANGLE_UNIT;
      break;
    case 3:
      /* Clears the fine bit, which type 4 may have left set. */
      vt6230_reg_change(base, VT6230_CAPTURE, g->fine_bit, g->ext_bit | g->time_bit);
      *ext = 1;
      *unit = 4e-6;
      break;
    case 4:
      vt6230_reg_change(base, VT6230_CAPTURE, 0, g->ext_bit | g->time_bit | g->fine_bit);
      *ext = 1;
      *unit = 1e-6;
      break;
    /* An unknown type leaves the time base and unit as they were, but the flag and the limits
       below still take effect. */
    default: break;
  }
  s->time_capture[g->index] = type >= 3 && type <= 4;
  vt6230_reg_change(base, VT6230_MODE, g->flag_bit, flag & 1 ? g->flag_bit : 0);
  /* Only the capture records get the limit; the FIFO view does not use one. */
  for (int c = g->first; c <= g->last; ++c) s->records[VT6230_IGN_CAPTURE][c].limit = clamp_limit(limit);
}

void vt6230_ign_capture_mode_set(uint32_t base, int flag, int type, int limit) {
  group_mode_set(base, &groups[0], flag, type, limit);
}
void vt6230_aux1_capture_mode_set(uint32_t base, int flag, int type, int limit) {
  group_mode_set(base, &groups[1], flag, type, limit);
}
void vt6230_aux2_capture_mode_set(uint32_t base, int flag, int type, int limit) {
  group_mode_set(base, &groups[2], flag, type, limit);
}

void vt6230_inj_capture_mode_set(uint32_t base, int flag, int type, int limit) {
  /* Only type 2, with its 1 microsecond unit, needs an extended board; type 1 measures time on
     either kind. */
  vt6230_state *s = mode_state(base, "vt6230_inj_capture_mode_set", type == 2);
  if (!s) return;
  switch (type) {
    case 0:
      vt6230_reg_change(base, VT6230_MODE, 1u << 21, 0);
      s->unit[0] = VT6230_ANGLE_UNIT;
      break;
    case 1:
      vt6230_reg_change(base, VT6230_MODE, 0, 1u << 21);
      /* Bit 3 of the capture register picks between the two time units, so it is cleared here for
         4 microseconds and set for type 2. */
      vt6230_reg_change(base, VT6230_CAPTURE, 1u << 3, 0);
      s->unit[0] = 4e-6;
      break;
    case 2:
      vt6230_reg_change(base, VT6230_MODE, 0, 1u << 21);
      vt6230_reg_change(base, VT6230_CAPTURE, 0, 1u << 3);
      s->unit[0] = 1e-6;
      break;
    default: break;
  }
  vt6230_reg_change(base, VT6230_MODE, 1u << 20, flag & 1 ? 1u << 20 : 0);
  for (int c = 0; c < 8; ++c) s->records[VT6230_INJ_CAPTURE][c].limit = clamp_limit(limit);
}

/* ---- drain ------------------------------------------------------------------------------- */

static int next(int i) { return (i + 1) % RING; }

/* Copies the family's board FIFO into its capture and FIFO rings. The ring the caller is
 * about to decode (`keep`, or both with -1) is never overrun: the drain stops while the
 * rest waits in the board FIFO. The other ring drops its oldest words. */
static void drain(uint32_t base, vt6230_state *s, int family, int keep) {
  /* Relies on each family's FIFO ring following its capture ring in the rings array. */
  vt6230_ring *rings[2] = {&s->rings[family], &s->rings[family + 1]};
  uint32_t reg = family == VT6230_IGN_CAPTURE ? VT6230_FIFO_IGNITION : VT6230_FIFO_INJECTION;
  for (;;) {
    int stop = 0;
    for (int v = 0; v < 2; ++v)
      if (next(rings[v]->write) == rings[v]->read && (keep < 0 || keep == family + v)) stop = 1;
    /* When a protected ring is full, an empty mark is made up instead of reading the board, so no
       word is taken that could not be stored. */
    uint32_t w = stop ? VT6230_EVENT_EMPTY : vt6230_reg_read(base, reg);
    /* The word is stored before the index moves, so an empty mark ends up at the write position
       without being counted. The decoding loops stop at that mark. */
    for (int v = 0; v < 2; ++v) rings[v]->words[rings[v]->write] = w;
    if (w & VT6230_EVENT_EMPTY) return;
    for (int v = 0; v < 2; ++v) {
      rings[v]->write = next(rings[v]->write);
      /* The indices meet when the ring was full, and moving read on drops the oldest word: with
         read at 0 and write going from 127 to 0, read becomes 1. */
      if (rings[v]->write == rings[v]->read) rings[v]->read = next(rings[v]->read);
    }
  }
}

void vt6230_icf_read(uint32_t base) {
  vt6230_state *s = vt6230_state_of(base);
  /* Protects both rings, so once either is full, further words stay in the board FIFO until a read
     empties that ring. */
  if (s) drain(base, s, VT6230_IGN_CAPTURE, -1);
}

void vt6230_fcf_read(uint32_t base) {
  vt6230_state *s = vt6230_state_of(base);
  if (s) drain(base, s, VT6230_INJ_CAPTURE, -1);
}

/* ---- decoding ---------------------------------------------------------------------------- */

struct event {
  /* The channel counts from 0 here, while the public functions count from 1. */
  int channel, both, end_of_cycle, start;
  int32_t value;
};

static struct event decode(uint32_t w) {
  return (struct event){(int)(w & 7u), (w & VT6230_EVENT_BOTH) != 0, (w & VT6230_EVENT_END_OF_CYCLE) != 0,
                        (w & VT6230_EVENT_START) != 0, (int32_t)(w >> VT6230_EVENT_VALUE_SHIFT & 0x3FFFFu)};
}

/* Ignition channels 0-5 are the ignition group, 6 aux 1, 7 aux 2. */
static int group_of(int k) { return k < 6 ? 0 : k - 5; }

/* Whether an open pulse is closed at the end of a cycle. */
static int closes_open(const vt6230_state *s, int family, int k) {
  /* Injection pulses are closed in every mode, ignition pulses only if their group was set to an
     extended type. */
  return family != VT6230_IGN_CAPTURE || s->capture_extended[group_of(k)];
}

static double unit_of(const vt6230_state *s, int family, int k) {
  return family == VT6230_IGN_CAPTURE ? s->unit[1 + group_of(k)] : s->unit[0];
}

/* Entries stay inside the half being filled, whatever the limit. */
static int room(const vt6230_capture_record *r, int limit) { return r->write < r->fill_base + limit; }

static void capture_event(vt6230_capture_record *r, const struct event *e, int close_open) {
  /* The end of a cycle finishes the current half and opens the other one. */
  if (e->end_of_cycle) {
    /* An open pulse takes the cycle's end value as its end. Without close_open it stays active,
       and its end edge then lands in the next half, beside a start of -1. */
    if (r->active && close_open) {
      if (room(r, r->limit)) r->end[r->write++] = e->value;
      r->active = 0;
    }
    /* Swaps the halves, so 0 and 8 change places and readers see the cycle just finished. */
    int filled = r->fill_base;
    r->fill_base = r->done_base;
    r->done_base = filled;
    r->write = r->fill_base;
    for (int i = 0; i < r->limit; ++i) r->start[r->fill_base + i] = r->end[r->fill_base + i] = -1;
    /* Publishes the count together with the swapped half and starts the next cycle at zero. */
    r->done_pulses = r->pulses;
    r->pulses = 0;
  } else if (!e->both) {
    if (e->start) {
      /* A start does not move the write index; the end edge does, so both edges of a pulse share
         one entry. */
      if (room(r, r->limit)) r->start[r->write] = e->value;
      /* Counted even when there is no room, so the pulse count can exceed the number of stored
         entries. */
      ++r->pulses;
      r->active = 1;
    } else {
      if (room(r, r->limit)) r->end[r->write++] = e->value;
      r->active = 0;
    }
  } else {
    /* Events with this flag may use the whole half whatever the limit, and each of them adds to
       the pulse count. */
    if (e->start) {
      if (room(r, HALF)) r->start[r->write] = e->value;
      r->active = 1;
    } else if (room(r, HALF)) {
      r->end[r->write++] = e->value;
    }
    ++r->pulses;
  }
}

static void capture_read(uint32_t base, int family, int channel, int32_t *count, double *start, double *end) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || channel < 1 || channel > 8) return;
  /* Covers everything up to the ring reset, so that a drain from an interrupt cannot move the
     indices during decoding. */
  torlib_int_lock_t l = torlib_int_lock();
  /* Protects only the capture ring; the FIFO ring may lose its oldest words here. */
  drain(base, s, family, family);
  vt6230_ring *ring = &s->rings[family];
  for (int i = ring->read; !(ring->words[i] & VT6230_EVENT_EMPTY); i = next(i)) {
    struct event e = decode(ring->words[i]);
    /* Events of the other channels are decoded as well, because the whole ring is discarded
       afterwards. */
    capture_event(&s->records[family][e.channel], &e, closes_open(s, family, e.channel));
  }
  const vt6230_capture_record *r = &s->records[family][channel - 1];
  double unit = unit_of(s, family, channel - 1);
  if (count) *count = r->done_pulses;
  /* Copies as many entries as the limit, not the pulse count, so the caller's arrays need room for
     the limit. */
  for (int i = 0; i < r->limit; ++i) {
    /* Starts are angles in every mode and only ends use the group's unit: a raw end of 250 at 4
       microseconds gives 0.001. A missing edge is scaled too, so it arrives as a small negative
       number. */
    if (start) start[i] = r->start[r->done_base + i] * VT6230_ANGLE_UNIT;
    if (end) end[i] = r->end[r->done_base + i] * unit;
  }
  /* The old words may stay, since the next drain puts a new word or an empty mark at index 0
     before anything is decoded. */
  ring->read = ring->write = 0;
  torlib_int_unlock(l);
}

void vt6230_ignition_capture_read(uint32_t base, int channel, int32_t *count, double *start, double *end) {
  capture_read(base, VT6230_IGN_CAPTURE, channel, count, start, end);
}
void vt6230_injection_capture_read(uint32_t base, int channel, int32_t *count, double *start, double *end) {
  capture_read(base, VT6230_INJ_CAPTURE, channel, count, start, end);
}

/* The FIFO view keeps the latest 32 events of a channel; losing one is an overflow. */
static void fifo_store(vt6230_capture_record *r, int32_t value, int edge) {
  /* The new event replaces the oldest one, so the read position moves on and the loss is
     remembered for the result. */
  if (r->full) {
    r->overflow = 1;
    r->fifo_read = (r->fifo_read + 1) % FIFO;
  }
  r->fifo_values[r->write] = value;
  r->fifo_edges[r->write] = edge;
  r->write = (r->write + 1) % FIFO;
  /* Equal indices could mean 0 or 32 events; this flag tells them apart. */
  if (r->write == r->fifo_read) r->full = 1;
}

static int32_t fifo_read(uint32_t base, int family, int channel, int32_t n, int32_t *edges, double *values,
                         int32_t *count) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || channel < 1 || channel > 8) return 0;
  torlib_int_lock_t l = torlib_int_lock();
  drain(base, s, family, family + 1);
  vt6230_ring *ring = &s->rings[family + 1];
  for (int i = ring->read; !(ring->words[i] & VT6230_EVENT_EMPTY); i = next(i)) {
    struct event e = decode(ring->words[i]);
    vt6230_capture_record *r = &s->records[family + 1][e.channel];
    /* An end-of-cycle word is no edge itself. It is stored only as an end edge for a pulse still
       open, under the same rule as in the capture view. */
    if (!e.end_of_cycle) {
      fifo_store(r, e.value, e.start);
      r->active = e.start;
    } else if (r->active && closes_open(s, family, e.channel)) {
      fifo_store(r, e.value, 0);
      r->active = 0;
    }
  }
  vt6230_capture_record *r = &s->records[family + 1][channel - 1];
  /* Adding 32 handles a wrapped write index: write 3 and read 30 give 5 events. */
  int32_t available = (r->write - r->fifo_read + FIFO) % FIFO;
  if (available == 0 && r->full) available = FIFO;
  int32_t given = 0;
  double unit = unit_of(s, family, channel - 1);
  for (; given < n && given < available; ++given) {
    int edge = r->fifo_edges[r->fifo_read];
    if (edges) edges[given] = edge;
    /* As in capture_read, start edges are angles and end edges use the group's unit. */
    if (values) values[given] = r->fifo_values[r->fifo_read] * (edge ? VT6230_ANGLE_UNIT : unit);
    r->fifo_read = (r->fifo_read + 1) % FIFO;
  }
  if (count) *count = given;
  /* With 10 events waiting and n of 4 the result is 6. After an overflow it is -1, although the
     values and the count are still delivered. */
  int32_t result = r->overflow ? -1 : available - given;
  r->full = r->overflow = 0;
  ring->read = ring->write = 0;
  torlib_int_unlock(l);
  return result;
}

int32_t vt6230_ignition_fifo_read(uint32_t base, int channel, int32_t n, int32_t *edges, double *values,
                                  int32_t *count) {
  return fifo_read(base, VT6230_IGN_CAPTURE, channel, n, edges, values, count);
}
int32_t vt6230_injection_fifo_read(uint32_t base, int channel, int32_t n, int32_t *edges, double *values,
                                   int32_t *count) {
  return fifo_read(base, VT6230_INJ_CAPTURE, channel, n, edges, values, count);
}

/* ---- output states ----------------------------------------------------------------------- */

void vt6230_ignition_status_read(uint32_t base, const int *channels, int count, int32_t *states) {
  if (!channels || !states) return;
  /* Channel 1 is bit 16 of the register and channel 8 bit 23; a channel outside that range reports
     0. */
  uint32_t v = vt6230_reg_read(base, VT6230_ADC_START) >> 16 & 0xFFu;
  for (int i = 0; i < count; ++i)
    states[i] = channels[i] >= 1 && channels[i] <= 8 ? (int32_t)(v >> (channels[i] - 1) & 1u) : 0;
}

void vt6230_injection_status_read(uint32_t base, const int *channels, int count, int32_t *states) {
  if (!channels || !states) return;
  /* The levels come from two registers, and the lock keeps an interrupt from running between the
     two reads. */
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t v = (vt6230_reg_read(base, VT6230_LEVELS) & 0xC0u) | (vt6230_reg_read(base, VT6230_ADC_START) >> 24 & 0x7Fu);
  torlib_int_unlock(l);
  for (int i = 0; i < count; ++i)
    states[i] = channels[i] >= 1 && channels[i] <= 8 ? (int32_t)(v >> (channels[i] - 1) & 1u) : 0;
}
