/* The stand-in for an I/O board's slave processor on its side of the master/slave
 * channels: it consumes the command rings, answers the registration command, writes
 * fixed and variable-length result records of registered entries into the data rings
 * within the free space the master's data-read cells give, and runs the slave side of
 * the word FIFOs. Plain C over two word accessors, so that it runs in a slave process of
 * its own over a dual-port memory object, or in a test beside the master.
 *
 * The slave runs only when served: once per doorbell of the master (every master write)
 * and on every master read of a word it writes; its clock is the board's.
 *
 * What the master's registration command does not fix is the stand-in's own:
 *   function 1 (counter): params {L}; each call of the entry gives a fixed record of L
 *     words {call number, call number + 1, ...}.
 *   function 2 (echo): params {send, max}; each call with send words of data gives a
 *     variable-length record of the words sent; a stream record has 1 + (hash % max).
 *   command 0x8003 (echo, with a length word): {entry, words...} gives the entry a record
 *     of the words, in the entry's own form.
 *   command 0x8004 {entry, count, seed}: count records for the entry, written as space
 *     frees: word 0 the entry's record number from 0, then words of a generator seeded
 *     by seed and the record number. */
#ifndef ZPR_SIM_MSLAVE_H
#define ZPR_SIM_MSLAVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_MSLAVE_CHANNELS 8
#define SIM_MSLAVE_ENTRIES 32

enum { SIM_MSLAVE_FN_COUNTER = 1, SIM_MSLAVE_FN_ECHO = 2 };
enum { SIM_MSLAVE_CMD_ECHO = 3, SIM_MSLAVE_CMD_STREAM = 4 };

typedef struct sim_mslave_ops {
  uint32_t (*read)(void *ctx, uint32_t word_address);
  void (*write)(void *ctx, uint32_t word_address, uint32_t value);
} sim_mslave_ops;

/* What a test makes the slave do (all off when zero). */
typedef struct sim_mslave_script {
  double ack_after_s;      /* answer the registration this long after seeing it */
  uint32_t ack_state;      /* state written as the answer: 0 means 12; 0xFFFFFFFF never answers */
  uint32_t bad_header;     /* the next record goes out with this header instead of its entry's */
  uint32_t oversize;       /* the next variable record carries this many words more than sent */
  uint32_t hold_semaphore; /* 1: take FIFO semaphores (cell value 2) and keep them */
  uint32_t fifo_error;     /* error bits the slave shows in FIFO 0's error cell */
} sim_mslave_script;

struct sim_mslave_entry {
  uint32_t function, len; /* len: L of a counter, max of an echo */
  uint32_t send;          /* words of a call with data (echo) */
  uint32_t calls;         /* records produced for the entry */
  uint32_t stream_left, stream_seed;
};

struct sim_mslave_channel {
  uint32_t cmd_read;   /* position in the command ring */
  uint32_t data_write; /* position of the data ring's end mark */
  uint32_t ack_pending;
  double ack_due;
  struct sim_mslave_entry entry[SIM_MSLAVE_ENTRIES];
};

/* A board firmware's own commands and entries (header as in the ring: a command with its
 * flag, or the number of an entry whose function is neither counter nor echo): the number
 * of words after the header it takes, or -1 when it is not its own (then the stand-in's
 * table applies). A registration is shown to it too; the stand-in then keeps the entry
 * and answers it. */
struct sim_mslave;
typedef int (*sim_mslave_command_fcn)(void *ctx, struct sim_mslave *s, uint32_t channel, uint32_t header, uint32_t pos,
                                      double now);

typedef struct sim_mslave {
  sim_mslave_ops ops;
  void *ctx;
  uint32_t base, channels, ring_len, stride, divider;
  uint32_t fifo_base, fifos, fifo_len; /* fifos 0: none */
  uint32_t fifo_rx_write[SIM_MSLAVE_CHANNELS], fifo_tx_read[SIM_MSLAVE_CHANNELS];
  struct sim_mslave_channel ch[SIM_MSLAVE_CHANNELS];
  sim_mslave_script script;
  uint64_t commands, records; /* served so far */
  sim_mslave_command_fcn command_hook;
  void *hook_ctx;
} sim_mslave;

/* Layout of the channels (A, C, N, S, D as the master's) and of the FIFO pairs. */
void sim_mslave_init(sim_mslave *s, const sim_mslave_ops *ops, void *ctx, uint32_t base, uint32_t channels,
                     uint32_t ring_len, uint32_t stride, uint32_t divider);
void sim_mslave_fifos(sim_mslave *s, uint32_t base, uint32_t count, uint32_t ring_len);
/* After the master's initialisation cleared the rings: positions back to 0. */
void sim_mslave_reset(sim_mslave *s);
/* One service pass at board time now (seconds). */
void sim_mslave_serve(sim_mslave *s, double now);

/* Word k of the command ring of a channel from position pos (a command hook's arguments). */
uint32_t sim_mslave_command_word(sim_mslave *s, uint32_t channel, uint32_t pos);
/* A record for an entry of a channel in the entry's form (variable when var): 1, or 0 when
 * the data ring has no room now. */
int sim_mslave_put_record(sim_mslave *s, uint32_t channel, uint32_t entry, int var, uint32_t n, const uint32_t *words);

/* Word addresses of a channel's areas (the master's layout; the write-position cell is
 * the slave's own, after the state cells). */
uint32_t sim_mslave_cmd_ring(const sim_mslave *s, uint32_t i);
uint32_t sim_mslave_data_ring(const sim_mslave *s, uint32_t i);
uint32_t sim_mslave_data_read_cell(const sim_mslave *s, uint32_t i);
uint32_t sim_mslave_cmd_read_cell(const sim_mslave *s, uint32_t i);
uint32_t sim_mslave_state_cell(const sim_mslave *s, uint32_t i);
/* Whether the master reads this word as one the slave writes (the hand-over waits). */
int sim_mslave_writes(const sim_mslave *s, uint32_t word_address);

/* The generator word k of stream record `record` of seed `seed` (k from 1). */
uint32_t sim_mslave_stream_word(uint32_t seed, uint32_t record, uint32_t k);
uint32_t sim_mslave_stream_len(uint32_t seed, uint32_t record, uint32_t max);

#ifdef __cplusplus
}
#endif
#endif
