/* Time: the board's time-stamp counter and its timers. Real-time mode follows
 * CLOCK_MONOTONIC and POSIX timers signal the CPU; stepped mode keeps a virtual counter
 * that only sim_clock_advance/sim_clock_step (a test, or the host's run commands through
 * sim_run.c) move. Every expiry of the step timer (A, or a device model's such as the
 * decrementer) counts: expiries the host's kernel merged into one signal are delivered as
 * releases of their own (sim_intc_raise_counted, or the model's own catching up), so the
 * board's overrun checks see each one. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>

#define TSC_HZ 1000000000ull

struct sim_timer {
  int running, periodic, created;
  unsigned irq;
  sim_timer_fn on_expiry; /* a device model's own expiry, in place of the raise */
  uint64_t period, next;  /* next: due time of the next expiry not yet delivered */
  uint64_t expiries;      /* taken since boot, across restarts (the stall seam's count) */
  timer_t posix;
};

/* Test seam: the CPU is kept away at one expiry of the step timer (counted from 1) for a
 * number of periods, as a host that deschedules the board would; ZPR_SIM_STALL=n:periods.
 * The step timer is timer A, whose count is its releases, or the timer a device model
 * names (the decrementer, re-armed by the board at each tick), counted by its expiries. */
static struct {
  uint64_t at;
  double periods;
  unsigned timer;
} stall;

static struct sim_timer timers[SIM_TIMER_COUNT];
static int stepped;
static uint64_t rt_base_ns;
static volatile uint64_t vtsc;
static volatile uint64_t read_inc;
static volatile uint64_t irq_read_inc; /* more per read inside an interrupt entry */
static volatile int timer_spin;
/* Real time: the due time of the step timer's latest expiry delivered. The release being
 * taken is the oldest outstanding one: as many periods before it as raises are still owed. */
static volatile uint64_t release_last_due;
/* The device model's step timer (the decrementer): whether its expiry is still untaken,
 * and the due time its last release stood for. */
static struct {
  int (*latched)(void);
  volatile uint64_t last_due;
} step_model;

static unsigned long tlock(void) {
  unsigned long f = sim_irq_save();
  while (__atomic_exchange_n(&timer_spin, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  return f;
}
static void tunlock(unsigned long f) {
  __atomic_store_n(&timer_spin, 0, __ATOMIC_RELEASE);
  sim_irq_restore(f);
}

/* ip: what the timer's signal interrupted (0 on the stepped clock). */
static void account(uint64_t due, uint64_t merged, uint64_t now, uintptr_t ip) {
  struct zpr_sim_ctl *c = sim_ctl();
  uint64_t late = now > due ? now - due : 0;
  __atomic_store_n(&c->step_last_lateness_ns, late, __ATOMIC_RELAXED);
  if (late > c->step_worst_lateness_ns) {
    __atomic_store_n(&c->step_worst_ip, (uint64_t)ip, __ATOMIC_RELAXED);
    __atomic_store_n(&c->step_worst_lateness_ns, late, __ATOMIC_RELAXED);
  }
  if (merged) __atomic_add_fetch(&c->step_overruns, merged, __ATOMIC_RELEASE);
  __atomic_add_fetch(&c->step_releases, 1 + merged, __ATOMIC_RELEASE);
}

/* The step timer's release of 1 + merged expiries; owing: the one before not yet taken. */
static void release(uint64_t due, uint64_t merged, uint64_t now, uintptr_t ip, int ready, uint64_t period, int owing) {
  sim_release_record(due, now, period, merged, ready, owing);
  account(due, merged, now, ip);
}

/* The release found the one before still not taken: an overrun too. */
static void release_latched(void) {
  sim_release_overrun();
  __atomic_add_fetch(&sim_ctl()->step_overruns, 1, __ATOMIC_RELEASE);
}

/* A device model's step timer fires once and is re-armed by the board from the time it
 * should have fired, so its due times keep the board's period while each arming is shorter
 * by the latency. The period is the distance from the last release's due time (merged ones
 * included); the first release has only its own arming. */
static uint64_t model_period(const struct sim_timer *t, uint64_t due) {
  uint64_t last = step_model.last_due;
  return last && due > last ? due - last : t->period;
}

/* A model step timer's expiry late by whole periods stands for those too: the board
 * takes them one by one as its reload finds the count still below zero. */
static void deliver_model_step(unsigned id, uint64_t due, uint64_t now, uintptr_t ip, int ready) {
  struct sim_timer *t = &timers[id];
  uint64_t period = model_period(t, due);
  uint64_t merged = period && now > due ? (now - due) / period : 0;
  int latched = step_model.latched();
  release(due, merged, now, ip, ready, period, latched);
  step_model.last_due = due + merged * period;
  t->on_expiry(id);
  if (latched) release_latched();
}

/* One expiry as delivered, due at `due`: it stands for 1 + merged expiries of the timer
 * (merged: those the host's kernel folded into one signal, or the stall seam). Only the
 * step timer counts them; the other lines latch as they always did. The timer's next due
 * time has been moved on already: the interrupt may run (and the next signal nest) inside
 * this call. */
static void deliver(unsigned id, uint64_t merged, uint64_t due, uint64_t now, uintptr_t ip, int ready) {
  struct sim_timer *t = &timers[id];
  sim_timer_fn fn = t->on_expiry;
  if (id == SIM_TIMER_A && !fn) {
    release(due, merged, now, ip, ready, t->period, sim_intc_owed(t->irq) != 0);
    if (!stepped) __atomic_store_n(&release_last_due, due + merged * t->period, __ATOMIC_SEQ_CST);
    /* Still latched: the one before has not been taken, so this one is an overrun too. In
     * real time it is owed as a release of its own; on the stepped clock a thread that moves
     * time as fast as it can would owe without end, so there it merges (the host's steps
     * wait for each one anyway). */
    if (sim_intc_raise_counted(t->irq, (uint32_t)(merged + 1), !stepped)) release_latched();
  } else if (fn && id == stall.timer && step_model.latched) {
    deliver_model_step(id, due, now, ip, ready);
  } else if (fn) {
    fn(id);
  } else {
    sim_intc_raise(t->irq);
  }
}

uint64_t sim_clock_next_due_mono(void) {
  if (stepped) return 0;
  uint64_t due = 0;
  for (unsigned id = 0; id < SIM_TIMER_COUNT; id++) {
    const struct sim_timer *t = &timers[id];
    if (!t->running) continue;
    uint64_t at = rt_base_ns + __atomic_load_n(&t->next, __ATOMIC_RELAXED);
    if (!due || at < due) due = at;
  }
  return due;
}

void sim_clock_lines_acked(uint32_t lines) {
  const struct sim_timer *t = &timers[SIM_TIMER_A];
  if (stepped || !t->running || t->on_expiry || !(lines & (1u << (t->irq - 1)))) return;
  uint64_t due = __atomic_load_n(&release_last_due, __ATOMIC_SEQ_CST) - sim_intc_owed(t->irq) * t->period;
  uint64_t now = sim_clock_now();
  struct zpr_sim_ctl *c = sim_ctl();
  uint64_t late = now > due ? now - due : 0;
  if (late > __atomic_load_n(&c->release_worst_lateness_ns, __ATOMIC_RELAXED))
    __atomic_store_n(&c->release_worst_lateness_ns, late, __ATOMIC_RELEASE);
}

void sim_clock_model_step_taken(void) {
  if (stepped || !step_model.latched) return;
  const uint64_t due = step_model.last_due, now = sim_clock_now();
  struct zpr_sim_ctl *c = sim_ctl();
  const uint64_t late = now > due ? now - due : 0;
  if (late > __atomic_load_n(&c->release_worst_lateness_ns, __ATOMIC_RELAXED))
    __atomic_store_n(&c->release_worst_lateness_ns, late, __ATOMIC_RELEASE);
}

void sim_clock_step_timer_set(unsigned id, int (*latched)(void)) {
  if (id >= SIM_TIMER_COUNT) return;
  stall.timer = id;
  step_model.latched = latched;
}

/* Called with the timer's expiry about to be delivered, before it is counted. */
static int stall_due(unsigned id) {
  if (id != stall.timer || !stall.at) return 0;
  uint64_t taken = id == SIM_TIMER_A ? __atomic_load_n(&sim_ctl()->step_releases, __ATOMIC_RELAXED)
                                     : timers[id].expiries;
  return taken + 1 == stall.at;
}

static void stall_real_time(const struct sim_timer *t) {
  /* The timer's signal is blocked while its handler runs, so the host's kernel merges
   * the expiries that fall due meanwhile, exactly as for a descheduled thread. */
  uint64_t ns = (uint64_t)(stall.periods * (double)t->period);
  struct timespec d = {(time_t)(ns / TSC_HZ), (long)(ns % TSC_HZ)};
  while (nanosleep(&d, &d) != 0 && errno == EINTR) {}
}

static void on_sigtimer(int sig, siginfo_t *info, void *uc) {
  (void)sig;
  int saved = errno;
  unsigned id = (unsigned)info->si_value.sival_int;
  if (id < SIM_TIMER_COUNT && timers[id].running) {
    struct sim_timer *t = &timers[id];
    if (!t->periodic) t->running = 0;
    int ready = sim_release_ready_at(t->next);
    if (stall_due(id)) stall_real_time(t);
    t->expiries++;
    uint64_t merged = 0, due = t->next;
    if (t->periodic) {
      if (info->si_code == SI_TIMER && info->si_overrun > 0) merged = (uint64_t)info->si_overrun;
      t->next += (1 + merged) * t->period;
    }
    const uintptr_t ip = (uintptr_t)((ucontext_t *)uc)->uc_mcontext.gregs[REG_RIP];
    sim_cpu_enter_signal_at(ip);
    deliver(id, merged, due, sim_clock_now(), ip, ready);
    sim_cpu_leave_signal();
  }
  errno = saved;
}

static void stall_setup(void) {
  const char *v = getenv("ZPR_SIM_STALL");
  if (!v) return;
  char *end = NULL;
  unsigned long long at = strtoull(v, &end, 10);
  if (!end || *end != ':') return;
  double periods = strtod(end + 1, NULL);
  if (at == 0 || !(periods > 0)) return;
  stall.at = at;
  stall.periods = periods;
}

void sim_clock_init(int step) {
  stepped = step;
  rt_base_ns = sim_mono_ns();
  vtsc = 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigtimer;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIM_SIGIRQ);
  sigaddset(&sa.sa_mask, SIM_SIGTIMER);
  sigaction(SIM_SIGTIMER, &sa, NULL);
  sim_ctl()->tsc_hz = TSC_HZ;
  stall_setup();
}

uint64_t sim_tsc_hz(void) { return TSC_HZ; }
int sim_clock_is_stepped(void) { return stepped; }
void sim_clock_set_stepped(int s) { stepped = s; }
static void (*volatile moved_hook)(void);

void sim_clock_set_moved_hook(void (*fn)(void)) { moved_hook = fn; }

static void moved(void) {
  void (*fn)(void) = moved_hook;
  if (fn) fn();
}

void sim_clock_set_read_increment(uint64_t ticks) {
  read_inc = ticks;
  moved();
}
void sim_clock_set_irq_read_cost(uint64_t ticks) {
  irq_read_inc = ticks;
  moved();
}
int sim_tsc_reads_move(void) { return stepped && (read_inc || irq_read_inc); }

/* What one read moves the stepped counter by, here and now. */
static inline uint64_t read_cost(void) {
  uint64_t inc = read_inc;
  if (irq_read_inc && sim_cpu_entry_depth()) inc += irq_read_inc;
  return inc;
}

uint64_t sim_tsc_read(void) {
  if (!stepped) return sim_mono_ns() - rt_base_ns;
  uint64_t inc = read_cost();
  /* A read that moves nothing needs no locked add: the engine reads around every lock. */
  if (!inc) return __atomic_load_n(&vtsc, __ATOMIC_SEQ_CST);
  return __atomic_add_fetch(&vtsc, inc, __ATOMIC_SEQ_CST);
}

int sim_tsc_moves_while_waiting(void) {
  if (!stepped) return 1;
  return read_cost() != 0;
}

uint64_t sim_clock_now(void) {
  if (!stepped) return sim_mono_ns() - rt_base_ns;
  return __atomic_load_n(&vtsc, __ATOMIC_SEQ_CST);
}

void sim_timer_set_expiry(unsigned id, sim_timer_fn fn) {
  if (id < SIM_TIMER_COUNT) timers[id].on_expiry = fn;
}

int sim_timer_start(unsigned id, uint64_t period, int periodic, unsigned irq) {
  if (id >= SIM_TIMER_COUNT || period == 0 || irq < 1 || irq > 31) return -1;
  struct sim_timer *t = &timers[id];
  unsigned long f = tlock();
  t->irq = irq;
  t->period = period;
  t->periodic = periodic;
  t->next = sim_clock_now() + period;
  t->running = 1;
  uint64_t first = t->next;
  tunlock(f);
  if (!stepped) {
    if (!t->created) {
      struct sigevent ev;
      memset(&ev, 0, sizeof ev);
      ev.sigev_notify = SIGEV_THREAD_ID;
      ev.sigev_signo = SIM_SIGTIMER;
      ev.sigev_value.sival_int = (int)id;
      ev._sigev_un._tid = sim_cpu_tid();
      if (timer_create(CLOCK_MONOTONIC, &ev, &t->posix) != 0) return -1;
      t->created = 1;
    }
    /* Absolute: the due times the expiries are measured against are the timer's own. */
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    uint64_t at = rt_base_ns + first;
    its.it_value.tv_sec = (time_t)(at / TSC_HZ);
    its.it_value.tv_nsec = (long)(at % TSC_HZ);
    if (periodic) {
      its.it_interval.tv_sec = (time_t)(period / TSC_HZ);
      its.it_interval.tv_nsec = (long)(period % TSC_HZ);
    }
    if (timer_settime(t->posix, TIMER_ABSTIME, &its, NULL) != 0) return -1;
  }
  return 0;
}

void sim_timer_stop(unsigned id) {
  if (id >= SIM_TIMER_COUNT) return;
  struct sim_timer *t = &timers[id];
  unsigned long f = tlock();
  t->running = 0;
  tunlock(f);
  if (t->created) {
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    timer_settime(t->posix, 0, &its, NULL);
  }
}

int sim_timer_running(unsigned id) { return id < SIM_TIMER_COUNT && timers[id].running; }

struct expiry {
  unsigned id;
  int ready; /* the clock reached the due time with the CPU at rest, not inside its own work */
  uint64_t due, merged;
};

/* Moves the virtual counter to the earliest expiry not later than limit and updates that
 * timer; the caller delivers it outside the lock (a handler may restart timers). */
static int fire_next(uint64_t limit, struct expiry *e) {
  unsigned long f = tlock();
  struct sim_timer *best = NULL;
  for (unsigned i = 0; i < SIM_TIMER_COUNT; ++i) {
    struct sim_timer *t = &timers[i];
    if (t->running && t->next <= limit && (!best || t->next < best->next)) best = t;
  }
  if (!best) {
    int forward = limit != UINT64_MAX && limit > vtsc;
    if (forward) vtsc = limit;
    tunlock(f);
    if (forward) moved();
    return 0;
  }
  e->id = (unsigned)(best - timers);
  e->due = best->next;
  e->merged = 0;
  e->ready = best->next >= vtsc && sim_cpu_entry_depth() == 0;
  if (best->next > vtsc) vtsc = best->next;
  if (stall_due(e->id)) {
    /* The CPU comes back stall.periods later; what fell due meanwhile is merged. A timer
     * that fires once (the decrementer) merges nothing: its model reads the time itself. */
    vtsc += (uint64_t)(stall.periods * (double)best->period);
    if (best->periodic) e->merged = (vtsc - best->next) / best->period;
  }
  best->expiries++;
  if (best->periodic) best->next += (1 + e->merged) * best->period;
  else best->running = 0;
  sim_ctl()->tsc = vtsc;
  tunlock(f);
  moved();
  return 1;
}

/* A move by a distance measured from a counter read earlier would go that distance again
 * beyond a move another thread made meanwhile: catch-ups name the time they move to. */
void sim_clock_advance_to(uint64_t target) {
  if (!stepped) return;
  struct expiry e;
  while (fire_next(target, &e)) deliver(e.id, e.merged, e.due, vtsc, 0, e.ready);
  sim_ctl()->tsc = vtsc;
}

void sim_clock_advance(uint64_t ticks) {
  if (stepped) sim_clock_advance_to(vtsc + ticks);
}

int sim_clock_step(void) {
  struct expiry e;
  if (!stepped || !fire_next(UINT64_MAX, &e)) return 0;
  deliver(e.id, e.merged, e.due, vtsc, 0, e.ready);
  return 1;
}

/* The step timer is the board's, not timer A: the VT3615's model steps are its
 * decrementer's ticks, and the UART's own expiries fall between them. */
int sim_clock_model_step(void) {
  struct expiry e;
  if (!stepped) return 0;
  do {
    if (!fire_next(UINT64_MAX, &e)) return 0;
    deliver(e.id, e.merged, e.due, vtsc, 0, e.ready);
  } while (e.id != stall.timer && sim_timer_running(stall.timer));
  return 1;
}

void sim_clock_shutdown(void) {
  for (unsigned i = 0; i < SIM_TIMER_COUNT; ++i) {
    sim_timer_stop(i);
    if (timers[i].created) {
      timer_delete(timers[i].posix);
      timers[i].created = 0;
    }
  }
}
