/* The VT3615's flash chip driver: two 16-bit devices side by side at 0x18000000, every
 * command one 32-bit word with the command in both halves, every status both devices'
 * bytes (bits 7-0 and 23-16). Synchronous and polling; not re-entrant. */
#ifndef ZPR_FLASH3615_H
#define ZPR_FLASH3615_H

#include <stdint.h>

#include "flashdev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH3615_BASE 0x18000000u
#define FLASH3615_BLOCK_MASK 0x18FC0000u /* address AND this = the block's base */

#define FLASH3615_CMD_READ 0x00FF00FFu
#define FLASH3615_CMD_ERASE 0x00200020u
#define FLASH3615_CMD_CONFIRM 0x00D000D0u
#define FLASH3615_CMD_PROGRAM 0x00400040u
#define FLASH3615_CMD_BUFFER 0x00E800E8u
#define FLASH3615_CMD_SUSPEND 0x00B000B0u
#define FLASH3615_CMD_STATUS 0x00700070u
#define FLASH3615_CMD_QUERY 0x00980098u
#define FLASH3615_CMD_LOCK 0x00600060u

#define FLASH3615_ST_READY 0x00800080u
#define FLASH3615_ST_SUSPENDED 0x00400040u
#define FLASH3615_ST_ERROR 0x00020002u

/* The operations return flashdev.h's codes (7: a device reports an error). */

/* s, 4.0 and 0.001 until the CFI data say otherwise (flash3615_dev.c) */
extern double flash3615_max_erase_timeout, flash3615_max_write_buffer_timeout;

int flash3615_clear(uint32_t address, uint32_t length);
int flash3615_write32(uint32_t address, uint32_t value);
int flash3615_block_write32(uint32_t address, uint32_t count, const uint32_t *source);
/* Starts the buffered program of 16 words at a 64-byte aligned address; no wait. */
int flash3615_aligned_block_write32(uint32_t address, const uint32_t *source);
int flash3615_single_block_clear(uint32_t address);
int flash3615_single_block_clear_suspend(uint32_t address);
int flash3615_single_block_clear_resume(uint32_t address);
int flash3615_clear_resume(uint32_t address);
/* Leaves the devices in status mode: callers follow with flash3615_reset. */
int flash3615_status_read(uint32_t address, uint32_t *status, int mode);
int flash3615_query_block_status_read(uint32_t address, uint32_t *word, int mode);
int flash3615_block_lock_status_get(uint32_t address, uint32_t *locked);
int flash3615_block_lock(uint32_t address);
int flash3615_all_blocks_unlock(void);
int flash3615_read32(uint32_t address, uint32_t *value);
int flash3615_block_read32(uint32_t address, uint32_t count, uint32_t *destination);
void flash3615_reset(void);
void flash3615_flash_timeouts_get(void);

/* The functions that may run from the RAM area of so many words, called with three
 * arguments, and their wrappers in that form. */
#define FLASH3615_RAM_AREA_WORDS 8192u
FLASHDEV_RAM_DECLARATIONS(flash3615);
int flash3615_ram_block_write32(uintptr_t address, uintptr_t count, uintptr_t source);
int flash3615_ram_status_read(uintptr_t address, uintptr_t status, uintptr_t mode);

/* The short application record in the last 512 bytes of the managed area (flash3615_appl.c):
 * written from the configuration section, and its program end (0 while erased). */
#define FLASH3615_APPL_INFO_WORDS 78u
int flash3615_appl_info_write(void);
uint32_t flash3615_last_appl_size_get(void);

#ifdef __cplusplus
}
#endif
#endif
