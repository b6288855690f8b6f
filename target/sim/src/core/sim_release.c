/* Each release of the step timer: how late it came and whether the CPU was ready for it
 * (at its idle point when the due time passed). Late although ready is the host's doing (a
 * host stall): the board was not run. On the stepped clock, late while busy is the board's
 * own. In real time the board's own work never holds the timer's signal back (an interrupt
 * entry runs with it unblocked, a clear interrupt flag only latches), so a signal that
 * comes late at all is the host's, busy or not. The figures go to the control block; the
 * frame's overrun report is followed by a line naming the stall. */
#include "sim_internal.h"

#include "zpr_sim_board.h"

#define SIM_STALL_MAX_NS 1000000ull

volatile uint64_t sim_release_ready_since;

/* The latest host stall, while the board has not caught up with it. */
static struct {
  int behind;
  uint64_t release, late_ns;
} stall;

void sim_release_idle(int idle) {
  if (!idle) {
    __atomic_store_n(&sim_release_ready_since, 0, __ATOMIC_RELAXED);
    return;
  }
  uint64_t now = sim_clock_now();
  __atomic_store_n(&sim_release_ready_since, now ? now : 1, __ATOMIC_RELAXED);
}

int sim_release_ready_at(uint64_t due) {
  uint64_t since = __atomic_load_n(&sim_release_ready_since, __ATOMIC_RELAXED);
  return since && since <= due;
}

void sim_release_record(uint64_t due, uint64_t now, uint64_t period, uint64_t merged, int ready, int owing) {
  struct zpr_sim_ctl *c = sim_ctl();
  uint64_t late = now > due ? now - due : 0;
  uint64_t limit = period / 2 < SIM_STALL_MAX_NS ? period / 2 : SIM_STALL_MAX_NS;
  int host = (ready || !sim_clock_is_stepped()) && late > limit;
  __atomic_store_n(&c->step_last_ready, (uint32_t)(ready != 0), __ATOMIC_RELAXED);
  if (host) {
    stall.behind = 1;
    stall.release = __atomic_load_n(&c->step_releases, __ATOMIC_RELAXED) + 1;
    stall.late_ns = late;
    if (late > c->host_stall_worst_ns) __atomic_store_n(&c->host_stall_worst_ns, late, __ATOMIC_RELAXED);
    __atomic_add_fetch(&c->host_stall_total_ns, late, __ATOMIC_RELAXED);
    __atomic_add_fetch(&c->host_stalls, 1, __ATOMIC_RELEASE);
  } else if (!merged && !owing && late <= limit) {
    /* On time with nothing owed: whatever overruns next is the board's own. */
    stall.behind = 0;
  }
  if (merged && stall.behind) __atomic_add_fetch(&c->overruns_in_stall, merged, __ATOMIC_RELEASE);
}

void sim_release_overrun(void) {
  if (stall.behind) __atomic_add_fetch(&sim_ctl()->overruns_in_stall, 1, __ATOMIC_RELEASE);
}

void sim_overrun_reported(void) {
  if (!stall.behind) return;
  sim_log("board %s: the overrun followed a host stall: release %llu came %.3f ms late, the host not running the board",
          sim_board_name(), (unsigned long long)stall.release, (double)stall.late_ns / 1e6);
}
