/* A board image for the cross-process test of the interval timer's deadlines: on its own
 * stepped clock it runs a periodic task with a deadline through five periods, copies the
 * event log to the host's buffers, publishes where they are and waits for the stop. */
#include "int3626.h"
#include "ktest_boot.h"
#include "rtk3626.h"
#include "rtk_it.h"
#include "vtelog.h"
#include "vtstd.h"
#include "zpr_sim.h"

#include "interval_probe.h"

static struct interval_probe probe;

static void periodic(rtk_task_struct *task) {
  (void)task;
  uint32_t run = probe.runs;
  if (run >= IPROBE_RUNS) return;
  ts_timestamp_struct now;
  ts_timestamp_read_fast(&now);
  probe.run_stamp[2 * run] = now.macro;
  probe.run_stamp[2 * run + 1] = now.micro;
  probe.runs = run + 1;
  if (iprobe_slow(run)) sim_clock_advance(IPROBE_SLOW_NS);
}

int main(void) {
  ktest_boot();
  probe.magic = IPROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  if (!sim_clock_is_stepped() || !rtk_initialize() || elog_init() != 0) return 2;
  elog_category_write(0x400); /* overruns and deadline violations */
  rtk_task_struct *t = rtk_create_task(periodic, 5, RTK_OVC_COUNT, NULL, 0, 0);
  if (!t || rtk_bind_interrupt(RTK_SERVICE_INTERVAL, 0, t, 0.0, RTK_MODE_LOCAL, -1, NULL) != 0) return 3;
  rtk_subint_enable(RTK_SERVICE_INTERVAL, 0, -1);
  probe.task_id = (uint32_t)t->task_id;

  ts_timestamp_struct t0;
  ts_timestamp_read_fast(&t0);
  probe.t0_macro = t0.macro;
  probe.t0_micro = t0.micro;
  const double period = IPROBE_PERIOD_NS * 1e-9;
  if (!rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, 0, -1, period, period + IPROBE_DEADLINE_NS * 1e-9, period, NULL)
           .event)
    return 4;
  sim_clock_advance(IPROBE_RUNS * IPROBE_PERIOD_NS + IPROBE_PERIOD_NS / 2);
  t->sample_time = 0.0;
  rtk_it_queue_reset();

  elog_service();
  probe.elog_info = sim_ptr_to_board(elog_info());
  __atomic_store_n(&probe.phase, IPROBE_DONE, __ATOMIC_RELEASE);
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
