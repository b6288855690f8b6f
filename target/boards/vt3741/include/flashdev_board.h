/* The flash chip drivers' common part (the VT3615's flash3615_dev.c and flash3615_ram.c)
 * on the VT3741: four 16-bit chips, each reached through its own lane, so a wait or a
 * read-back concerns one chip; a chip flags a locked block. */
#ifndef ZPR_FLASHDEV_BOARD_H
#define ZPR_FLASHDEV_BOARD_H

#include "flash3741.h"
#include "vt3741.h"

#define FLASHDEV_BITS 16
#define FLASHDEV_CMD_BUFFER FLASH3741_CMD_BUFFER
#define FLASHDEV_ST_READY FLASH3741_ST_READY
#define FLASHDEV_ST_ERROR FLASH3741_ST_LOCKED
#define FLASHDEV_RAM_AREA_WORDS FLASH3741_COPY_LIMIT_WORDS

#define flashdev_cfg vt3741_cfg_section
#define flashdev_decr_prd vt3741_decr_prd
#define flashdev_timebase_read vt3741_timebase_read

/* The common part's names are this driver's: flashdev_wait is flash3741_wait. */
#define FLASHDEV_NAME(name) flash3741_##name

#include "../../vt3615/include/flashdev_shared.h"

#endif
