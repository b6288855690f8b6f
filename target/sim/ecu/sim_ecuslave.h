/* The slave's side of the master-slave protocol over an attached unit's dual-port memory,
 * as the unit's firmware would run it: the start-up synchronisation (signature, slave
 * block, feature list, version following, the closing handshake), the initialisation
 * commands and their verdict, the master-to-slave command ring, and the slave's half of
 * parameter sets and word FIFOs. Plain C over two word accessors (16-bit values at word
 * addresses), so that it runs in a slave process over a channel's memory object or in a
 * board test beside the master. A pass never waits: it does what the memory allows now. */
#ifndef ZPR_SIM_ECUSLAVE_H
#define ZPR_SIM_ECUSLAVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sim_ecuslave_ops {
  uint32_t (*read)(void *ctx, uint32_t word_address);
  void (*write)(void *ctx, uint32_t word_address, uint32_t value);
} sim_ecuslave_ops;

/* The accessors over a VT6421 channel object's words (ctx: the first word), as a unit
 * process maps it: 16-bit cells, and the link cell the process's own to show. */
extern const sim_ecuslave_ops sim_ecuslave_channel_ops;

enum sim_ecuslave_state {
  SIM_ECUSLAVE_START = 0,
  SIM_ECUSLAVE_SHOWN,      /* slave block, features and signature written */
  SIM_ECUSLAVE_ANSWERED,   /* the master's complement seen */
  SIM_ECUSLAVE_NEGOTIATED, /* the master's block taken */
  SIM_ECUSLAVE_INIT,       /* synchronised: reading the initialisation commands */
  SIM_ECUSLAVE_RUN,
  SIM_ECUSLAVE_FAILED, /* the master gave up (0xFFFF in its signature) */
};

#define SIM_ECUSLAVE_LOG 64

typedef struct sim_ecuslave {
  sim_ecuslave_ops ops;
  void *ctx;
  /* what the firmware reports and does (set before the first pass) */
  uint16_t version[2][6];
  int follow;             /* take the master's version when the own one is above it */
  uint16_t feature_count; /* count of the one feature entry; 0: an empty list */
  uint16_t init_result;   /* verdict on the initialisation commands; 0: 0xFFFF (accepted) */
  int silent;             /* never shows its signature */
  int hold_commands;      /* leaves the command ring as it is in this pass */
  int one_command;        /* takes at most one command in this pass */
  /* state */
  int state;
  uint16_t master_block[19];
  uint32_t init_cursor, init_result_cell; /* byte offsets */
  uint16_t cmd_slots, err_slots, cmd_read;
  uint32_t init_commands, init_command[SIM_ECUSLAVE_LOG];
  uint32_t commands;
  uint16_t command[SIM_ECUSLAVE_LOG];
} sim_ecuslave;

void sim_ecuslave_init(sim_ecuslave *s, const sim_ecuslave_ops *ops, void *ctx);
void sim_ecuslave_serve(sim_ecuslave *s);

/* The slave's half of a parameter set, laid out as the master's (byte offsets). */
typedef struct sim_ecuslave_set {
  uint32_t first, writer_cell, reader_cell, marker_cell, semaphores;
  uint16_t type, sets, words;
  uint16_t counter; /* the slave's own counter: read (master to slave) or written (slave to master) */
} sim_ecuslave_set;
/* Master to slave: the next set (queued: the oldest unread still present, newest value:
 * the newest); 1 with its words and number, 0 when nothing new or the set is held. */
int sim_ecuslave_set_read(sim_ecuslave *s, sim_ecuslave_set *p, uint16_t *words, uint16_t *number);
/* Slave to master: writes the next set (queued sets refuse an overrun: 0). */
int sim_ecuslave_set_write(sim_ecuslave *s, sim_ecuslave_set *p, const uint16_t *words);

typedef struct sim_ecuslave_fifo {
  uint32_t ring, write_cell, read_cell, semaphore_cell;
  uint16_t size, index; /* the slave's own index: read (master to slave) or write */
} sim_ecuslave_fifo;
/* Master to slave: up to max words waiting; the number taken. Nothing while the master
 * holds the semaphore (it is dropping the oldest words). */
uint32_t sim_ecuslave_fifo_take(sim_ecuslave *s, sim_ecuslave_fifo *f, uint16_t *out, uint32_t max);
/* Slave to master: as many of n words as fit; the number written. */
uint32_t sim_ecuslave_fifo_put(sim_ecuslave *s, sim_ecuslave_fifo *f, const uint16_t *words, uint32_t n);

#ifdef __cplusplus
}
#endif
#endif
