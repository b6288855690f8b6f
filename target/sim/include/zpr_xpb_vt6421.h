/* The ECU interface board VT6421 behind a bus slot (zpr_vt6421_abi.h): its register block,
 * the two channel windows onto the slaves' memories, the write FIFO per channel and the
 * cells the board keeps. A launched board maps each channel's shared-memory object at
 * boot; a test board attaches the model with memory of its own. */
#ifndef ZPR_XPB_VT6421_H
#define ZPR_XPB_VT6421_H

#include <stdint.h>

#include "../abi/zpr_vt6421_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The model behind a slot with memory of its own (link up, FIFOs empty); drain_rate in
 * stores per second of board time, 0 drains at once. 0, or -1. */
int sim_vt6421_attach(unsigned slot, uint32_t drain_rate);
void sim_vt6421_detach(unsigned slot);
/* A launched board's VT6421 slots, mapped from their objects (at boot). */
void sim_vt6421_start(void);

/* The slave's side of a channel (1 or 2): its words, null when the slot has no model. */
volatile uint32_t *sim_vt6421_words(unsigned slot, unsigned channel);
struct zpr_ecu_header *sim_vt6421_header(unsigned slot, unsigned channel); /* null: local memory */
void sim_vt6421_link_set(unsigned slot, unsigned channel, int connected);
void sim_vt6421_drain_rate_set(unsigned slot, unsigned channel, uint32_t drain_rate);
/* The slave sets FPGA flag bits (or-ed in) or writes its interrupt word. */
void sim_vt6421_fpga_set(unsigned slot, unsigned channel, unsigned index, uint32_t bits);
void sim_vt6421_slave_interrupt(unsigned slot, unsigned channel, uint32_t value);
int sim_vt6421_interrupt_pending(unsigned slot, unsigned channel);
/* Until the channel's slave process has served every doorbell. */
void sim_vt6421_sync(unsigned slot, unsigned channel);

uint32_t sim_vt6421_fifo_level(unsigned slot, unsigned channel);
struct sim_vt6421_counts {
  uint64_t stores, lost, loads; /* of the channel */
  uint64_t status_reads;        /* of the board */
};
struct sim_vt6421_counts sim_vt6421_counts_get(unsigned slot, unsigned channel);

/* Every access of the slot in order: a store as it meets the FIFO ('s', or 'x' when lost),
 * a load ('l'), a status read ('S', word 0, the status), another register ('R'/'W'). */
typedef void (*sim_vt6421_observer)(void *ctx, unsigned slot, unsigned channel, int kind, uint32_t word, uint32_t value);
void sim_vt6421_observe(sim_vt6421_observer fn, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
