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

/* ---- the board's names ------------------------------------------------------------------- */

/* The scanner under this board's names (vtvl3615.h), bound in vtvl_scan.c. */
#define VTVL_BOARD_SCAN_ENTRIES                                     \
  VTVL_ENTRY(vt3615_vl_scanner_init, vtvl_scanner_init)             \
  VTVL_ENTRY(vt3615_vl_background_scan, vtvl_background_scan)       \
  VTVL_ENTRY(vt3615_vl_initialized, vtvl_initialized)               \
  VTVL_ENTRY(vt3615_vl_bg_unsync_time_set, vtvl_bg_unsync_time_set) \
  VTVL_ENTRY(vt3615_vl_scan, vtvl_scan)                             \
  VTVL_ENTRY(vt3615_vl_synchronized, vtvl_synchronized)

/* The inter-processor interrupts under this board's names, bound in vtvl_ipi.c. */
#define VTVL_BOARD_IPI_ENTRIES                                       \
  VTVL_ENTRY(vt3615_ipi_interrupt, vtvl_ipi_interrupt)               \
  VTVL_ENTRY(vt3615_ipi_configure, vtvl_ipi_configure)               \
  VTVL_ENTRY(vt3615_ipi_enable, vtvl_ipi_enable)                     \
  VTVL_ENTRY(vt3615_ipi_disable, vtvl_ipi_disable)                   \
  VTVL_ENTRY(vt3615_ipi_acknowledge, vtvl_ipi_acknowledge)           \
  VTVL_ENTRY(vt3615_ipi_mask_set, vtvl_ipi_mask_set)                 \
  VTVL_ENTRY(vt3615_ipi_mask_get, vtvl_ipi_mask_get)                 \
  VTVL_ENTRY(vt3615_ipi_enable_bm, vtvl_ipi_enable_bm)               \
  VTVL_ENTRY(vt3615_ipi_disable_bm, vtvl_ipi_disable_bm)             \
  VTVL_ENTRY(vt3615_ipi_sint_max_snd_set, vtvl_ipi_sint_max_snd_set) \
  VTVL_ENTRY(vt3615_ipi_sint_max_rcv_set, vtvl_ipi_sint_max_rcv_set) \
  VTVL_ENTRY(vt3615_ipi_sint_acknowledge, vtvl_ipi_sint_acknowledge) \
  VTVL_ENTRY(vt3615_ipi_sint_decode, vtvl_ipi_sint_decode)           \
  VTVL_ENTRY(vt3615_ipi_install_handler, vtvl_ipi_install_handler)

/* The multiprocessor start under this board's names, bound in vtvl_mp.c. */
#define VTVL_BOARD_MP_ENTRIES                                            \
  VTVL_ENTRY(vt3615_mp_optional_cpu_reduce, vtvl_mp_optional_cpu_reduce) \
  VTVL_ENTRY(vt3615_mp_init, vtvl_mp_init)                               \
  VTVL_ENTRY(vt3615_mp_xc_init, vtvl_mp_xc_init)                         \
  VTVL_ENTRY(vt3615_mp_gl_synchronize, vtvl_mp_gl_synchronize)           \
  VTVL_ENTRY(vt3615_mp_synchronize, vtvl_mp_synchronize)                 \
  VTVL_ENTRY(vt3615_mp_global_srt_init, vtvl_mp_global_srt_init)         \
  VTVL_ENTRY(vt3615_mp_route_mat, vtvl_mp_route_mat)                     \
  VTVL_ENTRY(vt3615_mp_route_syncin, vtvl_mp_route_syncin)               \
  VTVL_ENTRY(vt3615_mp_route_syncout, vtvl_mp_route_syncout)

#endif
