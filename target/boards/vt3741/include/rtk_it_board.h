/* The interval timer's roles on the VT3741: kernel service 1 on the board timer (line 1)
 * at the unit's first prescaler, the unit's lock, its time stamps on the time base and its
 * event log with line 1 as the source. The unit has no link ports and no IPI routing; an
 * unbound entry's task is null. */
#ifndef ZPR_RTK_IT_BOARD_H
#define ZPR_RTK_IT_BOARD_H

#include "rtk3741.h"
#include "rtk3741_svc.h"
#include "rtk_entry.h"
#include "vt3741.h"
#include "vtstd.h"
#include "zpr_sim.h"

#define RTK_SERVICE_INTERVAL RTK3741_SVC_INTERVAL
#define RTK_IT_LINE 1u
#define RTK_IT_PRESCALER 0u
#define RTK_IT_PORTS 0
#define RTK_IT_UNBOUND_TASK NULL

typedef uint32_t rtk_it_lock_t;
#define rtk_it_lock vt3741_lock
#define rtk_it_unlock vt3741_unlock

/* The scheduler's time stamps: ticks of the time base, macro word the upper half. */
static inline uint64_t rtk_it_ts_ticks(const ts_timestamp_struct *t) { return (uint64_t)t->macro << 32 | t->micro; }
#define rtk_it_ts_read rtk3741_ts_read
#define rtk_it_ts_read_fast rtk3741_ts_read
#define rtk_it_ts_interval rtk3741_ts_interval
#define rtk_it_ts_calculate rtk3741_ts_calculate
static inline void rtk_it_ts_add(const ts_timestamp_struct *a, const ts_timestamp_struct *b, ts_timestamp_struct *out) {
  uint64_t v = rtk_it_ts_ticks(a) + rtk_it_ts_ticks(b);
  out->macro = (uint32_t)(v >> 32);
  out->micro = (uint32_t)v;
}
static inline int rtk_it_ts_compare(const ts_timestamp_struct *a, const ts_timestamp_struct *b, int relation) {
  uint64_t x = rtk_it_ts_ticks(a), y = rtk_it_ts_ticks(b);
  switch (relation) {
    case TS_LESS: return x < y;
    case TS_LESS_EQUAL: return x <= y;
    case TS_EQUAL: return x == y;
    case TS_GREATER_EQUAL: return x >= y;
    default: return x > y;
  }
}
static inline double rtk_it_ts_micro_period(void) { return vt3741_decr_prd; }

#define rtk_it_line_mask() vt3741_disable_hardware_int(RTK_IT_LINE)
#define rtk_it_line_unmask() ((void)vt3741_enable_hardware_int(RTK_IT_LINE))
#define rtk_it_line_acknowledge() vt3741_reset_interrupt_flag(RTK_IT_LINE)
#define RTK_IT_ROUTING 0
#define rtk_it_route_mask(bits) ((void)(bits))
#define rtk_it_route_unmask(bits) ((void)(bits))
#define rtk_it_forward(port, number) ((void)(port), (void)(number))

#define rtk_it_event(code) rtk3741_elog_write(code, 0, RTK_IT_LINE, NULL)
#define rtk_it_deadline_event(task) \
  rtk3741_elog_write(RTK_EV_DEADLINE, (uint32_t)(int32_t)(task)->task_calls, (uint32_t)(task)->task_id, NULL)

static inline int rtk_it_mapping_pos(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  return e ? (int)(e - rtk_task_mapping_table) : -1;
}
/* A sub-sub-entry is the sub-entry of the entry's linked (hooked) service. */
static inline rtk_task_mapping_struct *rtk_it_entry_si(int service, int subentry, int subsubentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (!e || subsubentry == -1) return e;
  return rtk_get_mapping_table_entry(e->linked_service, subsubentry);
}

static inline double rtk_it_board_tick_rate(void) {
  return (double)vt3741_cfg_section->bus_clock * vt3741_tmr_frq_mltply[RTK_IT_PRESCALER];
}
/* The board timer is started once and then left running: restarting it would shift every
 * event already queued. */
static inline void rtk_it_counter_start_once(void) {
  if (!(sim_reg_read16(VT3741_TMR_CTRL) & VT3741_TMR_RUN)) {
    vt3741_timer_init(RTK_IT_PRESCALER);
    vt3741_timer_start();
  }
}

#endif
