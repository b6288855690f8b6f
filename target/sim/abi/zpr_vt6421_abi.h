/* The ECU interface board VT6421 as its driver and its model see it, and what an attached
 * slave and the board's protocol layer agree on in the slave's dual-port memory.
 *
 * Board: a 16-register block at 0x11000000 + 64 x slot; per channel (1, 2) a window of
 * 16384 slave words at a 4-byte stride from the slot's fast base + (channel - 1) x 0x10000.
 * Stores pass a write FIFO of 256 stores per channel, drained at the description's rate;
 * a store that meets a full FIFO is lost, a load waits until its channel's FIFO is empty.
 *
 * Launched board: per channel of a VT6421 slot a shared-memory object (a header page, then
 * the slave's words, one 16-bit value per 32-bit cell), mapped by the board process and by
 * the channel's slave process when the description has "ecu <slot>.<channel>". Hand-over as
 * for the I/O boards' dual-port memory (zpr_dpm_abi.h): every store that reaches the
 * memory rings the doorbell, a load waits, bounded, until the slave has served it. */
#ifndef ZPR_VT6421_ABI_H
#define ZPR_VT6421_ABI_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* ---- the board -------------------------------------------------------------------------- */

#define VT6421_BOARD_ID 0xED010000u
#define VT6421_REGS_BASE 0x11000000u
#define VT6421_REGS_STRIDE 64u
#define VT6421_CHANNEL_STRIDE 0x10000u
#define VT6421_WORDS 16384u
#define VT6421_FIFO_STORES 256u

#define VT6421_REG_CONTROL 3     /* bit 0x10 << 4(c-1): channel c's write FIFO held in reset */
#define VT6421_REG_FIFO_STATUS 8 /* nibble 4(c-1): bit 2 half full, bit 3 full */
#define VT6421_REG_9 9
#define VT6421_REG_10 10
#define VT6421_REG_15 15
#define VT6421_CTRL_FIFO_RESET(c) (0x10u << (4u * ((c) - 1u)))
#define VT6421_STATUS_HALF(c) (4u << (4u * ((c) - 1u)))
#define VT6421_STATUS_FULL(c) (8u << (4u * ((c) - 1u)))

/* Cells at the top of each channel's slave memory. */
#define VT6421_LINK_CELL 0x3FFFu /* bit 1: no connection to the slave (the board keeps it) */
#define VT6421_LINK_DOWN 0x2u
#define VT6421_INT_WORD 0x3FFEu /* the slave's non-zero raises the bus slave interrupt; 0 ends it */

/* Lane stores of the 16-bit word form of bytes: upper or lower byte of a slave word. */
#define VT6421_LANE_UPPER 0x40000000u
#define VT6421_LANE_LOWER 0x80000000u

/* FPGA flag words of a channel: the slave sets bits, a store clears the bits written as 1
 * (a set bit between the master's read and its write-back stays set). The acknowledge
 * word after them re-arms the FPGA's interrupt. */
#define VT6421_FPGA_FLAGS 0x3FF0u
#define VT6421_FPGA_FLAG_WORDS 4u
#define VT6421_FPGA_ACK 0x3FF4u

/* ---- the attached-unit layout of the protocol layer (byte offsets) -------------------- */

#define VTMSC_UNIT_SLAVE_AREA 0u
#define VTMSC_UNIT_FEATURES 128u
#define VTMSC_UNIT_MASTER_AREA 4096u
#define VTMSC_UNIT_PARAMETERS 4224u
#define VTMSC_UNIT_RESULT 8192u
#define VTMSC_UNIT_COMMANDS 8194u
#define VTMSC_UNIT_MEMORY 0x8000u
#define VTMSC_MASTER_BLOCK_WORDS 19u
#define VTMSC_SLAVE_BLOCK_WORDS 32u
#define VTMSC_PATTERN_WORDS 8u
#define VTMSC_LIST_END 0xFFFFu
/* The two start-up signatures: 16 characters, two a word, the first in the high byte. */
#define VTMSC_UNIT_MASTER_SIGNATURE "ZPR-MSC-MASTER01"
#define VTMSC_UNIT_SLAVE_SIGNATURE "ZPR-MSC-SLAVE-01"

static inline void vtmsc_signature_words(const char *text, uint16_t out[8]) {
  for (unsigned k = 0; k < 8; ++k)
    out[k] = (uint16_t)((uint16_t)(unsigned char)text[2 * k] << 8 | (unsigned char)text[2 * k + 1]);
}

/* ---- the launched board's channel objects ---------------------------------------------- */

#define ZPR_ECU_SHM_PREFIX "/zpr-ecu."
#define ZPR_ECU_MAGIC 0x5543455Au /* "ZECU" */
#define ZPR_ECU_VERSION 2u
#define ZPR_ECU_HEADER_SIZE 4096u
#define ZPR_ECU_SIZE (ZPR_ECU_HEADER_SIZE + 4u * VT6421_WORDS)
#define ZPR_ECU_SLAVE_EXE "zpr_ecuslave" /* beside the launcher */
#define ZPR_RENDIX_EXE "zpr_rendix"      /* beside the launcher too */

/* What a test makes the slave process do; taken at every doorbell. */
struct zpr_ecu_script {
  uint16_t version1[6];   /* the slave's protocol version of type 1 (major, minor, ...) */
  uint16_t version2[6];   /* type 2 */
  uint32_t follow;        /* 1: a slave whose major is above the master's takes the master's */
  uint32_t feature_count; /* count word of the one feature entry (0: no entry) */
  uint32_t init_result;   /* the verdict on the initialisation commands; 0: 0xFFFF */
  uint32_t silent;        /* 1: the slave shows no pattern */
};

/* The slave's run-time half for a test: the layout of one master-to-slave queued set (the
 * semaphore cells of type 0x202) and one master-to-slave FIFO (byte offsets), and a seed
 * for the random steps the slave takes at each doorbell (reading the set, taking from the
 * FIFO, consuming commands), all slower than the master produces; seed 0: only the
 * command ring, consumed at once. A changed seed or layout starts over, the set where its
 * reader cell says. drain 1: everything is taken at once. */
struct zpr_ecu_run {
  uint32_t seed, drain;
  uint32_t set_first, set_writer, set_reader, set_marker, set_semaphores, set_type, set_sets, set_words;
  uint32_t fifo_ring, fifo_write, fifo_read, fifo_semaphore, fifo_size;
};
#define ZPR_ECU_RUN_LOG 320

struct zpr_ecu_header {
  uint32_t magic; /* written last by the launcher */
  uint32_t version;
  uint32_t words;
  uint32_t slot, channel;
  uint32_t launcher_pid, slave_pid;
  uint32_t rung, served; /* doorbells rung by the board, served by the slave */
  uint64_t board_ns;
  uint32_t slave_sleeping, master_sleeping;
  uint32_t stop;       /* 1: the slave process ends */
  uint32_t drain_rate; /* write FIFO stores per second of board time; 0 at once */
  uint32_t slave;      /* 1: a slave process serves this channel */
  struct zpr_ecu_script script;
  /* The slave's view, for tests: its synchronisation state and what it took. */
  uint32_t sync_state;
  uint32_t init_commands, init_command[8]; /* first words of the initialisation commands */
  uint32_t commands, command[16];          /* run-time command words, in order */
  struct zpr_ecu_run run;
  uint32_t set_values, set_value[ZPR_ECU_RUN_LOG]; /* each set the slave read: word 0 | word 1 << 16 */
  uint32_t fifo_words, fifo_word[ZPR_ECU_RUN_LOG]; /* FIFO words the slave took */
};
#ifdef __cplusplus
static_assert(sizeof(struct zpr_ecu_header) <= ZPR_ECU_HEADER_SIZE, "the header fits its page");
#else
_Static_assert(sizeof(struct zpr_ecu_header) <= ZPR_ECU_HEADER_SIZE, "the header fits its page");
#endif

static inline int zpr_ecu_name(char *buf, size_t len, const char *basemod, unsigned slot, unsigned channel) {
  const char *prefix = "/zpr-base.";
  const char *board = strncmp(basemod, prefix, strlen(prefix)) == 0 ? basemod + strlen(prefix) : basemod + 1;
  return snprintf(buf, len, "%s%s.%u.%u", ZPR_ECU_SHM_PREFIX, board, slot, channel);
}

#endif
