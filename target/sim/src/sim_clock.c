/* Time: the board's time-stamp counter and its timers. Real-time mode follows
 * CLOCK_MONOTONIC and POSIX timers signal the CPU; stepped mode keeps a virtual counter
 * that only sim_clock_advance/sim_clock_step (a test, or the host's step requests) move. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <errno.h>
#include <string.h>
#include <time.h>

/* Keeps one tick equal to one nanosecond, so monotonic time serves as the counter without
   conversion. In real-time mode sim_timer_start arms a POSIX timer whose signal reaches
   on_sigtimer; in stepped mode fire_next picks the due timers in order and moves vtsc. Both paths
   end in expire, which runs a timer's callback or raises its interrupt line. sim_clock_init
   installs the signal handler, so it must run before a real-time timer starts. */
#define TSC_HZ 1000000000ull

struct sim_timer {
  int running, periodic, created;
  unsigned irq;
  sim_timer_fn on_expiry; /* a device model's own expiry, in place of the raise */
  uint64_t period, next;
  timer_t posix;
};

static struct sim_timer timers[SIM_TIMER_COUNT];
static int stepped;
static uint64_t rt_base_ns;
static volatile uint64_t vtsc;
static volatile uint64_t read_inc;
static volatile int timer_spin;

/* Interrupts are held off before the spin flag is taken and restored only after it is released; a
   handler on the same thread could otherwise spin on a lock that its own interrupted code holds. */
static unsigned long tlock(void) {
  unsigned long f = sim_irq_save();
  while (__atomic_exchange_n(&timer_spin, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  return f;
}
static void tunlock(unsigned long f) {
  __atomic_store_n(&timer_spin, 0, __ATOMIC_RELEASE);
  sim_irq_restore(f);
}

static uint64_t mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void expire(unsigned id, unsigned irq) {
  sim_timer_fn fn = timers[id].on_expiry;
  if (fn) fn(id);
  else sim_intc_raise(irq);
}

static void on_sigtimer(int sig, siginfo_t *info, void *uc) {
  (void)sig;
  (void)uc;
  int saved = errno;
  unsigned id = (unsigned)info->si_value.sival_int;
  /* A signal already queued when sim_timer_stop runs can still arrive; running is then 0 and it is
     dropped. A one-shot is cleared before expire, so a callback can restart it without losing the
     new start. */
  if (id < SIM_TIMER_COUNT && timers[id].running) {
    if (!timers[id].periodic) timers[id].running = 0;
    sim_cpu_enter_signal();
    expire(id, timers[id].irq);
    sim_cpu_leave_signal();
  }
  errno = saved;
}

void sim_clock_init(int step) {
  stepped = step;
  rt_base_ns = mono_ns();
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
}

uint64_t sim_tsc_hz(void) { return TSC_HZ; }
int sim_clock_is_stepped(void) { return stepped; }
void sim_clock_set_stepped(int s) { stepped = s; }
void sim_clock_set_read_increment(uint64_t ticks) { read_inc = ticks; }

/* Stepped reads move the counter themselves: with read_inc 100 and vtsc 0, two reads give 100 and
   200. No timer fires here; expiries passed this way wait for the next advance or step. */
uint64_t sim_tsc_read(void) {
  if (!stepped) return mono_ns() - rt_base_ns;
  return __atomic_add_fetch(&vtsc, read_inc, __ATOMIC_SEQ_CST);
}

uint64_t sim_clock_now(void) {
  if (!stepped) return mono_ns() - rt_base_ns;
  return __atomic_load_n(&vtsc, __ATOMIC_SEQ_CST);
}

void sim_timer_set_expiry(unsigned id, sim_timer_fn fn) {
  if (id < SIM_TIMER_COUNT) timers[id].on_expiry = fn;
}

int sim_timer_start(unsigned id, uint64_t period, int periodic, unsigned irq) {
  /* A zero period would disarm the POSIX timer, and in stepped mode a periodic one would stay due
     at the same instant for ever. */
  if (id >= SIM_TIMER_COUNT || period == 0 || irq < 1 || irq > 31) return -1;
  struct sim_timer *t = &timers[id];
  unsigned long f = tlock();
  t->irq = irq;
  t->period = period;
  t->periodic = periodic;
  t->next = vtsc + period;
  /* Set before arming, because on_sigtimer ignores a timer that is not running and a short period
     can signal at once. */
  t->running = 1;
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
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    /* 2500000000 ticks become 2 s and 500000000 ns; an interval left at zero makes the timer
       one-shot. */
    its.it_value.tv_sec = (time_t)(period / TSC_HZ);
    its.it_value.tv_nsec = (long)(period % TSC_HZ);
    if (periodic) its.it_interval = its.it_value;
    if (timer_settime(t->posix, 0, &its, NULL) != 0) return -1;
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

/* Moves the virtual counter to the earliest expiry not later than limit and updates that
 * timer; the caller raises the line outside the lock (a handler may restart timers). */
static int fire_next(uint64_t limit, unsigned *irq, unsigned *id) {
  unsigned long f = tlock();
  struct sim_timer *best = NULL;
  for (unsigned i = 0; i < SIM_TIMER_COUNT; ++i) {
    struct sim_timer *t = &timers[i];
    if (t->running && t->next <= limit && (!best || t->next < best->next)) best = t;
  }
  if (!best) {
    /* UINT64_MAX stands for no limit: a step that finds no running timer leaves the counter alone. */
    if (limit != UINT64_MAX && limit > vtsc) vtsc = limit;
    tunlock(f);
    return 0;
  }
  /* Incrementing reads may have passed this expiry already; the counter must not go back. */
  if (best->next > vtsc) vtsc = best->next;
  *irq = best->irq;
  *id = (unsigned)(best - timers);
  /* Counts from the scheduled time, not from vtsc, so late expiries are made up one by one. */
  if (best->periodic) best->next += best->period;
  else best->running = 0;
  sim_ctl()->tsc = vtsc;
  tunlock(f);
  return 1;
}

/* With a period of 10 started at 0, advancing by 25 fires at 10 and 20 and leaves vtsc at 25. A
   timer that a callback starts fires in the same call if it falls due by the target. */
void sim_clock_advance(uint64_t ticks) {
  if (!stepped) return;
  uint64_t target = vtsc + ticks;
  unsigned irq, id;
  while (fire_next(target, &irq, &id)) expire(id, irq);
  sim_ctl()->tsc = vtsc;
}

int sim_clock_step(void) {
  unsigned irq, id;
  if (!stepped || !fire_next(UINT64_MAX, &irq, &id)) return 0;
  expire(id, irq);
  return 1;
}

int sim_clock_step_and_wait(void) {
  unsigned irq, id;
  if (!stepped || !fire_next(UINT64_MAX, &irq, &id)) return 0;
  expire(id, irq);
  /* One expiry is one interrupt: wait until the image has acknowledged it (or masked its
   * line), so the next step cannot merge into it. Bounded so a wedged image cannot hang
   * the host's request. */
  uint32_t bit = 1u << (irq - 1);
  /* Measured in real time, since vtsc does not follow it; one tick is one nanosecond, so this is
     10 s. */
  uint64_t deadline = mono_ns() + 10ull * TSC_HZ;
  struct timespec nap = {0, 20000};
  while ((sim_reg_read32(SIM_VT3626_INT_FLAGS) & bit) && !(sim_reg_read32(SIM_VT3626_INT_MASK) & bit)) {
    if (mono_ns() > deadline) {
      sim_log("sim: step interrupt %u not acknowledged within 10 s", irq);
      break;
    }
    nanosleep(&nap, NULL);
  }
  return 1;
}

void sim_clock_shutdown(void) {
  for (unsigned i = 0; i < SIM_TIMER_COUNT; ++i) {
    sim_timer_stop(i);
    if (timers[i].created) {
      timer_delete(timers[i].posix);
      /* Lets a later start create a new POSIX timer. */
      timers[i].created = 0;
    }
  }
}
