/* Test-overrun preemption over the unmodified interpreter. Three pieces:
 * - the budget (Setup, the tick compare and the action), shared by every check;
 * - the budget timer: a POSIX timer on CLOCK_MONOTONIC aimed at the CPU thread, whose
 *   handler only calls PyErr_SetInterruptEx (async-signal-safe) for a signal number that
 *   is never actually sent; on the stepped clock there is no timer: every move of the
 *   clock while a budget is armed trips, so the next check point of the evaluation loop
 *   reads it; the arming itself trips only when the clock moved while it was being armed
 *   or reads themselves move the clock, and only then does the trip stay set through
 *   every check point (each one's read is what uses the budget up);
 * - the Python-level handler of that signal, a C function that the interpreter calls at
 *   its next check point: it raises, suspends the coroutine, or does nothing for an
 *   expiry that finds no used-up budget. */
#define _GNU_SOURCE
#include "vtzproverrun.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "coro.h"
#include "torlib_stepclock.h"
#include "vtzpr_kernel.h"
#include "zpy_interp.h"

volatile int PyTestOverrun_Mode;
volatile uint64_t PyTestOverrun_Tics;
volatile uint64_t PyTestOverrun_StartTic;

static const char main_loop_text[] = "Test overrun occurred in interpreter main loop.";

/* The signal the interpreter handles (never sent: only tripped) and the timer's own. */
static int py_signal;
static int timer_signal;
static volatile int attached; /* the interpreter's handler is in place */
static int timer_created;
static timer_t budget_timer;
static PyObject *signal_module;

static inline void barrier(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

/* Stepped clock, a budget just armed or resumed: whether its check points must look at
 * once. A move of the clock by another thread before the mode was in place found no
 * budget to trip for; the fence (with the mover's in on_clock_moved) makes either this
 * read see that move or the mover see the mode. */
static int stepped_needs_trip(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return torlib_stepclock_reads_move() || PyTestOverrun_Exceeded();
}

int PyTestOverrun_Exceeded(void) {
  uint64_t ticks = PyTestOverrun_Tics;
  if (!ticks || PyTestOverrun_Mode == PYTEST_OVR_DISABLED) return 0;
  return vtzpr_ticks() - PyTestOverrun_StartTic > ticks;
}

static void trip(void) {
  if (attached) (void)PyErr_SetInterruptEx(py_signal);
}

/* The thread the budget timer signals: the interpreter's, the only one whose trips the
 * interpreter notices at once. */
static pid_t budget_tid;
static __thread int on_budget_thread;

/* Stepped clock: what moved it may have used the armed budget up. Any thread: another
 * one hands the trip to the interpreter's thread through the budget timer's signal. */
static void on_clock_moved(void) {
  if (!attached || !torlib_stepclock_on()) return;
  if (!on_budget_thread) __atomic_thread_fence(__ATOMIC_SEQ_CST); /* see stepped_needs_trip */
  if (PyTestOverrun_Mode == PYTEST_OVR_DISABLED || !PyTestOverrun_Tics) return;
  if (on_budget_thread) trip();
  else if (budget_tid) (void)syscall(SYS_tgkill, getpid(), budget_tid, timer_signal);
}

/* ---- the budget timer ------------------------------------------------------------ */

/* Tick by which the budget timer goes off (0: not set), taken after the timer was set,
 * so never earlier than the expiry; and the expiries handled, so that one handled while
 * the timer was being set (whose own word may be overwritten) leaves it "not set". */
static volatile uint64_t timer_due;
static volatile unsigned timer_expiries;

static void timer_set_ns(uint64_t ns) {
  if (!timer_created) return;
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  its.it_value.tv_sec = (time_t)(ns / 1000000000u);
  its.it_value.tv_nsec = (long)(ns % 1000000000u);
  unsigned seen = timer_expiries;
  barrier();
  (void)timer_settime(budget_timer, 0, &its, NULL);
  if (!ns) {
    timer_due = 0;
    return;
  }
  double ticks = (double)ns * 1e-9 / vtzpr_tick_period() + 1.0;
  timer_due = vtzpr_ticks() + (uint64_t)ticks;
  barrier();
  /* An expiry came meanwhile (this timer's, on a thread kept from running, or an older
   * one): the timer may be gone; the next budget sets it again. */
  if (timer_expiries != seen) timer_due = 0;
}

/* Nanoseconds until the armed budget is exceeded (at least 1). */
static uint64_t remaining_ns(void) {
  uint64_t used = vtzpr_ticks() - PyTestOverrun_StartTic;
  uint64_t left = used > PyTestOverrun_Tics ? 0 : PyTestOverrun_Tics - used;
  double ns = (double)left * vtzpr_tick_period() * 1e9;
  /* A week is as good as forever for a slice; it keeps the conversion defined. */
  if (ns > 6.048e14) ns = 6.048e14;
  return (uint64_t)ns + 1u;
}

/* What the last setting of the timer took, in ticks. On a virtual machine the system
 * call can take half of a 20 us import slice; the budget is the code's, so it starts
 * when the call returns, and the timer is set long by the last call's time so that it
 * does not go off early (an early expiry sets it again, another call). */
#define ARM_COST_MAX_NS 50000.0
static uint64_t arm_cost_ticks;

/* The armed budget's timer. A timer already set to go off no later than this budget
 * ends is left as it is (its expiry finds the budget unused and sets it for the rest):
 * passes that each arm the same budget then make one system call a budget's length,
 * not one each. */
static void timer_arm_for_budget(void) {
  uint64_t due = timer_due;
  uint64_t start = PyTestOverrun_StartTic, tics = PyTestOverrun_Tics;
  uint64_t end = tics > UINT64_MAX - start ? UINT64_MAX : start + tics;
  if (due && due <= end) return;
  const unsigned seen = timer_expiries;
  const uint64_t before = vtzpr_ticks();
  timer_set_ns(remaining_ns() + (uint64_t)((double)arm_cost_ticks * vtzpr_tick_period() * 1e9));
  const uint64_t took = vtzpr_ticks() - before;
  const uint64_t cap = (uint64_t)(ARM_COST_MAX_NS * 1e-9 / vtzpr_tick_period());
  arm_cost_ticks = took < cap ? took : cap;
  /* An expiry during the call measured the budget from where it was; a trip that then
   * finds it unused sets the timer for the rest (on_tripped). */
  if (timer_expiries == seen) PyTestOverrun_StartTic = start + took;
}

static void on_budget_timer(int sig) {
  (void)sig;
  int saved = errno;
  timer_expiries++;
  timer_due = 0;
  if (torlib_stepclock_on()) {
    /* Sent by on_clock_moved (or a real-time budget's late expiry): the next check point
     * reads the clock. */
    if (attached && PyTestOverrun_Tics && PyTestOverrun_Mode != PYTEST_OVR_DISABLED) trip();
    errno = saved;
    return;
  }
  /* A timer set for an earlier budget finds this one unused: it is set for the rest,
   * also while the budget is paused (its ticks kept), since the resume only looks at
   * whether it is used up. */
  uint64_t ticks = PyTestOverrun_Tics;
  if (attached && ticks) {
    if (vtzpr_ticks() - PyTestOverrun_StartTic <= ticks) timer_set_ns(remaining_ns());
    else if (PyTestOverrun_Mode != PYTEST_OVR_DISABLED) trip();
  }
  errno = saved;
}

static int timer_install(void) {
  if (timer_created) return 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_budget_timer;
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  if (sigaction(timer_signal, &sa, NULL) != 0) return -1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, timer_signal);
  pthread_sigmask(SIG_UNBLOCK, &set, NULL);
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = timer_signal;
  budget_tid = (pid_t)syscall(SYS_gettid);
  on_budget_thread = 1;
  ev._sigev_un._tid = budget_tid;
  if (timer_create(CLOCK_MONOTONIC, &ev, &budget_timer) != 0) return -1;
  timer_created = 1;
  return 0;
}

/* ---- the budget ------------------------------------------------------------------- */

static uint64_t seconds_to_ticks(double seconds) {
  /* The clock's rate does not change: two divisions once, not at every pass's arming. */
  static double per_second;
  if (!per_second) per_second = 1.0 / vtzpr_tick_period();
  double ticks = seconds * per_second;
  if (ticks >= 18446744073709549568.0) return UINT64_MAX;
  return (uint64_t)ticks;
}

void PyTestOverrun_Setup(double seconds, int mode) {
  /* Mode first: a timer expiry between these writes sees no budget and does nothing. */
  PyTestOverrun_Mode = PYTEST_OVR_DISABLED;
  barrier();
  if (mode == PYTEST_OVR_DISABLED) {
    PyTestOverrun_Tics = 0;
    PyTestOverrun_StartTic = 0;
    /* A pending expiry is harmless: the handler finds no budget. */
    return;
  }
  uint64_t now = vtzpr_ticks();
  int used_up = !(seconds >= 0.0); /* negative or NaN: nothing left to run */
  PyTestOverrun_Tics = used_up ? 1 : seconds_to_ticks(seconds);
  PyTestOverrun_StartTic = used_up ? now - 2 : now;
  barrier();
  PyTestOverrun_Mode = mode;
  barrier();
  if (!PyTestOverrun_Tics || !attached) return;
  if (used_up || (torlib_stepclock_on() && stepped_needs_trip())) trip();
  else if (!torlib_stepclock_on()) timer_arm_for_budget();
}

void vtzpr_overrun_disarm(void) { PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED); }

int vtzpr_overrun_pause(void) {
  int mode = PyTestOverrun_Mode;
  PyTestOverrun_Mode = PYTEST_OVR_DISABLED;
  barrier();
  return mode;
}

void vtzpr_overrun_resume(int paused_mode) {
  barrier();
  PyTestOverrun_Mode = paused_mode;
  barrier();
  if (paused_mode == PYTEST_OVR_DISABLED || !PyTestOverrun_Tics) return;
  if (torlib_stepclock_on() ? stepped_needs_trip() : PyTestOverrun_Exceeded()) trip();
}

/* Suspends the running coroutine; 0 when resumed, -1 when it is being deleted or there
 * is no coroutine to suspend (the base context has no caller to hand the slice back to). */
static int suspend_coroutine(void) {
  if (co_current == &co_main) return -1;
  return zpy_suspend(PYTEST_OVR_SUSPENDED);
}

int PyTestOverrun_Action(void) {
  switch (PyTestOverrun_Mode) {
    case PYTEST_OVR_EXCEPTION: return 1;
    case PYTEST_OVR_SUSPEND: return suspend_coroutine() < 0 ? 1 : 0;
    case PYTEST_OVR_DISABLED:
      PyErr_SetString(PyExc_RuntimeError,
                      " PyTestOverrun_Action(): should not happen while mode == PYTEST_OVR_DISABLED ");
      return 1;
    default: PyErr_SetString(PyExc_RuntimeError, " PyTestOverrun_Action(): invalid mode "); return 1;
  }
}

int PyTestOverrun_CheckPreemption(void) {
  uint64_t ticks = PyTestOverrun_Tics;
  if (!ticks) return 0;
  if (vtzpr_ticks() - PyTestOverrun_StartTic <= ticks) return 0;
  return PyTestOverrun_Action();
}

/* ---- the interpreter's side ------------------------------------------------------- */

static PyObject *overrun_error(void) {
  PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError, main_loop_text);
  return NULL;
}

/* Called by the interpreter at a check point after a trip, with (signal, frame). */
static PyObject *on_tripped(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  if (!PyTestOverrun_Exceeded()) {
    /* Stepped clock whose reads move it: the next check point's read may use it up. A
     * clock moved otherwise trips through on_clock_moved. In real time a trip from before
     * the budget's start moved (timer_arm_for_budget) leaves no timer: one is set. */
    if (PyTestOverrun_Mode != PYTEST_OVR_DISABLED && PyTestOverrun_Tics) {
      if (torlib_stepclock_reads_move()) trip();
      else if (!torlib_stepclock_on() && !timer_due) timer_set_ns(remaining_ns());
    }
    Py_RETURN_NONE;
  }
  if (PyTestOverrun_Mode == PYTEST_OVR_SUSPEND) {
    if (suspend_coroutine() < 0) return overrun_error();
    /* Resumed under a fresh budget (its arming tripped again where needed). */
    Py_RETURN_NONE;
  }
  /* Mode 1 stays exceeded: the next check point raises again, so code that catches the
   * error meets it once more. An invalid mode is treated the same way. */
  trip();
  return overrun_error();
}

static PyMethodDef on_tripped_def = {"_test_overrun", on_tripped, METH_VARARGS, NULL};

int vtzpr_overrun_attach(void) {
  if (attached) return 0;
  if (!py_signal) {
    py_signal = SIGRTMAX - 2;
    timer_signal = SIGRTMAX - 1;
  }
  PyObject *fn = NULL, *r = NULL;
  signal_module = zpy_engine_import("_signal");
  /* Sequences must not reach the signal module: it leaves sys.modules at once. */
  if (PyDict_DelItemString(PyImport_GetModuleDict(), "_signal") < 0) PyErr_Clear();
  if (signal_module) fn = PyCFunction_New(&on_tripped_def, NULL);
  if (fn) r = PyObject_CallMethod(signal_module, "signal", "iO", py_signal, fn);
  Py_XDECREF(fn);
  if (!r) {
    PyErr_Clear();
    Py_CLEAR(signal_module);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "test overrun: the interpreter's budget handler could not be set");
    return -1;
  }
  Py_DECREF(r);
  if (timer_install() < 0) {
    Py_CLEAR(signal_module);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "test overrun: the budget timer could not be created (errno %d)", errno);
    return -1;
  }
  zpy_set_preemption_check(PyTestOverrun_CheckPreemption);
  attached = 1;
  torlib_stepclock_set_moved_hook(on_clock_moved);
  return 0;
}

void vtzpr_overrun_detach(void) {
  vtzpr_overrun_disarm();
  torlib_stepclock_set_moved_hook(NULL);
  attached = 0;
  timer_set_ns(0);
  zpy_set_preemption_check(NULL);
  if (Py_IsInitialized()) Py_CLEAR(signal_module);
  signal_module = NULL;
}
