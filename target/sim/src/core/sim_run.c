/* The host's run commands and single steps on the stepped clock. The board runs them by
 * itself: the CPU takes one step each time its background loop goes idle, so a step's
 * interrupt, every task it releases and one background pass all end before the next step
 * begins, and the host waits once for the end. When the CPU does not come to an idle
 * point (a background that busy-waits on the clock), the control thread asks for the step
 * from outside and waits until the CPU has run it to its end. The CPU moves the clock for
 * such a step itself, at a point where its interrupt flag is set: code that runs with
 * interrupts off (and is descheduled by the host meanwhile) never sees model time jump by
 * a step under it, as it could not on a board. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <time.h>
#include <x86intrin.h>

/* How long the CPU may stay away from its idle point before the control thread steps. */
#define RUN_CPU_AWAY_NS 2000000ull
#define RUN_TAKE_LIMIT_NS 10000000000ull

static volatile int step_lock; /* one thread fires steps at a time */
/* The CPU's visits to its idle point, counted (a clock read there costs more than a short
 * step's bookkeeping); the control thread times how long the count stands still. */
static volatile uint64_t cpu_visits;
static uint64_t ctl_visits, ctl_visits_since;

volatile int sim_run_outside_step; /* SIM_OUTSIDE_* (sim_internal.h) */

/* The command in progress; only the holder of step_lock touches it. */
static struct {
  int active;
  uint32_t id, kind, cancel, steps, done;
  double until;
} run;

static int lock_try(void) { return !__atomic_exchange_n(&step_lock, 1, __ATOMIC_ACQUIRE); }
static void lock_drop(void) { __atomic_store_n(&step_lock, 0, __ATOMIC_RELEASE); }

/* The steps' work is timed with the processor's time-stamp counter and published in
 * nanoseconds, against CLOCK_MONOTONIC over the time since the CPU first came to its idle
 * point, when a command ends and every WORK_PUBLISH_STEPS steps. */
#define WORK_PUBLISH_STEPS 4096u
static struct {
  uint64_t since_tsc, since_ns; /* the calibration's start */
  uint64_t ticks;               /* not yet published */
  unsigned steps;
} work;

static void work_calibrate(void) {
  work.since_ns = sim_mono_ns();
  work.since_tsc = __rdtsc();
}

static void work_publish(struct zpr_sim_ctl *c) {
  work.steps = 0;
  if (!work.ticks) return;
  const uint64_t ns = sim_mono_ns(), tsc = __rdtsc();
  if (tsc <= work.since_tsc || ns <= work.since_ns) return; /* keeps the ticks for the next */
  const double per_tick = (double)(ns - work.since_ns) / (double)(tsc - work.since_tsc);
  __atomic_add_fetch(&c->run_work_ns, (uint64_t)((double)work.ticks * per_tick), __ATOMIC_RELAXED);
  work.ticks = 0;
}

static double model_time(const struct zpr_sim_ctl *c) {
  uint32_t at = __atomic_load_n(&c->model_time_addr, __ATOMIC_ACQUIRE);
  return *(const volatile double *)sim_board_to_ptr(at);
}

static void run_end(struct zpr_sim_ctl *c, uint32_t status) {
  work_publish(c);
  run.active = 0;
  c->run_status = status;
  __atomic_store_n(&c->run_steps_done, run.done, __ATOMIC_RELEASE);
  __atomic_store_n(&c->run_done, run.id, __ATOMIC_RELEASE);
  sim_futex_wake(&c->run_done);
}

static int run_reached(const struct zpr_sim_ctl *c) {
  switch (run.kind) {
    case ZPR_RUN_STEPS: return run.done >= run.steps;
    case ZPR_RUN_UNTIL: {
      /* Model times are step counts times the step: equal within rounding. */
      double scale = run.until < 0 ? -run.until : run.until;
      return model_time(c) >= run.until - 1e-9 * (scale > 1.0 ? scale : 1.0);
    }
    default: return 0;
  }
}

/* Takes a new command (ending the one in progress as cancelled) and ends the command
 * that has reached its end or been cancelled. */
static void run_update(struct zpr_sim_ctl *c) {
  uint32_t request = __atomic_load_n(&c->run_request, __ATOMIC_ACQUIRE);
  if (request != run.id) {
    if (run.active) run_end(c, ZPR_RUN_CANCELLED);
    run.id = request;
    run.kind = c->run_kind;
    run.steps = c->run_steps;
    run.until = c->run_until;
    run.cancel = __atomic_load_n(&c->run_cancel, __ATOMIC_ACQUIRE);
    run.done = 0;
    int known = run.kind == ZPR_RUN_STEPS || run.kind == ZPR_RUN_UNTIL || run.kind == ZPR_RUN_FREE;
    if (!sim_clock_is_stepped() || !known || (run.kind == ZPR_RUN_UNTIL && !c->model_time_addr)) {
      run_end(c, ZPR_RUN_REFUSED);
      return;
    }
    run.active = 1;
  }
  if (!run.active) return;
  if (__atomic_load_n(&c->run_cancel, __ATOMIC_ACQUIRE) != run.cancel) run_end(c, ZPR_RUN_CANCELLED);
  else if (run_reached(c)) run_end(c, ZPR_RUN_ENDED);
}

/* What the next step is for: 1 a single step, 2 the run command, 0 nothing. Single steps
 * go first: a test that looks between steps has asked for them. */
static int next_step(struct zpr_sim_ctl *c) {
  if (__atomic_load_n(&c->step_done, __ATOMIC_ACQUIRE) != __atomic_load_n(&c->step_request, __ATOMIC_ACQUIRE)) return 1;
  run_update(c);
  return run.active ? 2 : 0;
}

static void step_ended(struct zpr_sim_ctl *c, int what) {
  if (what == 1 || ++work.steps >= WORK_PUBLISH_STEPS) work_publish(c);
  if (what == 1) {
    __atomic_add_fetch(&c->step_done, 1, __ATOMIC_RELEASE);
    sim_futex_wake(&c->step_done);
    return;
  }
  run.done++;
  __atomic_store_n(&c->run_steps_done, run.done, __ATOMIC_RELEASE);
  run_update(c);
}

int sim_run_pending(void) {
  const struct zpr_sim_ctl *c = sim_ctl();
  return __atomic_load_n(&c->step_done, __ATOMIC_ACQUIRE) != __atomic_load_n(&c->step_request, __ATOMIC_ACQUIRE) ||
         __atomic_load_n(&c->run_request, __ATOMIC_ACQUIRE) != __atomic_load_n(&c->run_done, __ATOMIC_ACQUIRE);
}

int sim_run_on_cpu(void) {
  if (!sim_clock_is_stepped()) return 0;
  if (!work.since_ns) work_calibrate();
  cpu_visits = cpu_visits + 1;
  /* With interrupts off the step's interrupt could not run here and now. */
  if (!sim_irq_enabled() || !lock_try()) return 0;
  struct zpr_sim_ctl *c = sim_ctl();
  int what = next_step(c);
  if (what) {
    const uint64_t start = __rdtsc();
    sim_clock_model_step();
    const uint64_t end = __rdtsc();
    if (end > start) work.ticks += end - start; /* a move to a core whose counter lags drops one */
    step_ended(c, what);
  }
  lock_drop();
  return what != 0;
}

void sim_run_take_outside(void) {
  int expected = SIM_OUTSIDE_WANTED;
  if (__atomic_load_n(&sim_run_outside_step, __ATOMIC_ACQUIRE) != SIM_OUTSIDE_WANTED) return;
  if (!__atomic_compare_exchange_n(&sim_run_outside_step, &expected, SIM_OUTSIDE_TAKING, 0, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return;
  sim_clock_model_step();
  __atomic_store_n(&sim_run_outside_step, SIM_OUTSIDE_DONE, __ATOMIC_RELEASE);
}

static void nap(void) {
  struct timespec d = {0, 20000};
  nanosleep(&d, NULL);
}

/* Asks the CPU for the step and waits until it has moved the clock: 0 when the CPU kept
 * its interrupts off for the whole limit (the request is withdrawn, no step was taken). */
static int step_from_outside(void) {
  __atomic_store_n(&sim_run_outside_step, SIM_OUTSIDE_WANTED, __ATOMIC_RELEASE);
  sim_cpu_kick();
  const uint64_t deadline = sim_mono_ns() + RUN_TAKE_LIMIT_NS;
  while (__atomic_load_n(&sim_run_outside_step, __ATOMIC_ACQUIRE) != SIM_OUTSIDE_DONE) {
    if (sim_mono_ns() > deadline || sim_ctl_quitting()) {
      int expected = SIM_OUTSIDE_WANTED;
      if (__atomic_compare_exchange_n(&sim_run_outside_step, &expected, SIM_OUTSIDE_IDLE, 0, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        if (!sim_ctl_quitting()) sim_log("sim: step not taken: interrupts off for 10 s");
        return 0;
      }
      /* A step being taken while the board shuts down is the shutdown's own (a reset in a
       * model the step ran): it waits for this thread and never ends the step. */
      if (sim_ctl_quitting()) return 0;
    }
    nap();
  }
  __atomic_store_n(&sim_run_outside_step, SIM_OUTSIDE_IDLE, __ATOMIC_RELEASE);
  return 1;
}

/* After a step taken from outside: until the step timer's line is taken (also its owed
 * raises) and the CPU has left its interrupts, or the line is masked. */
static void wait_taken(void) {
  const uint32_t bit = 1u << (SIM_IRQ_TIMER_A - 1);
  const uint64_t deadline = sim_mono_ns() + RUN_TAKE_LIMIT_NS;
  while ((sim_intc_pending() & bit) || sim_cpu_entry_depth() != 0) {
    if (sim_ctl_quitting()) return;
    if (sim_mono_ns() > deadline) {
      sim_log("sim: step interrupt not taken within 10 s");
      return;
    }
    nap();
  }
}

void sim_run_from_ctl(void) {
  if (!sim_clock_is_stepped()) return;
  const uint64_t now = sim_mono_ns(), visits = cpu_visits;
  if (visits != ctl_visits || !ctl_visits_since) {
    ctl_visits = visits;
    ctl_visits_since = now;
    return;
  }
  if (now - ctl_visits_since < RUN_CPU_AWAY_NS || !lock_try()) return;
  struct zpr_sim_ctl *c = sim_ctl();
  int what = next_step(c);
  if (what && step_from_outside()) {
    wait_taken();
    step_ended(c, what);
  }
  lock_drop();
}
