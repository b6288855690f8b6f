/* FlexRay clusters and time: the cluster cycle count across the 64-cycle wrap, the
 * synchronisation service between the cluster's global time and the board's time base,
 * and the host's time record. */
#include <math.h>
#include <string.h>

#include "hostsvc.h"
#include "int3626.h"
#include "vtflexray.h"

/* Extends the FlexRay cycle counter beyond 63 by counting wraps, and measures how far cluster time
   is from board time. The counts are kept per cluster and also in the module-wide
   vtflexray_cycle_info, which holds cycle, wraps and macrotick; restart and startup clear both
   when no controller of the cluster is synchronised. A service step leaves its correction in the
   service object, which the driver slots then receive. vtfr_time_src_ctrl links the service to the
   host record: the service sets it and the record is read from that controller. Count updates,
   resets and measurements run under the interrupt lock. */
uint32_t vtflexray_cycle_info[3];
/* Null until a cluster is created or a hook is registered, which is why restart_counts tests it
   before the call. */
vtflexray_reset_fn vtflexray_cycle_reset_fcn;

static void cycle_reset_none(void) {}

void vtflexray_cycle_reset_dummy(vtflexray_cluster_struct *cluster) { (void)cluster; }

vtflexray_cluster_struct *vtflexray_clustercycle_init_mb(uint32_t macroticks_per_cycle, double macrotick_length,
                                                         uint32_t cluster_word) {
  vtflexray_cluster_struct *c = vtflexray_malloc(sizeof *c);
  c->macrotick_length = macrotick_length;
  c->macroticks_per_cycle = macroticks_per_cycle;
  c->cluster_word[0] = cluster_word;
  c->reset_fcn = vtflexray_cycle_reset_dummy;
  /* The hook and the counts are module-wide, so creating another cluster drops a registered hook
     and clears the published counts. Hooks have to be registered after the last cluster is
     created. */
  vtflexray_cycle_reset_fcn = cycle_reset_none;
  memset(vtflexray_cycle_info, 0, sizeof vtflexray_cycle_info);
  return c;
}

vtflexray_cluster_struct *vtflexray_clustercycle_init(uint32_t macroticks_per_cycle, double macrotick_length) {
  return vtflexray_clustercycle_init_mb(macroticks_per_cycle, macrotick_length, 0);
}

/* A cluster without macroticks per cycle has no divider: refused rather than divided by. */
vtflexray_dispcycle_struct *vtflexray_dispcycle_init(vtflexray_ctrl_struct *ctrl, uint32_t cycle_length, uint32_t value,
                                                     uint32_t word) {
  /* Everything below relies on ctrl, its cluster and a divisor other than 0. */
  if (!ctrl || !ctrl->cluster || ctrl->cluster->macroticks_per_cycle == 0)
    vtflexray_error_handler((long)cycle_length, VTFLEXRAY_ERR_CTRL, "vtflexray_dispcycle_init");
  vtflexray_dispcycle_struct *d = vtflexray_malloc(sizeof *d);
  *d = (vtflexray_dispcycle_struct){ctrl, cycle_length, value, word};
  /* Whole cycles per dispatch, less one: a cycle_length of 20000 with 5000 macroticks per cycle
     gives 20000 / 5000 - 1 = 3. The remainder is dropped, and cycle_length must cover at least one
     cycle. The result sits in the cluster, so a later call for the same cluster replaces it. */
  ctrl->cluster->cycle_divider = cycle_length / ctrl->cluster->macroticks_per_cycle - 1;
  return d;
}

/* ---- cycle count ------------------------------------------------------------------------ */

static int ctrl_synchronised(const vtflexray_ctrl_struct *ctrl) {
  /* Uses the stored status and does not ask the driver, so the answer is only as fresh as
     last_protstatus. */
  return ctrl->last_protstatus == VTFLEXRAY_PROTSTATUS_SYNC;
}

/* While no controller is synchronised the count stands still: a cycle of 0 read then is
 * no cycle at all, and counting it after a 63 would add a wrap that never happened. */
void vtflexray_cluster_cyclecount_update(vtflexray_cluster_struct *cluster) {
  vtflexray_ctrl_struct *source = NULL;
  /* The loop does not stop at the first hit: with several synchronised controllers the last one in
     the array supplies the count. */
  for (uint32_t i = 0; i < cluster->ctrl_count; ++i)
    if (vtflexray_protstatus_read(cluster->ctrls[i]) == VTFLEXRAY_PROTSTATUS_SYNC) source = cluster->ctrls[i];
  if (!source) return;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t counter = 0;
  vtflexray_cycle_counter_read(source, &counter);
  const uint32_t cycle = counter & (VTFLEXRAY_CYCLES - 1);
  /* A wrap is seen only when 0 directly follows 63, so the update must run in both of these
     cycles: 62, 63, 0 adds one wrap, while 62, 1 adds none. A second call within cycle 0 adds
     nothing, because last_cycle is then already 0. */
  if (cycle == 0 && cluster->last_cycle == VTFLEXRAY_CYCLES - 1) ++cluster->cycle_wrap;
  cluster->cycle_lo = cycle;
  cluster->last_cycle = cycle;
  vtflexray_cycle_info[0] = cycle;
  vtflexray_cycle_info[1] = cluster->cycle_wrap;
  torlib_int_unlock(l);
}

/* Together with the wrap count this gives the running cycle, hi * 64 + lo: 2 and 5 mean cycle 133.
   The two are read separately, so a caller that needs a matching pair must keep the update from
   running in between. */
uint32_t vtflexray_cycle_lo_read(void) { return vtflexray_cycle_info[0]; }
uint32_t vtflexray_cycle_hi_read(void) { return vtflexray_cycle_info[1]; }
uint32_t vtflexray_cluster_cycle_lo_read(const vtflexray_cluster_struct *cluster) { return cluster->cycle_lo; }
uint32_t vtflexray_cluster_cycle_hi_read(const vtflexray_cluster_struct *cluster) { return cluster->cycle_wrap; }

/* Null puts the empty function back, so the hook can be removed without storing a null pointer. */
void vtflexray_cycle_reset_register(vtflexray_reset_fn fn) { vtflexray_cycle_reset_fcn = fn ? fn : cycle_reset_none; }

void vtflexray_cluster_cycle_reset_register(vtflexray_cluster_struct *cluster, vtflexray_cluster_reset_fn fn) {
  cluster->reset_fcn = fn ? fn : vtflexray_cycle_reset_dummy;
}

/* A cluster that no controller keeps in step starts counting afresh. */
static void restart_counts(vtflexray_ctrl_struct *ctrl) {
  vtflexray_cluster_struct *c = ctrl->cluster;
  if (!c) return;
  /* One controller still in step, ctrl itself included, means the cluster's cycles go on, so the
     counts are kept. */
  for (uint32_t i = 0; i < c->ctrl_count; ++i)
    if (ctrl_synchronised(c->ctrls[i])) return;
  torlib_int_lock_t l = torlib_int_lock();
  memset(vtflexray_cycle_info, 0, sizeof vtflexray_cycle_info);
  /* last_cycle has to be cleared too: a 63 left from before the restart, followed by a 0, would
     count as a wrap. */
  c->cycle_lo = c->cycle_wrap = c->last_cycle = 0;
  /* The hooks run with interrupts locked, so they must be short, and they find the counts already
     at 0. */
  if (vtflexray_cycle_reset_fcn) vtflexray_cycle_reset_fcn();
  if (c->reset_fcn) c->reset_fcn(c);
  torlib_int_unlock(l);
}

int vtflexray_ctrl_restart(vtflexray_ctrl_struct *ctrl, uint32_t argument) {
  if (!ctrl) vtflexray_error_handler(0, VTFLEXRAY_ERR_CTRL, "vtflexray_ctrl_restart");
  /* Must come before the driver call, so that the decision rests on the state before the restart.
     The counts stay cleared even if the restart then fails. */
  restart_counts(ctrl);
  vtflexray_args_struct a = {.value = {argument}};
  return vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_RESTART, &a);
}

int vtflexray_ctrl_startup(vtflexray_ctrl_struct *ctrl, uint32_t argument) {
  if (!ctrl) vtflexray_error_handler(0, VTFLEXRAY_ERR_CTRL, "vtflexray_ctrl_startup");
  restart_counts(ctrl);
  vtflexray_args_struct a = {.value = {argument}};
  return vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_STARTUP, &a);
}

/* ---- synchronisation service ------------------------------------------------------------ */

vtflexray_syncsvc_struct *vtflexray_syncsvc_init(vtflexray_ctrl_struct *ctrl, double offset, uint64_t threshold_ns,
                                                 uint64_t window_ns, int32_t mode) {
  /* Macrotick length and macroticks per cycle are both divisors below. */
  if (!ctrl || !ctrl->cluster || ctrl->cluster->macroticks_per_cycle == 0 || ctrl->cluster->macrotick_length <= 0)
    vtflexray_error_handler(0, VTFLEXRAY_ERR_CTRL, "vtflexray_syncsvc_init");
  vtflexray_cluster_struct *c = ctrl->cluster;
  vtflexray_syncsvc_struct *s = vtflexray_malloc(sizeof *s);
  s->ctrl = ctrl;
  s->cluster = c;
  s->offset = offset;
  /* Splits the offset in seconds into whole and part cycles. With 1 µs macroticks and 5000 per
     cycle, 12.5 ms is 2.5 cycles: start_cycle 2, start_fraction 0.5. An offset of 65.5 cycles
     gives start_cycle 1, as the count repeats after 64. */
  const double cycles = (offset / c->macrotick_length) / c->macroticks_per_cycle;
  s->start_cycle = (uint32_t)fmod(floor(cycles), VTFLEXRAY_CYCLES);
  s->start_fraction = cycles - floor(cycles);
  s->period = c->macrotick_length * c->macroticks_per_cycle * VTFLEXRAY_CYCLES;
  s->mode = mode;
  /* Converted to seconds, the unit of the deviation that sync_step compares with them. */
  s->threshold = (double)threshold_ns * 1e-9;
  s->window = (double)window_ns * 1e-9;
  vtfr_time_src_ctrl = ctrl;
  return s;
}

void vtflexray_syncsvc_syncmode_set(vtflexray_syncsvc_struct *svc, int32_t mode) {
  svc->mode = mode;
  /* Mode 0 turns the measurement off, so the flag is cleared at once instead of standing until the
     next step. Other modes leave it for the next measurement to decide. */
  if (mode == 0) svc->cluster->synchronised = 0;
}

void vtflexray_syncsvc_status_get(const vtflexray_syncsvc_struct *svc, int32_t *synchronised) {
  *synchronised = svc->cluster->synchronised;
}

static vtflexray_ctrl_struct *first_synchronised(const vtflexray_cluster_struct *c) {
  for (uint32_t i = 0; i < c->ctrl_count; ++i)
    if (ctrl_synchronised(c->ctrls[i])) return c->ctrls[i];
  return NULL;
}

/* One measurement: where the cluster is against where the board's time says it should be. */
static void sync_step(vtflexray_syncsvc_struct *s, int need_synchronised) {
  vtflexray_cluster_struct *c = s->cluster;
  /* Number of past deviations in the mean; deviation[] must hold at least 10. */
  const int history = c->fast_time_read ? 10 : 5;
  torlib_int_lock_t l = torlib_int_lock();
  ts_timestamp_struct now;
  /* Board time and global time are read back to back under the lock, since a delay between them
     would look like a deviation. */
  ts_timestamp_read(&now);
  uint16_t cycle = 0, macrotick = 0;
  if (c->fast_time_read) vtflexray_global_time_rd_fast(s->ctrl, &cycle, &macrotick);
  else vtflexray_global_time_read(s->ctrl, &cycle, &macrotick);
  vtflexray_cycle_info[0] = c->cycle_lo;
  vtflexray_cycle_info[1] = c->cycle_wrap;
  vtflexray_cycle_info[2] = macrotick;
  /* An early end clears the flag only: the history and the last correction stay as they were. */
  if (s->mode == 0 || (need_synchronised && !first_synchronised(c))) {
    c->synchronised = 0;
    torlib_int_unlock(l);
    return;
  }
  /* Taken before the new deviation is stored, so the mean covers earlier measurements only. A mean
     beyond the window is dropped, not limited. */
  double mean = 0;
  for (int i = 0; i < history; ++i) mean += s->deviation[i];
  mean /= history;
  if (fabs(mean) > s->window) mean = 0;

  const double period_mt = (double)c->macroticks_per_cycle * VTFLEXRAY_CYCLES;
  const double board_mt = ts_time_calculate(&now) / c->macrotick_length;
  /* Both positions are macroticks within the 64 cycles. With 5000 per cycle the period is 320000;
     board time 330000 plus a start of 2.5 cycles (12500) gives 342500, so 22500 is expected. Cycle
     4, macrotick 2510 is 22510, a deviation of 10. */
  const double expected = fmod(board_mt + (s->start_cycle + s->start_fraction) * c->macroticks_per_cycle, period_mt);
  const double actual = (double)(cycle & (VTFLEXRAY_CYCLES - 1)) * c->macroticks_per_cycle + macrotick;
  double deviation_mt = actual - expected;
  /* Mode 1 takes the shorter way round the wrap: actual 10 against expected 319990 gives -319980,
     and adding 320000 makes it 20. Other modes keep the plain difference. */
  if (s->mode == 1) {
    if (deviation_mt > period_mt / 2) deviation_mt -= period_mt;
    else if (deviation_mt < -period_mt / 2) deviation_mt += period_mt;
  }
  double deviation = deviation_mt * c->macrotick_length;
  /* Between threshold and window the flag keeps its former value, so it does not flicker at the
     limit. Beyond the window the deviation is limited, so that one outlier cannot dominate the
     correction or the history. */
  if (fabs(deviation) <= s->threshold) {
    c->synchronised = 1;
  } else if (fabs(deviation) > s->window) {
    c->synchronised = 0;
    deviation = deviation > 0 ? s->window : -s->window;
  }
  s->correction = deviation + mean;
  /* The newest entry goes to index 0 and the oldest drops out; the ranges overlap, hence memmove. */
  memmove(&s->deviation[1], &s->deviation[0], (VTFLEXRAY_SYNC_HISTORY - 1) * sizeof s->deviation[0]);
  s->deviation[0] = deviation;
  torlib_int_unlock(l);
}

/* Measures without the driver slots and does not ask for a synchronised controller. */
void vtflexray_syncsvc_sync(vtflexray_syncsvc_struct *svc) { sync_step(svc, 0); }

void vtflexray_syncsvc(vtflexray_syncsvc_struct *svc) {
  vtflexray_args_struct a = {.pointer = svc};
  vtflexray_op_call(svc->ctrl, VTFLEXRAY_OP_SYNC_BEFORE, &a);
  /* Has to run before the apply slot, which gets this correction through the service pointer.
     After an early end the slot still runs and finds the previous correction. */
  sync_step(svc, 1);
  vtflexray_op_call(svc->ctrl, VTFLEXRAY_OP_SYNC_APPLY, &a);
  vtflexray_op_call(svc->ctrl, VTFLEXRAY_OP_SYNC_AFTER, &a);
  vtflexray_ctrl_struct *source = first_synchronised(svc->cluster);
  /* With no synchronised controller the former time source stays in place. */
  if (source) vtfr_time_src_ctrl = source;
}

/* ---- the host's time record ------------------------------------------------------------- */

void vtflexray_timestruct_get(void *record) {
  vtflexray_timestruct r;
  /* Fields not reached below stay 0, so without a time source the host gets a record of zeros with
     valid 0. */
  memset(&r, 0, sizeof r);
  vtflexray_ctrl_struct *ctrl = vtfr_time_src_ctrl;
  if (ctrl) {
    torlib_int_lock_t l = torlib_int_lock();
    r.valid = 1;
    /* A source that is not synchronised gives valid 1 and leaves everything else 0. */
    if (vtflexray_protstatus_read(ctrl) == VTFLEXRAY_PROTSTATUS_SYNC) {
      r.synchronised = 1;
      ts_timestamp_struct now, host;
      ts_timestamp_read(&now);
      /* Host time and global time are taken under one lock, so that both describe the same moment. */
      ts_timestamp_offset(&hsvc_ts_hsvc_soft_time, &hsvc_ts_hsvc_hard_time, &now, &host);
      r.ts_high = host.macro;
      r.ts_low = host.micro;
      uint16_t cycle = 0, macrotick = 0;
      vtflexray_global_time_read(ctrl, &cycle, &macrotick);
      r.cycle_counter = cycle;
      r.macrotick = macrotick;
      if (ctrl->cluster) {
        r.macrotick_length = ctrl->cluster->macrotick_length;
        r.macroticks_per_cycle = ctrl->cluster->macroticks_per_cycle;
      }
    }
    torlib_int_unlock(l);
  }
  memcpy(record, &r, sizeof r);
}
