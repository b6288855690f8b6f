/* Application frame of the two-processor system: the master (processor 0, pi_3626_sl) and
 * its slave (processor 1, pt1_3626_sl), joined port 0 to port 0. Each image compiles this
 * file against its own model with MBIMP_CPU_ID and MBIMP_APP_NAME; an image for two cores
 * of one board (a virtual link between them) takes its role from its core instead, with
 * MBIMP_CPU_FROM_CORE and the names MBIMP_APP_NAME_0 and _1. The master decides
 * the simulation commands and sends them over the status channel at its synchronisation
 * points (every timer interrupt); after writing a point's words it raises link line 0,
 * which releases the slave's point (on the stepped clock it carries the master's time
 * to the slave). Both execute a command at the same point. Reports use module 2. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "rtmodel.h"

/* The board's roles first: on a board with its own link names they rename the link
 * declarations below. */
#include "mbi_board.h"

#include "background.h"
#include "hostsvc.h"
#include "mastserv.h"
#include "mbi.h"
#include "mbi_daq.h"
#include "mbimp_frame.h"
#include "vtzprmpmanager.h"
#include "rtkit.h"
#include "torlib_cfg.h"
#include "torlib_cpu.h"
#include "torlib_stepclock.h"
#include "vtdaq.h"
#include "vtelog.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "vtvl_mp.h"
#include "vtzprmodelinterface.h"
#include "vtzprsysmodule.h"
#include "xpbmc.h"

#ifdef MBIMP_CPU_FROM_CORE
#if !defined(MBIMP_APP_NAME_0) || !defined(MBIMP_APP_NAME_1)
#error "MBIMP_APP_NAME_0, MBIMP_APP_NAME_1: the applications of the master's and the slave's core"
#endif
/* The role follows the core (1 .. 16), which does not change: taken once, as every
 * point asks. */
static int cpu_id(void) {
  static int id = -1;
  if (id < 0) id = xpb_get_core_id() == 1 ? 0 : 1;
  return id;
}
static const char *app_name(void) { return cpu_id() == 0 ? MBIMP_APP_NAME_0 : MBIMP_APP_NAME_1; }

/* The loader wrote this image's path for both cores, but each core runs the application
 * of its role: the path is rewritten to that application's file (same directory and
 * extension) before anything reads it, so the cores differ in their application names
 * (the variable service routes by them) as two loaded applications would. */
#define APP_PATH_SIZE 256u
#define APP_EXTENSION_SIZE 4u
static void core_application_path(void) {
  volatile char *cfg = (volatile char *)(torlib_cfg_base() + VTZPR_CFG_APPLICATION_PATH);
  char path[APP_PATH_SIZE];
  size_t len = 0;
  while (len < APP_PATH_SIZE - 1 && cfg[len]) {
    path[len] = cfg[len];
    ++len;
  }
  path[len] = 0;
  size_t dir = 0;
  for (size_t i = 0; i < len; ++i)
    if (path[i] == '/' || path[i] == '\\') dir = i + 1;
  char extension[APP_EXTENSION_SIZE + 1] = ".x86";
  if (len - dir > APP_EXTENSION_SIZE) memcpy(extension, path + len - APP_EXTENSION_SIZE, APP_EXTENSION_SIZE + 1);
  const size_t name = strlen(app_name());
  if (dir + name + APP_EXTENSION_SIZE >= APP_PATH_SIZE) dir = 0; /* too deep: the name alone */
  memcpy(path + dir, app_name(), name);
  memcpy(path + dir + name, extension, APP_EXTENSION_SIZE + 1);
  for (size_t i = 0; i < APP_PATH_SIZE; ++i) cfg[i] = i <= dir + name + APP_EXTENSION_SIZE ? path[i] : 0;
}
#else
#ifndef MBIMP_CPU_ID
#error "MBIMP_CPU_ID: 0 for the master, 1 for the slave"
#endif
#ifndef MBIMP_APP_NAME
#error "MBIMP_APP_NAME: the application's name"
#endif
static int cpu_id(void) { return MBIMP_CPU_ID; }
static const char *app_name(void) { return MBIMP_APP_NAME; }
#endif
#define MASTER (cpu_id() == 0)
#define MOD MBIMP_MSG_MODULE

#define MBI_CONCAT2(a, b) a##b
#define MBI_CONCAT(a, b) MBI_CONCAT2(a, b)
#define MBI_RT_MODEL MBI_CONCAT(RT_MODEL_, MODEL)

#define STATUS_PORT 0u
#define STATUS_CHANNEL 8u
_Static_assert((int)MBIMP_STATUS_POINT >= (int)VTZPR_MP_WORDS, "status words clear of the remote variables");
#define LINK_OUT_WORDS 6u

/* ---- frame globals (host-visible through the model's variable description) ---------- */

volatile int simState = MBI_SIM_RUN;
volatile int lastSimState = MBI_SIM_RUN;
volatile int execState = MBI_EXEC_RUNNING;
volatile int mbimp_simcmd, mbimp_simcmd_status, mbimp_simcmd_index;
volatile int mbimp_status_cmd_buf[8];
int mbimp_status_gl = (int)STATUS_PORT, mbimp_status_ch = (int)STATUS_CHANNEL;
volatile int syncCounter = 1, error_from_slave, initVarFlag;
volatile int vlCRCState = 1, lastVlCRCState = 1;
double *finalTime;
double modelStepSize;
MBI_RT_MODEL *RTM;
volatile uint32_t mpDiagStruct[MBIMP_DIAG_WORDS];
volatile uint32_t *diagPtr;
volatile uint32_t **auxDiagPtr;
volatile uint32_t mbimp_sync_points, mbimp_points_done;

rtk_task_struct *pMbiTimerTask1TCB;
double *pMbi_TIMERA_STime, *pMbi_TIMERA_TTime, *pMbi_TIMERA_TCnt;
volatile int *pMbi_TIMERA_TState;
int *pMbi_TIMERA_OType, *pMbi_TIMERA_OMax, *pMbi_TIMERA_ORpt, *pMbi_TIMERA_OCnt, *pMbi_TIMERA_Prio;
uint64_t tic_start_count, tic_halt_count, tic_idle_count;

#define N VTVL_NONE
static int topology[2 * 8] = {
    1, 0, N, N, N, N, N, N, /* processor 0: port 0 to port 0 of processor 1 */
    0, 0, N, N, N, N, N, N, /* processor 1: port 0 to port 0 of processor 0 */
};
#undef N

static uint32_t background_passes;
static int io_error_line;
/* Master: points waited so far for the slave's ready word (0: no wait), and the point
 * count at which the wait began. */
static int ready_wait;
static uint32_t ready_from;
/* Master: serial number of the commands sent. Slave: the master's point word and command
 * word last taken, and the command to execute at the master's point armed_at. */
static uint32_t command_serial;
static uint32_t point_seen, command_seen, armed_at;
static int armed_command;
static int last_error_reported;

static void background_jobs(void);

/* Test seam (ZPR_MP_HOLD_POINT=n): right after its n-th point is counted the CPU stays
 * there until the next release of the step timer has come, or 10 s have passed, as a host
 * that deschedules the board at that moment would. */
static uint32_t hold_point;

static void hold_point_setup(void) {
  const char *v = getenv("ZPR_MP_HOLD_POINT");
  hold_point = v ? (uint32_t)strtoul(v, NULL, 10) : 0;
}

static uint64_t wall_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static void point_done(void) {
  mbimp_points_done++;
  if (!hold_point || mbimp_points_done != hold_point) return;
  const uint64_t seen = torlib_stepclock_releases(), until = wall_ns() + 10000000000ull;
  while (torlib_stepclock_releases() == seen && wall_ns() < until) {
    struct timespec d = {0, 100000};
    nanosleep(&d, NULL);
  }
}

/* ---- helpers ------------------------------------------------------------------------ */

static int error_pending(void) { return msg_last_error_number() != 0 || msg_last_error_submodule() != 0; }

static void preload(const void *address, uint32_t length) {
  mbi_board_preload((uintptr_t)address & ~(uintptr_t)7, length);
}

static void status_write(uint32_t word, uint32_t value) { vtvl_write32(STATUS_PORT, STATUS_CHANNEL, word, value); }
static uint32_t status_read(uint32_t word) { return vtvl_read32(STATUS_PORT, STATUS_CHANNEL, word); }

/* The other processor is there when its end of the link has signal (a virtual link: while
 * it is connected). */
static int partner_present(void) { return iVvlConnectionDetected(STATUS_PORT) != 0; }

static rtk_task_mapping_struct *timer_entry(void) { return rtk_get_mapping_table_entry(MBI_TIMER_SERVICE, 0); }

static void link_blocks_clear(void) {
  static const uint32_t zeros[LINK_OUT_WORDS];
  vtvl_block_write(0, 0, 0, LINK_OUT_WORDS, zeros, 0);
}

static int error_hook(int module, int number) {
  (void)module;
  mpDiagStruct[MBIMP_DIAG_LAST_ERROR] = (uint32_t)number;
  return 1; /* the report is kept */
}

/* ---- diagnostic record ---------------------------------------------------------------- */

void mbimp_aux_init_mpdiagstruct(void) {
  static const uint32_t head[17] = {287, 2, 12, 17, 29, 63, 95, 127, 159, 191, 223, 255, 0, 1, 0, 32, 32};
  for (unsigned i = 0; i < MBIMP_DIAG_WORDS; ++i) mpDiagStruct[i] = 0;
  for (unsigned i = 0; i < 17; ++i) mpDiagStruct[i] = head[i];
  mpDiagStruct[12] = (uint32_t)(1.28e14 / (double)torlib_cpu_tick_hz());
  mpDiagStruct[MBIMP_DIAG_PREPARED] = 1;
}

void mbimp_aux_alloc_mp_diag_struct(void) {
  diagPtr = mpDiagStruct;
  auxDiagPtr = &diagPtr;
}

int mbimp_aux_chk_rtm_err_status(void) {
  if (!rtmGetErrorStatus(RTM)) return 0;
  msg_error_printf(MOD, 501, "SimStruct error: %s", rtmGetErrorStatus(RTM));
  return 1;
}

void mbimp_se_abort_program(void) {
  torlib_cpu_int_disable();
  if (!error_pending()) msg_error_set(MOD, 1003, "Program aborted after fatal error.");
  mpDiagStruct[MBIMP_DIAG_ABORTED] = 1;
  mpDiagStruct[MBIMP_DIAG_LAST_ERROR] = (uint32_t)msg_last_error_number();
  exit(1);
}

/* ---- model ---------------------------------------------------------------------------- */

/* The model's set-up: 0, or -1 after an error report. */
static int model_initialize(void) {
  RTM = MODEL();
  if (mbimp_aux_chk_rtm_err_status()) return -1;
  MdlInitializeSizes();
  MdlInitializeSampleTimes();
  mpDiagStruct[MBIMP_DIAG_SIZES] = 1;
  if (rtmGetTStart(RTM) != 0.0) {
    msg_error_set(MOD, 500, "Timing engine error: Start time must be zero for real-time systems");
    return -1;
  }
  memset(rtmGetTPtr(RTM), 0, sizeof(time_T) * (size_t)rtmGetNumSampleTimes(RTM));
  rtmSetStopRequested(RTM, 0);
  rtmSetErrorStatus(RTM, (const char_T *)0);
  modelStepSize = rtmGetStepSize(RTM);
  currentTime = rtmGetTPtr(RTM);
  finalTime = &rtmGetTFinal(RTM);
  MdlStart();
  mpDiagStruct[MBIMP_DIAG_STARTS]++;
  if (mbimp_aux_chk_rtm_err_status()) return -1;
  vtvl_bg_check_mode_set(vlCRCState);
  return 0;
}

/* ---- helpers for generated model code ------------------------------------------------------ */

void initVariables(void) {
  RTM = MODEL();
  MdlInitializeSizes();
  MdlInitializeSampleTimes();
}

void initConditions(void) { MdlStart(); }

int mbimp_se_initialize_simulation(void) {
  msg_error_clear();
  rtk_overrun_flag_clear();
  mpDiagStruct[MBIMP_DIAG_LAST_ERROR] = 0;
  rtk_reset_tasks();
  const int rc = model_initialize();
  link_blocks_clear();
  mpDiagStruct[MBIMP_DIAG_INITIALISED]++;
  msg_error_clear();
  return rc;
}

#define SYNC_READS 1000000u
int mbimp_se_sync_cpus(void) {
  const double start = ts_time_read();
  for (uint32_t reads = 1;; ++reads) {
    if (status_read(MBIMP_STATUS_READY) == MBIMP_READY) return 0;
    if (ts_time_read() - start > 1.0 || reads >= SYNC_READS) return -1;
  }
}

void mbi_th_timertask1_trigger_source(mbi_trigger_source_struct *source) {
  if (!source) return;
  source->service = MBI_TIMER_SERVICE;
  source->subentry = 0;
  source->subsubentry = -1;
}

void c_int51(void) {}

/* The user channels the pair's mapping offers, {processor, type, number, link port, link
 * channel}: four sbuf channels (type 0) on channels 9 to 12 and three vsm channels (type 1)
 * on 13 to 15 of port 0, towards either processor. */
static const struct usr_channel {
  const char *cpu;
  int type, number, value, value2;
} usr_channels[MBIMP_USR_CHANNELS] = {
    {"SLAVE", 0, 0, 0, 9},   {"SLAVE", 0, 1, 0, 10},  {"SLAVE", 0, 2, 0, 11},  {"SLAVE", 0, 3, 0, 12},
    {"SLAVE", 1, 0, 0, 13},  {"SLAVE", 1, 1, 0, 14},  {"SLAVE", 1, 2, 0, 15},  {"MASTER", 0, 0, 0, 9},
    {"MASTER", 0, 1, 0, 10}, {"MASTER", 0, 2, 0, 11}, {"MASTER", 0, 3, 0, 12}, {"MASTER", 1, 0, 0, 13},
    {"MASTER", 1, 1, 0, 14}, {"MASTER", 1, 2, 0, 15},
};

int mbimp_get_usr_channel(const char *cpu, int type, int number, int *value, int *value2) {
  for (unsigned i = 0; i < MBIMP_USR_CHANNELS; ++i) {
    const struct usr_channel *c = &usr_channels[i];
    if (c->type != type || c->number != number || !cpu || strcmp(c->cpu, cpu) != 0) continue;
    if (value) *value = c->value;
    if (value2) *value2 = c->value2;
    return 0;
  }
  if (value) *value = -1;
  if (value2) *value2 = -1;
  if (type == 0) msg_error_printf(MOD, 1010, "User sbuf channel no.%d to CPU %s not available.", number, cpu ? cpu : "");
  else msg_error_printf(MOD, 1011, "User vsm channel no.%d to CPU %s not available.", number, cpu ? cpu : "");
  return -1;
}

/* ---- the timer task and its overrun -------------------------------------------------------- */

void mbi_TIMERA(rtk_task_struct *task) {
  (void)task;
  mpDiagStruct[MBIMP_DIAG_TASK_RUNS]++;
  vtzpr_script_service_pre_computation();
  MdlOutputs(0);
  vtzpr_script_service_post_computation();
  MdlUpdate(0);
}

void mbi_default_overrun_fcn(rtk_task_struct *task) {
  rtk_default_overrun_fcn(task);
  msg_error_printf(MOD, 502, "Task Overrun: Occurred in task \"%s\", execution step %.0f.",
                   rtk_task_task_name_get(task), rtk_task_task_calls_get(task));
  torlib_cpu_overrun_reported();
  if (task == pMbiTimerTask1TCB) mbimp_se_status_info_call();
  error_from_slave = 1;
}

/* ---- commands at the synchronisation points ----------------------------------------------- */

static void ring_put(int command) {
  mbimp_status_cmd_buf[mbimp_simcmd_index] = command;
  mbimp_status_cmd_buf[4 + mbimp_simcmd_index] = 1;
  mbimp_simcmd_status = 2;
}

/* The master's exchange: the ring entry moves on by one point; a command whose count ran
 * out is executed here. */
static void master_exchange(void) {
  const int i = mbimp_simcmd_index, j = (i + 1) % 4;
  volatile int *ring = mbimp_status_cmd_buf;
  if (ring[i] == MBIMP_CMD_NONE || mbimp_simcmd_status == 0) {
    ring[j] = MBIMP_CMD_NONE;
    status_write(MBIMP_STATUS_CMD + (uint32_t)j, 0);
  } else if (ring[4 + i] != 0) {
    status_write(MBIMP_STATUS_CMD + (uint32_t)j, (uint32_t)ring[i]);
    status_write(MBIMP_STATUS_COUNT + (uint32_t)j, (uint32_t)(ring[4 + i] - 1));
    ring[j] = ring[i];
    ring[4 + j] = ring[4 + i] - 1;
    if (ring[4 + j] == 0) {
      status_write(MBIMP_STATUS_COMMAND_AT, mbimp_sync_points + 1);
      status_write(MBIMP_STATUS_COMMAND, (++command_serial << 8) | (uint32_t)ring[j]);
    }
  } else {
    mbimp_simcmd = ring[i];
    ring[j] = MBIMP_CMD_NONE;
    status_write(MBIMP_STATUS_CMD + (uint32_t)j, 0);
    mbimp_simcmd_status = 0;
  }
  const uint32_t slave_error = partner_present() ? status_read(MBIMP_STATUS_ERROR) : 0;
  if (slave_error != 0 && !error_from_slave && !error_pending()) {
    msg_error_set(MOD, 1002, "Error on CPU 'SLAVE'");
    error_from_slave = 1;
  }
  mbimp_simcmd_index = j;
  status_write(MBIMP_STATUS_POINT, (mbimp_sync_points << 2) | (uint32_t)j);
}

/* The slave's exchange: a command the master sent is executed at the master's point
 * that executes it, or at the first point after it that this slave takes (a slave that
 * fell behind loses no command). */
static void slave_exchange(void) {
  const uint32_t point = status_read(MBIMP_STATUS_POINT);
  const uint32_t command = status_read(MBIMP_STATUS_COMMAND);
  if (command != command_seen) {
    command_seen = command;
    armed_at = status_read(MBIMP_STATUS_COMMAND_AT);
    armed_command = (int)(command & 0xFFu);
  }
  if (point != point_seen) {
    point_seen = point;
    mbimp_simcmd_index = (int)(point & 3u);
    status_write(MBIMP_STATUS_TAKEN, point);
  }
  if (armed_command != MBIMP_CMD_NONE && (int32_t)(((point >> 2) - armed_at) << 2) >= 0) {
    mbimp_simcmd = armed_command;
    armed_command = MBIMP_CMD_NONE;
  }
  const int failed = error_pending() || rtk_overrun_flag_get();
  if (failed != last_error_reported) status_write(MBIMP_STATUS_ERROR, (uint32_t)failed);
  last_error_reported = failed;
}

void mbimp_se_status_info_call(void) {
  mbimp_sync_points++;
  if (MASTER) {
    master_exchange();
    vtvl_ipi_interrupt(STATUS_PORT, 0);
  } else {
    slave_exchange();
  }
}

static void run_to_idle(void) {
  mpDiagStruct[MBIMP_DIAG_IDLE_POINTS]++;
  torlib_cpu_int_disable();
  rtk_enter_idle_mode();
  execState = MBI_EXEC_IDLE;
  if (mbimp_simcmd == MBIMP_CMD_PAUSE) {
    mbimp_simcmd = MBIMP_CMD_NONE;
    if (!MASTER) simState = MBI_SIM_PAUSE;
  }
}

/* Initialise for a run. The master waits for the slave's ready word point by point (the
 * command stays until it is there) and reports the slave after a bound, so that a slave
 * that never gets ready cannot hold the master in interrupt context. */
static void idle_to_initialized(void) {
  if (ready_wait == 0) {
    ready_from = mbimp_sync_points;
    execState = MBI_EXEC_INITIALISED;
    if (initVarFlag) {
      if (!MASTER) status_write(MBIMP_STATUS_READY, 0);
      mbimp_se_initialize_simulation();
    }
    initVarFlag = 1;
  }
  if (MASTER) {
    /* A ready word counts once the slave has taken a point of this wait: a slave that
     * is gone leaves its last words behind. */
    const uint32_t taken = status_read(MBIMP_STATUS_TAKEN) >> 2;
    if (!partner_present() || status_read(MBIMP_STATUS_READY) != MBIMP_READY ||
        (int32_t)((taken - ready_from) << 2) < 0) {
      if (++ready_wait < MBIMP_READY_WAIT_POINTS) return;
      ready_wait = 0;
      mbimp_simcmd = MBIMP_CMD_NONE;
      msg_error_set(MOD, 1002, "Error on CPU 'SLAVE'");
      error_from_slave = 1;
      execState = MBI_EXEC_IDLE;
      simState = MBI_SIM_STOP;
      lastSimState = MBI_SIM_STOP;
      return;
    }
    ready_wait = 0;
  } else {
    status_write(MBIMP_STATUS_READY, MBIMP_READY);
  }
  mbimp_simcmd = MBIMP_CMD_NONE;
  vtvl_read_buffer_switch(0, 0);
  rtk_subint_enable(MBI_TIMER_SERVICE, 0, -1);
  if (MASTER) {
    if (simState == MBI_SIM_PAUSE) {
      mbimp_status_cmd_buf[mbimp_simcmd_index] = MBIMP_CMD_NONE;
    } else {
      ring_put(MBIMP_CMD_RUN);
    }
  }
  error_from_slave = 0;
  execState = MBI_EXEC_IDLE;
}

void mbimp_se_timertask1_reset(void) {
  syncCounter = 1;
  rtk_task_mapping_struct *e = timer_entry();
  if (e) e->step_counter = 1;
}

void mbimp_se_ap_initialized_to_run(void) {
  if (mpDiagStruct[MBIMP_DIAG_STOPS] != 0) msg_info_printf(MOD, 1102, "Re-starting application '%s'", app_name());
  ts_reset();
  rtk_overrun_flag_clear();
  mbimp_se_timertask1_reset();
  rtk_leave_idle_mode();
  rtk_enable_services();
  vtzpr_script_service_start();
  execState = MBI_EXEC_RUNNING;
  mbimp_simcmd = MBIMP_CMD_NONE;
  if (!MASTER) simState = MBI_SIM_RUN;
}

void rtk_idle_function(void) {
  if (--syncCounter > 0) return;
  syncCounter = 1;
  mbimp_se_status_info_call();
  mpDiagStruct[MBIMP_DIAG_IDLE_POINTS]++;
  if (mbimp_simcmd == MBIMP_CMD_INIT) idle_to_initialized();
  if (mbimp_simcmd == MBIMP_CMD_RUN) mbimp_se_ap_initialized_to_run();
  /* A pause that reaches a processor already idle is done. */
  if (mbimp_simcmd == MBIMP_CMD_PAUSE) mbimp_simcmd = MBIMP_CMD_NONE;
  point_done();
}

void mbimp_se_baserate_hook(int position) {
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  if (--e->step_counter > 0) return;
  e->step_counter = e->reload;
  mbimp_se_status_info_call();
  if (mbimp_simcmd == MBIMP_CMD_STOP || mbimp_simcmd == MBIMP_CMD_PAUSE) {
    run_to_idle();
    point_done();
  } else {
    /* Counted once the task has ended: counted from inside it, with interrupts on, the
     * next step's release (which the host gives when it sees the count) could come while
     * the kernel still had the task running, and be taken as an overrun. */
    rtk_scheduler(e->task);
    point_done();
  }
}

static void baserate_hook_wrapper(int position) { mbimp_se_baserate_hook(position); }

/* ---- start-up ------------------------------------------------------------------------- */

static void register_versions(void) {
  vcm_module_descriptor_struct *e;
  if ((e = vcm_module_register(0x800A, NULL, MBI_BOARD_FRAME_NAME, 6, 7, 0, 15, 0, 0, 0, VCM_KIND_TOOL)))
    vcm_module_status_set(e, 1);
  if ((e = vcm_module_register(0x8005, NULL, "MBI-MP", 6, 3, 0, 15, 0, 0, 0, VCM_KIND_TOOL)))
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

static void create_timer_task(void) {
  rtk_task_struct *t = rtk_create_task(mbi_TIMERA, 1, RTK_OVC_CALL, mbi_default_overrun_fcn, 1, 1);
  if (!t) {
    msg_error_set(MBI_MSG_MODULE, 2000, "Failed to create task due to malloc failure (TH)");
    exit(1);
  }
  rtk_task_name_set(t, "Timer Task 1");
  /* Local release only: the frame raises the slave's line itself, after the point's
   * status words are written. */
  if (rtk_bind_interrupt(MBI_TIMER_SERVICE, 0, t, modelStepSize, RTK_MODE_LOCAL, 0, baserate_hook_wrapper) != 0) {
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
  rtk_define_idle_interrupt(MBI_TIMER_SERVICE, 0, -1);
}

void mbimp_se_initialize_main(void) {
  mbi_init();
  msg_info_set(MOD, 720, "Initializing ...");
  msg_info_set(MOD, 1104, "CPU mapping information:");
  msg_info_set(MOD, 1104, "CPU_0 <-> CPU: master, Application: pi_" MBI_BOARD_TAG "_sl");
  msg_info_set(MOD, 1104, "CPU_1 <-> CPU: slave, Application: pt1_" MBI_BOARD_TAG "_sl");
  rt_InitInfAndNaN(sizeof(real_T));
  tic_halt_count = tic_idle_count = 0;
  tic_start_count = torlib_cpu_ticks();
  mbimp_aux_init_mpdiagstruct();
  mbimp_aux_alloc_mp_diag_struct();
  msg_error_hook_set(error_hook);
  register_versions();
  mpDiagStruct[MBIMP_DIAG_REGISTERED] = 1;
  if (model_initialize() != 0) mbimp_se_abort_program();

  int kinds[2] = {2, 2};
  vtvl_mp_optional_cpu_reduce(2, topology, kinds);
  /* A stepped clock stands still until the pair runs: the partner is waited for without a
   * limit of trials there. */
  vtvl_mp_init(2, cpu_id(), topology, 0.001, 10.0, torlib_stepclock_on() ? -1 : 6);
  vtvl_ipi_sint_max_snd_set(0, 0);
  vtvl_ipi_sint_max_rcv_set(0, 0);
  link_blocks_clear();
  mpDiagStruct[MBIMP_DIAG_INITIALISED] = 1;
  execState = MBI_EXEC_INITIALISED;
  mbimp_simcmd = MBIMP_CMD_INIT;

  VtDaq_InitMP();
  rtk_initialize();
  create_timer_task();

  vtzpr_init();
  vtzpr_set_current_time(currentTime);
  vtzpr_set_step_size(modelStepSize);

  static const ts_timestamp_struct zero;
  hsvc_serve_slot(1, &zero);
  VtDaq_Init(0, 32, 1);
  VtDaq_SetBackgroundJobs(background_jobs);

  const uintptr_t from = (uintptr_t)MdlOutputs & ~(uintptr_t)7, to = (uintptr_t)MdlTerminate & ~(uintptr_t)7;
  if (to > from) mbi_board_preload(from, (uint32_t)(to - from));
  preload(MODEL_PARAMETERS, 64);
  preload(MODEL_BLOCK_OUTPUTS, 64);

  msg_info_set(MOD, 721, "Initialization completed");
  msg_info_set(MOD, 700, "Simulation state: RUN");
}

void mbimp_se_initialize(void) {
  mbimp_se_initialize_main();
  msg_error_clear();
  vtvl_mp_synchronize();
  torlib_cpu_int_enable();
  rtk_enter_idle_mode();
  execState = MBI_EXEC_INITIALISED;
  mpDiagStruct[MBIMP_DIAG_STARTED_UP] = 1;
}

/* ---- background loop ------------------------------------------------------------------ */

void mbimp_aux_io_errorline_check(void) {
  int set = mbi_board_io_error();
  if (set && !io_error_line)
    msg_warning_set(MBI_MSG_MODULE, 600, "I/O board signalled an error on XPB bus I/O error line");
  else if (!set && io_error_line) msg_info_set(MBI_MSG_MODULE, 601, "Error on XPB bus I/O error line has been cleared");
  io_error_line = set;
}

static void background_jobs(void) {
  background_passes++;
  mpDiagStruct[MBIMP_DIAG_PASSES]++;
  hsvc_serve_slot(0, NULL);
  master_cmd_server();
  mbi_board_link_scan();
  if (background_passes % 1000 == 0) mbi_board_temperature();
  elog_service();
  torlib_background_hook_process();
  mbi_board_background_end();
}

static void stop_conditions(void) {
  const int running = execState == MBI_EXEC_RUNNING || (execState == MBI_EXEC_IDLE && lastSimState == MBI_SIM_PAUSE);
  if (!running) return;
  if (error_pending() || rtk_overrun_flag_get()) {
    simState = MBI_SIM_STOP;
    return;
  }
  if (rtmGetErrorStatus(RTM)) {
    msg_error_printf(MOD, 501, "SimStruct error: %s", rtmGetErrorStatus(RTM));
    simState = MBI_SIM_STOP;
    return;
  }
  if (simState == MBI_SIM_STOP) return;
  if (*finalTime > 0.0 && *finalTime < *currentTime) {
    msg_printf(MSG_CLASS_INFO, 2, MOD, 703, "Simulation Stop time reached");
    simState = MBI_SIM_STOP;
  } else if (rtmGetStopRequested(RTM)) {
    msg_printf(MSG_CLASS_INFO, 2, MOD, 704, "Model has requested to stop simulation");
    simState = MBI_SIM_STOP;
  }
}

/* New commands from the requested state, one at a time. */
static void commands_from_state(void) {
  if (mbimp_simcmd_status != 0) return;
  const int requested = simState, last = lastSimState;
  if (requested == MBI_SIM_RUN && last == MBI_SIM_STOP) {
    msg_error_clear();
    ring_put(MBIMP_CMD_INIT);
  } else if (requested == MBI_SIM_RUN && last == MBI_SIM_PAUSE) {
    ring_put(MBIMP_CMD_RUN);
  } else if (requested == MBI_SIM_PAUSE && last == MBI_SIM_RUN) {
    ring_put(MBIMP_CMD_PAUSE);
  } else if (requested == MBI_SIM_PAUSE && last == MBI_SIM_STOP) {
    msg_error_clear();
    ring_put(MBIMP_CMD_INIT);
  } else if (requested == MBI_SIM_STOP && (last == MBI_SIM_PAUSE || last == MBI_SIM_RUN)) {
    ring_put(MBIMP_CMD_STOP);
  }
  lastSimState = requested;
}

static void idle_to_stop(void) {
  mpDiagStruct[MBIMP_DIAG_STOPS]++;
  MdlTerminate();
  vtzpr_script_service_stop();
  /* The state first: a host that sees the report finds the application stopped. */
  execState = MBI_EXEC_IDLE;
  mbimp_simcmd = MBIMP_CMD_NONE;
  if (!MASTER) simState = MBI_SIM_STOP;
  msg_info_printf(MOD, 1101, "Application '%s' terminated", app_name());
}

void mbimp_se_background_exec_ctrl(void) {
  background_jobs();
  if (MASTER) {
    stop_conditions();
    commands_from_state();
  }
  if (mbimp_simcmd == MBIMP_CMD_STOP) idle_to_stop();
  VtDaq_Background(0);
  if (vlCRCState != lastVlCRCState && vlCRCState >= 0 && vlCRCState <= 2) {
    vtvl_bg_check_mode_set(vlCRCState);
    lastVlCRCState = vlCRCState;
  }
  mbimp_aux_io_errorline_check();
}

int main(void) {
  hold_point_setup();
#ifdef MBIMP_CPU_FROM_CORE
  core_application_path();
#endif
  mbimp_se_initialize();
  for (;;) {
    mbimp_se_background_exec_ctrl();
    torlib_cpu_idle();
  }
}
