/* bench_mcom's anchor: two rings of fixed-size records in one shared-memory object, a
 * doorbell counter each way. */
#ifndef ZPR_BENCH_RING_H
#define ZPR_BENCH_RING_H

#include <stdint.h>

#define BENCH_RING_WORDS 1024u
#define BENCH_RING_MASK (BENCH_RING_WORDS - 1u)
#define BENCH_RING_RECORD 6u /* header, length and four words, as the channels' echo */

struct bench_ring {
  uint32_t rung, served, stop;
  uint32_t cmd_write, cmd_read, res_write, res_read;
  uint32_t cmd[BENCH_RING_WORDS];
  uint32_t res[BENCH_RING_WORDS];
};

#endif
