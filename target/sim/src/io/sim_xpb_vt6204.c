/* VT6204 interrupt registers (see zpr_xpb_vt6204.h). */
#include <string.h>

#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6204.h"

/* Models four interrupt groups, each with an enable and a status register of 16 channel bits, and
   drives one bus slave request per group. Events set status bits and bus writes clear them; after
   either, update works out all four requests again from status AND enable. sim_vt6204_set has to
   come first, since events for a slot that is not plugged are dropped. */
#define WORDS 0x110u /* the window up to the last status register */
#define ENABLE(k) ((0x404u + 0x10u * (k)) / 4)
#define STATUS(k) ((0x408u + 0x10u * (k)) / 4)

struct board {
  int plugged;
  unsigned slot;
  uint32_t words[WORDS];
};

static struct board boards[ZPR_XPB_SLOTS];

static void update(const struct board *b) {
  for (unsigned k = 0; k < 4; ++k) {
    if (b->words[STATUS(k)] & b->words[ENABLE(k)] & 0xFFFFu) sim_xpb_slave_request(b->slot, k);
    else sim_xpb_slave_drop(b->slot, k);
  }
}

static int status_kind(uint32_t word) {
  for (unsigned k = 0; k < 4; ++k)
    if (word == STATUS(k)) return (int)k;
  return -1;
}

static uint32_t read(void *ctx, uint32_t off, unsigned width) {
  const struct board *b = ctx;
  (void)width;
  uint32_t w = off / 4;
  if (w >= WORDS) return 0;
  if (status_kind(w) < 0) return b->words[w];
  uint32_t bits = b->words[w] & 0xFFFFu;
  /* The lowest pending channel, counted from 1, goes into bits 27-31: status 0x0014 reads as
     0x18000014. The test for 0 is needed because __builtin_ctz(0) is undefined. */
  uint32_t lowest = bits ? (uint32_t)__builtin_ctz(bits) + 1 : 0;
  return lowest << 27 | bits;
}

static void write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t w = off / 4;
  if (w >= WORDS) return;
  /* A written 1 clears its pending bit and a 0 leaves it, so a handler can acknowledge just the
     channels it has seen. */
  if (status_kind(w) >= 0) b->words[w] &= ~(value & 0xFFFFu);
  else b->words[w] = value;
  update(b);
}

static const sim_device_ops ops = {.read = read, .write = write};

int sim_vt6204_set(unsigned slot) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  memset(&boards[slot], 0, sizeof boards[slot]);
  boards[slot].plugged = 1;
  boards[slot].slot = slot;
  /* All words are zero here, so this drops any request left from the slot's earlier state; it
     needs slot set first. */
  update(&boards[slot]);
  return sim_xpb_model_set(slot, NULL, &ops, &boards[slot]);
}

void sim_vt6204_event(unsigned slot, unsigned kind, unsigned ch) {
  if (slot >= ZPR_XPB_SLOTS || !boards[slot].plugged || kind > 3 || ch < 1 || ch > 16) return;
  boards[slot].words[STATUS(kind)] |= 1u << (ch - 1);
  update(&boards[slot]);
}
