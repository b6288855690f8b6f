/* Register models of the VT6511, VT6501 and VT6402 channel boards (see zpr_xpb_timing.h).
 * Each keeps its registers in this process, passes the ICU's registers on and drives
 * slave request 0 from one function per board, called after every change. */
#include <string.h>

#include "sim_internal.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_timing.h"

/* Models three kinds of channel board whose registers and events together decide one interrupt
   request. Register writes and the event functions both change a board's state and then have the
   request worked out afresh, so it follows the state instead of being counted. A board must be
   plugged before its events count, since the event functions ignore a slot that holds another
   kind. Accesses go to the ICU model first, and the rest are handled by kind. */
enum kind { NONE, VT6511, VT6501, VT6402 };

#define VT6511_READY 0x14u
#define VT6511_PENDING 0x28u
#define VT6511_ENABLE 0x2Cu
#define VT6501_SELECT 0x24u
#define VT6501_COUNT 0x34u
#define VT6501_LENGTH 0x38u
#define VT6402_FILL 0x08u
#define VT6402_COMMAND 0x10u
#define VT6402_RISE 0x20u
#define VT6402_FALL 0x24u
#define VT6402_STATUS 0x3Cu

struct board {
  enum kind kind;
  unsigned slot;
  uint32_t regs[16];
  uint32_t count[16], length[16]; /* VT6501 */
  uint32_t fill[8], drain[8];     /* VT6402 */
  unsigned selected;              /* VT6402: channel of the last command, 0 none */
  /* While set, a command stays in its register and has no effect. */
  int stalled;
};

static struct board boards[ZPR_XPB_SLOTS];

static int requesting(const struct board *b) {
  switch (b->kind) {
    case VT6511: return (b->regs[VT6511_PENDING / 4] & b->regs[VT6511_ENABLE / 4] & 0xFFFFu) != 0;
    case VT6501:
      /* A length of 0 switches the channel off. With length 4 the request starts at the fourth
         event and lasts until the count is lowered or the length is raised or cleared. */
      for (unsigned c = 0; c < 16; ++c)
        if (b->length[c] && b->count[c] >= b->length[c]) return 1;
      return 0;
    case VT6402: return (b->regs[VT6402_STATUS / 4] & 0xFFu) != 0;
    default: return 0;
  }
}

static void update(const struct board *b) {
  /* Both directions are needed: without the drop, a request would outlast the state that caused
     it. */
  if (requesting(b)) sim_xpb_slave_request(b->slot, 0);
  else sim_xpb_slave_drop(b->slot, 0);
}

static unsigned vt6501_channel(const struct board *b) { return b->regs[VT6501_SELECT / 4] & 15u; }

static uint32_t read(void *ctx, uint32_t off, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t reg = off & 0x3Cu, v;
  if (sim_xpb_icu_read(b->slot, reg, &v)) return v;
  /* The VT6402's status shares its word with the id byte (bits 24-31). */
  if (b->kind == VT6402 && reg == VT6402_STATUS)
    return (sim_xpb_slot_id(b->slot) & 0xFF000000u) | (b->regs[reg / 4] & 0x00FF00FFu);
  if (reg == SIM_XPB_ID_REG) return sim_xpb_id_register(b->slot);
  if (b->kind == VT6501 && reg == VT6501_COUNT) return b->count[vt6501_channel(b)];
  if (b->kind == VT6501 && reg == VT6501_LENGTH) return b->length[vt6501_channel(b)];
  /* Shows the fill of the channel selected by the last select command, or 0 before there was one. */
  if (b->kind == VT6402 && reg == VT6402_FILL) return b->selected ? b->fill[b->selected - 1] : 0;
  return b->regs[reg / 4];
}

static void vt6402_command(struct board *b, uint32_t value) {
  /* Clearing the low seven bits shows that the command has been taken; a stalled board leaves them
     standing. */
  b->regs[VT6402_COMMAND / 4] = b->stalled ? value : value & ~0x7Fu;
  if (b->stalled) return;
  uint32_t code = value & 0x7Fu;
  /* Codes 8 to 15 select channels 1 to 8, and the choice holds until the next such code. */
  if (code >= 8 && code <= 15) b->selected = code - 7;
  if (code >= 16 && code <= 23) {
    unsigned c = code - 16;
    /* Each command in 16 to 23 takes one drain step from its channel: fill 100 with drain 30 goes
       70, 40, 10, 0. A drain of 0 empties it at once, and the fill cannot wrap below 0. */
    uint32_t d = b->drain[c];
    b->fill[c] = d == 0 || d >= b->fill[c] ? 0 : b->fill[c] - d;
  }
}

static void write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t reg = off & 0x3Cu;
  /* The ICU's own registers end here, without recomputing the board's request. */
  if (sim_xpb_icu_write(b->slot, reg, value)) return;
  if (b->kind == VT6402 && reg == VT6402_STATUS)
    b->regs[reg / 4] = (b->regs[reg / 4] & 0xFFu & ~value) | (value & 0x00FF0000u);
  else if (reg == SIM_XPB_ID_REG) return;
  else if (b->kind == VT6511 && reg == VT6511_PENDING) b->regs[reg / 4] &= ~value;
  else if (b->kind == VT6501 && reg == VT6501_COUNT) b->count[vt6501_channel(b)] = value;
  else if (b->kind == VT6501 && reg == VT6501_LENGTH) b->length[vt6501_channel(b)] = value;
  else if (b->kind == VT6402 && reg == VT6402_COMMAND) vt6402_command(b, value);
  else b->regs[reg / 4] = value;
  /* Clearing the last pending bit drops the request here, and enabling a channel with an event
     already pending raises it. */
  update(b);
}

static const sim_device_ops ops = {.read = read, .write = write};

/* NULL for a slot out of range or holding another kind, which turns the event functions into
   no-ops. */
static struct board *board(unsigned slot, enum kind kind) {
  return slot < ZPR_XPB_SLOTS && boards[slot].kind == kind ? &boards[slot] : NULL;
}

static int plug(unsigned slot, enum kind kind) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  memset(&boards[slot], 0, sizeof boards[slot]);
  boards[slot].kind = kind;
  boards[slot].slot = slot;
  if (kind == VT6511) boards[slot].regs[VT6511_READY / 4] = 0x40u;
  /* Only bits 16-23 of the id are kept; the channel bits in the low byte start clear. */
  if (kind == VT6402) boards[slot].regs[VT6402_STATUS / 4] = sim_xpb_slot_id(slot) & 0x00FF0000u;
  /* The fresh state has nothing pending, so this drops a request left by the board plugged before. */
  update(&boards[slot]);
  return sim_xpb_model_set(slot, &ops, NULL, &boards[slot]);
}

int sim_vt6511_set(unsigned slot) { return plug(slot, VT6511); }
int sim_vt6501_set(unsigned slot) { return plug(slot, VT6501); }
int sim_vt6402_set(unsigned slot) { return plug(slot, VT6402); }

void sim_vt6511_event(unsigned slot, unsigned ch) {
  struct board *b = board(slot, VT6511);
  if (!b || ch < 1 || ch > 16) return;
  /* The event is latched even while its enable bit is clear. */
  b->regs[VT6511_PENDING / 4] |= 1u << (ch - 1);
  update(b);
}

void sim_vt6501_events(unsigned slot, unsigned ch, uint32_t n) {
  struct board *b = board(slot, VT6501);
  if (!b || ch < 1 || ch > 16) return;
  b->count[ch - 1] += n;
  update(b);
}

uint32_t sim_vt6501_length(unsigned slot, unsigned ch) {
  const struct board *b = board(slot, VT6501);
  return b && ch >= 1 && ch <= 16 ? b->length[ch - 1] : 0;
}

void sim_vt6402_fill(unsigned slot, unsigned ch, uint32_t level, uint32_t drain) {
  struct board *b = board(slot, VT6402);
  if (!b || ch < 1 || ch > 8) return;
  b->fill[ch - 1] = level;
  b->drain[ch - 1] = drain;
  uint32_t bit = 1u << (ch - 1);
  /* A status bit is set on each call if either edge is enabled for the channel; the level is not
     compared with a threshold. */
  if ((b->regs[VT6402_RISE / 4] | b->regs[VT6402_FALL / 4]) & bit) b->regs[VT6402_STATUS / 4] |= bit;
  update(b);
}

void sim_vt6402_stall(unsigned slot, int stalled) {
  struct board *b = board(slot, VT6402);
  /* Ending a stall does not run the command left in the register; it has to be written again. */
  if (b) b->stalled = stalled;
}
