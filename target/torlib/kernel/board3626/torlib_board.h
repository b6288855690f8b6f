/* The VT3626's side of torlib_cfg.h: its configuration block, interrupt lock (int3626.h)
 * and cycle counter, and where the global heap begins. Each board type has a header of
 * this name in its own include directory. */
#ifndef ZPR_TORLIB_BOARD_H
#define ZPR_TORLIB_BOARD_H

#include <stdint.h>

#include "init3626.h"
#include "int3626.h"
#include "torlib_no_extmem.h"
#include "zpr_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TORLIB_CFG_GLOBAL_MEM_START 0x078u
#define TORLIB_CFG_GLOBAL_MEM_USED 0x07Cu
#define TORLIB_CFG_GLOBAL_HEAP_START 0x278u
#define TORLIB_CFG_GLOBAL_HEAP_LIMIT 0x27Cu
#define TORLIB_CFG_GLOBAL_HEAP_BREAK 0x280u
#define TORLIB_CFG_MSG_RING_OFFSET 0x454u
#define TORLIB_CFG_VCM_HEADER 0x458u

static inline volatile uint8_t *torlib_cfg_base(void) { return vt3626_cfg_section; }
static inline uint32_t torlib_cfg_board_address(void) { return sim_ptr_to_board((const void *)vt3626_cfg_section); }
static inline uint64_t torlib_tick_read(void) { return sim_tsc_read(); }
static inline double torlib_tick_period(void) { return vt3626_cpu_prd; }
static inline double torlib_bus_clock(void) { return vt3626_bus_clck; }
/* The time stamps leave the cycle counter alone at the start of a run. */
static inline int torlib_tick_resets(void) { return 0; }
static inline void torlib_tick_reset(void) {}

/* The global heap goes on behind the global memory the firmware has used. */
static inline uint32_t torlib_global_heap_begin(void) {
  const volatile uint32_t *w = (const volatile uint32_t *)(torlib_cfg_base() + TORLIB_CFG_GLOBAL_MEM_START);
  const volatile uint32_t *used = (const volatile uint32_t *)(torlib_cfg_base() + TORLIB_CFG_GLOBAL_MEM_USED);
  return *w + *used;
}


#ifdef __cplusplus
}
#endif
#endif
