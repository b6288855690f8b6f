/* The VT3615's side of torlib_cfg.h: the configuration section reached through the host
 * window, the board's interrupt lock (vt3615_lock.h), the processor's time base, and where
 * the global heap begins. */
#ifndef ZPR_TORLIB_BOARD_H
#define ZPR_TORLIB_BOARD_H

#include <stdint.h>

#include "vt3615.h"
#include "vt3615_lock.h"
#include "torlib_no_extmem.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TORLIB_CFG_GLOBAL_HEAP_START 0x278u
#define TORLIB_CFG_GLOBAL_HEAP_LIMIT 0x27Cu
#define TORLIB_CFG_GLOBAL_HEAP_BREAK 0x280u
#define TORLIB_CFG_MSG_RING_OFFSET 0x454u
#define TORLIB_CFG_VCM_HEADER 0x458u

/* Offsets the host reads are taken from the section's local address, as the boot firmware
 * takes them. */
static inline volatile uint8_t *torlib_cfg_base(void) { return (volatile uint8_t *)vt3615_cfg_section; }
static inline uint32_t torlib_cfg_board_address(void) { return ZPR_VT3615_CFG; }
/* The time base, at a quarter of the bus clock. */
static inline uint64_t torlib_tick_read(void) { return sim_ppc_timebase(); }
static inline double torlib_tick_period(void) { return vt3615_decr_prd; }
static inline double torlib_bus_clock(void) { return vt3615_bus_clck; }
static inline int torlib_tick_resets(void) { return 0; }
static inline void torlib_tick_reset(void) {}

/* The boot firmware's registry lies in front of its pool; the pool goes on from there. */
static inline uint32_t torlib_global_heap_begin(void) {
  return *(const volatile uint32_t *)(torlib_cfg_base() + TORLIB_CFG_GLOBAL_HEAP_BREAK);
}


#ifdef __cplusplus
}
#endif
#endif
