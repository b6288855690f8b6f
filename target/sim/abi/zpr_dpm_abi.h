/* The dual-port memory of an I/O board with a slave processor, as a launched board has
 * it: one shared-memory object per such slot, created by the board launcher, mapped by
 * the board's core processes and by the slave process the launcher starts for it (which
 * maps nothing else). A header page, then the memory's words.
 *
 * Hand-over: every master write rings the doorbell (rung + 1, with the board's time in
 * board_ns); the slave serves, then sets served to the doorbell it has seen. A master read
 * first waits, bounded, until served equals rung, so the slave has served every earlier
 * write; a read when the board's time has moved rings first, so a slave that answers after
 * a time sees it pass. Both counters are futex words; a side wakes the other only when
 * that one said it sleeps (both sides store, then load, sequentially consistent). */
#ifndef ZPR_DPM_ABI_H
#define ZPR_DPM_ABI_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZPR_DPM_SHM_PREFIX "/zpr-dpm."
#define ZPR_DPM_MAGIC 0x4D50445Au /* "ZDPM" */
#define ZPR_DPM_VERSION 1u
#define ZPR_DPM_HEADER_SIZE 4096u
#define ZPR_DPM_WORDS 8192u /* the CAN board's dual-port memory */
#define ZPR_DPM_SIZE (ZPR_DPM_HEADER_SIZE + 4u * ZPR_DPM_WORDS)
#define ZPR_DPM_SLAVE_EXE "zpr_mslave" /* beside the launcher */

/* What a test makes the slave do; the slave takes it at the next doorbell and clears
 * bad_header, oversize and transient_armed once used. */
struct zpr_dpm_script {
  double ack_after_s;
  uint32_t ack_state; /* 0: 12; 0xFFFFFFFF: never answers */
  uint32_t bad_header;
  uint32_t oversize;
  uint32_t hold_semaphore;
  uint32_t fifo_error;
  uint32_t transient_word; /* the master's next read of this word shows transient_value */
  uint32_t transient_value;
  uint32_t transient_armed;
};

struct zpr_dpm_header {
  uint32_t magic; /* written last by the launcher */
  uint32_t version;
  uint32_t words;
  uint32_t slot;
  uint32_t launcher_pid;
  uint32_t slave_pid;
  uint32_t rung;   /* doorbells rung by the master */
  uint32_t served; /* doorbells the slave has served */
  uint64_t board_ns;
  uint32_t slave_sleeping;  /* 1 while the slave waits on rung: a doorbell then wakes it */
  uint32_t master_sleeping; /* 1 while the master waits on served */
  uint32_t reset;           /* incremented by the master: the slave takes the layout below again and starts over */
  uint32_t stop;            /* 1: the slave process ends */
  uint32_t paused;          /* 1: doorbells are answered, nothing is served (a test writes for the slave) */
  /* channel set {A, C, N, S, D} and FIFO pairs {base, count, N} */
  uint32_t ch_base, ch_count, ch_len, ch_stride, ch_divider;
  uint32_t fifo_base, fifo_count, fifo_len;
  struct zpr_dpm_script script;
  uint64_t commands, records; /* the slave's counts */
};

/* The object of a slot of the board whose base-module object is `basemod`. */
static inline int zpr_dpm_name(char *buf, size_t len, const char *basemod, unsigned slot) {
  const char *prefix = "/zpr-base.";
  const char *board = strncmp(basemod, prefix, strlen(prefix)) == 0 ? basemod + strlen(prefix) : basemod + 1;
  return snprintf(buf, len, "%s%s.%u", ZPR_DPM_SHM_PREFIX, board, slot);
}

#endif
