/* The unit's side of torlib_cfg.h: its section's own layout (the heap words are MallocSec*,
 * the registry header starts at vcm_version_high), the unit's interrupt lock under the
 * common names, the time base, and where the global heap begins. */
#ifndef ZPR_TORLIB_BOARD_H
#define ZPR_TORLIB_BOARD_H

#include <stdint.h>

#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TORLIB_CFG_GLOBAL_HEAP_START 0x0A8u
#define TORLIB_CFG_GLOBAL_HEAP_LIMIT 0x0ACu
#define TORLIB_CFG_GLOBAL_HEAP_BREAK 0x0B0u
#define TORLIB_CFG_MSG_RING_OFFSET 0x284u
#define TORLIB_CFG_VCM_HEADER 0x02Cu

static inline volatile uint8_t *torlib_cfg_base(void) { return (volatile uint8_t *)vt3741_cfg_section; }
static inline uint32_t torlib_cfg_board_address(void) { return ZPR_VT3741_CFG; }
static inline uint64_t torlib_tick_read(void) { return sim_ppc_timebase(); }
/* The unit's time stamps restart the time base itself, so that its seconds count from the
 * start of the run. */
static inline int torlib_tick_resets(void) { return 1; }
static inline void torlib_tick_reset(void) { vt3741_timebase_reset(); }
static inline double torlib_tick_period(void) { return vt3741_decr_prd; }
static inline double torlib_bus_clock(void) { return vt3741_bus_clck; }
/* The unit's interrupt lock under the common names. */
typedef uint32_t torlib_int_lock_t;
static inline torlib_int_lock_t torlib_int_lock(void) { return vt3741_lock(); }
static inline void torlib_int_unlock(torlib_int_lock_t l) { vt3741_unlock(l); }

/* Unless the board initialisation laid the heap out, it takes the host memory up to the
 * extended area, where the USB recorder's areas lie. */
static inline uint32_t torlib_global_heap_begin(void) {
  volatile uint32_t *start = (volatile uint32_t *)(torlib_cfg_base() + TORLIB_CFG_GLOBAL_HEAP_START);
  volatile uint32_t *limit = (volatile uint32_t *)(torlib_cfg_base() + TORLIB_CFG_GLOBAL_HEAP_LIMIT);
  uint32_t at = *start;
  if (!at) at = vt3741_cfg_section->hostmem_start ? vt3741_cfg_section->hostmem_start : ZPR_VT3741_CFG + 0x1000u;
  if (!*limit) *limit = ZPR_VT3741_EXT_MEM;
  return at;
}

/* The external memory area (sys3741.h), where mqueue_create puts a queue's buffer when
 * asked to; the area never frees. */
void *vt3741_malloc_extmem(uint32_t size);
static inline int torlib_extmem_present(void) { return 1; }
static inline void *torlib_extmem_alloc(uint32_t size) { return vt3741_malloc_extmem(size); }
static inline int torlib_extmem_holds(const void *p) {
  const uintptr_t a = (uintptr_t)p;
  return a >= ZPR_VT3741_EXT_MEM && a < ZPR_VT3741_EXT_MEM + 0x0007E000u;
}

#ifdef __cplusplus
}
#endif
#endif
