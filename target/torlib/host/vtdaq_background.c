/* The DAQ background: drains every list's ring from its read position into the list's data
 * queue, sending the records that lie inside a trigger window, and keeps each list's status
 * block in step with the host's acknowledgements. A call drains at most what was written
 * when it began, so a writer that keeps pace never holds the frame's loop. */
#include <string.h>

#include "vtdaq.h"
#include "vtmem.h"
#include "zpr_sim.h"

#define NEAR_WRAP 0xFFFE7960u
enum { SENT_MARK = 0x80000000u };

static void (*daq_jobs)(void);

void VtDaq_SetBackgroundJobs(void (*jobs)(void)) { daq_jobs = jobs; }
void VtDaq_BackgroundJobs(void) {
  if (daq_jobs) daq_jobs();
}

/* ---- Status block -------------------------------------------------------------------- */

static uint32_t pending_bytes(const vtdaq_list *l) {
  const vtdaq_output *o = l->channel ? l->channel->outputs : 0;
  return o ? o->sent_pending : 0;
}

void VtDaq_UpdateListStatus(vtdaq_list *l) {
  vtdaq_status_block *b = l->block;
  uint32_t w[3] = {l->events | l->status, pending_bytes(l), l->host_status};
  vt_memcpyx((void *)&b->status, &w[0], 4);
  vt_memcpyx((void *)&b->pending, &w[1], 4);
  vt_memcpyx((void *)&b->host_status, &w[2], 4);
  /* The host writes its count, then its mask, and waits for the mask to read 0 before it
   * acknowledges again: read in that order, clear in the reverse. */
  uint32_t ack, taken;
  vt_memcpyx(&ack, (const void *)&b->host_ack, 4);
  if (!ack) return;
  vt_memcpyx(&taken, (const void *)&b->host_taken, 4);
  vtdaq_output *o = l->channel ? l->channel->outputs : 0;
  if ((ack & 0x10000u) && o) {
    o->sent_pending -= taken < o->sent_pending ? taken : o->sent_pending;
    o->noted = o->sent_pending;
  }
  l->events &= ~ack;
  l->host_status &= ~ack;
  uint32_t zero = 0;
  w[0] = l->events | l->status;
  w[1] = pending_bytes(l);
  w[2] = l->host_status;
  vt_memcpyx((void *)&b->status, &w[0], 4);
  vt_memcpyx((void *)&b->pending, &w[1], 4);
  vt_memcpyx((void *)&b->host_status, &w[2], 4);
  vt_memcpyx((void *)&b->host_taken, &zero, 4);
  vt_memcpyx((void *)&b->host_ack, &zero, 4);
}

/* ---- Reading the ring ---------------------------------------------------------------- */

static uint8_t *element(vtdaq_list_buffer *b, uint64_t c) { return b->elements + (size_t)(c % b->n) * b->element_size; }

static int still_there(vtdaq_list_buffer *b, uint64_t c) {
  uint64_t stored;
  memcpy(&stored, element(b, c) + 4, 8);
  uint64_t w = __atomic_load_n(&b->write_counter, __ATOMIC_ACQUIRE);
  return stored == c && w - c <= b->n;
}

static int list_buffer_read(vtdaq_list *l) {
  vtdaq_list_buffer *b = l->read_buf;
  uint64_t c = b->read_counter;
  if (c == __atomic_load_n(&b->write_counter, __ATOMIC_ACQUIRE)) return VTDAQ_E_EMPTY;
  uint8_t *e = element(b, c);
  b->read_counter = c + 1;
  if (!still_there(b, c)) return VTDAQ_E_OVERWRITTEN;
  uint32_t first, length;
  memcpy(&first, e, 4);
  memcpy(&length, e + 12, 4);
  uint8_t kind = e[16];
  if (kind == 1 || kind == 2) {
    l->status |= VTDAQ_ST_NEW_DATA;
    l->events |= VTDAQ_ST_NEW_DATA;
  }
  if (kind >= 10 && kind <= 12) {
    if (first & SENT_MARK) return 0;
    first |= SENT_MARK;
    memcpy(e, &first, 4);
  }
  if (length > b->data_size) length = b->data_size;
  vtdaq_channel *ch = l->channel;
  if (!ch || !ch->stage || ch->stage_capacity < 12 + length) return 0;
  memcpy(ch->stage, e + 16, 12 + length);
  /* The writer may have come round while the record was copied. */
  if (!still_there(b, c)) return VTDAQ_E_OVERWRITTEN;
  VtDaq_WriteData(l, ch->stage, 12 + length);
  return 0;
}

static void inc_read_pointer(vtdaq_list *l) {
  vtdaq_list_buffer *b = l->read_buf;
  uint64_t c = b->read_counter;
  uint8_t *e = element(b, c);
  if (still_there(b, c)) {
    uint8_t kind = e[16];
    uint32_t first;
    memcpy(&first, e, 4);
    if ((kind == 4 || kind == 5) && l->active.start_delay > 0) {
      VtDaq_WriteData(l, e + 16, 12);
    } else if (kind >= 10 && kind <= 12 && !(first & SENT_MARK)) {
      first |= SENT_MARK;
      memcpy(e, &first, 4);
      VtDaq_WriteData(l, e + 16, 12);
    }
  }
  b->read_counter = c + 1;
}

/* One record read or skipped. A new trigger may open the writer's other window before the
 * reader reaches the first: the reader always takes the earlier of two valid windows, and
 * only a window that started before it is dropped on overlap. */
static void step_reader(vtdaq_list *l) {
  vtdaq_list_buffer *b = l->read_buf;
  vtdaq_window *r = &b->window[b->reader_window & 1], *other = &b->window[(b->reader_window ^ 1) & 1];
  if (!b->reader_started && other->start_valid && (!r->start_valid || other->start < r->start)) {
    b->reader_window ^= 1;
    vtdaq_window *t = r;
    r = other;
    other = t;
  }
  uint64_t c = b->read_counter;
  if (!r->start_valid || c < r->start || (b->reader_started && r->stop_valid && c > r->stop)) {
    inc_read_pointer(l);
    return;
  }
  if (!b->reader_started) {
    uint64_t to = r->start;
    if (other->start_valid && other->stop_valid && other->start <= r->start && other->stop >= r->start) {
      to = other->stop + 1;
      other->start_valid = other->stop_valid = 0;
    }
    b->read_counter = c = to;
    b->reader_started = 1;
    if (c >= __atomic_load_n(&b->write_counter, __ATOMIC_ACQUIRE)) return;
  }
  int stop_here = r->stop_valid && c >= r->stop;
  if (list_buffer_read(l) == VTDAQ_E_OVERWRITTEN) {
    l->status |= VTDAQ_ST_OVERWRITTEN;
    l->events |= VTDAQ_ST_OVERWRITTEN;
  }
  if (stop_here) {
    r->start_valid = r->stop_valid = 0;
    b->reader_window ^= 1;
    b->reader_started = 0;
  }
}

static int drain_list(vtdaq_list *l) {
  vtdaq_list_buffer *w = l->write_buf;
  if (w && !l->switch_pending && l->new_buf == w && w->write_counter > NEAR_WRAP) {
    vtdaq_list_buffer *fresh = 0;
    if (VtDaq_CreateListBuffer(l, w->n, w->data_size, &fresh) != 0) return VTDAQ_E_NULL;
    l->new_buf = fresh;
    l->switch_pending = 1;
  }
  vtdaq_list_buffer *b = l->read_buf;
  uint64_t budget =
      (b->write_counter - (b->read_counter < b->write_counter ? b->read_counter : b->write_counter)) + b->n + 2;
  for (; budget; --budget) {
    VtDaq_OverflowBufferSendData(l);
    VtDaq_UpdateListStatus(l);
    b = l->read_buf;
    uint64_t wc = __atomic_load_n(&b->write_counter, __ATOMIC_ACQUIRE);
    if (b->read_counter == wc) {
      if (l->write_buf != b && l->write_buf) {
        l->read_buf = l->write_buf;
        VtDaq_DestroyListBuffer(b);
        continue;
      }
      return 0;
    }
    if (b->read_counter > wc) return VTDAQ_E_AHEAD;
    step_reader(l);
    VtDaq_BackgroundJobs();
  }
  return 0;
}

int VtDaq_Background(int unused) {
  (void)unused;
  vtdaq_manager *m = VtDaq_Manager();
  if (!m) return 0;
  VtDaq_RpcServer(0, vt_daq_handler_table, m->pipe);
  /* The frame's loop runs the jobs once around this call; here they run only between the
   * passes of a drain, so that a long drain does not hold them up. */
  int rc = 0;
  for (vtdaq_server *s = m->servers; s; s = s->next) {
    for (vtdaq_list *l = s->lists; l; l = l->next_of_server) {
      if (!l->read_buf) continue;
      int r = drain_list(l);
      if (r) rc = r;
    }
    (void)VtDaq_ReadWriteVariables(s);
  }
  return rc;
}

/* ---- Host calls on a list's data ----------------------------------------------------- */

int VtDaq_ClearData(const VtDaq_ObjectHandle *handle) {
  vtdaq_list *l = VtDaq_ListOf(handle);
  if (!l) return VTDAQ_E_OBJECT;
  if (l->not_configured) return VTDAQ_E_NEVER_CONFIGURED;
  if (l->host_status & VTDAQ_ST_ACTIVE) return VTDAQ_E_NOT_STOPPED;
  if (l->channel) {
    VtDaq_ClearChannel(l->channel);
    for (vtdaq_output *o = l->channel->outputs; o; o = o->next) {
      static uint8_t scratch[0x40000];
      while (!o->external && o->queue && mqueue_receive(o->queue, scratch, sizeof scratch) >= 0) {}
    }
  }
  l->status &= 0xCC000000u;
  l->host_status &= 0xCC800000u;
  l->events = 0;
  memset((void *)l->block, 0, sizeof *l->block);
  return 0;
}

int VtDaq_GetListStatus(const VtDaq_ObjectHandle *handle, uint32_t mask, uint32_t *out) {
  vtdaq_list *l = VtDaq_ListOf(handle);
  if (!l) return VTDAQ_E_OBJECT;
  if (out) *out = l->events | l->status;
  uint64_t bytes = 0;
  vtdaq_list_buffer *b = l->read_buf;
  if (b)
    for (uint64_t c = b->read_counter; c < b->write_counter; ++c) {
      int inside = 0;
      for (int i = 0; i < 2; ++i) {
        const vtdaq_window *w = &b->window[i];
        inside |= w->start_valid && c >= w->start && (!w->stop_valid || c <= w->stop);
      }
      if (inside) bytes += b->data_size + 16;
    }
  vtdaq_output *o = l->channel ? l->channel->outputs : 0;
  if (o) {
    bytes += o->sent_pending;
    bytes -= bytes >= o->noted ? o->noted : bytes;
    if (mask & 0x10000u) o->noted = o->sent_pending;
  }
  l->events &= ~mask;
  return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : (int)bytes;
}
