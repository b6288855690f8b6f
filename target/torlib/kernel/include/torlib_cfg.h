/* What the board-neutral modules (memory, messages, registry, time stamps, event log,
 * lists, queues) take from the board they are built for: the configuration block, whose
 * words they use sit at the same offsets on every board, the interrupt lock under its
 * common name, and the processor's tick counter with its period. */
#ifndef ZPR_TORLIB_CFG_H
#define ZPR_TORLIB_CFG_H

#include <stdint.h>

#include "zpr_sim.h"

#if defined(ZPR_BOARD_VT3615)
#include "vt3615.h"
#include "vt3615_lock.h"
#include "zpr_sim_ppc.h"
#elif defined(ZPR_BOARD_VT3741)
#include "vt3741.h"
#include "zpr_sim_ppc.h"
#else
#include "init3626.h"
#include "int3626.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZPR_BOARD_VT3741)
/* The unit's section has its own layout: the heap words are MallocSec*, the registry
 * header starts at vcm_version_high. */
#define TORLIB_CFG_GLOBAL_HEAP_START 0x0A8u
#define TORLIB_CFG_GLOBAL_HEAP_LIMIT 0x0ACu
#define TORLIB_CFG_GLOBAL_HEAP_BREAK 0x0B0u
#define TORLIB_CFG_MSG_RING_OFFSET 0x284u
#define TORLIB_CFG_VCM_HEADER 0x02Cu
#else
#define TORLIB_CFG_GLOBAL_MEM_START 0x078u
#define TORLIB_CFG_GLOBAL_MEM_USED 0x07Cu
#define TORLIB_CFG_GLOBAL_HEAP_START 0x278u
#define TORLIB_CFG_GLOBAL_HEAP_LIMIT 0x27Cu
#define TORLIB_CFG_GLOBAL_HEAP_BREAK 0x280u
#define TORLIB_CFG_MSG_RING_OFFSET 0x454u
#define TORLIB_CFG_VCM_HEADER 0x458u
#endif

#if defined(ZPR_BOARD_VT3615)
/* The section is reached through the host window; offsets the host reads are taken from
 * its local address, as the boot firmware takes them. */
static inline volatile uint8_t *torlib_cfg_base(void) { return (volatile uint8_t *)vt3615_cfg_section; }
static inline uint32_t torlib_cfg_board_address(void) { return ZPR_VT3615_CFG; }
/* The time base, at a quarter of the bus clock. */
static inline uint64_t torlib_tick_read(void) { return sim_ppc_timebase(); }
static inline double torlib_tick_period(void) { return vt3615_decr_prd; }
static inline double torlib_bus_clock(void) { return vt3615_bus_clck; }
#elif defined(ZPR_BOARD_VT3741)
static inline volatile uint8_t *torlib_cfg_base(void) { return (volatile uint8_t *)vt3741_cfg_section; }
static inline uint32_t torlib_cfg_board_address(void) { return ZPR_VT3741_CFG; }
static inline uint64_t torlib_tick_read(void) { return sim_ppc_timebase(); }
/* The unit's time stamps restart the time base itself, so that its seconds count from the
 * start of the run. */
#define TORLIB_TICK_RESET 1
static inline void torlib_tick_reset(void) { vt3741_timebase_reset(); }
static inline double torlib_tick_period(void) { return vt3741_decr_prd; }
static inline double torlib_bus_clock(void) { return vt3741_bus_clck; }
/* The unit's interrupt lock under the common names. */
typedef uint32_t torlib_int_lock_t;
static inline torlib_int_lock_t torlib_int_lock(void) { return vt3741_lock(); }
static inline void torlib_int_unlock(torlib_int_lock_t l) { vt3741_unlock(l); }
#else
static inline volatile uint8_t *torlib_cfg_base(void) { return vt3626_cfg_section; }
static inline uint32_t torlib_cfg_board_address(void) { return sim_ptr_to_board((const void *)vt3626_cfg_section); }
static inline uint64_t torlib_tick_read(void) { return sim_tsc_read(); }
static inline double torlib_tick_period(void) { return vt3626_cpu_prd; }
static inline double torlib_bus_clock(void) { return vt3626_bus_clck; }
#endif

static inline volatile uint32_t *torlib_cfg_word(uint32_t offset) {
  return (volatile uint32_t *)(torlib_cfg_base() + offset);
}

#ifdef __cplusplus
}
#endif
#endif
