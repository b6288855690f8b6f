/* The link scanner's and the multiprocessor start's board roles (vtvl_scan.c, vtvl_mp.c),
 * here the VT3626's: ports are physical or virtual links between the cores of one board,
 * a physical port is shared by the cores under the port lock and marked with its owner,
 * times come from the cycle counter at 128 cycles a tick. A board that builds those
 * sources has a header of this name in its own include directory, found first. */
#ifndef ZPR_VTVL_BOARD_H
#define ZPR_VTVL_BOARD_H

#include <stdint.h>

#include "init3626.h"
#include "int3626.h"
#include "tmr3626.h"
#include "vtstd.h"
#include "vtvl.h"
#include "vtvl3626.h"
#include "vtvl_mp.h"
#include "vtvl_window.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_basemod_abi.h"
#include "zpr_sim.h"

/* The board's name in function names and in texts. */
#define VTVL_BOARD_PREFIX "vt3626"
#define VTVL_BOARD_NAME "VT3626"

/* ---- configuration block ------------------------------------------------------------------ */

#define VTVL_BOARD_CFG_SIZE VT3626_CFG_SIZE
#define VTVL_BOARD_CFG_TEXT "configuration block"
static inline const volatile uint32_t *vtvl_board_cfg_at(uint32_t offset) { return vt3626_cfg_word(offset); }
/* A word of the optional-member section: VTVL_BOARD_OPT(HOST_VALID), (SIZE), ... */
#define VTVL_BOARD_OPT(name) (*vt3626_cfg_word(VTVL_MP_OPT_SECTION + VTVL_MP_OPT_##name))
static inline uint32_t vtvl_board_serial(void) { return *vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER); }
static inline void vtvl_board_hw_check_count(void) { (*vt3626_cfg_word(VTVL_CFG_HW_CHECK_COUNTER))++; }
static inline int vtvl_board_cores(void) { return (int)*vt3626_cfg_word(VTVL_CFG_CORES); }
/* The multiprocessor master is one of this board's cores. */
static inline int vtvl_board_master_core_here(void) { return iGetCoreById(0) != -1; }

/* ---- ports -------------------------------------------------------------------------------- */

static inline int vtvl_board_port_virtual(unsigned p) { return atVlPort[p].mode == VTVL_PORT_VIRTUAL; }
static inline int vtvl_board_port_physical(unsigned p) { return atVlPort[p].mode == VTVL_PORT_PHYSICAL; }
static inline int vtvl_board_virtual_connected(unsigned p) { return iVvlConnectionState(p); }
/* A handshake step finds nothing on a port this core does not use. */
static inline int vtvl_board_port_unused(unsigned p) { return atVlPort[p].mode == VTVL_PORT_NONE; }
static inline int vtvl_board_port_free(unsigned p) { return iVvlIsPhysVlPortFreeOrOurs(p); }
/* 1 when the port lock was taken (and must be given back). */
static inline int vtvl_board_port_lock(uint32_t *saved) { return vvl_phys_port_lock(saved) == 0; }
static inline void vtvl_board_port_unlock(uint32_t saved) { vvl_phys_port_unlock(saved); }
/* Binds a physical port to this core for a pass; 0 when another core has it. */
static inline int vtvl_board_port_bind(unsigned p) {
  if (!iVvlIsPhysVlPortFreeOrOurs(p)) {
    atVlPort[p].window = VTVL_NO_WINDOW;
    atVlPort[p].mode = VTVL_PORT_NONE;
    return 0;
  }
  atVlPort[p].window = vtvl_port_base(p);
  atVlPort[p].mode = VTVL_PORT_PHYSICAL;
  return 1;
}
/* A synchronised port is marked with its owner core for the other cores. */
static inline void vtvl_board_port_own(unsigned p) {
  volatile int32_t *owners = (volatile int32_t *)sgpvVelolinkMem;
  if (owners) owners[p] = xpb_get_core_id() - 1;
}

/* Orders a record's words before its keyword, and a toggle before the next. */
static inline void vtvl_board_fence(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

/* ---- times -------------------------------------------------------------------------------- */

static inline uint32_t vtvl_board_tick(void) { return (uint32_t)(sim_tsc_read() >> 7); }
static inline double vtvl_board_ticks_s(uint32_t ticks) { return (double)ticks * 128.0 * vt3626_cpu_prd; }
static inline double vtvl_board_now_s(void) { return (double)((sim_tsc_read() >> 7) << 7) * vt3626_cpu_prd; }

/* ---- start barrier and lines -------------------------------------------------------------- */

#define VTVL_BOARD_CONTROL VT3626_TIMER_CTRL
#define VTVL_BOARD_START_SIGNAL VT3626_CTRL_START_LINE /* out; in: the flag of interrupt 19, the same bit */
#define VTVL_BOARD_INT_FLAGS VT3626_INT_FLAGS
#define VTVL_BOARD_LINE_TIMER_A VT3626_INT_TIMER_A
/* A dispatch place other than board memory and the fibres' windows: a virtual link's
 * buffer in the base module's link memory. */
static inline int vtvl_board_dispatch_other(uint32_t a) {
  return a >= ZPR_BASEMOD_ADDR && a < ZPR_BASEMOD_ADDR + ZPR_BASEMOD_SIZE;
}
/* The virtual links' side of the topology start (vvl_topology.c). */
static inline int vtvl_board_configure_topology(int own, const int *t, double timeout_s, int tries) {
  return iVvlConfigureTopology(own, t, timeout_s, tries);
}
static inline int vtvl_board_link_module_present(void) { return vtvl_phys_module_present(); }

/* ---- the board's names ------------------------------------------------------------------- */

/* The scanner under this board's names (vtvl3626.h), bound in vtvl_scan.c. */
#define VTVL_BOARD_SCAN_ENTRIES                                     \
  VTVL_ENTRY(vt3626_vl_svc_ptr, vtvl_svc_ptr)                       \
  VTVL_ENTRY(vt3626_vl_scanner_init, vtvl_scanner_init)             \
  VTVL_ENTRY(vt3626_vl_background_scan, vtvl_background_scan)       \
  VTVL_ENTRY(vt3626_vl_initialized, vtvl_initialized)               \
  VTVL_ENTRY(vt3626_vl_bg_unsync_time_set, vtvl_bg_unsync_time_set) \
  VTVL_ENTRY(vt3626_vl_scan, vtvl_scan)                             \
  VTVL_ENTRY(vt3626_vl_synchronized, vtvl_synchronized)

/* The inter-processor interrupts under this board's names, bound in vtvl_ipi.c. */
#define VTVL_BOARD_IPI_ENTRIES                                       \
  VTVL_ENTRY(vt3626_ipi_interrupt, vtvl_ipi_interrupt)               \
  VTVL_ENTRY(vt3626_ipi_configure, vtvl_ipi_configure)               \
  VTVL_ENTRY(vt3626_ipi_enable, vtvl_ipi_enable)                     \
  VTVL_ENTRY(vt3626_ipi_disable, vtvl_ipi_disable)                   \
  VTVL_ENTRY(vt3626_ipi_acknowledge, vtvl_ipi_acknowledge)           \
  VTVL_ENTRY(vt3626_ipi_mask_set, vtvl_ipi_mask_set)                 \
  VTVL_ENTRY(vt3626_ipi_mask_get, vtvl_ipi_mask_get)                 \
  VTVL_ENTRY(vt3626_ipi_enable_bm, vtvl_ipi_enable_bm)               \
  VTVL_ENTRY(vt3626_ipi_disable_bm, vtvl_ipi_disable_bm)             \
  VTVL_ENTRY(vt3626_ipi_sint_sender, vtvl_ipi_sint_sender)           \
  VTVL_ENTRY(vt3626_ipi_sint_receiver, vtvl_ipi_sint_receiver)       \
  VTVL_ENTRY(vt3626_ipi_sint_initialized, vtvl_ipi_sint_initialized) \
  VTVL_ENTRY(vt3626_ipi_sint_max_snd_set, vtvl_ipi_sint_max_snd_set) \
  VTVL_ENTRY(vt3626_ipi_sint_max_rcv_set, vtvl_ipi_sint_max_rcv_set) \
  VTVL_ENTRY(vt3626_ipi_sint_acknowledge, vtvl_ipi_sint_acknowledge) \
  VTVL_ENTRY(vt3626_ipi_sint_decode, vtvl_ipi_sint_decode)           \
  VTVL_ENTRY(vt3626_ipi_install_handler, vtvl_ipi_install_handler)

/* The multiprocessor start under this board's names, bound in vtvl_mp.c. */
#define VTVL_BOARD_MP_ENTRIES                                            \
  VTVL_ENTRY(vt3626_mp_optional_cpu_reduce, vtvl_mp_optional_cpu_reduce) \
  VTVL_ENTRY(vt3626_mp_init, vtvl_mp_init)                               \
  VTVL_ENTRY(vt3626_mp_xc_init, vtvl_mp_xc_init)                         \
  VTVL_ENTRY(vt3626_mp_gl_synchronize, vtvl_mp_gl_synchronize)           \
  VTVL_ENTRY(vt3626_mp_synchronize, vtvl_mp_synchronize)                 \
  VTVL_ENTRY(vt3626_mp_global_srt_init, vtvl_mp_global_srt_init)         \
  VTVL_ENTRY(vt3626_mp_route_mat, vtvl_mp_route_mat)                     \
  VTVL_ENTRY(vt3626_mp_route_syncin, vtvl_mp_route_syncin)               \
  VTVL_ENTRY(vt3626_mp_route_syncout, vtvl_mp_route_syncout)

#endif
