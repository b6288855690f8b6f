/* A CAN board's slave firmware behind its dual-port memory, for the bus scan. */
#include "sim_internal.h"
#include "zpr_xpb_canfw.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

/* Stands in for a board whose memory is reached through an address and data register pair: the
   word at 0x08 holds a dual-port address, and 0x04 reads or writes the word there. RUN_BIT in the
   register at 0x0C decides whether the firmware's version words show. The setter fills the
   per-slot state and then registers the handlers that work on it. */
#define RUN_BIT 0x400000u

struct canfw {
  unsigned slot;
  struct sim_can_firmware fw;
  uint32_t regs[16];
  uint32_t dp[16]; /* 0x40000 .. 0x4000F */
};

static struct canfw boards[ZPR_XPB_SLOTS];

static uint32_t dp_word(const struct canfw *b, uint32_t address) {
  if (!b->fw.silent && (b->regs[0x0C / 4] & RUN_BIT)) {
    switch (address) {
      case 0x40002: return b->fw.version;
      case 0x40003: return b->fw.user_major;
      case 0x40004: return b->fw.user_minor;
      case 0x40005: return b->fw.user_sub;
      case 0x40006: return b->fw.custom;
      case 0x40007: return b->fw.extra & 0xFFFFu;
      case 0x40008: return b->fw.extra >> 16;
      default: break;
    }
  }
  /* With the run bit clear or the firmware silent, the version addresses also end up here and read
     as plain memory. */
  return address >= 0x40000 && address < 0x40010 ? b->dp[address - 0x40000] : 0;
}

static uint32_t read(void *ctx, uint32_t off, unsigned width) {
  struct canfw *b = ctx;
  (void)width;
  uint32_t v;
  if (sim_xpb_icu_read(b->slot, off & ~3u, &v)) return v;
  if ((off & ~3u) == SIM_XPB_ID_REG) return sim_xpb_id_register(b->slot);
  if ((off & ~3u) == 0x04) return dp_word(b, b->regs[0x08 / 4]);
  return b->regs[(off & 0x3Fu) / 4];
}

static void write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct canfw *b = ctx;
  (void)width;
  if (sim_xpb_icu_write(b->slot, off & ~3u, value)) return;
  if ((off & ~3u) == 0x04) {
    uint32_t a = b->regs[0x08 / 4];
    if (a >= 0x40000 && a < 0x40010) b->dp[a - 0x40000] = value;
    return;
  }
  b->regs[(off & 0x3Fu) / 4] = value;
}

static const sim_device_ops ops = {.read = read, .write = write};

int sim_xpb_can_firmware_set(unsigned slot, const struct sim_can_firmware *fw) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  /* Replacing the whole struct clears registers and memory, so the version words read 0 until
     RUN_BIT is set. */
  boards[slot] = (struct canfw){.slot = slot, .fw = *fw};
  return sim_xpb_model_set(slot, &ops, 0, &boards[slot]);
}
