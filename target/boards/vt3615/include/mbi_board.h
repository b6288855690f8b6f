/* The frames' roles on the VT3615: the board initialisation (exit 1 on a fatal step), the
 * decrementer service for the model's timer task, the cache preload, the background work
 * (the links' scan, then one flash step and the flash exit it may ask for), no bus I/O
 * error line, and the name of the frame's registry entry. */
#ifndef MBI_BOARD_H
#define MBI_BOARD_H

#include <stdint.h>
#include <stdlib.h>

#include "init3615.h"
#include "rtk3615.h"
#include "vtflash_cmd.h"
#include "vtvl3615.h"
#include "wd3615.h"
#include "zpr_sim.h"

/* The board in the images' names (pi_<tag>_sl). */
#define MBI_BOARD_TAG "3615"
#define MBI_BOARD_FRAME_NAME "MBI3615"
#define MBI_TIMER_SERVICE RTK_SERVICE_DEC

static inline int mbi_board_init(void) {
  vt3615_init();
  return 0;
}
static inline void mbi_board_preload(uintptr_t address, uint32_t length) {
  (void)vt3615_cache_load((uint32_t)address, length);
}
static inline int mbi_board_io_error(void) { return 0; }
static inline void mbi_board_temperature(void) { (void)vt3615_info_cpu_temperature_get(); }
static inline void mbi_board_link_scan(void) { vt3615_vl_background_scan(); }
/* The background pass's last jobs: one step of the flash state machine, and the flash
 * exit (which does not return) when it asks for it; the host's stop request ends the
 * application through the board's exit, which answers it. */
static inline void mbi_board_background_end(void) {
  (void)vtflash_background_service();
  if (VTFlashGlobalExitFlag == 1) vtflash_exit();
  if (sim_stop_requested()) exit(0);
}

#endif
