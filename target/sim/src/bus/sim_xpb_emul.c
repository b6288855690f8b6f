/* The register emulator: control and data words in the base-module object, and the
 * answers of an emulated slot's window. */
#include "sim_internal.h"
#include "zpr_xpb_emul.h"
#include "zpr_xpb_sim.h"

/* Eight 32-bit words per slot. The data device is registered for 0x1000 bytes, but offsets from
   this size on read as 0 and drop writes. */
#define DATA_SIZE (ZPR_XPB_SLOTS * 32u)

static volatile uint32_t *bm_word(uint32_t offset) {
  return (volatile uint32_t *)((char *)sim_basemod_object() + offset);
}

uint32_t sim_xpb_emulator_control(void) { return __atomic_load_n(bm_word(ZPR_BM_EMULATOR_CONTROL), __ATOMIC_ACQUIRE); }

int sim_xpb_slot_emulated(unsigned slot) {
  /* One load serves both tests, so the global bit and the slot's bit come from the same control
     value. */
  uint32_t c = sim_xpb_emulator_control();
  return slot < ZPR_XPB_SLOTS && (c & SIM_EMULATOR_GLOBAL) && (c >> slot & 1u);
}

/* Bits 2 to 4 of reg pick the word, so the window repeats every 32 bytes: reg 0x24 gives word 1.
   Returns 0 and leaves *value alone when the slot is not emulated. */
int sim_xpb_emulated_read(unsigned slot, uint32_t reg, uint32_t *value) {
  if (!sim_xpb_slot_emulated(slot)) return 0;
  *value = __atomic_load_n(bm_word(ZPR_BM_EMULATOR_DATA + slot * 32u + ((reg >> 2) & 7u) * 4u), __ATOMIC_ACQUIRE);
  return 1;
}

/* Takes no value: the stored answers change through data_write, not through writes to the slot. */
int sim_xpb_emulated_write(unsigned slot) { return sim_xpb_slot_emulated(slot); }

static uint32_t control_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  return off == 0 ? sim_xpb_emulator_control() : 0;
}

static void control_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  /* Only the low 17 bits are kept. */
  if (off == 0) __atomic_store_n(bm_word(ZPR_BM_EMULATOR_CONTROL), value & 0x1FFFFu, __ATOMIC_RELEASE);
}

static uint32_t data_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  return off < DATA_SIZE ? __atomic_load_n(bm_word(ZPR_BM_EMULATOR_DATA + (off & ~3u)), __ATOMIC_ACQUIRE) : 0;
}

static void data_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  /* Width is ignored: a narrow write at 0x26 replaces the whole word at 0x24. */
  if (off < DATA_SIZE) __atomic_store_n(bm_word(ZPR_BM_EMULATOR_DATA + (off & ~3u)), value, __ATOMIC_RELEASE);
}

static const sim_device_ops control_ops = {.read = control_read, .write = control_write};
static const sim_device_ops data_ops = {.read = data_read, .write = data_write};

void sim_xpb_emulator_start(void) {
  if (sim_dev_register(SIM_EMULATOR_CONTROL, 0x1000u, &control_ops, NULL, "xpb-emulator") != 0 ||
      sim_dev_register(SIM_EMULATOR_DATA, 0x1000u, &data_ops, NULL, "xpb-emulator-data") != 0)
    sim_fatal("cannot register the register emulator");
}
