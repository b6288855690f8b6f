/* The peripheral bus behind the register accessors: per slot a 64-byte register window
 * and an 8 MiB fast window. Which board sits in a slot, and its plain registers, live in
 * the per-board object, so every core sees the same bus; board models plug in per slot. */
#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "zpr_dpm_sim.h"
#include "zpr_xpb_emul.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6450.h"
#include "zpr_xpb_vt6442.h"
#include "zpr_xpb_vt6421.h"

/* A byte offset into either area splits by division: offset 0xC4 in the register area is slot 3,
   register 4, and 0x01800010 in the fast area is slot 3, offset 0x10. */
#define SLOT_WINDOW 0x40u
#define FAST_WINDOW 0x00800000u

/* Either table, or a single handler in it, may be null; accesses then take the fallback of the
   window functions. Both tables share the one ctx. */
struct board_model {
  const sim_device_ops *regs, *fast;
  void *ctx;
};

/* Plain memory of this process, written without atomics, unlike the slot words in the per-board
   object. */
static struct board_model models[ZPR_XPB_SLOTS];

static volatile uint32_t *bm_word(uint32_t offset) {
  return (volatile uint32_t *)((char *)sim_basemod_object() + offset);
}

/* field is a byte offset within the slot's record, not a word index. */
static volatile uint32_t *slot_word(unsigned slot, uint32_t field) {
  return bm_word(ZPR_BM_SLOTS + slot * ZPR_BM_SLOT_STRIDE + field);
}

/* The acquire pairs with the release in sim_xpb_slot_set. A slot number out of range reads as an
   empty slot. */
uint32_t sim_xpb_slot_id(unsigned slot) {
  return slot < ZPR_XPB_SLOTS ? __atomic_load_n(slot_word(slot, ZPR_BM_SLOT_ID), __ATOMIC_ACQUIRE) : SIM_XPB_EMPTY_ID;
}

int32_t sim_xpb_slot_type(unsigned slot) {
  return slot < ZPR_XPB_SLOTS ? (int32_t)__atomic_load_n(slot_word(slot, ZPR_BM_SLOT_TYPE), __ATOMIC_ACQUIRE) : -1;
}

/* An unstable board's bit 16 flips at every read of its id register in this process. */
uint32_t sim_xpb_id_register(unsigned slot) {
  static unsigned reads[ZPR_XPB_SLOTS];
  uint32_t id = sim_xpb_slot_id(slot);
  /* The range test comes first because slot also indexes reads[] and the flags word. The first
     read gives the stored id and the second the flipped one: 0xED030000, then 0xED020000, then
     0xED030000 again. */
  if (slot >= ZPR_XPB_SLOTS || !(__atomic_load_n(slot_word(slot, ZPR_BM_SLOT_FLAGS), __ATOMIC_ACQUIRE) & 1u)) return id;
  return id ^ ((reads[slot]++ & 1u) << 16);
}

/* The type is stored before the id, both with release, so a core that sees the new id through an
   acquire load also sees the type that belongs to it. */
void sim_xpb_slot_set(unsigned slot, uint32_t id, int32_t type) {
  if (slot >= ZPR_XPB_SLOTS) return;
  __atomic_store_n(slot_word(slot, ZPR_BM_SLOT_TYPE), (uint32_t)type, __ATOMIC_RELEASE);
  __atomic_store_n(slot_word(slot, ZPR_BM_SLOT_ID), id, __ATOMIC_RELEASE);
}

/* Bit n stands for slot n: boards of type 33 or 35 in slots 2 and 5 give 0x24. */
uint32_t sim_xpb_preset_slots(void) {
  uint32_t bits = 0;
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    const int32_t type = sim_xpb_slot_type(slot);
    if (sim_xpb_slot_id(slot) != SIM_XPB_EMPTY_ID && (type == 33 || type == 35)) bits |= 1u << slot;
  }
  return bits;
}

/* Replaces the slot's whole entry; null tables hand the slot back to the plain registers. The
   pointers are kept, so tables and ctx must outlive the entry. */
int sim_xpb_model_set(unsigned slot, const sim_device_ops *regs, const sim_device_ops *fast, void *ctx) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  models[slot] = (struct board_model){regs, fast, ctx};
  return 0;
}

/* All three outputs are written on success, so none may be null; on -1 they stay untouched. */
int sim_xpb_model_get(unsigned slot, const sim_device_ops **regs, const sim_device_ops **fast, void **ctx) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  *regs = models[slot].regs;
  *fast = models[slot].fast;
  *ctx = models[slot].ctx;
  return 0;
}

/* Cuts a byte or half word out of a 32-bit word: 0xED030000 at offset 2 with width 16 gives
   0xED03. Width 32 has its own mask because shifting a 32-bit value by 32 is undefined. */
static uint32_t narrow(uint32_t word, uint32_t offset, unsigned width) {
  uint32_t shift = (offset & 3u) * 8u;
  uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  return (word >> shift) & mask;
}

/* The first source that answers wins: emulator, board model, ICU, then the plain registers. A
   model gets the raw offset and width and must narrow its result itself; the other sources give
   whole words that are narrowed here. */
static uint32_t window_read(unsigned slot, uint32_t reg, unsigned width) {
  const struct board_model *m = &models[slot];
  uint32_t icu, emulated;
  if (sim_xpb_emulated_read(slot, reg, &emulated)) return narrow(emulated, reg, width);
  if (m->regs && m->regs->read) return m->regs->read(m->ctx, reg, width);
  if (sim_xpb_icu_read(slot, reg & ~3u, &icu)) return narrow(icu, reg, width);
  uint32_t id = sim_xpb_slot_id(slot);
  if (id == SIM_XPB_EMPTY_ID) return narrow(SIM_XPB_EMPTY_ID, reg, width);
  uint32_t word =
      (reg & ~3u) == SIM_XPB_ID_REG
          ? sim_xpb_id_register(slot)
          : __atomic_load_n(bm_word(ZPR_BM_SLOT_REGS + slot * ZPR_BM_SLOT_REGS_STRIDE + (reg & ~3u)), __ATOMIC_ACQUIRE);
  return narrow(word, reg, width);
}

/* Bypasses the access log, but is otherwise a real read: on an unstable board, reading the id
   register here also advances the flip. */
uint32_t sim_xpb_board_word(unsigned slot, uint32_t reg) {
  return slot < ZPR_XPB_SLOTS ? window_read(slot, reg & ~3u, 32) : 0;
}

static uint32_t regs_read(void *ctx, uint32_t offset, unsigned width) {
  (void)ctx;
  unsigned slot = offset / SLOT_WINDOW;
  uint32_t reg = offset % SLOT_WINDOW;
  uint32_t value = window_read(slot, reg, width);
  /* Logged after the read, since the value is only known then; regs_write logs before it acts, so
     dropped writes are logged too. */
  sim_xpb_log_access(slot, reg, value, 0);
  return value;
}

/* The id register only opens and closes a fast board's window; its value stays. */
static void window_write(unsigned slot, uint32_t reg, uint32_t value, unsigned width) {
  const struct board_model *m = &models[slot];
  /* The emulator is told only the slot, not the value: when it claims the slot, the write ends
     here and no model sees it. */
  if (sim_xpb_emulated_write(slot)) return;
  if (m->regs && m->regs->write) {
    m->regs->write(m->ctx, reg, value, width);
    return;
  }
  /* Only full-word writes are offered to the ICU; narrower ones go on to the plain registers. */
  if (width >= 32 && sim_xpb_icu_write(slot, reg, value)) return;
  if (sim_xpb_slot_id(slot) == SIM_XPB_EMPTY_ID || (reg & ~3u) == SIM_XPB_ID_REG) return;
  volatile uint32_t *w = bm_word(ZPR_BM_SLOT_REGS + slot * ZPR_BM_SLOT_REGS_STRIDE + (reg & ~3u));
  if (width >= 32) {
    __atomic_store_n(w, value, __ATOMIC_RELEASE);
    return;
  }
  /* Merges a narrow write into its word: 0x5A with width 8 at offset 1 turns 0x11223344 into
     0x11225A44. A failed exchange reloads old and the merge is redone, so another core's write to
     the neighbouring bytes is not lost. */
  uint32_t shift = (reg & 3u) * 8u, mask = ((1u << width) - 1u) << shift;
  uint32_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(w, &old, (old & ~mask) | ((value << shift) & mask), 1, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED)) {}
}

static void regs_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  (void)ctx;
  unsigned slot = offset / SLOT_WINDOW;
  uint32_t reg = offset % SLOT_WINDOW;
  sim_xpb_log_access(slot, reg, value, 1);
  window_write(slot, reg, value, width);
}

/* Without a model's read handler an empty slot answers with the empty id, and an occupied one with
   0. Fast accesses are not logged. */
static uint32_t fast_read(void *ctx, uint32_t offset, unsigned width) {
  (void)ctx;
  unsigned slot = offset / FAST_WINDOW;
  const struct board_model *m = &models[slot];
  if (m->fast && m->fast->read) return m->fast->read(m->ctx, offset % FAST_WINDOW, width);
  return sim_xpb_slot_id(slot) == SIM_XPB_EMPTY_ID ? narrow(SIM_XPB_EMPTY_ID, offset, width) : 0;
}

static void fast_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  (void)ctx;
  unsigned slot = offset / FAST_WINDOW;
  const struct board_model *m = &models[slot];
  if (m->fast && m->fast->write) m->fast->write(m->ctx, offset % FAST_WINDOW, value, width);
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};
static const sim_device_ops fast_ops = {.read = fast_read, .write = fast_write};

/* The fast windows are registered only when the board has them. The scanner entries can be written
   before the board models start, because they take types and firmware records from the per-board
   object and not from models[]. */
void sim_xpb_start(void) {
  if (sim_dev_register(SIM_XPB_SLOT_BASE, ZPR_XPB_SLOTS * SLOT_WINDOW, &regs_ops, NULL, "xpb-slots") != 0 ||
      (sim_board_xpb_fast_windows() && sim_dev_register(SIM_XPB_FAST_BASE, ZPR_XPB_SLOTS * FAST_WINDOW, &fast_ops, NULL, "xpb-fast") != 0))
    sim_fatal("cannot register the bus windows");
  sim_xpb_emulator_start();
  sim_scanner_firmware();
  sim_xpb_serial_start();
  sim_xpb_hil_start();
  sim_xpb_vt6450_start();
  sim_xpb_fpga_start();
  sim_xpb_vt6442_start();
  sim_dpm_start();
  sim_vt6421_start();
}
