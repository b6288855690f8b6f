/* CAN reception: draining the data rings into the message records, reading and decoding,
 * processed information, services, module memory and the buffer warning. */
#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"
#include "vtlist.h"
#include "vtmcr.h"

/* ---- draining and reading ----------------------------------------------------------------- */

static int drain(int slot, int queue, int callbacks_only) {
  /* Takes one entry per pass, each under its own lock, until vtmcom_get_entry_varlen gives a
     non-zero result. An entry whose index has no message record is taken out and dropped. */
  for (;;) {
    uint32_t entry[CAN_TP1_ENTRY_WORDS] = {0};
    int32_t index = -1;
    uint32_t l = vt3741_lock();
    int rc = vtmcom_get_entry_varlen(can_tp1_task_list[slot], (uint32_t)queue, CAN_TP1_ENTRY_WORDS, entry, &index);
    if (rc) {
      vt3741_unlock(l);
      return 0;
    }
    can_tp1_msg_struct *m = NULL;
    if (index >= 1 && (uint32_t)index <= can_tp1_max_idx[slot][queue] && can_tp1_msg_map[slot][queue])
      m = can_tp1_msg_map[slot][queue][index];
    /* A callback gets the raw words with the lock held, and it replaces storage: the entry goes to
       neither list nor ring. It also runs when callbacks_only is set, while entries of messages
       without a callback are then discarded. */
    if (m && m->callback) {
      m->callback(m, entry);
    } else if (m && !callbacks_only && m->ring_buffer < 0 && m->list_queue) {
      if (vtlist_queue_write(m->list_queue, entry) == 1) m->status = 6;
    } else if (m && !callbacks_only && m->ring_buffer >= 0) {
      can3741_ring_write(m, entry);
    }
    vt3741_unlock(l);
  }
}

int can_tp1_msg_update_all(int slot, int queue) { return drain(slot, queue, 0); }
int can_tp1_msg_update_clear(int slot, int queue) { return drain(slot, queue, 1); }

/* The blocks follow each other in fixed order and are there only if inform asks for them: id 3
   words, time 3, delay 2, data 5. can3741_entry_words adds up the same sizes, so both must change
   together. Id words 0x5678 and 0x1234 become 0x12345678. */
void can_tp1_msg_decode(can_tp1_msg_struct *m, const uint32_t *w) {
  const uint32_t address = m->channel_object ? m->channel_object->address : 0;
  int i = 0;
  if (m->inform & CAN_TP1_INFORM_ID) {
    m->identifier = (w[0] & 0xFFFFu) | w[1] << 16;
    m->format = (int)w[2];
    i = 3;
  }
  if (m->inform & CAN_TP1_INFORM_TIME) {
    const uint32_t count = (w[i] & 0xFFFFu) | w[i + 1] << 16, overflow = w[i + 2];
    /* After can_tp1_msg_clear the stored count is 0, so the first delta time is simply the count
       converted to seconds. */
    uint32_t diff = count - m->timecount;
    if (count < m->timecount) diff += 0x7FFFFFFFu; /* the 31-bit count wrapped */
    m->timestamp = can_tp1_tcount2tstamp(address, count, overflow);
    m->deltatime = (float)can_tp1_tcount2tstamp(address, diff, 0);
    m->timecount = count;
    m->timecount_high = overflow;
    i += 3;
  }
  if (m->inform & CAN_TP1_INFORM_DELAY) {
    m->delaytime = (float)can_tp1_tcount2tstamp(address, (w[i] & 0xFFFFu) | w[i + 1] << 16, 0);
    i += 2;
  }
  if (m->inform & CAN_TP1_INFORM_DATA) {
    m->datalen = (int)w[i];
    /* Works on a copy because can_tp1_unpack_block_16in8 masks the last word in place and the
       entry is const. */
    uint32_t words[4];
    memcpy(words, w + i + 1, sizeof words);
    can_tp1_unpack_block_16in8(words, m->data, m->datalen);
  }
}

/* Returns 0 for a decoded entry, 5 when there is none, and 6 when an entry was decoded while
   status 6 was pending, so 6 also comes with fresh data and is reported once. On an empty queue
   the old field values stay and only processed drops to 0. */
int can_tp1_msg_read_from_mem(can_tp1_msg_struct *m) {
  if (!m) return 5;
  uint32_t l = vt3741_lock();
  const uint32_t *e = vtlist_queue_read_ptr(m->list_queue);
  if (!e) {
    m->processed = 0;
    vt3741_unlock(l);
    return 5;
  }
  /* The entry is decoded through a pointer obtained from the queue, so the lock must be held until
     this is done, or a drain could write to the queue meanwhile. */
  can_tp1_msg_decode(m, e);
  m->processed = 1;
  int rc = 0;
  if (m->status == 6) {
    m->status = 0;
    rc = 6;
  }
  vt3741_unlock(l);
  return rc;
}

/* Draining empties the whole receive queue, so other messages sharing it get their entries, and
   their callbacks run, during this call. */
int can_tp1_msg_read(can_tp1_msg_struct *m) {
  if (!m) return 5;
  can_tp1_msg_update_all(m->slot, m->queue);
  return can_tp1_msg_read_from_mem(m);
}

/* The first six remapping entries are 0, 1, 2, 3, 0 and 1, so queues 4 and 5 are not touched. */
void can_tp1_msg_copy_all_to_mem(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  for (int k = 0; k < 6; ++k) can_tp1_msg_update_all(slot, can_tp1_queue_remapping[k]);
}

int can_tp1_msg_queue_level(can_tp1_msg_struct *m) { return m ? (int)vtlist_queue_level(m->list_queue) : 0; }

static void clear_fields(can_tp1_msg_struct *m) {
  m->timestamp = 0;
  m->deltatime = m->delaytime = 0;
  m->processed = m->datalen = 0;
  memset(m->data, 0, sizeof m->data);
  m->timecount = m->timecount_high = 0;
}

void can_tp1_msg_clear(can_tp1_msg_struct *m) {
  if (!m) return;
  clear_fields(m);
  for (int k = 0; k < m->client_count; ++k) clear_fields(m->clients[k]);
}

/* Pending entries are drained first; otherwise a later read would bring old data back into the
   records just cleared. Callbacks still run for them. */
void can_tp1_all_data_clear(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  vtmcom_set set = can_tp1_task_list[slot];
  for (int q = 0; q < 4; ++q) {
    can_tp1_msg_update_clear(slot, q);
    for (uint32_t i = 1; i <= can_tp1_max_idx[slot][q]; ++i) {
      vtmcom_entry_struct *e = set && i < set[q]->entry_count ? set[q]->entries[i] : NULL;
      if (e && e->data) memset(e->data, 0, e->receive_len * sizeof *e->data);
      can_tp1_msg_struct *m = can_tp1_msg_map[slot][q] ? can_tp1_msg_map[slot][q][i] : NULL;
      if (m) {
        can_tp1_msg_clear(m);
        /* Read out, not vtlist_clear_data: that zeroes the count but leaves the read
         * position before the old entries, which the next reads would hand out again. */
        if (m->ring_buffer >= 0) vtmcr_clear((uint32_t)m->ring_buffer);
        else while (vtlist_queue_read(m->list_queue, NULL) == 0) {}
      }
    }
  }
  if (!set) return;
  vtmcom_vardata_update(set[6]);
  for (uint32_t i = 1; i <= can_tp1_max_idx[slot][6] && i < set[6]->entry_count; ++i) {
    vtmcom_entry_struct *e = set[6]->entries[i];
    if (e && e->data) memset(e->data, 0, e->receive_len * sizeof *e->data);
  }
}

/* ---- processed information, services, memory ---------------------------------------------- */

static int register_on(int slot, uint32_t queue, int32_t *index, uint32_t function, uint32_t receive, uint32_t send,
                       uint32_t n, const uint32_t *params) {
  int rc = vtmcom_register(can_tp1_task_list[slot], queue, index, function, receive, send, n, params);
  if (rc) return rc;
  /* The count rises only after a successful registration, and the map grows with it so that walks
     up to the count find a null slot for this entry. */
  can_tp1_max_idx[slot][queue] += 1;
  return can3741_msg_map_grow(slot, (int)queue);
}

static void debug_info(int slot, const char *format) {
  if (!(can_tp1_debug_word & 1u)) return;
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(slot, &variant, &ordinal);
  msg_info_printf(CAN_TP1_MSG_MODULE, 0, format, variant, ordinal);
}

/* Creates the queue 6 entry that can_tp1_msg_processed_request triggers and
   can_tp1_msg_processed_read reads; both return 5 until it exists. The record is attached to m
   only on success and freed otherwise. */
void can_tp1_msg_processed_register(can_tp1_msg_struct *m) {
  if (!m) return;
  uint32_t l = vt3741_lock();
  can_tp1_processed_struct *p = calloc(1, sizeof *p);
  int rc = p ? 0 : 101;
  if (p) {
    *p = (can_tp1_processed_struct){.slot = (uint32_t)m->slot, .queue = 6, .entry_index = -1};
    const uint32_t w = (uint32_t)m->msg_no;
    rc = register_on(m->slot, 6, &p->entry_index, m->type == CAN_TP1_RQRX ? 62 : 43, 4, 0, 1, &w);
  }
  if (rc) {
    free(p);
    vt3741_unlock(l);
    can_tp1_error_handler(m->slot, rc, "can_tp1_msg_processed_register");
    return;
  }
  m->processed_record = p;
  debug_info(m->slot, "CAN_Tp%d_M%d: Msg Processed Register function registered.");
  vt3741_unlock(l);
}

int can_tp1_msg_processed_request(can_tp1_msg_struct *m) {
  if (!m || !m->processed_record) return 5;
  return vtmcom_execute(can_tp1_task_list[m->slot], 6, m->processed_record->entry_index);
}

int can_tp1_msg_processed_read(can_tp1_msg_struct *m, double *time, int *flag) {
  if (!m || !m->processed_record) return 5;
  uint32_t w[4] = {0};
  int rc = vtmcom_data_read_varlen(can_tp1_task_list[m->slot], 6, m->processed_record->entry_index, w);
  /* Results 0 and 6 both come with data: a flag, the count in two halves and its overflow. Any
     other result leaves the outputs untouched. */
  if (rc == 0 || rc == 6) {
    if (flag) *flag = (int)w[0];
    if (time && m->channel_object)
      *time = can_tp1_tcount2tstamp(m->channel_object->address, (w[1] & 0xFFFFu) | w[2] << 16, w[3]);
  }
  return rc;
}

/* Bit 0x800000 selects command 42 with a 3-word reply and a selector from bits 8 to 11, and the
   remaining type bits are dropped: 0x800300 sends selector 3. Other types go out whole, in two
   halves, with command 87 and room for 32 words. */
can_tp1_service_struct *can_tp1_service_register(can_tp1_channel_struct *ch, uint32_t type) {
  if (!ch) {
    can_tp1_error_handler(0, 152, "can_tp1_service_register");
    return NULL;
  }
  uint32_t l = vt3741_lock();
  can_tp1_service_struct *s = calloc(1, sizeof *s);
  int rc = s ? 0 : 101;
  if (s) {
    s->slot = ch->slot;
    s->queue = 6;
    s->entry_index = -1;
    if (type & 0x800000u) {
      s->service_type = 0x800000u;
      const uint32_t w[2] = {ch->channel, (type >> 8) & 0xFu};
      rc = register_on((int)ch->slot, 6, &s->entry_index, 42, 3, 0, 2, w);
    } else {
      s->service_type = type;
      const uint32_t w[3] = {ch->channel, type & 0xFFFFu, type >> 16};
      rc = register_on((int)ch->slot, 6, &s->entry_index, 87, 32, 0, 3, w);
    }
  }
  if (rc) {
    free(s);
    vt3741_unlock(l);
    can_tp1_error_handler((int)ch->slot, rc, "can_tp1_service_register");
    return NULL;
  }
  debug_info((int)ch->slot, "CAN_Tp%d_M%d: Service function registered.");
  vt3741_unlock(l);
  return s;
}

int can_tp1_service_request(can_tp1_service_struct *s) {
  if (!s) return 5;
  return vtmcom_execute(can_tp1_task_list[s->slot], 6, s->entry_index);
}

int can_tp1_service_read(can_tp1_service_struct *s) {
  if (!s) return 5;
  uint32_t w[32] = {0};
  int rc = vtmcom_data_read_varlen(can_tp1_task_list[s->slot], 6, s->entry_index, w);
  if (rc != 0 && rc != 6) return rc;
  const uint32_t t = s->service_type;
  s->value = (w[0] & 0xFFFFu) | w[1] << 16;
  if (t == 0x800000u) {
    s->value2 = w[2];
    return rc;
  }
  /* The reply is packed: a requested block takes the next free words, so i moves in the order of
     the tests. For type 0x05 the status is in word 0 and values[1] comes from words 1 and 2. All
     blocks together need 1 + 26 + 1 + 2 + 2 = 32 words, the size of w. */
  unsigned i = 0;
  if (t & 0x01u) {
    s->bus_status = (w[0] & 0x80u) ? 2 : (w[0] & 0x40u) ? 1 : 0;
    s->value = s->bus_status;
    i = 1;
  }
  static const uint32_t bits[13] = {0x02,   0x04,   0x08,   0x10,   0x20,    0x40,   0x80,
                                    0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000};
  for (unsigned k = 0; k < 13; ++k)
    if (t & bits[k] && i + 1 < 32) {
      s->values[k] = (w[i] & 0xFFFFu) | w[i + 1] << 16;
      i += 2;
    }
  if (t & 0x40000u && i < 32) s->value = s->value16 = w[i++] & 0xFFFFu;
  if (t & 0x80000u && i + 1 < 32) {
    s->value32 = (w[i] & 0xFFFFu) | w[i + 1] << 16;
    i += 2;
  }
  if (t & 0x2000000u && i + 1 < 32) s->halves = (w[i] & 0xFFFFu) | (w[i + 1] & 0xFFFFu) << 16;
  return rc;
}

/* count is the reply length in words, so the buffer later given to can_tp1_mem_read needs that
   much room. can_tp1_mem_read_request goes in between to run the entry. */
void can_tp1_mem_read_register(uint32_t address, int ignored, int32_t *entry_index, uint32_t mem_address, int count) {
  (void)ignored;
  const int slot = CAN3741_SLOT(address);
  const uint32_t w[2] = {mem_address, (uint32_t)count};
  int rc = register_on(slot, 6, entry_index, 18, (uint32_t)count, 0, 2, w);
  if (rc) can_tp1_error_handler(slot, rc, "can_tp1_mem_read_register");
  else debug_info(slot, "CAN_Tp%d_M%d: Data RAM read function registered.");
}

int can_tp1_mem_read_request(uint32_t address, int ignored, int32_t entry_index) {
  (void)ignored;
  return vtmcom_execute(can_tp1_task_list[CAN3741_SLOT(address)], 6, entry_index);
}

int can_tp1_mem_read(uint32_t address, int ignored, int32_t entry_index, uint32_t *buffer) {
  (void)ignored;
  return vtmcom_data_read_varlen(can_tp1_task_list[CAN3741_SLOT(address)], 6, entry_index, buffer);
}

void can_tp1_mem_write_register(uint32_t address, int queue, int32_t *entry_index, uint32_t mem_address, int count) {
  const int slot = CAN3741_SLOT(address);
  const uint32_t w[2] = {mem_address, (uint32_t)count};
  int rc = register_on(slot, (uint32_t)queue, entry_index, 21, 0, (uint32_t)count, 2, w);
  if (rc) can_tp1_error_handler(slot, rc, "can_tp1_mem_write_register");
  else debug_info(slot, "CAN_Tp%d_M%d: Data RAM write function registered.");
}

/* The length was fixed at registration, so words must hold the count given to
   can_tp1_mem_write_register. */
int can_tp1_mem_write(uint32_t address, int queue, int32_t entry_index, const uint32_t *words) {
  return vtmcom_execute_data(can_tp1_task_list[CAN3741_SLOT(address)], (uint32_t)queue, entry_index, words);
}

/* The firmware names the queue filling up in channel 0's state cell. Queues 0-3 are message
 * queues of this driver; 4 and 5 belong to the LIN layer, whose replies must stay for it. */
void can_tp1_bufferwarn_handler(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  vtmcom_set set = can_tp1_task_list[slot];
  if (!set) return;
  uint32_t l = vt3741_lock();
  const uint32_t q = vtmcom_stable_read(set[0]->user, set[0]->read, set[0]->state_cell, 0);
  /* Clearing comes before the drain, so a warning raised while draining is not wiped out. The lock
     ends here because the drain takes it anew for its entries. */
  vtmcom_slave_error_clear(set, 0);
  vt3741_unlock(l);
  if (q <= 3) can_tp1_msg_update_all(slot, (int)q);
  else if (q == 6) vtmcom_vardata_update(set[6]);
}
