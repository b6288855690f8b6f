/* The frames' roles on the VT3741: the board initialisation, the decrementer service for
 * the model's timer task (its overrun check held back in the first step), the cache
 * preload, no bus I/O error line and no links, the background work of the unit (a flash
 * step and the flash exit it may ask for after the master command, then the system
 * controller's step and the USB flight recorder's messages), and the name of the frame's
 * registry entry. The flash management is weak as in the board initialisation, and every
 * model image requires it (zpr_board_vt3741_image); the USB flight recorder's messages run
 * when the image links the recorder. */
#ifndef MBI_BOARD_H
#define MBI_BOARD_H

#include <stdint.h>
#include <stdlib.h>

#include "init3741.h"
#include "rtk3741_bind.h"
#include "rtk3741_mode.h"
#include "rtk3741_modsvc.h"
#include "rtk_dec_board.h"
#include "vt3741.h"
#include "zpr_sim.h"

/* The board in the images' names (smd_<tag>_sl). */
#define MBI_BOARD_TAG "3741"
#define MBI_BOARD_FRAME_NAME "MBI3741"
#define MBI_BOARD_FRAME_ID 0x8003
#define MBI_TIMER_SERVICE RTK_SERVICE_DEC
/* The timer task's overrun check is held back (type 0, counted only) during its first
 * step, which starts the engine's script service, and given back after it. */
#define MBI_BOARD_FIRST_STEP_OVC_HELD 1

int rtk_set_task_type(int service, int subentry, int subsubentry, int task_type, rtk_task_struct *reference,
                      double time, int flag);

extern uint16_t vtflash_background_service(void) __attribute__((weak));
extern void vtflash_exit(void) __attribute__((weak, noreturn));
extern volatile uint16_t VTFlashGlobalExitFlag __attribute__((weak));
extern void vt_usb_flrec_msg_background(void) __attribute__((weak));

static inline int mbi_board_init(void) {
  vt3741_init();
  return 0;
}
static inline void mbi_board_preload(uintptr_t address, uint32_t length) {
  (void)vt3741_cache_load((uint32_t)address, length);
}
static inline int mbi_board_io_error(void) { return 0; }
static inline void mbi_board_temperature(void) {}
/* In the links' place, right after the master command: one flash step. */
static inline void mbi_board_link_scan(void) {
  if (vtflash_background_service) (void)vtflash_background_service();
  if (vtflash_exit && &VTFlashGlobalExitFlag && VTFlashGlobalExitFlag == 1) vtflash_exit();
}
/* The pass's last jobs: the system controller's step, the flight recorder's messages; the
 * host's stop request ends the application through the unit's exit, which answers it. */
static inline void mbi_board_background_end(void) {
  vt3741_sys_service();
  if (vt_usb_flrec_msg_background) vt_usb_flrec_msg_background();
  if (sim_stop_requested()) exit(0);
}

#endif
