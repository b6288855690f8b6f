/* What the interval probe board and the host test that reads its event log agree on: a
 * periodic task of 1 ms with a deadline 0.4 ms after each release, five runs of which
 * the second and the fourth take 0.6 ms. */
#ifndef ZPR_INTERVAL_PROBE_H
#define ZPR_INTERVAL_PROBE_H

#include <stdint.h>

#define IPROBE_MAGIC 0x4B50524Fu /* the kernel probes' magic: the same host helper finds it */
enum { IPROBE_STARTING = 0, IPROBE_DONE = 2 };

#define IPROBE_RUNS 5u
#define IPROBE_PERIOD_NS 1000000u
#define IPROBE_DEADLINE_NS 400000u /* after each release */
#define IPROBE_SLOW_NS 600000u
static inline int iprobe_slow(uint32_t run) { return run == 1 || run == 3; }

/* Byte offsets: magic 0, phase 4, elog_info 8, task_id 12, t0 16 (macro) and 20 (micro),
 * runs 24, run stamps from 28 (macro, micro pairs). */
struct interval_probe {
  volatile uint32_t magic;
  volatile uint32_t phase;
  volatile uint32_t elog_info; /* board address of the event log's information block */
  volatile uint32_t task_id;
  volatile uint32_t t0_macro, t0_micro; /* time stamp of the registration */
  volatile uint32_t runs;
  volatile uint32_t run_stamp[2 * IPROBE_RUNS];
};

#endif
