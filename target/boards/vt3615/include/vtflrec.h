/* The flight recorder: the application registers variables and writes their values with
 * time stamps from its tasks into 8-byte records (vtflrec_*); the storage engine
 * (vtflash_flight_rec_*) collects the words in RAM units of the board's program buffer and queues each full unit
 * to the background flash machine, never waiting for the flash, in a DATA chain used
 * linearly or as a ring whose oldest blocks are erased two ahead of the writer. */
#ifndef ZPR_VTFLREC_H
#define ZPR_VTFLREC_H

#include <stdint.h>

#include "vtflash.h"
#include "vtflash_cmd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTFLREC_SLOT 4u
#define VTFLREC_CONFIG_OFFSET 0x28000u /* slot 4's region of the HEAD block */
#define VTFLREC_TABLE_OFFSET 0x80u
#define VTFLREC_VARIABLES 250u
#define VTFLREC_NAME_MAX 121u
#define VTFLREC_UNIT_BYTES (4u * VTFLASH_UNIT_WORDS) /* the board's command unit */
#define VTFLREC_FIRST_OFFSET 128u
#define VTFLREC_VERSION 0x00010000u

enum { VTFLREC_LINEAR = 0, VTFLREC_RING = 1 };
enum { VTFLREC_RUNNING = 0, VTFLREC_ALL_PENDING = 1, VTFLREC_WAIT_RECYCLE = 2 };
/* Results of the engine and of vtflrec_write. */
enum {
  VTFLREC_OK = 0,
  VTFLREC_FULL = 1,
  VTFLREC_LOST = 9, /* also: a command could not be queued */
  VTFLREC_FLASH_FAILED = 10,
  VTFLREC_NOT_STORED = 13,
  VTFLREC_BAD_OVERWRITE = 14
};
/* Record kinds in the top byte of word 1. */
enum { VTFLREC_KIND_START = 0xFB, VTFLREC_KIND_LOST = 0xFC, VTFLREC_KIND_CLOCK = 0xFD, VTFLREC_KIND_TIMEBASE = 0xFE };

typedef struct VtFlRecState {
  uint32_t first_block;
  uint16_t block_count, mode, demand, full;
  uint32_t *units; /* unit_count units of VTFLASH_UNIT_WORDS */
  uint16_t unit_count;
  uint16_t fill_unit, word_position;
  uint32_t *indexes; /* write command index per unit */
  uint16_t oldest_pending, pending, stop;
  uint32_t lost_words;
  uint32_t current_block, offset;
  uint16_t current_sequence, recycle_position;
  uint32_t recycle_block;
  uint16_t recycles_pending, oldest_recycle;
  /* The three commands of each pending recycle: all three are collected by their own
   * index, whatever the counter did in between. */
  uint32_t recycle_indexes[4][3];
  uint16_t recycle_slot;
  uint32_t first_offset;
  uint32_t (*headers)[32]; /* the chain's block headers in chain order */
  uint32_t *blocks;        /* the chain's block addresses in chain order */
  vtflash_unit_state flush; /* what the exit flush programs */
} VtFlRecState;

extern VtFlRecState VTFlRecStateHandle;

VtFlRecState *vtflash_flight_rec_init(vtflash_handle_type *handle, VtFlRecState *state);
int vtflash_flight_rec_write32(VtFlRecState *state, uint32_t count, const uint32_t *words);
int vtflash_flight_rec_overwrite32(VtFlRecState *state, uint32_t count, const uint32_t *words);
int vtflash_flight_rec_exec_check(VtFlRecState *state);
void vtflash_flight_rec_border_get(VtFlRecState *state);

/* The recorder's interface. */
typedef struct VtFlRecTimeStamp {
  uint32_t high, low;
} VtFlRecTimeStamp;

typedef struct VtFlRecVariableEntry {
  uint32_t used; /* 0 in a used entry */
  uint8_t type, id;
  char name[VTFLREC_NAME_MAX + 1];
} VtFlRecVariableEntry;

extern uint32_t VtFlRecConfigHeader[32];
extern VtFlRecVariableEntry VtFlRecInitTable[VTFLREC_VARIABLES + 1];
extern VtFlRecTimeStamp VTFlRecInitTbStamp, VTFlRecRefTbStamp, VTFlRecLastTbStamp;
extern uint32_t VtFlRecRTCStamp[2];
extern int VtFlRecInitDone, VtFlRecFirstCall;

void vtflrec_vcm_register(void);
void vtflrec_initialize(uint32_t mode, uint32_t blocks);
int vtflrec_add_variable(const char *name, uint8_t type, uint8_t *id);
void vtflrec_start(void);
int vtflrec_write(VtFlRecState *state, uint32_t id, const uint32_t *value);
int vtflrec_write_int32(uint32_t id, int32_t value);
int vtflrec_write_float32(uint32_t id, float value);
/* The time stamp at board time t (seconds): ticks of the board's recorder clock
 * (VTFLREC_TICK, vtflash_board.h) since the initialisation. */
VtFlRecTimeStamp vtflrec_time_stamp(double t);

/* Layouts (no flash, no board state). */
VtFlRecTimeStamp vtflrec_absolute_stamp(double t);
VtFlRecTimeStamp vtflrec_stamp_since(VtFlRecTimeStamp now, VtFlRecTimeStamp init, VtFlRecTimeStamp ref);
void vtflrec_entry_words(uint8_t type, uint8_t id, const char *name, uint32_t w[32]);
void vtflrec_entry_name(const uint32_t w[32], char out[VTFLREC_NAME_MAX + 1]);
uint32_t vtflrec_value_word1(uint32_t id, VtFlRecTimeStamp ts);
uint32_t vtflrec_timebase_word1(VtFlRecTimeStamp ts);

#ifdef __cplusplus
}
#endif
#endif
