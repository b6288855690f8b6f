/* A board image whose kernel serves a serial channel of the board in slot 5 through its
 * bus service (channel 1 of a VT6430S on line 1, or a VT6222's port on line 7): the channel's line is bound with the board's hook package, the receive cause
 * of the package's linked service releases a task, which takes the bytes received. The
 * host writes to the channel's pseudo-terminal and reads the record. The package opens
 * the channel with the serial driver, whose handler then owns the line's vector (the bus
 * module's master service); the line's own hook is counted to show which way came. */
#include "int3626.h"
#include "ktest_boot.h"
#include "rtk3626.h"
#include "rtk_hook.h"
#include "rtk_xpbint.h"
#include "serial_hook_probe.h"
#include "vt6430s.h"
#include "vtser.h"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_sim.h"

static struct serial_hook_probe probe;

static unsigned line, channel_index;

static vtser_channel_struct *channel(void) { return vtser_lookup_table[SHPROBE_SLOT * 4 + channel_index]; }

static void received(rtk_task_struct *task) {
  (void)task;
  vtser_channel_struct *h = channel();
  uint32_t n = 0, at = probe.count;
  if (h && at < sizeof probe.bytes) vtser_receive(h, (uint32_t)sizeof probe.bytes - at, (char *)probe.bytes + at, &n);
  probe.count = at + n;
  probe.runs = probe.runs + 1;
}

static rtk_hook_fcn line_hook;
static void counted_hook(int position) {
  probe.hooks = probe.hooks + 1;
  line_hook(position);
}

static int setup(void) {
  const int sub = (int)(SHPROBE_SLOT * 8 + line);
  rtk_hook_package pkg;
  if (rtk_hook_package_find(&pkg, RTK_SERVICE_XPB, sub) != 1) return 10;
  line_hook = pkg.hook;
  if (rtk_bind_interrupt(RTK_SERVICE_XPB, sub, NULL, 0.0, RTK_MODE_LOCAL, -1, counted_hook) != 0) return 11;
  const int service = rtk_get_new_service();
  if (rtk_define_service(service, -1, (vt3626_int_handler)pkg.idle_hook, pkg.enable, pkg.disable, NULL) != 1) return 12;
  rtk_task_struct *t = rtk_create_task(received, 5, RTK_OVC_COUNT, NULL, 0, 0);
  if (!t || rtk_bind_interrupt(service, VTSER_KIND_RECEIVE, t, 0.001, RTK_MODE_LOCAL, -1, NULL) != 0) return 13;
  rtk_get_mapping_table_entry(RTK_SERVICE_XPB, sub)->linked_service = service;
  rtk_handler_descriptor_table[service].parent_pos = rtk_get_mapping_pos(RTK_SERVICE_XPB, sub);
  pkg.init(service, VTSER_KIND_RECEIVE);
  if (!channel()) return 14;
  pkg.enable(rtk_get_mapping_pos(service, VTSER_KIND_RECEIVE), service);
  if (rtk_subint_enable(RTK_SERVICE_XPB, sub, -1) != 0) return 15;
  /* The channel starts as an application starts its port. */
  if (vtser_enable(channel()) != VTSER_OK) return 16;
  return 0;
}

static uint32_t line_path(void) {
  const int line = xpbint_get_assigned_int_line(RTK_XPB_BOARD_ADDRESS(SHPROBE_SLOT));
  if (line < 0) return 0;
  const vt3626_int_handler v = vt3626_get_interrupt_vector(VT3626_INT_BUS0 + (unsigned)line);
  if (v == (vt3626_int_handler)rtk_xpbint_handler_local || v == (vt3626_int_handler)rtk_xpbint_handler_general)
    return SHPROBE_KERNEL;
  return v == (vt3626_int_handler)xpbint_master_interrupt_service ? SHPROBE_MASTER : 0;
}

int main(void) {
  ktest_boot();
  probe.magic = SHPROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  if (!rtk_initialize()) return 2;
  xpb_build_basetbl();
  const int type = xpb_board_type_from_slot_get(SHPROBE_SLOT);
  if (type == XPB_VT6430S) {
    line = channel_index = 1;
    vt6430s_init(xpb_slot_form_base(SHPROBE_SLOT));
  } else {
    line = 7; /* the VT6222 is set up outside the system */
    channel_index = 0;
  }
  probe.setup = type == XPB_VT6430S || type == XPB_VT6222 ? (uint32_t)setup() : 1u;
  probe.path = line_path();
  sim_irq_enable();
  __atomic_store_n(&probe.ready, 1u, __ATOMIC_RELEASE);
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  sim_board_shutdown();
  return 0;
}
