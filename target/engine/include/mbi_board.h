/* The frames' roles on the VT3626 (each board type has a header of this name in its own
 * include directory): the board initialisation, the service the model's timer task is
 * bound to, the cache preload, the background work of the board, the bus I/O error line
 * and the name of the frame's registry entry. */
#ifndef MBI_BOARD_H
#define MBI_BOARD_H

#include <stdint.h>

#include "info3626.h"
#include "init3626.h"
#include "rtk3626.h"
#include "torlib_cpu.h"
#include "vt3626_regs.h"
#include "vtvl3626.h"

/* The board in the images' names (pi_<tag>_sl). */
#define MBI_BOARD_TAG "3626"
#define MBI_BOARD_FRAME_NAME "MBI3626"
#define MBI_TIMER_SERVICE RTK_SERVICE_TIMER_A

/* The I/O error line of the peripheral bus: bit 17 of the time-base control register. */
#define MBI_IO_ERROR_REGISTER VT3626_TIMER_CTRL
#define MBI_IO_ERROR_BIT VT3626_CTRL_IO_ERROR

static inline int mbi_board_init(void) { return vt3626_init(); }
static inline void mbi_board_preload(uintptr_t address, uint32_t length) { vt3626_cache_load(address, length); }
static inline int mbi_board_io_error(void) { return (torlib_cpu_reg_read32(MBI_IO_ERROR_REGISTER) & MBI_IO_ERROR_BIT) != 0; }
static inline void mbi_board_temperature(void) { (void)vt3626_info_cpu_temperature_get(); }
static inline void mbi_board_link_scan(void) { vt3626_vl_background_scan(); }
/* The background pass's last job: the background stack's check. */
static inline void mbi_board_background_end(void) { (void)kthread_service_func(); }

#endif
