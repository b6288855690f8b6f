/* The VT3615's operations under the common flash management, non-volatile data and
 * recorder sources (the VT3741 binds its own, vtflash_port.h in its directory): the
 * configuration words they keep, the geometry, the lock, the time base and the chip steps
 * of the background state machine. */
#ifndef ZPR_VTFLASH_PORT_H
#define ZPR_VTFLASH_PORT_H

#include <stdint.h>
#include <stdlib.h>

#include "flash3615.h"
#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtflash.h"
#include "zpr_sim.h"

typedef struct zpr_vt3615_cfg vtflash_board_cfg;
static inline vtflash_board_cfg *vtflash_cfg(void) { return vt3615_cfg_section; }
static inline uint32_t vtflash_block_size(void) { return vt3615_cfg_section->flash_block_size; }
static inline uint32_t vtflash_flash_size(void) { return vt3615_cfg_section->flash_size; }
static inline uint32_t vtflash_appl_location(void) { return vt3615_cfg_section->bs_appl_location; }
/* Boards below version 10 finish suspended erases and flagged blocks block by block. */
static inline int vtflash_older_devices(void) { return vt3615_cfg_section->board_version < 10u; }
/* vtflash_complete_free erases from here up to the managed area as well: nothing below. */
#define VTFLASH_CLEAR_BASE VTFLASH_BASE
#define VTFLASH_VCM_PARENT 4354 /* Torlib3615 */
/* The chip's result 3: its transfers are whole 32-bit words. */
#define VTFLASH_CHIP_ALIGN_TEXT "vtflash module: Flash address or length not a multiple of 4."

/* Status words as the chip ops give them: both devices' bytes. */
#define VTFLASH_ST_IDLE 0x00800080u
#define VTFLASH_ST_SUSPENDED_ALL 0x00400040u
#define VTFLASH_CONFIG_FLAGGED 0x00020002u

typedef vt3615_int_lock_t vtflash_lock_t;
static inline vtflash_lock_t vtflash_lock(void) { return vt3615_int_lock(); }
static inline void vtflash_unlock(vtflash_lock_t l) { vt3615_int_unlock(l); }
#define vtflash_write_timeout() flash3615_max_write_buffer_timeout

extern uint32_t vt3615_debug __attribute__((weak));
static inline uint32_t vtflash_debug_flags(void) { return &vt3615_debug ? vt3615_debug : 0u; }

/* The state machine's chip steps (vtflash_chip3615.c). Erase states as the unit's driver
 * names them: a chip suspended, one still erasing, all done. */
enum { VTFLASH_ERASE_RUNNING = 0x00, VTFLASH_ERASE_DONE = 0x80, VTFLASH_ERASE_SUSPENDED = 0xC0 };
#define VTFLASH_ST_READY FLASH3615_ST_READY
#define VTFLASH_ST_ERROR FLASH3615_ST_ERROR
extern const vtflash_chip_ops vtflash_chip3615;
#define VTFLASH_CHIP_DEFAULT (&vtflash_chip3615)
#define VTFLASH_PPC(name) vt3615_##name
#include "vtflash_port_ppc.h"
/* The board's application and parameter switch (bits 3-2 and 1-0). */
uint32_t vtflash_board_switch(void);

/* The flight recorder's start on this board: no calendar clock in the clock stamp, no older
 * recorder layout to refuse, the host-reset line 18, interrupts on at the start. */
static inline void vtflash_board_recorder_clock(uint32_t stamp[2]) { stamp[0] = 0, stamp[1] = 0xFDu << 24; }
static inline int vtflash_board_recorder_old_layout(void) { return 0; }
static inline void vtflash_board_recorder_lines(void) { vt3615_enable_hardware_int(18u); }
static inline void vtflash_board_interrupts_on(void) { vt3615_set_interrupt_status(0x8000u); }

#endif
