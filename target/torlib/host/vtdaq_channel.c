/* A list's data channel: packets go into a chain of overflow buffers, and from there into
 * the queue of each of up to five outputs, as fast as each queue takes them. The buffers
 * absorb a host that reads late; the server's budget bounds them, and a buffer refused by
 * it drops the oldest data instead (0x01000000). A queue message carries at most 0x3FFD8
 * bytes, so larger packets travel as fragments of that size, each with its header. */
#include <string.h>

#include "vtdaq.h"
#include "vtmem.h"
#include "zpr_sim.h"

#define BUFFER_HEADER 44u
#define MAX_MESSAGE 0x3FFD8u               /* the most a 0x3FFE0-byte queue area takes */
#define FRAGMENT_PAYLOAD (MAX_MESSAGE - 4) /* a fragment travels with its header */
#define BUDGET_SLACK 0x80000u
#define QUEUE_UNIT 0x40000u
#define COUNT_MASK 0x007FFFFFu

static void put_header(uint8_t *p, uint32_t h) {
  p[0] = (uint8_t)(h >> 24), p[1] = (uint8_t)(h >> 16), p[2] = (uint8_t)(h >> 8), p[3] = (uint8_t)h;
}
static uint32_t get_header(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void mark_dropped(vtdaq_list *l) {
  if (!l) return;
  l->status |= VTDAQ_ST_OVERFLOW_DROPPED;
  l->events |= VTDAQ_ST_OVERFLOW_DROPPED;
}

uint32_t VtDaq_OverflowCapacity(uint32_t packet) {
  if (packet <= 0x40000u) return 0x40008u;
  return packet + (packet / FRAGMENT_PAYLOAD + 1) * 4 + 4;
}

static vtdaq_server *server_of(vtdaq_channel *c) { return c->list ? c->list->server : 0; }

/* ---- Buffers ------------------------------------------------------------------------- */

/* Whether the output has still to read (some of) b: it reads b or a buffer before it. */
static int still_to_read(const vtdaq_channel *c, const vtdaq_output *o, const vtdaq_overflow *b) {
  for (const vtdaq_overflow *x = c->buffers; x; x = x->next) {
    if (x == o->reading) return 1;
    if (x == b) return 0;
  }
  return 0;
}

static void delete_buffer(vtdaq_channel *c, vtdaq_overflow *b) {
  for (vtdaq_output *o = c->outputs; o; o = o->next) {
    if (!still_to_read(c, o, b)) continue;
    uint32_t read = b->read[o->number] < b->written ? b->read[o->number] : b->written;
    uint32_t unread = b->written - read;
    o->sent_pending -= unread < o->sent_pending ? unread : o->sent_pending;
    if (o->reading == b) o->reading = b->next;
  }
  for (vtdaq_overflow **p = &c->buffers; *p; p = &(*p)->next)
    if (*p == b) {
      *p = b->next;
      break;
    }
  if (c->writing == b) c->writing = 0;
  vtdaq_server *s = server_of(c);
  if (s) s->budget_left += b->capacity;
  c->buffer_count--;
  torlib_free(b);
}

static int budget_allows(vtdaq_channel *c, uint32_t capacity) {
  vtdaq_server *s = server_of(c);
  if (!s || s->not_applied || !s->budget) return 1;
  return capacity <= (uint32_t)(s->budget_left + BUDGET_SLACK);
}

static vtdaq_overflow *allocate(vtdaq_channel *c, uint32_t capacity) {
  if (!budget_allows(c, capacity)) return 0;
  vtdaq_overflow *b = torlib_malloc(BUFFER_HEADER + sizeof(vtdaq_overflow) + capacity);
  if (!b) return 0;
  memset(b, 0, sizeof *b);
  b->data = (uint8_t *)(b + 1);
  b->capacity = capacity;
  b->channel = c;
  return b;
}

/* The buffer most outputs have finished among those they read: the one the most outputs
 * are past. Outputs are always at or after the chain's start, so the oldest buffer read
 * by any output qualifies. */
static vtdaq_overflow *buffer_to_drop(vtdaq_channel *c) {
  for (vtdaq_overflow *b = c->buffers; b; b = b->next)
    for (vtdaq_output *o = c->outputs; o; o = o->next)
      if (o->reading == b) return b;
  return c->buffers;
}

static vtdaq_overflow *create_buffer(vtdaq_channel *c, uint32_t capacity) {
  vtdaq_overflow *b = allocate(c, capacity);
  if (!b) {
    vtdaq_overflow *old = buffer_to_drop(c);
    if (!old) return 0;
    delete_buffer(c, old);
    mark_dropped(c->list);
    if (!(b = allocate(c, capacity))) return 0;
  }
  vtdaq_overflow **p = &c->buffers;
  while (*p) p = &(*p)->next;
  *p = b;
  c->writing = b;
  c->buffer_count++;
  vtdaq_server *s = server_of(c);
  if (s) s->budget_left -= capacity;
  for (vtdaq_output *o = c->outputs; o; o = o->next)
    if (!o->reading) o->reading = b;
  return b;
}

/* -813 when the buffer is full (its end marked when 4 bytes are left). */
static int buffer_write(vtdaq_channel *c, vtdaq_overflow *b, uint32_t header, const uint8_t *bytes, uint32_t n) {
  uint32_t free_bytes = b->capacity - b->written;
  if (free_bytes < n + 8) {
    if (free_bytes >= 4) put_header(b->data + b->written, 0);
    return VTDAQ_E_NOTHING_NOW;
  }
  put_header(b->data + b->written, header);
  memcpy(b->data + b->written + 4, bytes, n);
  b->written += n + 4;
  for (vtdaq_output *o = c->outputs; o; o = o->next) o->sent_pending += n + 4;
  return 0;
}

static int put(vtdaq_channel *c, uint32_t header, const uint8_t *bytes, uint32_t n, uint32_t capacity) {
  if (c->writing && buffer_write(c, c->writing, header, bytes, n) == 0) return 0;
  vtdaq_overflow *b = create_buffer(c, capacity);
  if (!b) return VTDAQ_E_NULL;
  return buffer_write(c, b, header, bytes, n) == 0 ? 0 : VTDAQ_E_NULL;
}

int VtDaq_WriteData(vtdaq_list *l, const void *record, uint32_t n) {
  vtdaq_channel *c = l ? l->channel : 0;
  if (!c) return VTDAQ_E_NULL;
  const uint8_t *p = record;
  uint32_t capacity = VtDaq_OverflowCapacity(n);
  int rc = 0;
  if (n <= MAX_MESSAGE) {
    rc = put(c, n, p, n, capacity);
  } else {
    for (uint32_t i = 0, off = 0; rc == 0; ++i) {
      uint32_t rest = n - off, last = rest < FRAGMENT_PAYLOAD, count = last ? rest : FRAGMENT_PAYLOAD;
      rc = put(c, (last ? 0x40000000u : 0x80000000u) | ((i << 24) & 0x3F000000u) | count, p + off, count, capacity);
      off += count;
      if (last) break;
    }
  }
  if (rc) {
    mark_dropped(l);
    return rc;
  }
  if (p[0] == 1 || p[0] == 2) l->sent_records++;
  return 0;
}

/* ---- Sending ------------------------------------------------------------------------- */

/* One packet of the output's buffer into its queue: 0 sent, -813 nothing to send now or
 * the queue full, -814 at the buffer's end. */
static int buffer_read(vtdaq_output *o) {
  vtdaq_overflow *b = o->reading;
  if (!b || o->external || !o->send) return VTDAQ_E_NOTHING_NOW;
  uint32_t *off = &b->read[o->number];
  if (*off + 4 > b->written) return b->next && b != o->channel->writing ? VTDAQ_E_EMPTY : VTDAQ_E_NOTHING_NOW;
  uint32_t header = get_header(b->data + *off);
  if (!header) return VTDAQ_E_EMPTY;
  uint32_t n = header & COUNT_MASK;
  int rc = header & 0xFF000000u ? o->send(o->queue, b->data + *off, (int)(n + 4))
                                : o->send(o->queue, b->data + *off + 4, (int)n);
  if (rc == MQUEUE_EMPTY_OR_FULL) return VTDAQ_E_NOTHING_NOW;
  if (rc < 0) { /* a packet the queue can never take */
    o->sent_pending -= n + 4 < o->sent_pending ? n + 4 : o->sent_pending;
    mark_dropped(o->channel->list);
  }
  *off += n + 4;
  return 0;
}

static void finish_buffer(vtdaq_output *o) {
  vtdaq_overflow *b = o->reading;
  vtdaq_channel *c = o->channel;
  if (!b->next) return; /* the output waits for the next buffer */
  o->reading = b->next;
  b->finished++;
  uint32_t readers = 0;
  for (vtdaq_output *p = c->outputs; p; p = p->next) readers += !p->external;
  if (b->finished >= readers) delete_buffer(c, b);
}

void VtDaq_OverflowBufferSendData(vtdaq_list *l) {
  vtdaq_channel *c = l ? l->channel : 0;
  if (!c) return;
  for (vtdaq_output *o = c->outputs; o; o = o->next)
    for (int rc; (rc = buffer_read(o)) != VTDAQ_E_NOTHING_NOW;)
      if (rc == VTDAQ_E_EMPTY) {
        vtdaq_overflow *was = o->reading;
        finish_buffer(o);
        if (o->reading == was) break;
      }
}

/* ---- Channel and outputs ------------------------------------------------------------- */

static uint32_t free_number(vtdaq_channel *c) {
  for (uint32_t n = 0;; ++n) {
    int used = 0;
    for (vtdaq_output *o = c->outputs; o; o = o->next) used |= o->number == n;
    if (!used) return n;
  }
}

int VtDaq_CreateDataChannelOutput(vtdaq_channel *c, vtdaq_send_op send, mqueue_struct *queue, uint32_t external,
                                  vtdaq_output **out) {
  if (out) *out = 0;
  if (!c) return VTDAQ_E_NULL;
  if (c->output_count >= VTDAQ_MAX_OUTPUTS) return VTDAQ_E_OUTPUTS;
  vtdaq_output *o = torlib_calloc(1, sizeof *o);
  if (!o) return VTDAQ_E_NULL;
  o->queue = queue;
  o->send = send;
  o->external = external;
  o->number = free_number(c);
  o->channel = c;
  /* It receives only what is written from now on: the last buffer, from its end. */
  vtdaq_overflow *last = c->buffers;
  while (last && last->next) last = last->next;
  if (last) {
    o->reading = last;
    last->read[o->number] = last->written;
    for (vtdaq_overflow *b = c->buffers; b != last; b = b->next) b->finished += !external;
  }
  vtdaq_output **p = &c->outputs;
  while (*p) p = &(*p)->next;
  *p = o;
  c->output_count++;
  if (out) *out = o;
  return 0;
}

void VtDaq_DeleteDataChannelOutput(vtdaq_output *o) {
  if (!o) return;
  vtdaq_channel *c = o->channel;
  for (vtdaq_output **p = &c->outputs; *p; p = &(*p)->next)
    if (*p == o) {
      *p = o->next;
      break;
    }
  c->output_count--;
  /* The buffers it had finished count it no more; those before its own it had finished. */
  int before = o->reading != 0 && !o->external;
  for (vtdaq_overflow *b = c->buffers; b; b = b->next) {
    if (b == o->reading) before = 0;
    if (before && b->finished) b->finished--;
    b->read[o->number] = 0;
  }
  if (o->own_queue && o->queue) mqueue_destroy(o->queue);
  torlib_free(o);
}

vtdaq_channel *VtDaq_CreateDataChannel(vtdaq_list *list) {
  vtdaq_channel *c = torlib_calloc(1, sizeof *c);
  mqueue_struct *q = 0;
  vtdaq_output *o = 0;
  if (!c || mqueue_create(QUEUE_UNIT, 1, 1, 0, 0, 0, &q) != 0 || !q ||
      VtDaq_CreateDataChannelOutput(c, mqueue_send, q, 0, &o) != 0) {
    if (q) mqueue_destroy(q);
    torlib_free(c);
    return 0;
  }
  c->max_packet = 0x40000;
  c->fragment = MAX_MESSAGE;
  c->list = list;
  o->own_queue = 1;
  /* The host is given the queue's descriptor words with the status block in front. */
  o->descriptor[0] = sim_ptr_to_board((const void *)list->block);
  o->descriptor[1] = sim_ptr_to_board(q->region);
  o->descriptor[2] = q->access2;
  return c;
}

void VtDaq_ClearChannel(vtdaq_channel *c) {
  if (!c) return;
  while (c->buffers) delete_buffer(c, c->buffers);
  for (vtdaq_output *o = c->outputs; o; o = o->next) {
    o->reading = 0;
    o->sent_pending = o->noted = 0;
  }
}

void VtDaq_DeleteDataChannel(vtdaq_channel *c) {
  if (!c) return;
  VtDaq_ClearChannel(c);
  while (c->outputs) VtDaq_DeleteDataChannelOutput(c->outputs);
  torlib_free(c->stage);
  torlib_free(c);
}
