/* The virtual CPU. The thread that boots the image is the CPU; interrupts reach it as a
 * real-time signal and run on whatever stack it is on. The interrupt flag is a plain
 * variable: while it is clear a signal only finds the controller's latched flags and
 * returns, and the next enable delivers them. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "sim_board_internal.h"
#include "zpr_sim_board.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

__thread int sim_tls_on_cpu;
static pid_t cpu_tid;
volatile int sim_cpu_if;   /* 1: interrupts enabled; reached only through the if_* helpers */
volatile int sim_cpu_owed; /* something came while the flag was clear (see sim_irq_brief_end) */
static volatile int lapic_in_service;
static volatile unsigned entry_depth;
static volatile uint64_t entry_count;
static sim_irq_entry_fn volatile irq_entry;
static volatile uintptr_t entry_ip; /* what the running entry interrupted */
static volatile uintptr_t entry_idle_ip; /* the idle call it interrupted returns there, or 0 */
volatile uintptr_t sim_cpu_waiting_ip;   /* while the CPU waits in sim_cpu_idle: where it returns */
static volatile int kick_pending;   /* a signal is on its way: don't queue another */
static __thread int tls_in_signal;  /* running inside one of the simulator's signal handlers */
static sigset_t irq_signals;

int sim_on_cpu(void) { return sim_tls_on_cpu; }
/* Where the outermost of them found the CPU: a line raised inside it interrupts that code,
 * not the simulator's. */
static __thread uintptr_t tls_signal_ip;
void sim_cpu_enter_signal_at(uintptr_t ip) {
  if (tls_in_signal++ == 0) tls_signal_ip = ip;
}
void sim_cpu_enter_signal(void) { tls_in_signal++; }
void sim_cpu_leave_signal(void) { tls_in_signal--; }
pid_t sim_cpu_tid(void) { return cpu_tid; }

/* The interrupt flag is written only on the CPU (its own code and the signal handlers that
 * run on it, which give it back as they found it) and read there; other threads only look
 * at it. A signal arrives between two instructions of the CPU's thread, so program order
 * with compiler fences is all the ordering a handler needs: no locked instruction on the
 * save/restore path, which runs around every allocation and context switch. */
/* Real time: how long the flag stays clear (the board's figure irq_off_worst_ns). A stretch
 * starts after the flag was cleared and ends before it is set, so a signal in between,
 * which finds the flag clear and returns, never sees a stretch of its own. */
volatile uint64_t sim_cpu_off_since; /* 0 while the flag is set or nothing is measured */

static uint64_t off_clock(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static inline void cpu_fence(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

static void off_begin(void) {
  if (!sim_clock_is_stepped()) __atomic_store_n(&sim_cpu_off_since, off_clock(), __ATOMIC_RELAXED);
}

static void note_off(uint64_t length, uintptr_t ip) {
  struct zpr_sim_ctl *c = sim_ctl();
  if (length > __atomic_load_n(&c->irq_off_worst_ns, __ATOMIC_RELAXED)) {
    __atomic_store_n(&c->irq_off_worst_ip, (uint64_t)ip, __ATOMIC_RELAXED);
    __atomic_store_n(&c->irq_off_worst_ns, length, __ATOMIC_RELEASE);
  }
}

/* Called with the flag still clear: no handler touches sim_cpu_off_since meanwhile. */
static void off_end(uintptr_t ip) {
  uint64_t since = __atomic_load_n(&sim_cpu_off_since, __ATOMIC_RELAXED);
  if (!since) return;
  __atomic_store_n(&sim_cpu_off_since, 0, __ATOMIC_RELAXED);
  note_off(off_clock() - since, ip);
}

static void note_entry(uint64_t length) {
  struct zpr_sim_ctl *c = sim_ctl();
  if (length > __atomic_load_n(&c->irq_entry_worst_ns, __ATOMIC_RELAXED))
    __atomic_store_n(&c->irq_entry_worst_ns, length, __ATOMIC_RELEASE);
}

static inline int if_read(void) {
  cpu_fence();
  return __atomic_load_n(&sim_cpu_if, __ATOMIC_RELAXED);
}
/* ip: the code that sets the flag, for the figure. */
static inline void if_set(int on, uintptr_t ip) {
  cpu_fence();
  if (on) {
    off_end(ip);
    cpu_fence();
    __atomic_store_n(&sim_cpu_if, 1, __ATOMIC_RELAXED);
  } else if (__atomic_load_n(&sim_cpu_if, __ATOMIC_RELAXED)) {
    /* A signal between the look and the store finds the flag set, runs, and sets it again. */
    __atomic_store_n(&sim_cpu_if, 0, __ATOMIC_RELAXED);
    cpu_fence();
    off_begin();
  }
  cpu_fence();
}
static inline int if_take(void) {
  cpu_fence();
  int was = __atomic_load_n(&sim_cpu_if, __ATOMIC_RELAXED);
  if (was) {
    __atomic_store_n(&sim_cpu_if, 0, __ATOMIC_RELAXED);
    cpu_fence();
    off_begin();
  }
  cpu_fence();
  return was;
}
/* Clears the flag if it is set; 0 when it was already clear. One instruction, so that a
 * signal sees either the flag set or the claim done. */
static int if_claim(void) {
  int expected = 1;
  if (!__atomic_compare_exchange_n(&sim_cpu_if, &expected, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 0;
  off_begin();
  return 1;
}

static void cpu_deliver(uintptr_t ip) {
  /* Here the flag is set, so the clock moves for an outside step between two stretches
   * with interrupts off, never inside one. */
  if (if_read()) sim_run_take_outside_if_wanted();
  for (;;) {
    if (lapic_in_service || !irq_entry || !sim_intc_asserted()) return;
    /* Claiming the flag is one instruction, so a signal that arrives now either
     * delivers before it or finds the flag clear. */
    if (!if_claim()) return;
    if (lapic_in_service || !sim_intc_asserted()) {
      if_set(1, ip);
      continue;
    }
    lapic_in_service = 1;
    /* The kernel blocks a signal while its handler runs; the entry must still be
     * interruptible once it turns the flag on, as on the real processor. */
    if (tls_in_signal) pthread_sigmask(SIG_UNBLOCK, &irq_signals, NULL);
    entry_depth++;
    entry_count++;
    uintptr_t outer_ip = entry_ip, outer_idle = entry_idle_ip;
    entry_ip = ip;
    entry_idle_ip = sim_cpu_waiting_ip;
    sim_cpu_waiting_ip = 0; /* the entry itself waits in no idle call */
    uint64_t began = entry_depth == 1 && !sim_clock_is_stepped() ? off_clock() : 0;
    __atomic_store_n(&sim_release_ready_since, 0, __ATOMIC_RELAXED); /* busy from here */
    irq_entry();
    if (began) note_entry(off_clock() - began);
    /* Blocked again for the rest of the handler, or a flood of signals would nest here. */
    if (tls_in_signal) pthread_sigmask(SIG_BLOCK, &irq_signals, NULL);
    sim_cpu_waiting_ip = entry_idle_ip;
    entry_ip = outer_ip;
    entry_idle_ip = outer_idle;
    entry_depth--;
    /* The return from interrupt sets the flag again. */
    if_set(1, (uintptr_t)irq_entry);
  }
}

static void on_sigirq(int sig, siginfo_t *info, void *uc) {
  (void)sig;
  (void)info;
  int saved = errno;
  __atomic_store_n(&kick_pending, 0, __ATOMIC_SEQ_CST);
  if (!if_read()) sim_cpu_owed = 1;
  const uintptr_t ip = (uintptr_t)((ucontext_t *)uc)->uc_mcontext.gregs[REG_RIP];
  sim_cpu_enter_signal_at(ip);
  cpu_deliver(ip);
  tls_in_signal--;
  errno = saved;
}

void sim_cpu_init(void) {
  sim_tls_on_cpu = 1;
  cpu_tid = (pid_t)syscall(SYS_gettid);
  if_set(0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigirq;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&irq_signals);
  sigaddset(&irq_signals, SIM_SIGIRQ);
  sigaddset(&irq_signals, SIM_SIGTIMER);
  sa.sa_mask = irq_signals;
  sigaction(SIM_SIGIRQ, &sa, NULL);
  pthread_sigmask(SIG_UNBLOCK, &irq_signals, NULL);
}

void sim_cpu_kick(void) {
  if (sim_tls_on_cpu) {
    /* Raised by the simulator's signal handler over the program, not by a handler. */
    const uintptr_t ip = tls_in_signal && entry_depth == 0 && tls_signal_ip ? tls_signal_ip
                                                                            : (uintptr_t)__builtin_return_address(0);
    if (if_read()) cpu_deliver(ip);
    else sim_cpu_owed = 1;
  } else if (cpu_tid && !__atomic_exchange_n(&kick_pending, 1, __ATOMIC_SEQ_CST)) {
    syscall(SYS_tgkill, getpid(), cpu_tid, SIM_SIGIRQ);
  }
}

void sim_cpu_set_irq_entry(sim_irq_entry_fn entry) { irq_entry = entry; }
void sim_lapic_eoi(void) { lapic_in_service = 0; }
unsigned sim_cpu_entry_depth(void) { return entry_depth; }
uintptr_t sim_cpu_interrupted_ip(void) { return entry_ip; }
uintptr_t sim_cpu_interrupted_idle_ip(void) { return entry_idle_ip; }
uint64_t sim_cpu_entries(void) { return entry_count; }

void sim_cpu_leave_handlers(void) {
  entry_depth = 0;
  entry_ip = 0;
  lapic_in_service = 0;
  tls_in_signal = 0;
  sim_exc_forget();
}

unsigned long sim_irq_save(void) {
  if (!sim_tls_on_cpu) return 0;
  return (unsigned long)if_take();
}

static void restore_at(unsigned long flag, uintptr_t ip) {
  if (!sim_tls_on_cpu) return;
  if_set(flag != 0, ip);
  if (flag) cpu_deliver(ip);
}

/* The end of a brief section with something to do: a stretch a full save began (a
 * coroutine switch that left through the other kind of save) and what came meanwhile. */
void sim_cpu_brief_settle(void) {
  uintptr_t ip = (uintptr_t)__builtin_return_address(0);
  uint64_t since = __atomic_load_n(&sim_cpu_off_since, __ATOMIC_RELAXED);
  if (since) {
    __atomic_store_n(&sim_cpu_off_since, 0, __ATOMIC_RELAXED);
    note_off(off_clock() - since, ip);
  }
  if (__atomic_load_n(&sim_cpu_owed, __ATOMIC_RELAXED)) {
    sim_cpu_owed = 0;
    cpu_deliver(ip);
  }
}

void sim_irq_restore(unsigned long flag) { restore_at(flag, (uintptr_t)__builtin_return_address(0)); }
void sim_irq_disable(void) { (void)sim_irq_save(); }
void sim_irq_enable(void) { restore_at(1, (uintptr_t)__builtin_return_address(0)); }
int sim_irq_enabled(void) { return if_read(); }
