/* The VT3741's operations under the common flash management, non-volatile data and
 * recorder sources: the unit's configuration words, its fixed geometry (54 blocks of
 * 256 KB above 0x02200000), its lock and time base, and its four chips under the chip
 * interface and the background state machine (vtflash3741.c). */
#ifndef ZPR_VTFLASH_PORT_H
#define ZPR_VTFLASH_PORT_H

#include <stdint.h>
#include <stdlib.h>

#include "flash3741.h"
#include "vt3741.h"
#include "vtflash.h"
#include "zpr_sim.h"

#define VTFLASH3741_BLOCKS 54u
/* Units below this revision carry the older devices. */
#define VTFLASH3741_NEWER_REVISION 14u

typedef struct zpr_vt3741_cfg vtflash_board_cfg;
static inline vtflash_board_cfg *vtflash_cfg(void) { return vt3741_cfg_section; }
static inline uint32_t vtflash_block_size(void) { return FLASH3741_BLOCK; }
static inline uint32_t vtflash_flash_size(void) { return VTFLASH3741_BLOCKS * FLASH3741_BLOCK; }
/* The unit's application location: 1 flash, 2 RAM. */
static inline uint32_t vtflash_appl_location(void) { return vt3741_cfg_section->sel_flag; }
static inline int vtflash_older_devices(void) { return vt3741_cfg_section->revision < VTFLASH3741_NEWER_REVISION; }
/* The complete clear takes the eight blocks below the managed area too. */
#define VTFLASH_CLEAR_BASE FLASH3741_BASE
#define VTFLASH_VCM_PARENT 4357 /* Torlib3741 */
/* The chip's result 3: its transfers are 16-bit words. */
#define VTFLASH_CHIP_ALIGN_TEXT "vtflash module: Flash address or length odd."

/* Status words as the chip ops give them (one chip's bits; the block configuration word is
 * lane 0's). */
#define VTFLASH_ST_IDLE 0x0080u
#define VTFLASH_ST_SUSPENDED_ALL 0x0040u
#define VTFLASH_CONFIG_FLAGGED 0x0002u

typedef uint32_t vtflash_lock_t;
static inline vtflash_lock_t vtflash_lock(void) { return vt3741_lock(); }
static inline void vtflash_unlock(vtflash_lock_t l) { vt3741_unlock(l); }
#define vtflash_write_timeout() flash3741_max_write_buffer_timeout

extern uint16_t vt3741_debug __attribute__((weak));
static inline uint32_t vtflash_debug_flags(void) { return &vt3741_debug ? vt3741_debug : 0u; }

#define VTFLASH_ERASE_RUNNING FLASH3741_ERASE_RUNNING
#define VTFLASH_ERASE_DONE FLASH3741_ERASE_DONE
#define VTFLASH_ERASE_SUSPENDED FLASH3741_ERASE_SUSPENDED
#define VTFLASH_ST_READY FLASH3741_ST_READY
#define VTFLASH_ST_ERROR FLASH3741_ST_LOCKED
extern const vtflash_chip_ops vtflash_chip3741;
#define VTFLASH_CHIP_DEFAULT (&vtflash_chip3741)
/* The chip steps: the status ready when every chip is, failed when any chip flags its
 * block; both erase states from the resume-status read, where one suspended chip keeps the
 * block suspended. */
#define VTFLASH_PPC(name) vt3741_##name
#include "../../vt3615/include/vtflash_port_ppc.h"
/* The unit has no application switch: its small services answer 0 (sys3741.c). */
#define VTFLASH_SWITCH_FROM_BOARD 1

/* An older recorder layout in the area (vtflash3741.c): the start-up scan leaves it as it
 * is and the recorder refuses it. */
int vtflash_board_recorder_old_layout(void);
/* The flight recorder's start on the unit (vtflrec3741.c): the calendar clock in the clock
 * stamp, the power-down and host lines 4 and 3, interrupts on at the start. */
void vtflash_board_recorder_clock(uint32_t stamp[2]);
void vtflash_board_recorder_lines(void);
static inline void vtflash_board_interrupts_on(void) { vt3741_set_interrupt_status(0x8000u); }

#endif
