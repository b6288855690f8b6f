/* The single-processor application frame (mbi_sim_engine): its globals, which host
 * tools read and write through the model's variable description, and its functions. */
#ifndef MBI_FRAME_H
#define MBI_FRAME_H

#include <stdint.h>

#include "rtkit.h"
#include "mbi_board.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { MBI_SIM_STOP = 0, MBI_SIM_PAUSE = 1, MBI_SIM_RUN = 2 };
enum { MBI_EXEC_INITIALISED = 10, MBI_EXEC_RUNNING = 20, MBI_EXEC_IDLE = 30 };

/* Requested state (written by the host), the state last acted upon (-1 before the
 * first pass) and the execution state. */
extern volatile int simState;
extern volatile int lastSimState;
extern volatile int execState;
extern double *finalTime;
extern double modelStepSize;

/* The timer task and pointers to its fields, for host display. */
extern rtk_task_struct *pMbiTimerTask1TCB;
extern double *pMbi_TIMERA_STime, *pMbi_TIMERA_TTime, *pMbi_TIMERA_TCnt;
extern volatile int *pMbi_TIMERA_TState;
extern int *pMbi_TIMERA_OType, *pMbi_TIMERA_OMax, *pMbi_TIMERA_ORpt, *pMbi_TIMERA_OCnt, *pMbi_TIMERA_Prio;
extern uint64_t tic_start_count, tic_halt_count, tic_idle_count;

void mbi_se_initialize_main(void);
void mbi_se_watch_program_conditions(void);
/* Ends the program with exit(1) unless the last error is a task overrun (502) or an
 * assertion (650). */
void mbi_se_exit_on_error(void);
/* Tasks reset, the model set up again, time stamps reset: 0, or -1 after an error. */
int mbi_se_initialize_simulation(void);
/* One pass of the background loop, and the state machine inside it. */
void mbi_se_background_pass(void);
void mbi_se_state_step(void);

void mbi_TIMERA(rtk_task_struct *task);
void mbi_default_overrun_fcn(rtk_task_struct *task);

/* Helpers for generated model code (both frames). */
/* Where a trigger comes from: a kernel service, its sub-entry and sub-sub-entry. */
typedef struct mbi_trigger_source_struct {
  int service;
  int subentry;
  int subsubentry;
} mbi_trigger_source_struct;
/* The model's record and data as its registration makes them, sizes and sample times. */
void initVariables(void);
/* The model's initial conditions. */
void initConditions(void);
/* The timer task's release: the board's timer service, its sub-entry 0, -1. */
void mbi_th_timertask1_trigger_source(mbi_trigger_source_struct *source);
void c_int51(void);

#ifdef __cplusplus
}
#endif
#endif
