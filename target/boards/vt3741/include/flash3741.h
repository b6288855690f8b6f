/* The VT3741's flash chip driver: four 16-bit chips interleaved on the 64-bit bus (the
 * half at byte address A belongs to chip (A >> 1) & 3), every command a 16-bit word with
 * the command byte in both halves, written to each chip's lane. Synchronous and polling
 * against the time base; not re-entrant. */
#ifndef ZPR_FLASH3741_H
#define ZPR_FLASH3741_H

#include <stdint.h>

#include "flashdev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH3741_BASE 0x02000000u
#define FLASH3741_END 0x02F80000u /* the usable window ends here; the boot area follows */
#define FLASH3741_WINDOW 0x01000000u
#define FLASH3741_BLOCK 0x00040000u       /* over the four chips */
#define FLASH3741_BLOCK_MASK 0x02FC0000u  /* address AND this = the block's base */
#define FLASH3741_LANES 4u
#define FLASH3741_LANE(a) (((a) >> 1) & 3u)
#define FLASH3741_EXEC_BUFFER 0x02F48000u /* where the hardware copies routines to */

#define FLASH3741_CMD_READ 0xFFFFu
#define FLASH3741_CMD_STATUS 0x7070u
#define FLASH3741_CMD_CLEAR_STATUS 0x5050u
#define FLASH3741_CMD_ERASE 0x2020u
#define FLASH3741_CMD_CONFIRM 0xD0D0u
#define FLASH3741_CMD_SUSPEND 0xB0B0u
#define FLASH3741_CMD_PROGRAM 0x4040u
#define FLASH3741_CMD_BUFFER 0xE8E8u
#define FLASH3741_CMD_LOCK_SETUP 0x6060u
#define FLASH3741_CMD_LOCK 0x0101u
#define FLASH3741_CMD_QUERY 0x9898u

#define FLASH3741_ST_READY 0x80u
#define FLASH3741_ST_SUSPENDED 0x40u
#define FLASH3741_ST_LOCKED 0x02u

/* Erase states of flash3741_block_clear_resume_status_read. */
#define FLASH3741_ERASE_SUSPENDED 0xC0u
#define FLASH3741_ERASE_RUNNING 0x00u
#define FLASH3741_ERASE_DONE 0x80u

/* CFI query words (chip word offsets). */
#define FLASH3741_CFI_BUFFER_TYP 0x20u
#define FLASH3741_CFI_ERASE_TYP 0x21u
#define FLASH3741_CFI_BUFFER_MAX 0x24u
#define FLASH3741_CFI_ERASE_MAX 0x25u

/* The operations return flashdev.h's codes; on this unit 3 is an odd address or length and
 * 7 a locked block. */
#define FLASH3741_OK FLASHDEV_OK
#define FLASH3741_RANGE FLASHDEV_RANGE
#define FLASH3741_ODD FLASHDEV_ALIGN
#define FLASH3741_LOCKED FLASHDEV_DEVICE_ERROR
#define FLASH3741_TIMEOUT FLASHDEV_TIMEOUT
#define FLASH3741_VERIFY FLASHDEV_VERIFY

/* s, 0.001 and 4.0 until the CFI data say otherwise (the VT3615's flash3615_dev.c) */
extern double flash3741_max_write_buffer_timeout, flash3741_max_erase_timeout;

int flash3741_clear(uint32_t address, uint32_t length);
int flash3741_write16(uint32_t address, uint16_t value);
int flash3741_write32(uint32_t address, uint32_t value);
int flash3741_block_write16(uint32_t address, uint32_t count, const uint16_t *source);
/* Starts the buffered program of 64 words (16 per chip) at a 128-byte boundary; no wait. */
int flash3741_aligned_block_write16(uint32_t address, const uint16_t *source);
int flash3741_block_lock_status_get(uint32_t address, uint32_t *locked);
int flash3741_block_lock(uint32_t address);
int flash3741_all_blocks_unlock(void);
int flash3741_single_block_clear(uint32_t address);
int flash3741_single_block_clear_suspend(uint32_t address);
int flash3741_single_block_clear_resume(uint32_t address);
int flash3741_block_clear_resume_status_read(uint32_t address, uint32_t *state);
int flash3741_read16(uint32_t address, uint16_t *value);
int flash3741_block_read16(uint32_t address, uint32_t count, uint16_t *destination);
/* mode 0: the four chips' status ANDed, else ORed. Leaves the chips in status mode. */
int flash3741_status_read(uint32_t address, uint32_t *status, int mode);
int flash3741_status_clear(uint32_t address);
int flash3741_query_block_status_read(uint32_t address, uint32_t *status, int mode);
void flash3741_reset(void);
void flash3741_flash_timeouts_get(void);

/* The routines that may run while the whole array is busy, in one call form, as long as
 * they fit the copy buffer of so many words. */
#define FLASH3741_COPY_LIMIT_WORDS 0xE000u
FLASHDEV_RAM_DECLARATIONS(flash3741);
int flash3741_ram_block_write16(uintptr_t address, uintptr_t count, uintptr_t source);

#ifdef __cplusplus
}
#endif
#endif
