/* Application frame of a single-processor image: start-up, the model's timer task, the
 * background loop and the simulation state that the host writes into simState. Each
 * image compiles this file against its own model (rtmodel.h: MODEL and the model's
 * header). Reports use module 1. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "rtmodel.h"

#include "background.h"
#include "hostsvc.h"
#include "mastserv.h"
#include "mbi.h"
#include "mbi_board.h"
#include "mbi_daq.h"
#include "mbi_frame.h"
#include "rtkit.h"
#include "torlib_cpu.h"
#include "vtelog.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtzprmodelinterface.h"

#define MBI_CONCAT2(a, b) a##b
#define MBI_CONCAT(a, b) MBI_CONCAT2(a, b)
#define MBI_RT_MODEL MBI_CONCAT(RT_MODEL_, MODEL)
/* The frame's registry id; a board whose frame has another sets it in its mbi_board.h. */
#ifndef MBI_BOARD_FRAME_ID
#define MBI_BOARD_FRAME_ID 0x800A
#endif

/* ---- frame globals (host-visible through the model's variable description) ---------- */

volatile int simState = MBI_SIM_RUN;
volatile int lastSimState = -1;
volatile int execState = MBI_EXEC_RUNNING;
double *finalTime;
double modelStepSize;
MBI_RT_MODEL *RTM;

rtk_task_struct *pMbiTimerTask1TCB;
double *pMbi_TIMERA_STime, *pMbi_TIMERA_TTime, *pMbi_TIMERA_TCnt;
volatile int *pMbi_TIMERA_TState;
int *pMbi_TIMERA_OType, *pMbi_TIMERA_OMax, *pMbi_TIMERA_ORpt, *pMbi_TIMERA_OCnt, *pMbi_TIMERA_Prio;

uint64_t tic_start_count, tic_halt_count, tic_idle_count;

#ifdef MBI_BOARD_FIRST_STEP_OVC_HELD
/* The timer task's overrun check type while the first step holds it back, and whether the
 * task has given it back. Meanwhile the published type is this one, so that what the host
 * sets before the run (count only, say) is what the task gets back. */
int mbi_se_ovc_type_store;
volatile int mbi_se_ovc_restore_flag;
#endif

static uint32_t background_passes;
static void background_jobs(void);
static int io_error_line;

/* ---- helpers ------------------------------------------------------------------------ */

/* An error counts as pending when the message module remembers one (number or module). */
static int error_pending(void) { return msg_last_error_number() != 0 || msg_last_error_submodule() != 0; }

static void preload(const void *address, uint32_t length) {
  mbi_board_preload((uintptr_t)address & ~(uintptr_t)7, length);
}

/* The model's set-up, as at start-up and before every run after a stop: 0, or -1 after
 * an error report. At start-up an error of the registration itself ends the program. */
static int model_initialize(int at_start_up) {
  RTM = MODEL();
  if (rtmGetErrorStatus(RTM)) {
    msg_error_printf(MBI_MSG_MODULE, 501, "SimStruct error: %s", rtmGetErrorStatus(RTM));
    if (at_start_up) mbi_se_exit_on_error();
    return -1;
  }
  MdlInitializeSizes();
  MdlInitializeSampleTimes();
  if (rtmGetTStart(RTM) != 0.0) {
    msg_error_set(MBI_MSG_MODULE, 500, "Timing engine error: Start time must be zero for real-time systems");
    return -1;
  }
  memset(rtmGetTPtr(RTM), 0, sizeof(time_T) * (size_t)rtmGetNumSampleTimes(RTM));
  rtmSetStopRequested(RTM, 0);
  rtmSetErrorStatus(RTM, (const char_T *)0);
  modelStepSize = rtmGetStepSize(RTM);
  currentTime = rtmGetTPtr(RTM);
  finalTime = &rtmGetTFinal(RTM);
  MdlStart();
  if (rtmGetErrorStatus(RTM)) {
    msg_error_printf(MBI_MSG_MODULE, 501, "SimStruct error: %s", rtmGetErrorStatus(RTM));
    return -1;
  }
  return 0;
}

/* ---- entry points of the frame ------------------------------------------------------ */

void mbi_se_exit_on_error(void) {
  int number = msg_last_error_number();
  if (number == 502 || number == 650) return;
  exit(1);
}

void mbi_se_watch_program_conditions(void) {
  if (error_pending()) {
    torlib_cpu_int_disable();
    simState = MBI_SIM_STOP;
    return;
  }
  if (rtmGetErrorStatus(RTM)) {
    msg_error_printf(MBI_MSG_MODULE, 501, "SimStruct error: %s", rtmGetErrorStatus(RTM));
    torlib_cpu_int_disable();
    simState = MBI_SIM_STOP;
    return;
  }
  if (simState == MBI_SIM_STOP) return;
  if (*finalTime > 0.0 && *finalTime < *currentTime) {
    torlib_cpu_int_disable();
    msg_printf(MSG_CLASS_INFO, 2, MBI_MSG_MODULE, 703, "Simulation Stop time reached");
    simState = MBI_SIM_STOP;
  } else if (rtmGetStopRequested(RTM)) {
    torlib_cpu_int_disable();
    msg_printf(MSG_CLASS_INFO, 2, MBI_MSG_MODULE, 704, "Model has requested to stop simulation");
    simState = MBI_SIM_STOP;
  }
}

int mbi_se_initialize_simulation(void) {
  rtk_reset_tasks();
  int rc = model_initialize(0);
  ts_reset();
  return rc;
}

/* ---- helpers for generated model code ------------------------------------------------------ */

void initVariables(void) {
  RTM = MODEL();
  MdlInitializeSizes();
  MdlInitializeSampleTimes();
}

void initConditions(void) { MdlStart(); }

void mbi_th_timertask1_trigger_source(mbi_trigger_source_struct *source) {
  if (!source) return;
  source->service = MBI_TIMER_SERVICE;
  source->subentry = 0;
  source->subsubentry = -1;
}

void c_int51(void) {}

void mbi_TIMERA(rtk_task_struct *task) {
  (void)task;
  vtzpr_script_service_pre_computation();
  MdlOutputs(0);
  vtzpr_script_service_post_computation();
  MdlUpdate(0);
#ifdef MBI_BOARD_FIRST_STEP_OVC_HELD
  if (!mbi_se_ovc_restore_flag) {
    task->ovc_type = mbi_se_ovc_type_store;
    pMbi_TIMERA_OType = &task->ovc_type;
    mbi_se_ovc_restore_flag = 1;
  }
#endif
}

void mbi_default_overrun_fcn(rtk_task_struct *task) {
  rtk_default_overrun_fcn(task);
  msg_error_set(MBI_MSG_MODULE, 12, "Task Overrun: Program cannot be executed in real-time.");
  /* The run count is a double: it is what the format takes. */
  msg_error_printf(MBI_MSG_MODULE, 502, "Task Overrun: Occurred in task \"%s\", execution step %.0f.",
                   rtk_task_task_name_get(task), rtk_task_task_calls_get(task));
  torlib_cpu_overrun_reported();
}

void rtk_idle_function(void) {}

static void register_versions(void) {
  vcm_module_descriptor_struct *e;
  if ((e = vcm_module_register(MBI_BOARD_FRAME_ID, NULL, MBI_BOARD_FRAME_NAME, 6, 7, 0, 15, 0, 0, 0, VCM_KIND_TOOL)))
    vcm_module_status_set(e, 1);
  vcm_module_descriptor_struct *matlab =
      vcm_module_register(0x8100, NULL, "MATLAB", 7, 5, 0, 15, 0, 0, 0, VCM_KIND_TOOL);
  if (!matlab) return;
  vcm_module_status_set(matlab, 1);
  if ((e = vcm_module_register(0x8101, matlab, "Simulink", 7, 0, 1, 15, 0, 0, 0, VCM_KIND_TOOL)))
    vcm_module_status_set(e, 1);
  if ((e = vcm_module_register(0x8102, matlab, "Real-Time Workshop", 7, 0, 1, 15, 0, 0, 0, VCM_KIND_TOOL)))
    vcm_module_status_set(e, 1);
}

void mbi_se_initialize_main(void) {
  mbi_init();
  msg_info_set(MBI_MSG_MODULE, 720, "Initializing ...");
  rt_InitInfAndNaN(sizeof(real_T));
  tic_halt_count = tic_idle_count = 0;
  tic_start_count = torlib_cpu_ticks();
  register_versions();
  model_initialize(1);
}

static void create_timer_task(void) {
  rtk_task_struct *t = rtk_create_task(mbi_TIMERA, 1, RTK_OVC_CALL, mbi_default_overrun_fcn, 1, 1);
  if (!t) {
    msg_error_set(MBI_MSG_MODULE, 2000, "Failed to create task due to malloc failure (TH)");
    exit(1);
  }
  rtk_task_name_set(t, "Timer Task 1");
  /* The model's own step, so that a model with another step runs at its own rate. */
  if (rtk_bind_interrupt(MBI_TIMER_SERVICE, 0, t, modelStepSize, 1, -1, NULL) != 0) {
    msg_error_set(MBI_MSG_MODULE, 2001, "Failed to bind interrupt to task, might be due to malloc failure (TH)");
    exit(1);
  }
  if (rtk_set_task_type(MBI_TIMER_SERVICE, 0, -1, 0, NULL, 0.0, 1) != 0) {
    msg_error_set(MBI_MSG_MODULE, 2002, "Failed to set task type (TH)");
    exit(1);
  }
  pMbiTimerTask1TCB = t;
  pMbi_TIMERA_STime = &t->sample_time;
  pMbi_TIMERA_TTime = &t->turnaround_time;
  pMbi_TIMERA_TState = &t->state;
  pMbi_TIMERA_OType = &t->ovc_type;
  pMbi_TIMERA_OMax = &t->ovc_max;
  pMbi_TIMERA_ORpt = &t->ovc_repeat;
  pMbi_TIMERA_OCnt = &t->ovc_counter;
  pMbi_TIMERA_TCnt = &t->task_calls;
  pMbi_TIMERA_Prio = &t->priority;
}

static void start_up(void) {
  mbi_se_initialize_main();
  mbi_se_watch_program_conditions();
  if (error_pending()) mbi_se_exit_on_error();

  rtk_initialize();
  create_timer_task();

  vtzpr_init();
  vtzpr_set_current_time(currentTime);
  vtzpr_set_step_size(modelStepSize);
#ifdef MBI_BOARD_FIRST_STEP_OVC_HELD
  mbi_se_ovc_type_store = pMbiTimerTask1TCB->ovc_type;
  pMbi_TIMERA_OType = &mbi_se_ovc_type_store;
  pMbiTimerTask1TCB->ovc_type = RTK_OVC_COUNT;
#endif

  preload((const void *)(uintptr_t)MdlOutputs, (uint32_t)-1); /* as much as the cache takes */
  preload(MODEL_PARAMETERS, (uint32_t)MODEL_PARAMETER_BYTES);
  preload(MODEL_BLOCK_OUTPUTS, (uint32_t)MODEL_BLOCK_OUTPUT_BYTES);

  static const ts_timestamp_struct zero;
  hsvc_serve_slot(1, &zero);
  VtDaq_Init(0, 32, 1);
  VtDaq_SetBackgroundJobs(background_jobs);
  msg_info_set(MBI_MSG_MODULE, 721, "Initialization completed");
  mbi_assertion_mode_msg();

  if (simState == MBI_SIM_RUN) {
    msg_info_set(MBI_MSG_MODULE, 700, "Simulation state: RUN");
    vtzpr_script_service_start();
    torlib_cpu_int_enable();
    rtk_enable_services();
  } else {
    rtk_enter_idle_mode();
    execState = MBI_EXEC_IDLE;
    torlib_cpu_int_enable();
  }
}

/* ---- the simulation state ------------------------------------------------------------ */

static void reinitialize_or_stop(void) {
  msg_error_clear();
  execState = MBI_EXEC_INITIALISED;
  if (mbi_se_initialize_simulation() != 0 || error_pending()) {
    simState = MBI_SIM_STOP;
    return;
  }
  vtzpr_script_service_start();
}

static void run_from_pause(void) {
  msg_info_set(MBI_MSG_MODULE, 723, "Restarting simulation");
  torlib_cpu_int_disable();
  rtk_overrun_flag_clear();
  msg_info_set(MBI_MSG_MODULE, 700, "Simulation state: RUN");
  rtk_leave_idle_mode();
  execState = MBI_EXEC_RUNNING;
  torlib_cpu_int_enable();
  lastSimState = MBI_SIM_RUN;
  mbi_se_watch_program_conditions();
}

static void pause_state(void) {
  msg_info_set(MBI_MSG_MODULE, 701, "Simulation state: PAUSE");
  lastSimState = MBI_SIM_PAUSE;
  if (error_pending()) simState = MBI_SIM_STOP;
}

/* One pass of the state machine over simState (written by the host at any time, read
 * once here) and lastSimState. */
void mbi_se_state_step(void) {
  int requested = simState;
  switch (requested) {
    case MBI_SIM_RUN:
      if (lastSimState == MBI_SIM_STOP) {
        reinitialize_or_stop();
        if (simState == MBI_SIM_STOP) break;
        run_from_pause();
      } else if (lastSimState == MBI_SIM_PAUSE) {
        run_from_pause();
      } else {
        lastSimState = MBI_SIM_RUN;
        mbi_se_watch_program_conditions();
      }
      break;
    case MBI_SIM_PAUSE:
      if (lastSimState == MBI_SIM_RUN) {
        torlib_cpu_int_disable();
        rtk_enter_idle_mode();
        execState = MBI_EXEC_IDLE;
        torlib_cpu_int_enable();
        pause_state();
      } else if (lastSimState == MBI_SIM_STOP) {
        reinitialize_or_stop();
        if (simState == MBI_SIM_STOP) break;
        execState = MBI_EXEC_IDLE;
        pause_state();
      } else if (lastSimState == -1) {
        vtzpr_script_service_start();
        pause_state();
      } else {
        lastSimState = MBI_SIM_PAUSE;
      }
      break;
    case MBI_SIM_STOP:
      if (lastSimState != MBI_SIM_STOP) {
        /* Idle mode first: the timer task no longer runs the model, which ends now. */
        torlib_cpu_int_disable();
        rtk_enter_idle_mode();
        execState = MBI_EXEC_IDLE;
        torlib_cpu_int_enable();
        MdlTerminate();
        vtzpr_script_service_stop();
        msg_info_set(MBI_MSG_MODULE, 702, "Simulation state: STOP");
      }
      lastSimState = MBI_SIM_STOP;
      if (error_pending()) mbi_se_exit_on_error();
      break;
    default: lastSimState = requested; break;
  }
}

/* ---- background loop ------------------------------------------------------------------ */

static void io_error_line_check(void) {
  int set = mbi_board_io_error();
  if (set && !io_error_line)
    msg_warning_set(MBI_MSG_MODULE, 600, "I/O board signalled an error on XPB bus I/O error line");
  else if (!set && io_error_line) msg_info_set(MBI_MSG_MODULE, 601, "Error on XPB bus I/O error line has been cleared");
  io_error_line = set;
}

/* The background jobs; the DAQ drain also runs them between its passes over a list. */
static void background_jobs(void) {
  background_passes++;
  hsvc_serve_slot(0, NULL);
  master_cmd_server();
  mbi_board_link_scan();
  if (background_passes % 1000 == 0) mbi_board_temperature();
  elog_service();
  torlib_background_hook_process();
  mbi_board_background_end();
}

void mbi_se_background_pass(void) {
  background_jobs();
  mbi_se_state_step();
  VtDaq_Background(0);
  io_error_line_check();
}

int main(void) {
  start_up();
  for (;;) {
    mbi_se_background_pass();
    torlib_cpu_idle();
  }
}
