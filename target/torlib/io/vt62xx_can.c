/* CAN message update and buffer warnings of VT6222, VT6230 and VT6231. The three differ
 * only in their tables, so one implementation takes a board's tables and each board's
 * functions forward to it. Each record is taken and stored under its own interrupt lock,
 * so a read and the warning interrupt may interleave record by record. */
#include "vt62xx_can.h"

#include "int3626.h"
#include "vt6442.h"
#include "vtlist.h"
#include "vtmcr.h"

#define RECORD_MAX 20u

vtmcom_set vt6222_can_task_list[VT62XX_CAN_SLOTS];
void **vt6222_can_msg_map[VT62XX_CAN_SLOTS * VT62XX_CAN_QUEUES];
vtmcom_set vt6230_can_task_list[VT62XX_CAN_SLOTS];
void **vt6230_can_msg_map[VT62XX_CAN_SLOTS * VT62XX_CAN_QUEUES];
vtmcom_set vt6231_can_task_list[VT62XX_CAN_SLOTS];
void **vt6231_can_msg_map[VT62XX_CAN_SLOTS * VT62XX_CAN_QUEUES];

struct board {
  vtmcom_set *task_list;
  void ***msg_map;
};

static const struct board vt6222 = {vt6222_can_task_list, vt6222_can_msg_map};
static const struct board vt6230 = {vt6230_can_task_list, vt6230_can_msg_map};
static const struct board vt6231 = {vt6231_can_task_list, vt6231_can_msg_map};

static vtmcom_set set_of(const struct board *b, int slot) {
  return slot >= 0 && slot < VT62XX_CAN_SLOTS ? b->task_list[slot] : NULL;
}

static void store(vt6442_can_msg_struct *m, const uint32_t *record) {
  if (m->ring >= 0) {
    m->status = vtmcr_write((uint32_t)m->ring, record);
    for (uint32_t i = 0; i < m->client_count; ++i)
      m->clients[i]->status = vtmcr_client_last_write_state((uint32_t)m->ring, m->clients[i]->client_index);
  } else if (vtlist_queue_write(m->list, record) != 0) {
    m->status = 6;
  }
}

/* 1 when a record was taken (stored, handed on or dropped), 0 when none is left. */
static int update_one(const struct board *b, vtmcom_set set, int slot, uint32_t queue, int keep) {
  const vtmcom_channel_struct *ch = vtmcom_channel(set, queue);
  uint32_t record[RECORD_MAX];
  int32_t entry = -1;
  torlib_int_lock_t l = torlib_int_lock();
  const int taken = vtmcom_get_entry_varlen(set, queue, RECORD_MAX, record, &entry) == 0;
  if (taken) {
    void **map = b->msg_map[slot * VT62XX_CAN_QUEUES + queue];
    vt6442_can_msg_struct *m =
        map && entry > 0 && (uint32_t)entry < ch->entry_count ? (vt6442_can_msg_struct *)map[entry] : NULL;
    if (m && m->callback) m->callback(m, record);
    else if (m && keep) store(m, record);
  }
  torlib_int_unlock(l);
  return taken;
}

static int drain(const struct board *b, int slot, uint32_t queue, int keep) {
  vtmcom_set set = set_of(b, slot);
  if (queue > 5 || !vtmcom_channel(set, queue)) return 0;
  while (update_one(b, set, slot, queue, keep)) {}
  return 0;
}

/* The slave names in channel 0's state cell the channel whose ring needs draining. */
static void bufferwarn(const struct board *b, int slot) {
  vtmcom_set set = set_of(b, slot);
  if (!vtmcom_channel(set, 0)) return;
  torlib_int_lock_t l = torlib_int_lock();
  const uint32_t v = set[0]->read(set[0]->user, set[0]->state_cell, 0);
  vtmcom_slave_error_clear(set, 0);
  torlib_int_unlock(l);
  if (v <= 5) drain(b, slot, v, 1);
  else if (v == 6 && vtmcom_channel(set, 6)) vtmcom_vardata_update(vtmcom_channel(set, 6));
}

int vt6222_can_msg_update_all(int slot, uint32_t queue) { return drain(&vt6222, slot, queue, 1); }
int vt6222_can_msg_update_clear(int slot, uint32_t queue) { return drain(&vt6222, slot, queue, 0); }
void vt6222_can_bufferwarn_handler(int slot) { bufferwarn(&vt6222, slot); }
int vt6230_can_msg_update_all(int slot, uint32_t queue) { return drain(&vt6230, slot, queue, 1); }
int vt6230_can_msg_update_clear(int slot, uint32_t queue) { return drain(&vt6230, slot, queue, 0); }
void vt6230_can_bufferwarn_handler(int slot) { bufferwarn(&vt6230, slot); }
int vt6231_can_msg_update_all(int slot, uint32_t queue) { return drain(&vt6231, slot, queue, 1); }
int vt6231_can_msg_update_clear(int slot, uint32_t queue) { return drain(&vt6231, slot, queue, 0); }
void vt6231_can_bufferwarn_handler(int slot) { bufferwarn(&vt6231, slot); }
