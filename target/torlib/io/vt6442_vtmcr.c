/* VT6442 messages over multi-client ring buffers: clients that read a message's ring at
 * their own pace, and a loopback that puts what a TX message sent into another message's
 * ring as if it had been received. */
#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vt6442.h"
#include "vtmcr.h"

/* Only a client can be read here, since the ring belongs to the owner and the client holds just
   its own read position. The result 5 means no new record, and the data unpacked earlier then
   stays in place. */
int vt6442_can_msg_read_from_vtmcr(vt6442_can_msg_struct *m) {
  if (!m || !m->owner || m->owner->ring < 0) return 5;
  uint32_t record[VT6442_RECORD_MAX] = {0};
  torlib_int_lock_t l = torlib_int_lock();
  int rc = 5;
  if (vtmcr_read((uint32_t)m->owner->ring, m->client_index, record) != VTMCR_READ) {
    m->processed = 0;
  } else {
    vt6442_can_msg_unpack(m, record);
    m->processed = 1;
    /* The write state left by the loopback write is handed out once and then cleared, under the
       same lock as the read, so a state set by an interrupt in between is not lost. */
    rc = m->status;
    m->status = 0;
  }
  torlib_int_unlock(l);
  return rc;
}

int vt6442_can_vtmcr_client_create(vt6442_can_msg_struct *m, int policy,
                                   int (*callback)(uint32_t buffer, uint32_t client, const void *element),
                                   vt6442_can_msg_struct **out) {
  /* A client given as the source is replaced by its owner, so clients do not nest and one array
     lists them for the ring. */
  if (m && m->owner) m = m->owner;
  if (!m || m->ring < 0) return 100;
  vt6442_can_msg_struct *c = calloc(1, sizeof *c);
  /* The larger array is allocated before the ring hands out a client index, because nothing after
     that point can fail and need undoing. */
  vt6442_can_msg_struct **grown = calloc((size_t)m->client_count + 1, sizeof *grown);
  if (!c || !grown) {
    free(c);
    free(grown);
    return 101;
  }
  c->identifier = m->identifier;
  c->format = m->format;
  c->slot = m->slot;
  c->queue = m->queue;
  c->entry = m->entry;
  c->msg_no = m->msg_no;
  c->kind = m->kind;
  c->flags = m->flags;
  c->channel = m->channel;
  c->ring = m->ring;
  c->owner = m;
  uint32_t index = 0;
  const int rc = vtmcr_client((uint32_t)m->ring, policy, callback, &index);
  if (rc) {
    free(c);
    free(grown);
    return rc;
  }
  c->client_index = index;
  /* The update walks the client array from the buffer warning: swapped under the lock. */
  torlib_int_lock_t l = torlib_int_lock();
  vt6442_can_msg_struct **old = m->clients;
  if (m->client_count) memcpy(grown, old, m->client_count * sizeof *grown);
  grown[m->client_count] = c;
  m->clients = grown;
  m->client_count++;
  torlib_int_unlock(l);
  /* The old array is freed only after the swap, when a walker that takes the lock can no longer
     reach it. */
  free(old);
  if (out) *out = c;
  return 0;
}

int vt6442_can_tx_msg_wr_to_vtmcr(vt6442_can_msg_struct *tx, uint32_t length, const int32_t *data,
                                  vt6442_can_msg_struct *target) {
  if (!tx || tx->kind != VT6442_TX) return 100;
  if (target && target->owner) target = target->owner;
  /* A record layout with a delay field is refused, as none is built below. The fields present must
     follow in the order identifier, time, data. */
  if (!target || target->ring < 0 || (target->flags & VT6442_REC_DELAY)) return 5;
  uint32_t w[VT6442_RECORD_MAX] = {0}, n = 0;
  /* Bits 0 to 28 carry the identifier and bit 29 a nonzero format: identifier 0x123 with format 1
     gives 0x20000123. */
  if (target->flags & VT6442_REC_ID) w[n++] = ((uint32_t)tx->identifier & 0x1FFFFFFFu) | (tx->format ? 1u << 29 : 0u);
  if (target->flags & VT6442_REC_TIME) {
    w[n++] = tx->prev_lo;
    w[n++] = tx->prev_hi;
  }
  if (target->flags & VT6442_REC_DATA) {
    if (length > 8) length = 8;
    int32_t bytes[8] = {0};
    for (uint32_t k = 0; k < length && data; ++k) bytes[k] = data[k];
    w[n++] = length;
    vt6442_pack_block_8in32(bytes, w + n, 2);
    n += 2;
  }
  torlib_int_lock_t l = torlib_int_lock();
  /* The outcome of the ring write goes into the status fields of the target and its clients, not
     into the return value. */
  target->status = vtmcr_write((uint32_t)target->ring, w);
  for (uint32_t i = 0; i < target->client_count; ++i)
    target->clients[i]->status =
        vtmcr_client_last_write_state((uint32_t)target->ring, target->clients[i]->client_index);
  torlib_int_unlock(l);
  return 0;
}

int vt6442_can_tx_msg_read_loopback(vt6442_can_msg_struct *tx, vt6442_can_msg_struct *target) {
  if (!tx || !tx->owner || tx->owner->ring < 0) return 5;
  uint32_t record[VT6442_RECORD_MAX] = {0};
  if (vtmcr_read((uint32_t)tx->owner->ring, tx->client_index, record) != VTMCR_READ) return 5;
  vt6442_can_msg_unpack(tx, record);
  return vt6442_can_tx_msg_wr_to_vtmcr(tx, (uint32_t)tx->datalen, tx->data, target);
}
