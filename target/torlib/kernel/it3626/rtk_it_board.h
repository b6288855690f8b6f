/* The interval timer's roles on the VT3626: kernel service 14 on timer B (line 12), the
 * kernel's time stamps, lock and event log, forwarding over the link ports, and IPI 1
 * routed by the controller's mask. */
#ifndef ZPR_RTK_IT_BOARD_H
#define ZPR_RTK_IT_BOARD_H

#include "init3626.h"
#include "int3626.h"
#include "rtk3626.h"
#include "tmr3626.h"
#include "vtelog.h"
#include "vtstd.h"
#include "zpr_board.h"

/* RTK_SERVICE_INTERVAL comes from rtk3626.h. */
#define RTK_IT_LINE VT3626_INT_TIMER_B
#define RTK_IT_PORTS 4
#define RTK_IT_UNBOUND_TASK rtk_dummy_task

typedef torlib_int_lock_t rtk_it_lock_t;
#define rtk_it_lock torlib_int_lock
#define rtk_it_unlock torlib_int_unlock

#define rtk_it_ts_read ts_timestamp_read
#define rtk_it_ts_read_fast ts_timestamp_read_fast
#define rtk_it_ts_interval ts_timestamp_interval
#define rtk_it_ts_calculate ts_timestamp_calculate
#define rtk_it_ts_add ts_timestamp_add
#define rtk_it_ts_compare ts_timestamp_compare
#define rtk_it_ts_micro_period ts_micro_period

#define rtk_it_line_mask() board_disable_hardware_int(VT3626_INT_TIMER_B)
#define rtk_it_line_unmask() board_enable_hardware_int(VT3626_INT_TIMER_B)
#define rtk_it_line_acknowledge() board_reset_interrupt_flag(VT3626_INT_TIMER_B)
/* IPI 1 reaches the other processors through the controller: its line goes by mask. */
#define RTK_IT_ROUTING 1
#define rtk_it_route_mask board_disable_hardware_int_bm
#define rtk_it_route_unmask board_enable_hardware_int_bm
#define rtk_it_forward(port, number) rtk_link_ops_get()->ipi_interrupt(port, number)

#define rtk_it_event(code) elog_event(code, 0, VT3626_INT_TIMER_B)
#define rtk_it_deadline_event(task) elog_event(RTK_EV_DEADLINE, 0, (uint32_t)(task)->task_id)

#define rtk_it_mapping_pos rtk_get_mapping_pos
#define rtk_it_entry_si rtk_get_mapping_table_entry_si

static inline double rtk_it_board_tick_rate(void) { return vt3626_tmrb_frq_mltply * vt3626_bus_clck; }
/* Timer B is started once and then left running: restarting it would shift every event
 * already queued. */
static inline void rtk_it_counter_start_once(void) {
  if (!(sim_reg_read32(VT3626_TIMER_CTRL) & VT3626_CTRL_TIMER_B)) {
    vt3626_timerB_init(0);
    vt3626_timerB_start();
  }
}

#endif
