/* What the CAN driver's files share: the module's words, the master/slave callbacks over
 * the unit's DPM operations, the slot of an address, the queue of received entries. */
#ifndef ZPR_CAN3741_PRIV_H
#define ZPR_CAN3741_PRIV_H

#include <stdint.h>

#include "can3741.h"
#include "can3741_msg.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtlist.h"
#include "vtsint.h"
#include "zpr_sim.h"
#include "zpr_sim_can3741.h"

#define CAN3741_SLOT(address) ((int)VT3741_MODULE_SLOT(address))

static inline uint32_t can3741_dpm_read(uint32_t address, uint32_t index) {
  return vt3741_dpm_read_fcn((void *)(uintptr_t)address, index, 0) & 0xFFFFu;
}
static inline void can3741_dpm_write(uint32_t address, uint32_t index, uint32_t value) {
  vt3741_dpm_write_fcn((void *)(uintptr_t)address, index, 0, value & 0xFFFFu);
}
/* Two agreeing reads. */
static inline uint32_t can3741_dpm_stable(uint32_t address, uint32_t index) {
  uint32_t v = can3741_dpm_read(address, index);
  for (int k = 0; k < 64; ++k) {
    uint32_t again = can3741_dpm_read(address, index);
    if (again == v) break;
    v = again;
  }
  return v;
}
static inline uint16_t can3741_control_read(uint32_t address) { return sim_reg_read16(address + SIM_CAN3741_CONTROL); }
static inline void can3741_control_write(uint32_t address, uint16_t value) {
  sim_reg_write16(address + SIM_CAN3741_CONTROL, value);
}
static inline void can3741_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

/* The master/slave layer's callbacks: ring entry k of a ring at base lies at base + 2k. */
void can3741_mcom_write(uint32_t user, uint32_t address, uint32_t index, uint32_t value);
uint32_t can3741_mcom_read(uint32_t user, uint32_t address, uint32_t index);

/* A message's queue of received entries: depth entries of its inform layout, the oldest
 * overwritten when full; at least one word each, so that an entry without fields still
 * counts as received. Null when the heap is exhausted. */
static inline vtlist_struct *can3741_entry_queue(uint32_t depth, int words) {
  return vtlist_queue_init(VTLIST_MODE_OVERWRITE, depth, 4u * (uint32_t)(words > 0 ? words : 1));
}

int can3741_entry_words(int inform);
/* The message's ring buffer: created (setting kind 16) and written with its clients' states. */
int can3741_ring_create(can_tp1_msg_struct *m, uint32_t depth);
void can3741_ring_write(can_tp1_msg_struct *m, const uint32_t *entry);
/* A result that stops the start: above 0 and not 6. */
static inline int can3741_failed(int rc) { return rc > 0 && rc != 6; }

extern vtsint_sender_struct *can_tp1_sender[16];
extern vtsint_receiver_struct *can_tp1_receiver[16];
extern uint32_t can_tp1_debug_word;

#endif
