/* The flash chip drivers' common part (flash3615_dev.c, flash3615_ram.c) on the VT3615:
 * two 16-bit devices side by side, every access one 32-bit word, ready (or failed) when
 * both devices say so. */
#ifndef ZPR_FLASHDEV_BOARD_H
#define ZPR_FLASHDEV_BOARD_H

#include "flash3615.h"
#include "vt3615.h"

#define FLASHDEV_BITS 32
#define FLASHDEV_CMD_BUFFER FLASH3615_CMD_BUFFER
#define FLASHDEV_ST_READY FLASH3615_ST_READY
#define FLASHDEV_ST_ERROR FLASH3615_ST_ERROR
#define FLASHDEV_RAM_AREA_WORDS FLASH3615_RAM_AREA_WORDS

#define flashdev_cfg vt3615_cfg_section
#define flashdev_decr_prd vt3615_decr_prd
#define flashdev_timebase_read vt3615_timebase_read

/* The common part's names are this driver's: flashdev_wait is flash3615_wait. */
#define FLASHDEV_NAME(name) flash3615_##name

#include "flashdev_shared.h"

#endif
