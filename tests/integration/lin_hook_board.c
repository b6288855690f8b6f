/* A board image whose kernel serves the LIN board in slot 5 (a VT6450 with the LIN bus of
 * ZPR_SIM_VT6450_BUS) through its bus service: line 0 is bound with the board's hook
 * package, and LIN interrupts armed for five reply kinds of channel 0, and one requested by
 * the image, are causes of the package's linked service. Each cause releases a task that
 * takes the waiting replies, which reach the channel's signal lists; nothing else reads the
 * reply ring. The firmware stand-in runs when the board is accessed, so the background
 * loop looks at the board once a pass. */
#include "int3626.h"
#include "ktest_boot.h"
#include "lin_hook_probe.h"
#include "rtk3626.h"
#include "rtk_hook.h"
#include "vt6450.h"
#include "vtlin.h"
#include "vtlin_vt6450.h"
#include "xpb.h"
#include "zpr_sim.h"

static struct lin_hook_probe probe;
static vtlin_board_struct *board;
static rtk_task_struct *tasks[LHPROBE_CAUSES];
static const uint8_t kinds[LHPROBE_REQUESTED] = {3, 5, 7, 9, 13};

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

static void caused(rtk_task_struct *task) {
  for (unsigned k = 0; k < LHPROBE_CAUSES; ++k)
    if (tasks[k] == task) probe.runs[k] = probe.runs[k] + 1;
  vtlin_board_update(board);
}

static void reached(void *user, void *argument) {
  const unsigned id = (unsigned)(uintptr_t)user;
  probe.replies[id] = probe.replies[id] + 1;
  if (id == 3) probe.baud_info = be32(argument);
  if (id == 13) probe.baud_scan = be32(argument);
}

static rtk_hook_fcn line_hook;
static void counted_hook(int position) {
  probe.hooks = probe.hooks + 1;
  line_hook(position);
}

static int setup(void) {
  const uint32_t base = xpb_fast_form_base(LHPROBE_SLOT);
  vt6450_init(base);
  if (!(board = vtlin_vt6450_board_new(base, "LIN hook board"))) return 10;
  static const struct {
    unsigned signal;
    uint8_t id;
  } lists[] = {{VTLIN_SIG_CHANNEL_INFO, 3},  {VTLIN_SIG_FRAME_TX, 5},       {VTLIN_SIG_FRAME_TX_ERROR, 7},
               {VTLIN_SIG_SCHEDULE_INFO, 9}, {VTLIN_SIG_BAUDSCAN_INFO, 13}};
  for (unsigned i = 0; i < sizeof lists / sizeof lists[0]; ++i)
    os_signal_connect(board->channel_signals[lists[i].signal][0], (void *)(uintptr_t)lists[i].id, reached);
  for (unsigned k = 0; k < LHPROBE_REQUESTED; ++k)
    if (!vtlin_vt6450_reply_interrupt_new(board, (int32_t)k, kinds[k], 0)) return 11;

  const int sub = (int)(LHPROBE_SLOT * 8);
  rtk_hook_package pkg;
  if (rtk_hook_package_find(&pkg, RTK_SERVICE_XPB, sub) != 1) return 12;
  line_hook = pkg.hook;
  if (rtk_bind_interrupt(RTK_SERVICE_XPB, sub, NULL, 0.0, RTK_MODE_LOCAL, -1, counted_hook) != 0) return 13;
  const int service = rtk_get_new_service();
  if (rtk_define_service(service, -1, (vt3626_int_handler)pkg.idle_hook, pkg.enable, pkg.disable, NULL) != 1) return 14;
  rtk_get_mapping_table_entry(RTK_SERVICE_XPB, sub)->linked_service = service;
  rtk_handler_descriptor_table[service].parent_pos = rtk_get_mapping_pos(RTK_SERVICE_XPB, sub);
  for (unsigned k = 0; k < LHPROBE_CAUSES; ++k) {
    tasks[k] = rtk_create_task(caused, 5, RTK_OVC_COUNT, NULL, 0, 0);
    if (!tasks[k] || rtk_bind_interrupt(service, (int)k, tasks[k], 0.001, RTK_MODE_LOCAL, -1, NULL) != 0) return 15;
    pkg.init(service, (int)k);
    pkg.enable(rtk_get_mapping_pos(service, (int)k), service);
  }
  if (rtk_subint_enable(RTK_SERVICE_XPB, sub, -1) != 0) return 16;
  if (vtlin_board_interrupt_enable(board) != 0) return 17;
  /* What the schedule does not bring by itself. */
  if (vtlin_vt6450_channel_info_request(board, 0) != 0 || vtlin_vt6450_baudscan_request(board, 0) != 0) return 18;
  if (vtlin_interrupt_request((int32_t)LHPROBE_SLOT, LHPROBE_REQUESTED) != 0) return 19;
  return 0;
}

int main(void) {
  ktest_boot();
  probe.magic = LHPROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  if (!rtk_initialize()) return 2;
  xpb_build_basetbl();
  probe.setup = xpb_board_type_from_slot_get(LHPROBE_SLOT) == XPB_VT6450 ? (uint32_t)setup() : 1u;
  sim_irq_enable();
  __atomic_store_n(&probe.ready, 1u, __ATOMIC_RELEASE);
  const uint32_t base = xpb_fast_form_base(LHPROBE_SLOT);
  while (!sim_stop_requested()) {
    if (board) (void)vt6450_firmware_version_get(base);
    sim_cpu_idle();
  }
  sim_stop_answer();
  sim_board_shutdown();
  return 0;
}
