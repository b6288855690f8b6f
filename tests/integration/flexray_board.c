/* A board image with one FlexRay controller of a scripted driver that serves master
 * commands: the host chooses whether the controller is the time source and what it
 * reports, and asks for the FlexRay time record with command 33. */
#include <stdlib.h>
#include <string.h>

#include "flexray_probe.h"
#include "hostsvc.h"
#include "mastserv.h"
#include "vtflexray.h"
#include "zpr_sim.h"

void hsvc_test_boot(void);

static frprobe_record probe;
static vtflexray_ctrl_struct controller;
static vtflexray_op_fn ops[VTFLEXRAY_OP_SLOTS];
static ts_timestamp_struct loop_stamp; /* taken before each command is served */

static uint32_t load(const volatile uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

static int protstatus_read(vtflexray_ctrl_struct *ctrl, vtflexray_args_struct *a) {
  (void)ctrl;
  a->value[0] = load(&probe.protstatus);
  return 0;
}

/* Takes the board's time as the controller's register read would happen: after the stamp
 * that the record carries. */
static int global_time_read(vtflexray_ctrl_struct *ctrl, vtflexray_args_struct *a) {
  (void)ctrl;
  ts_timestamp_struct now;
  ts_timestamp_read(&now);
  probe.loop_macro = loop_stamp.macro;
  probe.loop_micro = loop_stamp.micro;
  probe.read_macro = now.macro;
  probe.read_micro = now.micro;
  a->value[0] = load(&probe.cycle);
  a->value[1] = load(&probe.macrotick);
  return 0;
}

static int create(const vtflexray_driver_struct *d, vtflexray_args_struct *a, vtflexray_ctrl_struct **ctrl) {
  (void)d;
  if (a->value[0] == VTFLEXRAY_DRV_CREATE) {
    controller.ops = ops;
    *ctrl = &controller;
  }
  return 0;
}

static const vtflexray_driver_struct driver = {{NULL, NULL, NULL, create}, NULL};

int main(void) {
  hsvc_test_boot();
  ops[VTFLEXRAY_OP_PROTSTATUS_READ] = protstatus_read;
  ops[VTFLEXRAY_OP_GLOBAL_TIME_READ] = global_time_read;
  vtflexray_cluster_struct *cluster = vtflexray_clustercycle_init(5000, 1e-6);
  vtflexray_ctrl_struct *ctrl = vtflexray_ctrl_init(&driver, cluster, 0);
  if (!ctrl) return 1;
  vtflexray_syncsvc_init(ctrl, 0.0, 10000, 1000000, 1);

  /* The host services' pair as a stamped host call leaves it. */
  hsvc_ts_hsvc_soft_time = (ts_timestamp_struct){7, 0x1000};
  ts_timestamp_read(&hsvc_ts_hsvc_hard_time);
  probe.soft_macro = hsvc_ts_hsvc_soft_time.macro;
  probe.soft_micro = hsvc_ts_hsvc_soft_time.micro;
  probe.hard_macro = hsvc_ts_hsvc_hard_time.macro;
  probe.hard_micro = hsvc_ts_hsvc_hard_time.micro;
  probe.ticks_per_macro = ts_ticks_per_macro();
  probe.result = sim_ptr_to_board(probe.result_area);
  __atomic_store_n(&probe.magic, FRPROBE_MAGIC, __ATOMIC_RELEASE);
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);

  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      break;
    }
    vtfr_time_src_ctrl = load(&probe.source) ? ctrl : NULL;
    const uint32_t before = vtcmd_queue->read_index;
    ts_timestamp_read(&loop_stamp);
    hsvc_serve_slot(0, NULL);
    master_cmd_server();
    if (vtcmd_queue->read_index == before) sim_cpu_idle();
  }
  sim_board_shutdown();
  return 0;
}
