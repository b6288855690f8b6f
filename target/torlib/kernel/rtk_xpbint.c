/* The peripheral bus's kernel service (7). The low-level entry took the acknowledge lock
 * before the handler runs: the handler gives it back as soon as it has read the master
 * vector, so that the other cores' bus interrupts wait no longer than that read. */
#include "rtk_xpbint.h"

#include "int3626.h"
#include "zpr_board.h"
#include "vt3626_regs.h"
#include "vtelog.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_sim.h"

enum { LOCAL, GENERAL, IDLE };

#define ICU_COMMAND 0x18u
#define ICU_DATA 0x1Cu
#define ICU_READ_IN_SERVICE 0x0Bu
#define ICU_NORMAL_MODE 0x0Au
#define ICU_END_OF_INTERRUPT 0x20u
#define SPURIOUS 0x80u

uint32_t rtk_xpbint_enabled_lines;

static uint32_t icu_register(unsigned slot) { return RTK_XPB_BOARD_ADDRESS(slot) + ICU_COMMAND; }

static uint32_t read_master_vector(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t v = sim_reg_read32(VT3626_INT_BUSACK);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return v;
}

/* Slave interrupt 7 is also what a controller gives when the request it raised went away
 * before the vector was read: only an in-service bit tells a real one. */
static int spurious(uint32_t v) {
  if ((v & 7u) != 7u) return 0;
  if (v & SPURIOUS) return 1;
  uint32_t reg = icu_register(v >> 3 & 0xFu);
  sim_reg_write32(reg, ICU_READ_IN_SERVICE);
  uint32_t in_service = sim_reg_read32(reg - ICU_COMMAND + ICU_DATA) & 0xFFu; /* status mode's answer */
  sim_reg_write32(reg, ICU_NORMAL_MODE);
  return in_service == 0;
}

static void forward(const rtk_task_mapping_struct *e) {
  const rtk_link_ops *links = rtk_link_ops_get();
  for (int port = 0; port < 4; ++port)
    if (e->mode & (2 << port)) links->ipi_interrupt(port, e->ipi_number);
}

static int count_down(rtk_task_mapping_struct *e) {
  if (--e->step_counter > 0) return 0;
  e->step_counter = e->reload;
  return 1;
}

static void bus_interrupt(int variant) {
  elog_event(RTK_EV_INT_START, 0, VT3626_INT_BUS0);
  uint32_t v = read_master_vector();
  xpb_int_ack_release();
  if (!spurious(v)) {
    /* Every request taken is ended at its controller, or it would raise the line again. */
    sim_reg_write32(icu_register(v >> 3 & 0xFu), ICU_END_OF_INTERRUPT);
    int subentry = (int)(v & 0x7Fu);
    const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[RTK_SERVICE_XPB];
    if (RTK_SERVICE_XPB < rtk_num_services && subentry < d->map_count) {
      int pos = d->map_pos + subentry;
      rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
      if (variant != LOCAL) forward(e);
      int idle_source =
          variant == IDLE && rtk_idle_data.service == RTK_SERVICE_XPB && rtk_idle_data.subentry == subentry;
      if (idle_source && rtk_idle_data.subsubentry == -1) {
        if (count_down(e)) rtk_idle_function();
      } else if (e->hook) {
        e->hook(pos); /* in idle mode the idle sub-service's idle handler */
      } else if ((e->mode & RTK_MODE_LOCAL) && count_down(e)) {
        rtk_scheduler(e->task);
      }
    }
  }
  elog_event(RTK_EV_INT_END, 0, VT3626_INT_BUS0);
}

void rtk_xpbint_handler_local(void) { bus_interrupt(LOCAL); }
void rtk_xpbint_handler_general(void) { bus_interrupt(GENERAL); }
void rtk_xpbint_handler_idle(void) { bus_interrupt(IDLE); }

/* ---- entries ------------------------------------------------------------------------------ */

static int offset_of(int pos) { return pos - rtk_handler_descriptor_table[RTK_SERVICE_XPB].map_pos; }

int rtk_xpbint_enable_fcn(int pos, int service) {
  (void)service;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  e->flags |= RTK_F_ENABLED;
  int d = offset_of(pos);
  xpbint_enable_slave_int(RTK_XPB_BOARD_ADDRESS(d / 8), (unsigned)(d % 8));
  return 0;
}

int rtk_xpbint_disable_fcn(int pos, int service) {
  (void)service;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  int d = offset_of(pos);
  xpbint_disable_slave_int(RTK_XPB_BOARD_ADDRESS(d / 8), (unsigned)(d % 8));
  e->flags &= ~RTK_F_ENABLED;
  return 0;
}

/* Requests that were waiting before the slot was set up are ended at the controllers that
 * raised them, so that no line comes up with a stale one. */
static void end_stale_requests(void) {
  uint32_t pending = sim_reg_read32(VT3626_INT_FLAGS) & VT3626_INT_BUSACK_LINES;
  for (unsigned bit = 2; bit <= 9; ++bit) {
    if (!(pending & 1u << bit)) continue;
    sim_reg_write32(VT3626_INT_BUSACK, 1u << bit);
    uint32_t v = read_master_vector();
    if (!(v & SPURIOUS)) sim_reg_write32(icu_register(v >> 3 & 0xFu), ICU_END_OF_INTERRUPT);
  }
}

int rtk_init_xpb_int(int service, int subentry, double sample_time) {
  (void)sample_time;
  int d = subentry & 0x7F;
  unsigned slot = (unsigned)d / 8u, slave = (unsigned)d % 8u;
  uint32_t address = RTK_XPB_BOARD_ADDRESS(slot);
  board_disable_hardware_int_bm(VT3626_INT_BUSACK_LINES);
  int rc = xpbint_slave_int_init(address, slave);
  if (rc != 0) return rc;
  xpbint_disable_slave_int(address, slave);
  end_stale_requests();
  int line = xpbint_get_assigned_int_line(address);
  if (line >= 0 && line < XPBINT_LINES) rtk_xpbint_enabled_lines |= 1u << (line + 2);
  board_enable_hardware_int_bm(rtk_xpbint_enabled_lines);
  if (subentry < 128) {
    rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
    if (e) e->flags |= RTK_F_INITIALISED;
  }
  return 0;
}

const rtk_service_family rtk_xpbint_family = {rtk_xpbint_handler_local,
                                              rtk_xpbint_handler_general,
                                              rtk_xpbint_handler_idle,
                                              rtk_xpbint_enable_fcn,
                                              rtk_xpbint_disable_fcn,
                                              rtk_init_xpb_int,
                                              NULL,
                                              NULL};
