/* Master/slave channels: draining the data rings the slave writes into the entries'
 * buffers, and taking one variable-length record straight into a caller's buffer. */
#include <string.h>

#include "int3626.h"
#include "vtmcom.h"
#include "vtmsg.h"

#define VTMCOM_MSG_MODULE 5 /* the bus modules' messages */

/* A header that names no entry, at the read position. A variable-length record carries
 * its length, so it is stepped over and the records after it are read as usual. A
 * fixed-length record's length is known only from its entry: the channel's results cannot
 * be read past it, so the position stays on it (every later drain gives the same answer)
 * and the refusal is reported once. Under the caller's lock. */
int vtmcom_skip_unknown(vtmcom_channel_struct *ch, int variable) {
  const uint32_t mask = ch->data_ring_len - 1, at = ch->data_read_pos;
  if (variable) {
    const uint32_t n = ch->read(ch->user, ch->data_ring, (at + 1) & mask) & ch->word_mask;
    if (ch->data_ring_len >= 3 && n <= ch->data_ring_len - 3) { /* header, length and end mark fit too */
      ch->data_read_pos = (at + 2 + n) & mask;
      ch->write(ch->user, ch->data_read_cell, 0, ch->data_read_pos);
      return VTMCOM_UNKNOWN_HEADER;
    }
  }
  if (!ch->refused) {
    ch->refused = 1;
    msg_error_printf(VTMCOM_MSG_MODULE, 0,
                     "Master-slave channel with data ring 0x%lX: the record at %lu names no registered entry "
                     "(header 0x%lX); no later result of this channel can be read.",
                     (unsigned long)ch->data_ring, (unsigned long)at,
                     (unsigned long)ch->read(ch->user, ch->data_ring, at));
  }
  return VTMCOM_UNKNOWN_HEADER;
}

void vtmcom_count_result(vtmcom_channel_struct *ch, vtmcom_entry_struct *e, uint32_t next) {
  ch->data_read_pos = next & (ch->data_ring_len - 1);
  e->new_data++;
  ch->write(ch->user, ch->data_read_cell, 0, ch->data_read_pos);
}

/* Length word and words of a variable-length record at the read position (on its header)
 * into the entry's buffer, word by word; a record longer than the buffer fills it and
 * the rest is dropped. Returns the position after the record. */
uint32_t vtmcom_read_var_words(vtmcom_channel_struct *ch, vtmcom_entry_struct *e) {
  const uint32_t mask = ch->data_ring_len - 1;
  uint32_t r = (ch->data_read_pos + 1) & mask;
  uint32_t n = ch->read(ch->user, ch->data_ring, r);
  for (uint32_t k = 0; k < n && k < ch->data_ring_len; ++k) {
    r = (r + 1) & mask;
    uint32_t v = ch->read(ch->user, ch->data_ring, r);
    if (k < e->receive_len) e->data[k] = v;
  }
  return (r + 1) & mask;
}

int vtmcom_data_update(vtmcom_channel_struct *ch) {
  const uint32_t mask = ch->data_ring_len - 1;
  int rc = VTMCOM_OK;
  torlib_int_lock_t l = torlib_int_lock();
  for (;;) {
    uint32_t h = ch->read(ch->user, ch->data_ring, ch->data_read_pos);
    if (!h) break;
    vtmcom_entry_struct *e = vtmcom_entry(ch, h);
    if (!e) {
      rc = vtmcom_skip_unknown(ch, 0);
      break;
    }
    uint32_t r = ch->data_read_pos;
    for (uint32_t k = 0; k < e->receive_len; ++k) e->data[k] = ch->read(ch->user, ch->data_ring, r = (r + 1) & mask);
    vtmcom_count_result(ch, e, r + 1);
  }
  torlib_int_unlock(l);
  return rc;
}

int vtmcom_vardata_update(vtmcom_channel_struct *ch) {
  for (;;) {
    torlib_int_lock_t l = torlib_int_lock();
    uint32_t h = ch->read(ch->user, ch->data_ring, ch->data_read_pos);
    int rc = -1;
    if (!h) {
      rc = VTMCOM_OK;
    } else {
      vtmcom_entry_struct *e = vtmcom_entry(ch, h);
      if (!e) rc = vtmcom_skip_unknown(ch, 1);
      else vtmcom_count_result(ch, e, vtmcom_read_var_words(ch, e));
    }
    torlib_int_unlock(l);
    if (rc >= 0) return rc;
  }
}

/* The latest result to dst, and what the new-data count says about it. */
int vtmcom_take_result(vtmcom_entry_struct *e, uint32_t *dst) {
  torlib_int_lock_t l = torlib_int_lock();
  if (dst && e->receive_len) memcpy(dst, e->data, e->receive_len * sizeof *dst);
  int rc = e->new_data == 0 ? VTMCOM_NO_DATA : e->new_data == 1 ? VTMCOM_OK : VTMCOM_DATA_LOST;
  if (e->new_data) e->new_data = 0;
  torlib_int_unlock(l);
  return rc;
}

static int data_read(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst,
                     int (*update)(vtmcom_channel_struct *)) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  if (entry <= 0 || (uint32_t)entry >= ch->entry_count) return VTMCOM_BAD_ENTRY;
  vtmcom_entry_struct *e = ch->entries[entry];
  int rc = update(ch);
  if (rc) return rc;
  return vtmcom_take_result(e, dst);
}

int vtmcom_data_read(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst) {
  return data_read(set, channel, entry, dst, vtmcom_data_update);
}

int vtmcom_data_read_varlen(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst) {
  return data_read(set, channel, entry, dst, vtmcom_vardata_update);
}

int vtmcom_get_entry_varlen(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst, int32_t *entry_out) {
  return vtmcom_get_entry_counted(set, channel, capacity, dst, entry_out, NULL);
}

int vtmcom_get_entry_counted(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst, int32_t *entry_out,
                             uint32_t *count_out) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  const uint32_t mask = ch->data_ring_len - 1;
  int rc = VTMCOM_OK;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t r = ch->data_read_pos;
  uint32_t h = ch->read(ch->user, ch->data_ring, r);
  if (!h) {
    rc = VTMCOM_NO_DATA;
    goto out;
  }
  if (entry_out) *entry_out = (int32_t)(h & ~VTMCOM_CMD_FLAG);
  if (!vtmcom_entry(ch, h)) {
    rc = vtmcom_skip_unknown(ch, 1);
    goto out;
  }
  uint32_t n = ch->read(ch->user, ch->data_ring, r = (r + 1) & mask);
  if (n > capacity) {
    rc = VTMCOM_TOO_LONG;
    goto out;
  }
  for (uint32_t k = 0; k < n; ++k) dst[k] = ch->read(ch->user, ch->data_ring, r = (r + 1) & mask);
  if (count_out) *count_out = n;
  ch->data_read_pos = (r + 1) & mask;
  ch->write(ch->user, ch->data_read_cell, 0, ch->data_read_pos);
out:
  torlib_int_unlock(l);
  return rc;
}
