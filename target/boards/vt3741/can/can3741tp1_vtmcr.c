/* Ring-buffer clients of a CAN message: several readers follow one message, each through
 * a client record of its own in the message's multi-client ring buffer; and the loopback of
 * transmitted data into a receive message's ring buffer. */
#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"
#include "vtmcr.h"

/* Each entry is sized from m->inform, in 32-bit words times four bytes, so inform has to be
   settled before this call. A negative ring_buffer means no ring to the functions below. */
int can3741_ring_create(can_tp1_msg_struct *m, uint32_t depth) {
  vtmcr_init(); /* once; later calls return at once */
  uint32_t index = 0;
  vtmcr_buffer((uint32_t)can3741_entry_words(m->inform) * 4u, depth, &index);
  m->ring_buffer = (int)index;
  return 0;
}

/* Takes no lock itself; both callers here hold vt3741_lock. The message keeps the result of the
   write, while each client gets its own last write state, which its next successful read returns
   and clears. */
void can3741_ring_write(can_tp1_msg_struct *m, const uint32_t *entry) {
  m->status = vtmcr_write((uint32_t)m->ring_buffer, entry);
  for (int k = 0; k < m->client_count; ++k)
    m->clients[k]->status =
        vtmcr_client_last_write_state((uint32_t)m->ring_buffer, (uint32_t)m->clients[k]->client_index);
}

int can_tp1_vtmcr_client_create(can_tp1_msg_struct *m, int policy, void *callback, can_tp1_msg_struct **out) {
  if (!m || m->ring_buffer < 0) return 5;
  uint32_t l = vt3741_lock();
  can_tp1_msg_struct *c = calloc(1, sizeof *c);
  /* The result goes to a temporary: if realloc fails, m->clients still points at the old, intact
     array and only the new record has to be freed. */
  can_tp1_msg_struct **grown = c ? realloc(m->clients, ((size_t)m->client_count + 1) * sizeof *grown) : NULL;
  if (!c || !grown) {
    free(c);
    vt3741_unlock(l);
    can_tp1_error_handler(m->slot, 101, "can_tp1_vtmcr_client_create");
    return 101;
  }
  /* Stored at once because realloc may have moved the array. client_count grows only after the new
     slot is filled, and the initializer zeroes the members it does not name, so status and
     processed start at 0. */
  m->clients = grown;
  *c = (can_tp1_msg_struct){.identifier = m->identifier,
                            .format = m->format,
                            .slot = m->slot,
                            .queue = m->queue,
                            .entry_index = m->entry_index,
                            .msg_no = m->msg_no,
                            .type = m->type,
                            .inform = m->inform,
                            .txqueue_ready = m->txqueue_ready,
                            .list_queue = m->list_queue,
                            .channel_object = m->channel_object,
                            .processed_record = m->processed_record,
                            .ring_buffer = m->ring_buffer,
                            .owner = m};
  uint32_t index = 0;
  int rc = vtmcr_client((uint32_t)m->ring_buffer, policy, (vtmcr_callback_fcn)callback, &index);
  c->client_index = (int)index;
  m->clients[m->client_count++] = c;
  if (out) *out = c;
  vt3741_unlock(l);
  return rc;
}

int can_tp1_msg_read_from_vtmcr(can_tp1_msg_struct *c) {
  if (!c || c->ring_buffer < 0) return 5;
  uint32_t entry[CAN_TP1_ENTRY_WORDS] = {0};
  uint32_t l = vt3741_lock();
  if (vtmcr_read((uint32_t)c->ring_buffer, (uint32_t)c->client_index, entry) != VTMCR_READ) {
    c->processed = 0;
    vt3741_unlock(l);
    return 5;
  }
  can_tp1_msg_decode(c, entry);
  c->processed = 1;
  /* Taken before it is cleared, so a write state is reported once. The early return above leaves
     it in place for a later read. */
  const int rc = c->status;
  c->status = 0;
  vt3741_unlock(l);
  return rc;
}

/* An entry in the target's inform layout from identifier and time words, data length and
 * data: 0, or 5 when the target wants what the source does not carry. */
static int loop_entry(const can_tp1_msg_struct *target, int source_inform, uint32_t id, int format, uint32_t count,
                      uint32_t overflow, int len, const int *data, uint32_t *w) {
  if (((target->inform & CAN_TP1_INFORM_ID) && !(source_inform & CAN_TP1_INFORM_ID)) ||
      ((target->inform & CAN_TP1_INFORM_TIME) && !(source_inform & CAN_TP1_INFORM_TIME)))
    return 5;
  int i = 0;
  /* The index advances only for parts the target wants: with identifier and data alone, the length
     lands in w[3] and the packed bytes start at w[4]. Identifier 0x12345 is split into 0x2345 and
     0x1. */
  if (target->inform & CAN_TP1_INFORM_ID) {
    w[i++] = id & 0xFFFFu;
    w[i++] = id >> 16;
    w[i++] = (uint32_t)format;
  }
  if (target->inform & CAN_TP1_INFORM_TIME) {
    w[i++] = count & 0xFFFFu;
    w[i++] = count >> 16;
    w[i++] = overflow;
  }
  if (target->inform & CAN_TP1_INFORM_DELAY) {
    w[i++] = 0;
    w[i++] = 0;
  }
  if (target->inform & CAN_TP1_INFORM_DATA) {
    w[i++] = (uint32_t)len;
    int bytes[8] = {0};
    /* Null data or a short len leaves the rest zero: len 3 copies three bytes and keeps five
       zeros. */
    for (int k = 0; k < 8 && k < len && data; ++k) bytes[k] = data[k];
    can_tp1_pack_block_8in16(bytes, w + i, 4);
  }
  return 0;
}

int can_tp1_tx_msg_write_to_vtmcr(can_tp1_msg_struct *tx, int len, const int *data, can_tp1_msg_struct *target) {
  if (!tx || !target || target->ring_buffer < 0) return 5;
  uint32_t w[CAN_TP1_ENTRY_WORDS] = {0};
  uint32_t l = vt3741_lock();
  if (loop_entry(target, tx->inform | CAN_TP1_INFORM_DATA, tx->identifier, tx->format, tx->timecount,
                 tx->timecount_high, len, data, w))
    target->status = 5;
  else can3741_ring_write(target, w);
  /* Read under the lock, so the result belongs to this call: 5 from a refused layout, or the state
     the ring gave. */
  const int rc = target->status;
  vt3741_unlock(l);
  return rc;
}

int can_tp1_tx_msg_read_loopback(can_tp1_msg_struct *source, int len, const int *data, can_tp1_msg_struct *target) {
  if (!source || source->ring_buffer < 0 || !target) return 5;
  uint32_t in[CAN_TP1_ENTRY_WORDS] = {0}, w[CAN_TP1_ENTRY_WORDS] = {0};
  uint32_t l = vt3741_lock();
  if (vtmcr_read((uint32_t)source->ring_buffer, (uint32_t)source->client_index, in) != VTMCR_READ) {
    source->processed = 0;
    vt3741_unlock(l);
    return 5;
  }
  const int keep = source->inform;
  /* Data comes last in the layout loop_entry builds, so masking it shifts no earlier word. The
     saved inform has to be back before loop_entry and later reads use it. */
  source->inform &= ~CAN_TP1_INFORM_DATA; /* the source's data stays; the given data goes on */
  can_tp1_msg_decode(source, in);
  source->inform = keep;
  /* A failure on the target's side is left in target->status; the return value is the source's own
     status. The ring check comes first, so no entry is built for a target without a ring. */
  if (target->ring_buffer < 0 || loop_entry(target, source->inform | CAN_TP1_INFORM_DATA, source->identifier,
                                            source->format, source->timecount, source->timecount_high, len, data, w))
    target->status = 5;
  else can3741_ring_write(target, w);
  source->processed = 1;
  const int rc = source->status;
  source->status = 0;
  vt3741_unlock(l);
  return rc;
}
