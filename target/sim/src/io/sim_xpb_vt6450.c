/* The VT6450 LIN board: I/O window, dual-port memory and its firmware's start. The firmware
 * is stepped lazily, at each access, against the board's clock (without moving it). */
#include "sim_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6450.h"
#include "sim_vt6450_fw.h"

#define REG_DP_DATA 0x04u
#define REG_DP_ADDRESS 0x08u
#define REG_CONTROL 0x0Cu
#define REG_VERSION 0x3Cu
#define CTRL_RUN 0x08u
#define CTRL_BITS 0x7Fu
#define VER_XPBPP_OFF 0x1u
/* Word indexes into the dual-port memory. The interrupt cells at 0x7FFE and 0x7FFF act through the
   fast window; the register port treats them as plain memory. */
#define DP_VERSION 0x0000u
#define DP_BURNCOUNT 0x0001u
#define DP_INT_CELL 0x7FFEu
#define DP_INT_TRIGGER 0x7FFFu

enum fw_state { FW_RESET, FW_BOOTING, FW_RUNNING };

struct vt6450 {
  unsigned slot;
  struct sim_vt6450_firmware fw;
  uint32_t control, dp_address, fast_off;
  /* Allocated once and kept when the slot is set up again, so pointers given out by
     sim_xpb_vt6450_dpmem stay valid. */
  volatile uint32_t *dp; /* SIM_VT6450_DP_WORDS, taken when the board is plugged in */
  enum fw_state state;
  uint64_t released;
  uint32_t triggers, acks;
  /* Owned by the board, together with its open trace. NULL means the firmware boots and shows its
     version but drives no bus. */
  struct sim_vt6450_fw *lin; /* the running firmware's state, with a bus description */
};

static struct vt6450 boards[ZPR_XPB_SLOTS];

/* The firmware's interrupts come on the board's slave interrupt 0; reading the interrupt
 * cell takes the request back. */
static void raise_slave(void *context) {
  const struct vt6450 *b = context;
  sim_xpb_slave_request(b->slot, 0);
}

/* Moves the firmware on at an access: reset while CTRL_RUN is clear, booting from the first step
   that sees it set, then running. With boot_ticks 0 all of this happens in one call; with version
   0 the boot never ends. */
static void firmware_step(struct vt6450 *b) {
  if (!(b->control & CTRL_RUN)) {
    b->state = FW_RESET;
    return;
  }
  if (b->state == FW_RESET) {
    b->state = FW_BOOTING;
    b->released = sim_clock_now();
  }
  if (b->state == FW_BOOTING && b->fw.version != 0 && sim_clock_now() - b->released >= b->fw.boot_ticks) {
    b->dp[DP_VERSION] = b->fw.version;
    b->dp[DP_BURNCOUNT] = b->fw.burn_count;
    b->state = FW_RUNNING;
    if (b->lin) sim_vt6450_fw_start(b->lin, b->dp);
    /* The step that starts the LIN firmware does not also run it; its first step comes with the
       next access. */
    return;
  }
  if (b->state == FW_RUNNING && b->lin) sim_vt6450_fw_step(b->lin);
}

/* Shifts the addressed bytes down and masks them: word 0xA1B2C3D4 at offset 1 with width 8 gives
   0xC3. */
static uint32_t narrow(uint32_t word, uint32_t offset, unsigned width) {
  const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  return (word >> ((offset & 3u) * 8u)) & mask;
}

/* Turns a byte offset into a word index, 0x1FFFC into 0x7FFF. Offsets past the end wrap around,
   which needs SIM_VT6450_DP_WORDS to be a power of two. */
static uint32_t dp_index(uint32_t off) { return (off >> 2) & (SIM_VT6450_DP_WORDS - 1u); }

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  struct vt6450 *b = ctx;
  uint32_t v;
  if (sim_xpb_icu_read(b->slot, off & ~3u, &v)) return narrow(v, off, width);
  switch (off & ~3u) {
    case REG_DP_DATA:
      firmware_step(b);
      /* The address stays where it is after an access, so the master has to write it again for the
         next word. */
      v = b->dp[b->dp_address & (SIM_VT6450_DP_WORDS - 1u)];
      break;
    case REG_DP_ADDRESS: v = b->dp_address; break;
    case REG_CONTROL: v = b->control; break;
    /* Bit 0 of the slot's id gives way to the bit the master last wrote to this register. */
    case REG_VERSION: v = (sim_xpb_slot_id(b->slot) & ~VER_XPBPP_OFF) | b->fast_off; break;
    default: v = 0; break;
  }
  return narrow(v, off, width);
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct vt6450 *b = ctx;
  (void)width;
  if (sim_xpb_icu_write(b->slot, off & ~3u, value)) return;
  switch (off & ~3u) {
    case REG_DP_DATA:
      b->dp[b->dp_address & (SIM_VT6450_DP_WORDS - 1u)] = value;
      firmware_step(b);
      break;
    case REG_DP_ADDRESS: b->dp_address = value; break;
    case REG_CONTROL:
      /* The bits outside CTRL_BITS are dropped and read back as 0. The step that follows makes a
         reset or release count from this very write. */
      b->control = value & CTRL_BITS;
      firmware_step(b);
      break;
    case REG_VERSION: b->fast_off = value & VER_XPBPP_OFF; break;
    default: break;
  }
}

static uint32_t fast_read(void *ctx, uint32_t off, unsigned width) {
  struct vt6450 *b = ctx;
  /* The step comes before the read, so the value returned includes what the firmware has just
     written. */
  firmware_step(b);
  const uint32_t i = dp_index(off);
  if (i == DP_INT_CELL) {
    ++b->acks;
    sim_xpb_slave_drop(b->slot, 0);
  }
  return narrow(b->dp[i], off, width);
}

static void fast_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct vt6450 *b = ctx;
  const uint32_t i = dp_index(off);
  if (width >= 32) {
    b->dp[i] = value;
  } else {
    /* A narrow write keeps the rest of the word: width 16 at offset 2 gives shift 16 and mask
       0xFFFF0000, so the lower half stays. */
    const uint32_t shift = (off & 3u) * 8u, mask = ((1u << width) - 1u) << shift;
    b->dp[i] = (b->dp[i] & ~mask) | ((value << shift) & mask);
  }
  if (i == DP_INT_TRIGGER) ++b->triggers;
  firmware_step(b);
}

static const sim_device_ops regs = {.read = regs_read, .write = regs_write};
static const sim_device_ops fast = {.read = fast_read, .write = fast_write};

/* Plugs a board into the slot or starts it anew with empty memory and counters. fw must not be
   NULL. Returns -1 for a bad slot, no memory or a bus file that does not load. */
int sim_xpb_vt6450_set(unsigned slot, const struct sim_vt6450_firmware *fw) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  struct vt6450 *b = &boards[slot];
  if (!b->dp && !(b->dp = calloc(SIM_VT6450_DP_WORDS, sizeof *b->dp))) return -1;
  for (uint32_t i = 0; i < SIM_VT6450_DP_WORDS; ++i) b->dp[i] = 0;
  b->slot = slot;
  b->fw = *fw;
  b->control = b->dp_address = b->fast_off = 0;
  b->state = FW_RESET;
  b->triggers = b->acks = 0;
  if (b->lin) {
    /* The trace has to be closed first, as its handle is held in the state freed next. */
    if (b->lin->trace) fclose(b->lin->trace);
    free(b->lin);
    b->lin = NULL;
  }
  if (fw->bus_file) {
    if (!(b->lin = calloc(1, sizeof *b->lin))) return -1;
    b->lin->raise = raise_slave;
    b->lin->raise_context = b;
    if (sim_vt6450_bus_load(&b->lin->bus, fw->bus_file) != 0) {
      free(b->lin);
      /* Cleared so that a later call does not free the same state twice. */
      b->lin = NULL;
      return -1;
    }
    if (fw->trace_file) {
      b->lin->trace = fopen(fw->trace_file, "w");
      char key[16];
      snprintf(key, sizeof key, "lin_trace%u", slot);
      sim_directory_note(key, fw->trace_file);
    }
  }
  return sim_xpb_model_set(slot, &regs, &fast, b);
}

volatile uint32_t *sim_xpb_vt6450_dpmem(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].dp : 0; }
uint32_t sim_xpb_vt6450_control(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].control : 0; }
uint32_t sim_xpb_vt6450_triggers(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].triggers : 0; }
uint32_t sim_xpb_vt6450_acks(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].acks : 0; }

/* Boards the bus description put in slots get the model at start: a firmware that answers
 * as revision 1.6, and the LIN bus of ZPR_SIM_VT6450_BUS="slot:file,..." with its trace in
 * file.trace. */
void sim_xpb_vt6450_start(void) {
  const char *spec = getenv("ZPR_SIM_VT6450_BUS");
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (sim_xpb_slot_id(slot) >> 16 != 0xED03u) continue;
    /* Static because the board keeps a copy of fw with pointers to these names, which must outlive
       this function. */
    static char bus[ZPR_XPB_SLOTS][256], trace[ZPR_XPB_SLOTS][264];
    bus[slot][0] = 0;
    for (const char *p = spec; p && *p;) {
      const char *end = strchr(p, ',');
      const size_t n = end ? (size_t)(end - p) : strlen(p);
      unsigned s = 0;
      int used = 0;
      /* %n stores where the name starts and does not count in sscanf's result, hence the 1. For
         "3:lin.txt" n is 9 and used is 2, so 7 characters are copied. Empty names, and names that
         do not fit with their terminator, are passed over. */
      if (sscanf(p, "%u:%n", &s, &used) == 1 && s == slot && n > (size_t)used && n - (size_t)used < sizeof bus[slot]) {
        memcpy(bus[slot], p + used, n - (size_t)used);
        bus[slot][n - (size_t)used] = 0;
      }
      p = end ? end + 1 : NULL;
    }
    /* At most 255 characters plus the 6 of ".trace" and the terminator make 262, which fits in
       264. */
    snprintf(trace[slot], sizeof trace[slot], "%.255s.trace", bus[slot]);
    struct sim_vt6450_firmware fw = {.version = 0x0B10,
                                     .burn_count = 1,
                                     .boot_ticks = 0,
                                     .bus_file = bus[slot][0] ? bus[slot] : NULL,
                                     .trace_file = bus[slot][0] ? trace[slot] : NULL};
    if (sim_xpb_vt6450_set(slot, &fw) != 0) sim_fatal("VT6450: the LIN bus description cannot be read");
  }
}
