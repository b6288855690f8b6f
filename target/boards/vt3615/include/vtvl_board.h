/* The link scanner's and the multiprocessor start's board roles, the VT3615's: the board
 * has one processor and four physical ports that belong to it, so there is no port table
 * to keep, no lock and no owner word, and a connection is the optical signal. Times are
 * the time base's lower word plus tic_absolute_count, at a quarter of the bus clock. The
 * start signal is timer control bit 18, a wire to the partners' interrupt status bit 18
 * (line 19). Of the topology configuration only the answer to the partners' handshake is
 * left (vt3615_mp.c). */
#ifndef ZPR_VTVL_BOARD_H
#define ZPR_VTVL_BOARD_H

#include <stdint.h>

#include "init3615.h"
#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtvl3615.h"
#include "vtvl_window.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"
#include "zpr_sim_ppc.h"

#define VTVL_BOARD_PREFIX "vt3615"
#define VTVL_BOARD_NAME "VT3615"

/* ---- configuration section ---------------------------------------------------------------- */

#define VTVL_BOARD_CFG_SIZE ZPR_VT3615_CFG_SIZE
#define VTVL_BOARD_CFG_TEXT "configuration section"
static inline const volatile uint32_t *vtvl_board_cfg_at(uint32_t offset) {
  return (const volatile uint32_t *)((volatile uint8_t *)vt3615_cfg_section + offset);
}
/* The optional-member section the host writes (configuration section 0x7000). */
#define VTVL_BOARD_OPT(name) (vt3615_cfg_section->VTVL_BOARD_OPT_##name)
#define VTVL_BOARD_OPT_HOST_VALID mp_opt_host_valid_word
#define VTVL_BOARD_OPT_RTP_VALID mp_opt_rtp_valid_word
#define VTVL_BOARD_OPT_VERSION_HIGH mp_opt_version_high
#define VTVL_BOARD_OPT_VERSION_LOW mp_opt_version_low
#define VTVL_BOARD_OPT_OFFS mp_opt_offs
#define VTVL_BOARD_OPT_SIZE mp_opt_size
static inline uint32_t vtvl_board_serial(void) { return vt3615_cfg_section->serial_nr; }
static inline void vtvl_board_hw_check_count(void) { vt3615_cfg_section->bs_hw_check_counter++; }
/* One core: no other core's trigger to remove, none of them a master. */
static inline int vtvl_board_cores(void) { return 1; }
static inline int vtvl_board_master_core_here(void) { return 0; }

/* ---- ports -------------------------------------------------------------------------------- */

static inline int vtvl_board_port_virtual(unsigned p) { return (void)p, 0; }
static inline int vtvl_board_port_physical(unsigned p) { return (void)p, 1; }
static inline int vtvl_board_virtual_connected(unsigned p) { return (void)p, 0; }
static inline int vtvl_board_port_unused(unsigned p) { return !iVvlConnectionDetected(p); }
static inline int vtvl_board_port_free(unsigned p) { return (void)p, 1; }
static inline int vtvl_board_port_lock(uint32_t *saved) { return (void)saved, 0; }
static inline void vtvl_board_port_unlock(uint32_t saved) { (void)saved; }
static inline int vtvl_board_port_bind(unsigned p) { return (void)p, 1; }
static inline void vtvl_board_port_own(unsigned p) { (void)p; }

/* eieio: orders a record's words before its keyword, and a toggle before the next. */
static inline void vtvl_board_fence(void) { sim_link_store_fence(); }

/* ---- times -------------------------------------------------------------------------------- */

static inline uint32_t vtvl_board_tick(void) { return vt3615_timebase_low_read() + tic_absolute_count; }
static inline double vtvl_board_ticks_s(uint32_t ticks) { return (double)ticks * 4.0 * vt3615_bus_prd; }
static inline double vtvl_board_now_s(void) {
  return (double)(uint32_t)(vt3615_timebase_low_read() + tic_absolute_count) * 4.0 * vt3615_bus_prd;
}

/* ---- start barrier and lines -------------------------------------------------------------- */

#define VTVL_BOARD_CONTROL SIM_VT3615_CONTROL
#define VTVL_BOARD_START_SIGNAL 0x40000u /* out; in: interrupt status bit 18, line 19 */
#define VTVL_BOARD_INT_FLAGS SIM_VT3615_INT_PENDING
#define VTVL_BOARD_LINE_TIMER_A VT3615_LINE_TIMER_A
/* Dispatch places are board memory and the fibres' windows only. */
static inline int vtvl_board_dispatch_other(uint32_t a) { return (void)a, 0; }
int vt3615_mp_topology_answer(int own, const int *t, double timeout_s, int tries);
static inline int vtvl_board_configure_topology(int own, const int *t, double timeout_s, int tries) {
  return vt3615_mp_topology_answer(own, t, timeout_s, tries);
}
static inline int vtvl_board_link_module_present(void) { return vt3615_vl_module_present(); }

#endif
