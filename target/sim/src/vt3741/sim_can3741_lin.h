/* The CAN module firmware's LIN master (variant 1): the schedules of a bus description run
 * against its simulated slave nodes (the VT6450 stand-in's bus, sim_vt6450_fw.h), every frame
 * answered as a reply record on master/slave channel 4 + LIN channel. */
#ifndef SIM_CAN3741_LIN_H
#define SIM_CAN3741_LIN_H

#include <stdint.h>

#include "sim_vt6450_fw.h"

struct sim_can3741_lin {
  int loaded;
  struct sim_vt6450_bus bus;
  uint64_t next_frame[SIM_LIN_CHANNELS];
  unsigned position[SIM_LIN_CHANNELS];
};

/* Puts one reply (its bytes two to a word, the first in the low half) on a channel. */
typedef int (*sim_can3741_reply_fn)(void *ctx, unsigned queue, unsigned entry, unsigned n, const uint32_t *words);

void sim_can3741_lin_set(struct sim_can3741_lin *l, const struct sim_vt6450_bus *bus, uint64_t now);
void sim_can3741_lin_step(struct sim_can3741_lin *l, uint64_t now, uint64_t (*ticks)(void *ctx, uint64_t ns),
                          sim_can3741_reply_fn reply, void *ctx);

#endif
