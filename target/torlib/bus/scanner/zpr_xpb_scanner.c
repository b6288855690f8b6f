/* zpr_xpb_scanner: the bus scan a simulated VT3626 runs before its images start. The
 * launcher starts it on the board's base-module object before any core; it runs the board
 * library's own vIoBoardInitOrVcmRegister with recording on for every slot, so that every
 * board is in its start state, and leaves what it recorded in the object's scan record:
 * per slot the board type and firmware record, and the board entries it registered under
 * the bus scanner's entry (4097). Each core's firmware step copies them into its registry.
 * Boards with slave firmware get the simulator's firmware model while the scan runs. */
#include <stdio.h>
#include <string.h>

#include "init3626.h"
#include "int3626.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbscan.h"
#include "zpr_sim.h"
#include "zpr_xpb_canfw.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_timing.h"

#define SHARED_BASE 0x07FF0000u

static volatile uint8_t *scan_record(void) { return (volatile uint8_t *)sim_basemod_object() + ZPR_BM_SCAN; }
static void put32(uint32_t offset, uint32_t value) { *(volatile uint32_t *)(scan_record() + offset) = value; }

static void boot(void) {
  unsigned long flag = sim_irq_save();
  vt3626_clocks_init();
  vt3626_init_interrupt_handling();
  vtmem_init();
  if (!vcm_module_find(VCM_ID_TORLIB, NULL))
    vcm_module_register(VCM_ID_TORLIB, NULL, "Torlib3626", 2, 4, 0, 15, 0, 0, 0, 0);
  dlmalloc_init();
  msg_init();
  ts_init(0, 0.0);
  sim_irq_restore(flag);
}

/* The firmware the CAN boards' slaves answer: the standard release 2.1.3. */
static void plug_models(void) {
  static const struct sim_can_firmware standard = {.version = 1u | 3u << 3 | 1u << 7 | 2u << 11};
  for (unsigned slot = 0; slot < 16; ++slot) {
    int32_t type = sim_xpb_slot_type(slot);
    if (type == XPB_VT6230 || type == XPB_VT6231 || type == XPB_VT6222) sim_xpb_can_firmware_set(slot, &standard);
    if (type == XPB_VT6511) sim_vt6511_set(slot);
  }
}

/* The entries below the scanner's, depth first: each with the index of its parent. */
static unsigned copy_entries(uint32_t first, int parent, unsigned n) {
  for (vcm_module_descriptor_struct *e = vcm_entry_at(first); e && n < ZPR_SCAN_MAX_ENTRIES;
       e = vcm_entry_at(e->next_sibling)) {
    uint32_t at = ZPR_SCAN_ENTRIES + n * ZPR_SCAN_ENTRY_SIZE;
    uint32_t size = e->data_size < ZPR_SCAN_ENTRY_DATA_MAX ? e->data_size : ZPR_SCAN_ENTRY_DATA_MAX;
    const void *data = e->data_size ? vcm_memory_ptr_get(e) : NULL;
    put32(at + 0, (uint32_t)e->id);
    put32(at + 4, (uint32_t)parent);
    put32(at + 8, e->status);
    put32(at + 12, e->version_word);
    put32(at + 16, e->version_word2);
    put32(at + 20, e->user_word);
    put32(at + 24, e->entry_kind);
    put32(at + 28, data ? size : 0);
    memcpy((void *)(scan_record() + at + 32), (const void *)e->name, 32);
    if (data) memcpy((void *)(scan_record() + at + 64), data, size);
    unsigned self = n++;
    n = copy_entries(e->first_child, (int)self, n);
  }
  return n;
}

int main(void) {
  boot();
  vcm_module_descriptor_struct *scanner = vcm_module_find(XPB_SCANNER_VCM_ID, NULL);
  int32_t *list = scanner ? vcm_memory_ptr_get(scanner) : NULL;
  if (!list) {
    fputs("zpr_xpb_scanner: the firmware left no bus scanner entry\n", stderr);
    return 1;
  }
  plug_models();
  for (unsigned slot = 0; slot < 16; ++slot)
    vIoBoardInitOrVcmRegister(1, slot * 16u, (uint32_t)(uintptr_t)list, (uint32_t)(uintptr_t)scanner);
  for (unsigned slot = 0; slot < 16; ++slot) {
    uint32_t at = ZPR_SCAN_SLOTS + slot * ZPR_SCAN_SLOT_STRIDE;
    uint32_t record = (uint32_t)list[2 * slot + 1];
    put32(at, (uint32_t)list[2 * slot]);
    put32(at + 4, record != 0);
    for (unsigned w = 0; w < 3; ++w)
      put32(at + 8 + 4 * w, record ? *(volatile uint32_t *)(uintptr_t)(SHARED_BASE + record + 4 * w) : 0);
    sim_xpb_slot_set(slot, sim_xpb_slot_id(slot), list[2 * slot]);
  }
  put32(ZPR_SCAN_COUNT, copy_entries(scanner->first_child, -1, 0));
  __atomic_thread_fence(__ATOMIC_RELEASE);
  put32(ZPR_SCAN_MAGIC_WORD, ZPR_SCAN_MAGIC);
  return 0;
}
