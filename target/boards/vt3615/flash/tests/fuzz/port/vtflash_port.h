/* The fuzz targets' roles under the flash management and non-volatile data sources: the
 * configuration words in a plain record, a 4 MB flash of 16 blocks of 256 KB, and the
 * chip model of fuzz_flash.c as the chip. */
#ifndef ZPR_VTFLASH_PORT_H
#define ZPR_VTFLASH_PORT_H

#include <stdint.h>

#include "vtflash.h"

typedef struct vtflash_board_cfg {
  uint32_t vtflash_error_state, flash_error_state;
  uint32_t board_version, bs_appl_location;
} vtflash_board_cfg;
extern vtflash_board_cfg fuzz_cfg;

#define FUZZ_FLASH_BLOCK 0x40000u
#define FUZZ_FLASH_BLOCKS 16u
static inline vtflash_board_cfg *vtflash_cfg(void) { return &fuzz_cfg; }
static inline uint32_t vtflash_block_size(void) { return FUZZ_FLASH_BLOCK; }
static inline uint32_t vtflash_flash_size(void) { return FUZZ_FLASH_BLOCK * FUZZ_FLASH_BLOCKS; }
static inline uint32_t vtflash_appl_location(void) { return fuzz_cfg.bs_appl_location; }
static inline int vtflash_older_devices(void) { return fuzz_cfg.board_version < 10u; }
#define VTFLASH_CLEAR_BASE VTFLASH_BASE
#define VTFLASH_VCM_PARENT 4354
#define VTFLASH_CHIP_ALIGN_TEXT "vtflash module: Flash address or length not a multiple of 4."

#define VTFLASH_ST_IDLE 0x00800080u
#define VTFLASH_ST_SUSPENDED_ALL 0x00400040u
#define VTFLASH_CONFIG_FLAGGED 0x00020002u

extern const vtflash_chip_ops fuzz_chip;
#define VTFLASH_CHIP_DEFAULT (&fuzz_chip)
static inline uint32_t vtflash_board_switch(void) { return 0; }
static inline int vtflash_board_recorder_old_layout(void) { return 0; }

#endif
