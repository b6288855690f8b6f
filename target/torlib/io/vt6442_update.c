/* VT6442 message update and buffer warnings: records of the slave's data rings into the
 * message objects, record by record under the interrupt lock, from a read or from the
 * board's buffer-warning sub-interrupt. */
#include <string.h>

#include "int3626.h"
#include "vt6442.h"
#include "vtlist.h"
#include "vtmcr.h"

/* 1 when a record was taken (stored or dropped), 0 when the queue has none left. */
static int update_one(int slot, uint32_t queue, int store) {
  uint32_t record[VT6442_RECORD_MAX];
  int32_t entry = -1;
  int taken = 0;
  torlib_int_lock_t l = torlib_int_lock();
  const int rc = vt6442_vtmcom_get_entry_varlen(vt6442_task_list[slot], queue, VT6442_RECORD_MAX, record, &entry);
  if (rc == 0) {
    taken = 1;
    const unsigned q = (unsigned)slot * VT6442_QUEUES + queue;
    vt6442_can_msg_struct *m = entry > 0 && (uint32_t)entry <= vt6442_max_idx[q] && vt6442_msg_map[q]
                                   ? (vt6442_can_msg_struct *)vt6442_msg_map[q][entry]
                                   : NULL;
    if (m && m->callback) {
      m->callback(m, record);
    } else if (m && store && m->ring >= 0) {
      m->status = vtmcr_write((uint32_t)m->ring, record);
      for (uint32_t i = 0; i < m->client_count; ++i)
        m->clients[i]->status = vtmcr_client_last_write_state((uint32_t)m->ring, m->clients[i]->client_index);
    } else if (m && store && vtlist_queue_write(m->list, record) != 0) {
      m->status = 6;
    }
  }
  torlib_int_unlock(l);
  return taken;
}

static int drain(int slot, uint32_t queue, int store) {
  if (slot < 0 || slot >= VT6442_SLOTS || queue > 5 || !vt6442_task_list[slot]) return 0;
  while (update_one(slot, queue, store)) {}
  return 0;
}

int vt6442_can_msg_update_all(int slot, uint32_t queue) { return drain(slot, queue, 1); }
int vt6442_can_msg_update_clear(int slot, uint32_t queue) { return drain(slot, queue, 0); }

int vt6442_can_msg_copy_all_to_mem(uint32_t base) {
  const int slot = (int)vt6442_slot(base);
  for (uint32_t q = 0; q < 6; ++q) vt6442_can_msg_update_all(slot, q);
  return 0;
}

void vt6442_can_bufferwarn_handler(int slot) {
  if (slot < 0 || slot >= VT6442_SLOTS) return;
  vtmcom_set set = vt6442_task_list[slot];
  if (!set) return;
  torlib_int_lock_t l = torlib_int_lock();
  const uint32_t v = set[0]->read(set[0]->user, set[0]->state_cell, 0);
  vtmcom_slave_error_clear(set, 0);
  torlib_int_unlock(l);
  if (v <= 5) vt6442_can_msg_update_all(slot, v);
  else if (v == 6) vt6442_vtmcom_vardata_update(set[6]);
}

/* Everything the slave delivered so far is dropped: the services queue's ring is read,
 * the message queues are drained (callbacks still see their records), then every entry's
 * buffer is zeroed and every message is cleared with what its list or ring holds. */
void vt6442_can_all_data_clear(uint32_t base) {
  const unsigned slot = vt6442_slot(base);
  vtmcom_set set = vt6442_task_list[slot];
  if (!set) return;
  for (uint32_t q = 0; q < VT6442_QUEUES; ++q) {
    vtmcom_channel_struct *ch = set[q];
    if (!ch || ch->entry_count <= 1) continue;
    if (q == 6) (void)vt6442_vtmcom_data_read_varlen(set, q, (int32_t)ch->entry_count - 1, NULL);
    else vt6442_can_msg_update_clear((int)slot, q);
    torlib_int_lock_t l = torlib_int_lock();
    for (uint32_t e = 1; e < ch->entry_count; ++e) {
      vtmcom_entry_struct *entry = ch->entries[e];
      if (!entry) continue;
      if (entry->data) memset(entry->data, 0, entry->receive_len * sizeof *entry->data);
      entry->new_data = 0;
    }
    void **map = vt6442_msg_map[slot * VT6442_QUEUES + q];
    for (uint32_t e = 1; q < 6 && map && e <= vt6442_max_idx[slot * VT6442_QUEUES + q]; ++e) {
      vt6442_can_msg_struct *m = map[e];
      if (!m) continue;
      vt6442_can_msg_clear(m);
      while (vtlist_queue_read(m->list, NULL) == 0) {}
      if (m->ring >= 0) vtmcr_clear((uint32_t)m->ring);
    }
    torlib_int_unlock(l);
  }
}
