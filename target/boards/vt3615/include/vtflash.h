/* Flash management of the PowerPC boards: the block format (a 24-word header in every block,
 * blocks of one object linked into a chain), the start-up scan that finishes what a reset
 * interrupted and builds the handle, allocation and release of chains. Synchronous over
 * the chip driver. Words are the bus's 32-bit values. */
#ifndef ZPR_VTFLASH_H
#define ZPR_VTFLASH_H

#include <stdint.h>

/* The board's base, exempt block, handle name and unit size, by the include path. */
#include <vtflash_board.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTFLASH_MAX_BLOCKS 512u
#define VTFLASH_HEADER_WORDS 24u
#define VTFLASH_HEADER_SIZE 96u
#define VTFLASH_VERSION 0x00010200u
#define VTFLASH_NONE 0xFFFFFFFFu

#define VTFLASH_VALID 0x76616C69u     /* "vali" */
#define VTFLASH_RELEASING 0x32202421u /* programmed over "vali" before an erase */
#define VTFLASH_TAG_APPL 0x4150504Cu
#define VTFLASH_TAG_PARA 0x50415241u
#define VTFLASH_TAG_HEAD 0x48454144u
#define VTFLASH_TAG_DATA 0x44415441u
#define VTFLASH_TAG_NVDA 0x4E564441u
#define VTFLASH_TAG_CUST 0x43555354u
#define VTFLASH_FLREC_MAGIC 0x486C5263u /* "HlRc": a recorder slot's configuration header */

enum vtflash_header_word {
  VTFLASH_W_TAG,
  VTFLASH_W_SLOT,
  VTFLASH_W_SUBSLOT,
  VTFLASH_W_SEQUENCE,
  VTFLASH_W_COUNT,
  VTFLASH_W_PREVIOUS,
  VTFLASH_W_NEXT,
  VTFLASH_W_HEADER_SIZE,
  VTFLASH_W_VERSION,
  VTFLASH_W_VALIDITY
};

typedef struct vtflash_appl_slot {
  uint32_t appl;       /* APPL head, or VTFLASH_NONE */
  uint32_t para_count; /* parameter sets present */
  uint32_t para[4];    /* PARA heads per position */
} vtflash_appl_slot;

typedef struct vtflash_handle_type {
  uint32_t block_count, free_count, appl_count, data_count, payload;
  uint32_t block[VTFLASH_MAX_BLOCKS];
  vtflash_appl_slot appl[4];
  uint32_t flrec_head;
  uint32_t data[5];
  uint32_t nvdata;
  uint32_t custom;
} vtflash_handle_type;

/* Module error codes (the chip's results share the number space). */
enum {
  VTFLASH_E_APPL_SLOT = 1,
  VTFLASH_E_PARA_SLOT = 2,
  VTFLASH_E_NO_APPL = 3,
  VTFLASH_E_PARA_TAKEN = 4,
  VTFLASH_E_APPL_TAKEN = 5,
  VTFLASH_E_FLREC_EXISTS = 6,
  VTFLASH_E_USAGE = 7,
  VTFLASH_E_NO_SPACE = 8,
  VTFLASH_E_TIMEOUT = 10,
  VTFLASH_E_NO_FLREC_HEADER = 11,
  VTFLASH_E_QUEUE_HANDLES = 12,
  VTFLASH_E_STATE_HANDLES = 15,
  VTFLASH_E_VERIFY = 16,
  VTFLASH_E_FLREC_ALLOC = 17,
  VTFLASH_E_ERASE_INFO = 18,
  VTFLASH_E_GEOMETRY = 19, /* ours: a flash the handle cannot describe */
  VTFLASH_E_ZEROS = 21     /* ours: every block header reads 0, a flash never formatted */
};

extern vtflash_handle_type VTFLASH_HANDLE;

/* The chip under the management; results as the board's chip driver gives them. */
typedef struct vtflash_chip_ops {
  int (*clear)(uint32_t address, uint32_t length);
  int (*write32)(uint32_t address, uint32_t value);
  int (*block_write32)(uint32_t address, uint32_t count, const uint32_t *source);
  int (*block_read32)(uint32_t address, uint32_t count, uint32_t *destination);
  int (*status_read)(uint32_t address, uint32_t *status, int mode);
  int (*query_block_status_read)(uint32_t address, uint32_t *word, int mode);
  int (*clear_resume)(uint32_t address);
  void (*reset)(void);
  void (*timeouts_get)(void);
} vtflash_chip_ops;
void vtflash_chip_set(const vtflash_chip_ops *ops); /* null: the board's own */

/* Registry entry 4387 below the board library's root, ready at once. */
void vtflash_vcm_register(void);
void vtflash_init(vtflash_handle_type *handle);
void vtflash_handle_get(vtflash_handle_type *handle);
uint32_t vtflash_chain_malloc(vtflash_handle_type *handle, uint32_t size, uint32_t tag, uint32_t slot, uint32_t subslot);
void vtflash_chain_free(vtflash_handle_type *handle, uint32_t address);
void vtflash_application_free(vtflash_handle_type *handle, uint32_t slot);
void vtflash_para_free(vtflash_handle_type *handle, uint32_t slot, uint32_t position);
void vtflash_flight_rec_free(vtflash_handle_type *handle, uint32_t slot);
void vtflash_nvdata_free(vtflash_handle_type *handle);
void vtflash_custom_free(vtflash_handle_type *handle);
void vtflash_nvdata_clear(vtflash_handle_type *handle);
void vtflash_complete_free(vtflash_handle_type *handle);
int vtflash_block_status_get(uint32_t address); /* 0 free, 1 in use, 2 outside */
int16_t vtflash_block_write32(uint32_t address, uint32_t count, const uint32_t *source);
int16_t vtflash_block_read32(uint32_t address, uint32_t count, uint32_t *destination);
uint32_t vtflash_switch_position_get(void);
uint32_t vtflash_appl_switch_position_get(void);
uint32_t vtflash_para_switch_position_get(void);
uint32_t vtflash_crc_generation(uint32_t address, uint32_t length);
uint32_t vtflash_crc_swop_generation(uint32_t address, uint32_t length);

/* Reports the module error word and clears it. The text of a code (message number in
 * *number), or null for a code without a report. */
void vtflash_error_handler(void);
const char *vtflash_error_text(uint32_t code, int *number);
/* The last report, for those who watch the board without a message module. */
int vtflash_last_message(const char **text);

#ifdef __cplusplus
}
#endif
#endif
