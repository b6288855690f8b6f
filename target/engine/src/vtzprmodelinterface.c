/* The engine's entry points for the model frame. The timer-task passes do nothing until
 * the host's INIT request has started the interpreter; each measures the engine's share
 * of the step on the board time base. */
#include "vtzprmodelinterface.h"

#include "torlib_stepclock.h"
#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzprcanmmbaselib.h"
#include "vtzprdatastream.h"
#include "vtzprhostcall.h"
#include "vtzprpythonmanager.h"
#include "vtzprrs232lib.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencemanager.h"
#include "vtzprstdout.h"
#include "vtzprsysmodule.h"
#include "vtzprstimulus.h"
#include "vtzprvariable.h"
#include "vtzprwatcher.h"

/* Connects the engine to the model's step. Initialisation fills the table of module initialisers
   and sets up event logging and host communication, while the setters hand over the step size and
   a pointer to the model time. In each step the pre-computation pass runs the read hook and then
   the foreground work, and the post-computation pass runs its foreground work and then the write
   hook. Both passes leave their durations, in seconds, in the globals below. */
double vtzpr_step_size;
double *vtzpr_current_time;
double vtzpr_pre_comp_vlread_time, vtzpr_pre_comp_exec_time;
double vtzpr_post_comp_exec_time, vtzpr_post_comp_vlwrite_time;
int vtzpr_initialized;

/* The board library's, when it has one; zero (no poll texts) otherwise. */
__attribute__((weak)) volatile uint16_t vt3626_debug;

/* Event-log events around every slice (codes 0x40000 plus these). */
#define EVENT_SLICE_BEGIN 22u
#define EVENT_SLICE_END 23u

double vtzpr_board_seconds(void) { return (double)vtzpr_ticks() * vtzpr_tick_period(); }

/* Only stores function pointers; none of the modules is initialised here. */
void vtzpr_engine_modules_install(void) {
  vtzpr_engine_modules *em = &vtzpr_engine_module_inits;
  em->torlib_stdout = inittorlib_stdout;
  em->torlib_stderr = inittorlib_stderr;
  em->hostcall = inithostcall;
  em->datastream = initdatastream;
  em->vtzprsysmodule = initvtzprsysmodule;
  em->variable = initvariable;
  em->rs232lib = initrs232lib;
  em->canmmbaselib = initcanmmbaselib;
  em->stimuluslib = initstimuluslib;
  em->watcherlib = initwatcherlib;
  em->mp = initmp;
}

/* A repeated call warns and changes nothing. Without a log display the event descriptions are
   skipped, but initialisation continues. */
void vtzpr_init(void) {
  if (vtzpr_initialized) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "Zephrun already initialized.");
    return;
  }
  vtzpr_engine_modules_install();
  int display = elog_define_display(" ZPR sequences ");
  if (display >= 0) {
    (void)elog_describe_event(EVENT_SLICE_BEGIN, (uint32_t)display, 36, 0, 0, "SS");
    (void)elog_describe_event(EVENT_SLICE_END, (uint32_t)display, 40, 0, 0, "SE");
  }
  (void)vtzpr_init_hostcommunication();
  vtzpr_initialized = 1;
}

void vtzpr_deinit(void) {}

void vtzpr_set_step_size(double seconds) {
  /* Written as a negated comparison so that NaN is refused along with zero and negative values;
     the previous step size then stays. */
  if (!(seconds > 0.0)) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " Setting modelStepSize failed. ");
    return;
  }
  vtzpr_step_size = seconds;
}

/* Keeps the pointer, not the value, so the caller's variable must stay valid while the engine uses
   it. NULL is refused and the earlier pointer remains. */
void vtzpr_set_current_time(double *current_time) {
  if (!current_time) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " Setting currentTime failed. ");
    return;
  }
  vtzpr_current_time = current_time;
  torlib_stepclock_publish_model_time(current_time); /* what the host's runs to a model time look at */
}

void vtzpr_script_service_start(void) { vtzpr_sim_state = 0; }

void vtzpr_script_service_stop(void) {
  /* Set ahead of the interpreter check, so the state changes even when there are no sequences to
     stop. */
  vtzpr_sim_state = 1;
  if (!vtzpr_python_initialized) return;
  int error = 0;
  vtzpr_sequence_global_command_from(RT_GL_COMMAND_STOP, NULL, -1, &error);
  vtzpr_sequence_global_command_from(RT_GL_COMMAND_STOP, NULL, sesPaused, &error);
}

void vtzpr_set_debug_poll_info(const char *text) {
  if (vt3626_debug & VTZPR_DEBUG_POLL_INFO) vtzpr_msg_text(VTZPR_MSG_INFO, VTZPR_MSG_MODULE_ENGINE, 0, text);
}

void vtzpr_script_service_pre_computation(void) {
  if (!vtzpr_python_initialized) return;
  vtzpr_set_debug_poll_info("scPreComputation start.");
  uint64_t t0 = vtzpr_ticks();
  if (vtzpr_mp_vl_read_hook) vtzpr_mp_vl_read_hook();
  /* One reading ends the hook's time and starts the execution time, so the two neither overlap nor
     leave a gap: readings of 1000, 1200 and 2000 give 200 and 800 ticks. */
  uint64_t t1 = vtzpr_ticks();
  vtzpr_foreground_precomputation();
  uint64_t t2 = vtzpr_ticks();
  double period = vtzpr_tick_period();
  vtzpr_pre_comp_vlread_time = (double)(t1 - t0) * period;
  vtzpr_pre_comp_exec_time = (double)(t2 - t1) * period;
  vtzpr_set_debug_poll_info("scPreComputation stop.");
}

void vtzpr_script_service_post_computation(void) {
  if (!vtzpr_python_initialized) return;
  vtzpr_set_debug_poll_info("scPostComputation start.");
  uint64_t t0 = vtzpr_ticks();
  /* Runs before the write hook, so that the hook comes after everything the sequences did in this
     pass. */
  vtzpr_foreground_postcomputation();
  uint64_t t1 = vtzpr_ticks();
  if (vtzpr_mp_vl_write_hook) vtzpr_mp_vl_write_hook();
  uint64_t t2 = vtzpr_ticks();
  double period = vtzpr_tick_period();
  vtzpr_post_comp_exec_time = (double)(t1 - t0) * period;
  vtzpr_post_comp_vlwrite_time = (double)(t2 - t1) * period;
  vtzpr_set_debug_poll_info("scPostComputation stop.");
}
