/* Test-overrun preemption: the one time budget of the slice that is about to run Python
 * code. When it is used up, running code raises TestOverrunError (mode 1), or the
 * coroutine that runs it is suspended and the slice's caller gets 42 (mode 2); the next
 * slice resumes it where it stopped.
 *
 * The interpreter is unmodified: the evaluation loop is reached through a budget timer
 * whose signal handler trips a signal that the interpreter handles at its next check
 * point (function entry, generator resume, loop jump, return from a built-in); the
 * handler, written in C, compares the tick counter with the budget, so an expiry that
 * comes late or for an older budget does nothing. In real-time mode the timer is a POSIX
 * timer aimed at the board's CPU thread; on the stepped clock every check point consults
 * the clock, so that a test that moves the clock sees the slice end exactly there.
 * Engine code with long C loops calls PyTestOverrun_CheckPreemption itself. */
#ifndef VTZPROVERRUN_H
#define VTZPROVERRUN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PYTEST_OVR_DISABLED = 0, PYTEST_OVR_EXCEPTION = 1, PYTEST_OVR_SUSPEND = 2 };

/* What a suspended coroutine hands back to the slice that entered it. */
#define PYTEST_OVR_SUSPENDED 42

/* The budget: mode, length in CPU ticks (0: never fires) and the tick at arming. Ticks
 * are 64 bit: 32 bits wrap after a few seconds at today's clock rates. */
extern volatile int PyTestOverrun_Mode;
extern volatile uint64_t PyTestOverrun_Tics;
extern volatile uint64_t PyTestOverrun_StartTic;

/* Mode 0 disarms; 1 or 2 arm `seconds` from now. A negative or NaN budget is used up
 * at once (the engine abandons a suspended import with it); one beyond the 64-bit tick
 * range is clamped to it. */
void PyTestOverrun_Setup(double seconds, int mode);
/* 0: go on. Nonzero: abandon the work and raise TestOverrunError. In mode 2 the call
 * suspends the running coroutine and returns 0 once it is resumed (nonzero when the
 * coroutine is being deleted instead). */
int PyTestOverrun_CheckPreemption(void);
/* What an exceeded budget does; used by the check. */
int PyTestOverrun_Action(void);
/* 1 when the armed budget is used up (no action taken). */
int PyTestOverrun_Exceeded(void);

/* The interpreter side, at every interpreter start: the handler of the tripped signal
 * and the finder's check. 0, or -1 after an error message. Detach before the
 * interpreter is finalised. */
int vtzpr_overrun_attach(void);
void vtzpr_overrun_detach(void);
/* PyTestOverrun_Setup(0.0, 0), for the interpreter's start and end. */
void vtzpr_overrun_disarm(void);
/* Engine work inside a slice that must not meet an exceeded budget (recording the
 * exception that ended a sequence's step: str() and repr() check the budget too). The
 * pause keeps the budget's clock; resuming brings back its mode and its trip. */
int vtzpr_overrun_pause(void);
void vtzpr_overrun_resume(int paused_mode);

#ifdef __cplusplus
}
#endif
#endif
