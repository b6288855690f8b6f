/* CAN messages: registration of the five kinds with their checks, and the transmit side. */
#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"

/* Registers CAN messages on a slot and sends the commands that write, trigger, queue or silence
   them. The register functions lead through subinterrupt, format, timing and id checks to
   can_tp1_register, which creates the slave entry and puts the record into can_tp1_msg_map, where
   the receiving side finds it by entry index. The transmit functions take a registered record,
   test its type and pass its number and the values as words to its queue. */
uint32_t can_tp1_msg_no[16];
uint32_t can_tp1_max_idx[16][7];
can_tp1_msg_struct **can_tp1_msg_map[16][7];
uint32_t can_tp1_msg_map_slots[16][7];
uint32_t can_tp1_rm_msg_no[16][2];
/* Ids of a channel's RM messages, at most 10, stored with bit 31 set for a non-zero format. */
uint32_t *can_tp1_rm_id_list[16][2];
/* Maps a caller's queue 0 to 7 to one of 0 to 3, so no message lands on queues 4 to 6. */
const int can_tp1_queue_remapping[8] = {0, 1, 2, 3, 0, 1, 0, 0};
/* Number of 16-bit words that hold 0 to 8 data bytes, rounded up: 3 bytes need 2. */
const int can_len_arr[9] = {0, 1, 1, 2, 2, 3, 3, 4, 4};

/* The sizes must match the blocks read by can_tp1_msg_decode. An inform of 0x17 gives 5 + 3 + 3 +
   2 = 13 words, and 0x05 gives 8. */
int can3741_entry_words(int inform) {
  return (inform & 0x01 ? 5 : 0) + (inform & 0x02 ? 3 : 0) + (inform & 0x04 ? 3 : 0) + (inform & 0x10 ? 2 : 0);
}

static void debug_info(int slot, const char *format) {
  if (!(can_tp1_debug_word & 1u)) return;
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(slot, &variant, &ordinal);
  msg_info_printf(CAN_TP1_MSG_MODULE, 0, format, variant, ordinal);
}

/* ---- checks ------------------------------------------------------------------------------- */

int can_tp1_check_subint(int slot, int n) {
  if (n < -1 || n > 14) return 141;
  /* A claimed number is one that a channel took for its status. Messages do not claim theirs, so
     several may use the same one. */
  return n >= 0 && can_tp1_subints[slot & 15][n] ? 142 : 0;
}

int can_tp1_check_format(int format) { return format == 0 || format == 4 ? 0 : 140; }

int can_tp1_check_timing(can_tp1_channel_struct *ch, int type, float *timeout, float start, float repetition) {
  (void)type;
  /* A frame is taken as 136 bits, 0.272 ms at 500000 baud, so there the timeout must be at least
     0.816 ms and a repetition other than 0 at least 0.272 ms. */
  const float frame = 136.0f / (float)can_tp1_calculate_baudrate(ch->btr0, ch->btr1, ch->clock);
  if (*timeout < 3.0f * frame) return 149;
  if (*timeout > 100.0f) return 148;
  if (start > 420.0f) return 145;
  if (repetition > 100.0f) return 146;
  if (repetition != 0.0f && repetition < frame) return 147;
  return 0;
}

/* Valid ids use at most 29 bits, so bit 31 is free to keep equal numbers of the two formats apart. */
static uint32_t key_of(const can_tp1_msg_struct *m) { return m->identifier | (uint32_t)(m->format != 0) << 31; }

/* Looks for an RM id that agrees with this one in the mask bits without being the same. With mask
   0xFFFFFFFE, 0x200 and 0x201 collide and give 143. An identical key passes, which also lets an RM
   message meet its own entry in the list. */
int can_tp1_check_txrm_id(can_tp1_channel_struct *ch, can_tp1_msg_struct *msg) {
  const uint32_t key = key_of(msg), mask = can_tp1_glob_mask[ch->slot][ch->channel];
  for (uint32_t k = 0; k < can_tp1_rm_msg_no[ch->slot][ch->channel]; ++k) {
    const uint32_t r = can_tp1_rm_id_list[ch->slot][ch->channel][k];
    if (((r ^ key) & mask) == 0 && r != key) return 143;
  }
  return 0;
}

/* Needed after each RX id taken in, since a narrower mask can make messages registered earlier
   collide. RX messages and those whose format equals the channel's mask_format are left out. */
int can_tp1_check_all_id(can_tp1_channel_struct *ch) {
  for (int q = 0; q < 6; ++q)
    for (uint32_t i = 1; i <= can_tp1_max_idx[ch->slot][q]; ++i) {
      can_tp1_msg_struct *m = can_tp1_msg_map[ch->slot][q] ? can_tp1_msg_map[ch->slot][q][i] : NULL;
      if (!m || !m->channel_object || m->channel_object->channel != ch->channel || m->type == CAN_TP1_RX ||
          (uint32_t)m->format == ch->mask_format)
        continue;
      int rc = can_tp1_check_txrm_id(ch, m);
      if (rc) return rc;
    }
  return 0;
}

int can_tp1_check_ident(can_tp1_channel_struct *ch, can_tp1_msg_struct *msg) {
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers((int)ch->slot, &variant, &ordinal);
  const uint32_t limit = msg->format ? 0x1FFFFFFFu : 0x7FFu;
  if (msg->identifier & ~limit) {
    msg_info_printf(CAN_TP1_MSG_MODULE, 143, "CAN_Tp%d_M%d: Message ID out of range: 0x%x", variant, ordinal,
                    msg->identifier);
    return 143;
  }
  if ((uint32_t)msg->format == ch->mask_format) return 0;
  int rc = 0;
  if (msg->type == CAN_TP1_TX || msg->type == CAN_TP1_RM || msg->type == CAN_TP1_RQTX) {
    rc = can_tp1_check_txrm_id(ch, msg);
  } else if (msg->type == CAN_TP1_RX) {
    uint32_t *id = &can_tp1_glob_id[ch->slot][ch->channel];
    if (can_tp1_glob_no[ch->slot][ch->channel] == 0) {
      can_tp1_glob_no[ch->slot][ch->channel] = 1;
      *id = msg->identifier;
    } else {
      /* Bits in which the new id differs from the earlier ones leave the mask: 0x100 followed by
         0x103 turns it into 0xFFFFFFFC and leaves can_tp1_glob_id at 0x100. */
      can_tp1_glob_mask[ch->slot][ch->channel] &= ~(*id ^ msg->identifier);
      *id &= msg->identifier;
    }
    rc = can_tp1_check_all_id(ch);
  }
  if (rc)
    msg_info_printf(CAN_TP1_MSG_MODULE, 143, "CAN_Tp%d_M%d: Message conflict ID: 0x%x", variant, ordinal,
                    msg->identifier);
  return rc;
}

/* ---- registration ------------------------------------------------------------------------- */

/* A queue's message map has a slot for every index up to its entry count, null where the
 * entry is no message (a memory write): the walks over 1..count read every slot. */
int can3741_msg_map_grow(int slot, int q) {
  const uint32_t want = can_tp1_max_idx[slot][q] + 1;
  uint32_t had = can_tp1_msg_map[slot][q] ? can_tp1_msg_map_slots[slot][q] : 0;
  if (want <= had) return 0;
  /* A failed realloc leaves the old block allocated, so the map pointer is replaced only after the
     null test. */
  can_tp1_msg_struct **map = realloc(can_tp1_msg_map[slot][q], want * sizeof *map);
  if (!map) return 101;
  for (; had < want; ++had) map[had] = NULL;
  can_tp1_msg_map[slot][q] = map;
  can_tp1_msg_map_slots[slot][q] = want;
  return 0;
}

/* Creates the slave entry, runs it once, then links entry and record. The receive length comes
   from inform, and the list queue gets the same entry size with room for one entry;
   can_tp1_msg_set with kind 8 changes that number. Message numbers from 100 up are refused with
   144. */
int can_tp1_register(can_tp1_msg_struct *msg, int32_t *entry_index, int command, int zero, int n,
                     const uint32_t *words) {
  (void)zero;
  if (msg->msg_no >= 100) return 144;
  const int slot = msg->slot, q = msg->queue, words_in = can3741_entry_words(msg->inform);
  /* Raised before the registration, so that the map grown below has a slot for the new index. */
  can_tp1_max_idx[slot][q] += 1;
  int rc = vtmcom_register(can_tp1_task_list[slot], (uint32_t)q, entry_index, (uint32_t)command, (uint32_t)words_in, 0,
                           (uint32_t)n, words);
  if (rc) return rc;
  if ((rc = vtmcom_execute(can_tp1_task_list[slot], (uint32_t)q, *entry_index))) return rc;
  if (can3741_msg_map_grow(slot, q) != 0 || *entry_index < 0) return 101;
  if ((uint32_t)*entry_index <= can_tp1_max_idx[slot][q]) can_tp1_msg_map[slot][q][*entry_index] = msg;
  msg->status = 0;
  msg->list_queue = can3741_entry_queue(1, words_in);
  msg->ring_buffer = -1;
  return msg->list_queue ? 0 : 101;
}

static const char *const registered_text[] = {
    [CAN_TP1_TX - 16] = "CAN_Tp%d_M%d: TX Msg Register function registered.",
    [CAN_TP1_RX - 16] = "CAN_Tp%d_M%d: RX Msg Register function registered.",
    [CAN_TP1_RM - 16] = "CAN_Tp%d_M%d: RM Msg Register function registered.",
    [CAN_TP1_RQTX - 16] = "CAN_Tp%d_M%d: RQ Msg Register function registered.",
    [CAN_TP1_RQRX - 16] = "CAN_Tp%d_M%d: RQ_rx Msg Register function registered."};

/* Reports with the lock still held, and the handler locks again, so vt3741_lock has to allow
   nesting. free accepts the null record of a failed allocation. */
static can_tp1_msg_struct *reg_fail(can_tp1_msg_struct *m, int slot, int code, const char *name, uint32_t l) {
  free(m);
  can_tp1_error_handler(slot, code, name);
  vt3741_unlock(l);
  return NULL;
}

/* Common path of TX, RX, RM and RQTX: fill the record, check it, pack the parameter words and
   register. A failure frees the record, reports under the caller's name and returns null. The
   message number is used up even when a check then refuses the message. */
static can_tp1_msg_struct *register_kind(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                         int subint, float start, float repetition, float timeout, int type,
                                         const char *name) {
  uint32_t l = vt3741_lock();
  const int slot = ch ? (int)ch->slot : 0;
  can_tp1_msg_struct *m = calloc(1, sizeof *m);
  if (!m) return reg_fail(m, slot, 101, name, l);
  if (!ch) return reg_fail(m, 0, 152, name, l);
  if (type == CAN_TP1_RM) {
    uint32_t *n = &can_tp1_rm_msg_no[slot][ch->channel];
    if (*n >= 10) return reg_fail(m, slot, 150, name, l);
    /* The id enters the list before can_tp1_check_ident runs. The list must already be allocated
       with room for 10 keys. */
    can_tp1_rm_id_list[slot][ch->channel][(*n)++] = id | (uint32_t)(format != 0) << 31;
  }
  m->channel_object = ch;
  m->msg_no = (int)can_tp1_msg_no[slot]++;
  m->slot = slot;
  m->queue = can_tp1_queue_remapping[queue & 7];
  m->identifier = id;
  m->format = format;
  m->type = type;
  /* RX entries carry no delay block and the other kinds no data block, so the bit is removed
     before the entry size is worked out from inform. */
  m->inform = (type == CAN_TP1_RX) ? inform & ~0x10 : inform & ~0x01;
  m->entry_index = ch->entry_index;
  m->ring_buffer = -1;
  m->owner = m;
  int rc = 0;
  const int timed = type == CAN_TP1_TX || type == CAN_TP1_RQTX;
  if (type == CAN_TP1_RQTX) {
    if (timeout != 0.0f) rc = can_tp1_check_timing(ch, type, &timeout, start, repetition);
    if (!rc) rc = can_tp1_check_subint(slot, subint);
    if (!rc) rc = can_tp1_check_format(format);
  } else {
    rc = can_tp1_check_subint(slot, subint);
    if (!rc) rc = can_tp1_check_format(format);
    if (!rc && type == CAN_TP1_TX && timeout != 0.0f) rc = can_tp1_check_timing(ch, type, &timeout, start, repetition);
  }
  if (!rc) rc = can_tp1_check_ident(ch, m);
  if (rc) return reg_fail(m, slot, rc, name, l);
  can_tp1_msg_clear(m);
  uint32_t w[13] = {
      (uint32_t)m->inform, (uint32_t)subint & 0xFFFFu, (uint32_t)m->msg_no, ch->channel, id & 0xFFFFu, id >> 16,
      (uint32_t)format};
  /* Words 7 to 12 hold start, repetition and timeout as counts, low half first. The other kinds
     send just the 7 common words. */
  if (timed) {
    const uint32_t c[3] = {can_tp1_tstamp2tcount(ch->address, start), can_tp1_tstamp2tcount(ch->address, repetition),
                           timeout != 0.0f ? can_tp1_tstamp2tcount(ch->address, timeout) : 0u};
    for (int k = 0; k < 3; ++k) {
      w[7 + 2 * k] = c[k] & 0xFFFFu;
      w[8 + 2 * k] = c[k] >> 16;
    }
  }
  static const int commands[] = {
      [CAN_TP1_TX - 16] = 23, [CAN_TP1_RX - 16] = 30, [CAN_TP1_RM - 16] = 26, [CAN_TP1_RQTX - 16] = 33};
  rc = can_tp1_register(m, &m->entry_index, commands[type - 16], 0, timed ? 13 : 7, w);
  if (rc) return reg_fail(m, slot, rc, name, l);
  debug_info(slot, registered_text[type - 16]);
  vt3741_unlock(l);
  return m;
}

can_tp1_msg_struct *can_tp1_msg_tx_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                            int subint, float start, float repetition, float timeout) {
  return register_kind(ch, queue, id, format, inform, subint, start, repetition, timeout, CAN_TP1_TX,
                       "can_tp1_msg_tx_register");
}
can_tp1_msg_struct *can_tp1_msg_rm_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                            int subint) {
  return register_kind(ch, queue, id, format, inform, subint, 0, 0, 0, CAN_TP1_RM, "can_tp1_msg_rm_register");
}
can_tp1_msg_struct *can_tp1_msg_rx_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                            int subint) {
  return register_kind(ch, queue, id, format, inform, subint, 0, 0, 0, CAN_TP1_RX, "can_tp1_msg_rx_register");
}
can_tp1_msg_struct *can_tp1_msg_rqtx_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format,
                                              int inform, int subint, float start, float repetition, float timeout) {
  return register_kind(ch, queue, id, format, inform, subint, start, repetition, timeout, CAN_TP1_RQTX,
                       "can_tp1_msg_rqtx_register");
}

/* Creates the receiving partner of rqtx. It shares that message's number, queue, id and channel
   and uses up no new number. The format was checked with rqtx, so only the subinterrupt and the id
   range are tested here. */
can_tp1_msg_struct *can_tp1_msg_rqrx_register(can_tp1_msg_struct *rqtx, int inform, int subint) {
  static const char name[] = "can_tp1_msg_rqrx_register";
  uint32_t l = vt3741_lock();
  const int slot = rqtx ? rqtx->slot : 0;
  can_tp1_msg_struct *m = calloc(1, sizeof *m);
  if (!m) return reg_fail(m, slot, 101, name, l);
  if (!rqtx) return reg_fail(m, 0, 151, name, l);
  *m = (can_tp1_msg_struct){.msg_no = rqtx->msg_no,
                            .queue = rqtx->queue,
                            .slot = slot,
                            .identifier = rqtx->identifier,
                            .format = rqtx->format,
                            .channel_object = rqtx->channel_object,
                            .type = CAN_TP1_RQRX,
                            .inform = inform & ~0x10,
                            .entry_index = -1,
                            .ring_buffer = -1};
  m->owner = m;
  int rc = can_tp1_check_subint(slot, subint);
  if (!rc) rc = can_tp1_check_ident(rqtx->channel_object, m);
  if (rc) return reg_fail(m, slot, rc, name, l);
  can_tp1_msg_clear(m);
  const uint32_t w[4] = {(uint32_t)m->inform, (uint32_t)subint & 0xFFFFu, (uint32_t)m->msg_no, 0};
  if ((rc = can_tp1_register(m, &m->entry_index, 61, 0, 4, w))) return reg_fail(m, slot, rc, name, l);
  debug_info(slot, registered_text[CAN_TP1_RQRX - 16]);
  vt3741_unlock(l);
  return m;
}

/* ---- transmit side ------------------------------------------------------------------------ */

static vtmcom_set set_of(const can_tp1_msg_struct *m) { return can_tp1_task_list[m->slot]; }

/* Only the data length's bytes are the caller's: an odd length's last word is padded with 0. */
static uint32_t pack(int len, const int *data, uint32_t *out) {
  /* The length is clamped to 0 to 8, and null data counts as zeros. Data 1, 2, 3 with length 3
     gives the words 0x0201 and 0x0003 and returns 2. */
  const int bytes_in = len < 0 ? 0 : len > 8 ? 8 : len, n = can_len_arr[bytes_in];
  int bytes[8] = {0};
  for (int k = 0; k < bytes_in && data; ++k) bytes[k] = data[k];
  can_tp1_pack_block_8in16(bytes, out, n);
  return (uint32_t)n;
}

static uint32_t count_of(const can_tp1_msg_struct *m, float seconds) {
  return can_tp1_tstamp2tcount(m->channel_object ? m->channel_object->address : 0, seconds);
}

/* Only TX and RQTX can be triggered; other kinds and a null record give 7. The delay in seconds
   goes out as a count in two halves. */
int can_tp1_msg_trigger(can_tp1_msg_struct *m, float delay) {
  if (!m || (m->type != CAN_TP1_TX && m->type != CAN_TP1_RQTX)) return 7;
  const uint32_t c = count_of(m, delay), w[3] = {(uint32_t)m->msg_no, c & 0xFFFFu, c >> 16};
  return vtmcom_send(set_of(m), (uint32_t)m->queue, m->type == CAN_TP1_TX ? 45 : 63, 3, w);
}

/* The command grows with the data: 2 fixed words and up to 4 packed ones, which just fills w. */
int can_tp1_msg_write(can_tp1_msg_struct *m, int len, const int *data) {
  if (!m || (m->type != CAN_TP1_TX && m->type != CAN_TP1_RM)) return 7;
  uint32_t w[6] = {(uint32_t)m->msg_no, (uint32_t)len};
  const uint32_t n = pack(len, data, w + 2);
  return vtmcom_var_send(set_of(m), (uint32_t)m->queue, m->type == CAN_TP1_TX ? 58 : 59, 2 + n, w);
}

int can_tp1_msg_send(can_tp1_msg_struct *m, int len, const int *data, float delay) {
  if (!m || m->type != CAN_TP1_TX) return 7;
  const uint32_t c = count_of(m, delay);
  uint32_t w[8] = {(uint32_t)m->msg_no, c & 0xFFFFu, c >> 16, (uint32_t)len};
  const uint32_t n = pack(len, data, w + 4);
  return vtmcom_var_send(set_of(m), (uint32_t)m->queue, 83, 4 + n, w);
}

/* The new id replaces the one in the record and stays there. No check runs here, so the caller has
   to keep it within the range of the format. With 4 data words the final 0 lands in w[10], the
   last element. */
int can_tp1_msg_send_id(can_tp1_msg_struct *m, uint32_t id, int len, const int *data, float delay) {
  if (!m || m->type != CAN_TP1_TX) return 7;
  m->identifier = id;
  const uint32_t c = count_of(m, delay);
  uint32_t w[11] = {(uint32_t)m->msg_no, id & 0xFFFFu, id >> 16, c & 0xFFFFu, c >> 16, (uint32_t)len};
  const uint32_t n = pack(len, data, w + 6);
  w[6 + n] = 0;
  return vtmcom_var_send(set_of(m), (uint32_t)m->queue, 86, 7 + n, w);
}

int can_tp1_msg_send_id_queued(can_tp1_msg_struct *m, uint32_t id, int len, const int *data) {
  if (!m || m->type != CAN_TP1_TX) return 7;
  if (!m->txqueue_ready) return can_tp1_error_handler(m->slot, 153, "can_tp1_msg_send_id_queued");
  m->identifier = id;
  uint32_t w[8] = {(uint32_t)m->msg_no, id & 0xFFFFu, id >> 16, (uint32_t)len};
  const uint32_t n = pack(len, data, w + 4);
  return vtmcom_var_send(set_of(m), (uint32_t)m->queue, 90, 4 + n, w);
}

/* Has to come before can_tp1_msg_send_id_queued, which otherwise returns 153. A negative delay
   becomes 0, and one above 10 s is cut to 10 with a warning. */
int can_tp1_msg_txqueue_init(can_tp1_msg_struct *m, int mode, float delay) {
  if (!m) return can_tp1_error_handler(0, 154, "can_tp1_msg_txqueue_init");
  if (m->type != CAN_TP1_TX) return can_tp1_error_handler(m->slot, 155, "can_tp1_msg_txqueue_init");
  if (delay < 0.0f) delay = 0.0f;
  if (delay > 10.0f) {
    int variant = 0, ordinal = 0;
    can_tp1_module_numbers(m->slot, &variant, &ordinal);
    msg_warning_printf(CAN_TP1_MSG_MODULE, 301, "delay time (CAN_Tp%d_M%d): Too high (max. 10s)! Set to maximum.",
                       variant, ordinal);
    delay = 10.0f;
  }
  m->txqueue_ready = 1;
  const uint32_t c = count_of(m, delay), w[4] = {(uint32_t)m->msg_no, (uint32_t)mode & 0xFFFFu, c & 0xFFFFu, c >> 16};
  return vtmcom_send(set_of(m), (uint32_t)m->queue, 89, 4, w);
}

int can_tp1_msg_set(can_tp1_msg_struct *m, int kind, const void *value) {
  if (!m || !value) return 7;
  /* value is read as 32 raw bits whatever the kind, so it must point to at least 4 bytes; kind 2
     then reads the same place as a float in seconds. */
  uint32_t v = *(const uint32_t *)value;
  const int t = m->type;
  switch (kind) {
    case 1:
      if (t != CAN_TP1_RX) return 7;
      break;
    case 2:
      if (t != CAN_TP1_TX && t != CAN_TP1_RQTX) return 7;
      v = count_of(m, *(const float *)value);
      break;
    case 4:
      if (t != CAN_TP1_TX && t != CAN_TP1_RQTX) return 7;
      break;
    case 8: {
      /* The new queue is made before the old one is freed, so a failure keeps the old one in use.
         Unread entries go with the old queue, a size of 0 is taken as 1, and nothing is sent to
         the module. */
      vtlist_struct *q = can3741_entry_queue(v ? v : 1, can3741_entry_words(m->inform));
      if (!q) return 101;
      vtlist_queue_free(m->list_queue);
      m->list_queue = q;
      return 0;
    }
    case 16: return can3741_ring_create(m, v);
    case 32:
      if (t != CAN_TP1_TX && t != CAN_TP1_RM && t != CAN_TP1_RQTX) return 7;
      v = v > 8u ? 8u : v;
      break;
    default: return 7;
  }
  const uint32_t w[4] = {(uint32_t)m->msg_no, (uint32_t)kind, kind == 32 ? v : v & 0xFFFFu, kind == 32 ? 0 : v >> 16};
  return vtmcom_var_send(set_of(m), (uint32_t)m->queue, 85, 4, w);
}

static int sleep_wake(can_tp1_msg_struct *m, int wake) {
  if (!m) return 7;
  /* Rows follow the type minus 16, and the columns are sleep and wake: waking an RQTX message
     sends 35. */
  static const int cmd[5][2] = {{24, 25}, {31, 32}, {27, 28}, {34, 35}, {65, 66}};
  if (m->type < CAN_TP1_TX || m->type > CAN_TP1_RQRX) return 7;
  const uint32_t w[2] = {(uint32_t)m->msg_no, 0};
  return vtmcom_send(set_of(m), (uint32_t)m->queue, (uint32_t)cmd[m->type - 16][wake], 2, w);
}

int can_tp1_msg_sleep(can_tp1_msg_struct *m) { return sleep_wake(m, 0); }
int can_tp1_msg_wakeup(can_tp1_msg_struct *m) { return sleep_wake(m, 1); }
int can_tp1_msg_rqtx_activate(can_tp1_msg_struct *m) { return sleep_wake(m, 1); }

uint32_t can_tp1_msg_txqueue_level_read(can_tp1_msg_struct *m) {
  if (!m || !m->channel_object) return 0;
  /* Offsets step by 4 per channel and by 2 for a non-zero format, so channel 1 with a non-zero
     format reads offset 6. */
  const uint32_t w = CAN3741_DPM_TXLEVEL + 4u * m->channel_object->channel + (m->format ? 2u : 0u);
  return can3741_dpm_stable(m->channel_object->address, w);
}
