/* The CAN module firmware's LIN master: each channel's schedule runs one frame per slot;
 * a slave's response becomes reply 4 (6 when the slave stays silent or its frame is bad),
 * laid out as the LIN layer reads it: channel, id, protected id, length, checksum, error,
 * the time in module ticks at 8, the data at 16. */
#include "sim_can3741_lin.h"

#include <string.h>

enum { REPLY_FRAME_RX = 4, REPLY_FRAME_RX_ERROR = 6, ERR_NO_RESPONSE = 1, ERR_CHECKSUM = 2, ERR_LATE = 3 };
#define DATA_QUEUE 4u

void sim_can3741_lin_set(struct sim_can3741_lin *l, const struct sim_vt6450_bus *bus, uint64_t now) {
  memset(l, 0, sizeof *l);
  if (!bus) return;
  l->bus = *bus;
  l->loaded = 1;
  for (unsigned ch = 0; ch < SIM_LIN_CHANNELS; ++ch) l->next_frame[ch] = now + l->bus.channel[ch].slot_ns;
}

static void frame(const struct sim_vt6450_bus *bus, unsigned ch, uint8_t id, uint64_t ticks, sim_can3741_reply_fn reply,
                  void *ctx) {
  const struct sim_lin_frame *f = &bus->channel[ch].frame[id];
  uint8_t r[24] = {(uint8_t)ch, id, sim_lin_protected_id(id)};
  for (unsigned k = 0; k < 8; ++k) r[8 + k] = (uint8_t)(ticks >> (8 * k));
  unsigned kind = REPLY_FRAME_RX;
  if (!f->defined || f->kind == LIN_NONE) {
    r[5] = ERR_NO_RESPONSE;
    kind = REPLY_FRAME_RX_ERROR;
  } else {
    r[3] = (uint8_t)f->length;
    memcpy(r + 16, f->data, f->length);
    const uint8_t sum = sim_lin_checksum(r[2], f->data, f->length);
    r[4] = f->kind == LIN_BADSUM ? (uint8_t)~sum : sum;
    if (f->kind != LIN_OK) {
      r[5] = f->kind == LIN_BADSUM ? ERR_CHECKSUM : ERR_LATE;
      kind = REPLY_FRAME_RX_ERROR;
    }
  }
  uint32_t words[12];
  for (unsigned k = 0; k < 12; ++k) words[k] = (uint32_t)r[2 * k] | (uint32_t)r[2 * k + 1] << 8;
  reply(ctx, DATA_QUEUE + (ch & 1u), kind, 12, words);
}

void sim_can3741_lin_step(struct sim_can3741_lin *l, uint64_t now, uint64_t (*ticks)(void *ctx, uint64_t ns),
                          sim_can3741_reply_fn reply, void *ctx) {
  if (!l->loaded) return;
  for (unsigned ch = 0; ch < 2 && ch < l->bus.channels; ++ch) {
    const struct sim_lin_channel *c = &l->bus.channel[ch];
    if (!c->schedule_length || !c->slot_ns) continue;
    while (l->next_frame[ch] <= now) {
      frame(&l->bus, ch, c->schedule[l->position[ch]], ticks(ctx, l->next_frame[ch]), reply, ctx);
      l->position[ch] = (l->position[ch] + 1) % c->schedule_length;
      l->next_frame[ch] += c->slot_ns;
    }
  }
}
