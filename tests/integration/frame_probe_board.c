/* The frame's test image: zadirera_3626 linked with --wrap around the calls of the
 * frame that the tests count (the engine's passes, start and stop, the model's outputs,
 * update and termination), recording them in order into a probe record that the host
 * reads. The probe is published from the frame's first call (mbi_init). */
#include "frame_probe.h"

#include <stdlib.h>

#include "mbi.h"
#include "mbi_frame.h"
#include "rtk3626.h"
#include "vtmsg.h"
#include "zadirera.h"
#include "zpr_sim.h"

/* Wrapped frame calls append a one-byte event to this record and then run the real function; the
   background wrapper only counts passes that have returned. The outputs wrapper also carries
   requests the other way, from host to image, taking each one after the real outputs have run. The
   mbi_init wrapper must fill in the variable addresses before it publishes the record. */
static struct frame_probe probe;

/* The count is stored with release after the event byte, so a reader that acquires the count also
   sees the event. With n = 8191 the last slot is filled; later events only raise the count, which
   can therefore exceed the array size. */
static void record(uint8_t event) {
  uint32_t n = probe.event_count;
  if (n < FPROBE_EVENTS) probe.events[n] = event;
  __atomic_store_n(&probe.event_count, n + 1, __ATOMIC_RELEASE);
}

/* With the linker's --wrap, calls to name land in __wrap_name, and __real_name reaches the wrapped
   function. */
#define WRAP_VOID(name, event) \
  void __real_##name(void);    \
  void __wrap_##name(void);    \
  void __wrap_##name(void) {   \
    record(event);             \
    __real_##name();           \
  }

WRAP_VOID(vtzpr_script_service_pre_computation, FPROBE_PRE)
WRAP_VOID(vtzpr_script_service_post_computation, FPROBE_POST)
WRAP_VOID(vtzpr_script_service_start, FPROBE_START)
WRAP_VOID(vtzpr_script_service_stop, FPROBE_STOP)
WRAP_VOID(MdlTerminate, FPROBE_TERMINATE)

void __real_MdlOutputs(int_T tid);
void __wrap_MdlOutputs(int_T tid);
void __wrap_MdlOutputs(int_T tid) {
  record(FPROBE_OUTPUTS);
  __real_MdlOutputs(tid);
  /* The exchange clears the request as it reads it, so one request acts in one step only. */
  if (__atomic_exchange_n(&probe.overrun_request, 0, __ATOMIC_ACQ_REL)) sim_intc_raise(SIM_IRQ_TIMER_A);
  uint32_t number = __atomic_exchange_n(&probe.error_request, 0, __ATOMIC_ACQ_REL);
  /* Zero means no request, so error number 0 cannot be asked for. */
  if (number) msg_error_printf(MBI_MSG_MODULE, (int)number, "probe error %u", number);
  uint32_t ticks = __atomic_exchange_n(&probe.long_step_request, 0, __ATOMIC_ACQ_REL);
  if (ticks) sim_clock_advance(ticks);
}

void __real_MdlUpdate(int_T tid);
void __wrap_MdlUpdate(int_T tid);
void __wrap_MdlUpdate(int_T tid) {
  record(FPROBE_UPDATE);
  __real_MdlUpdate(tid);
  /* Counted after the real update returns, whereas the event marks its start. */
  __atomic_add_fetch(&probe.updates_done, 1, __ATOMIC_RELEASE);
}

int __real_VtDaq_Background(int unused);
int __wrap_VtDaq_Background(int unused);
int __wrap_VtDaq_Background(int unused) {
  int rc = __real_VtDaq_Background(unused);
  __atomic_add_fetch(&probe.passes_done, 1, __ATOMIC_RELEASE);
  return rc;
}

static uint32_t at(const volatile void *p) { return sim_ptr_to_board((const void *)p); }

int __real_mbi_init(void);
int __wrap_mbi_init(void);
int __wrap_mbi_init(void) {
  uint32_t *v = probe.variable;
  v[FPV_SIM_STATE] = at(&simState);
  v[FPV_LAST_SIM_STATE] = at(&lastSimState);
  v[FPV_EXEC_STATE] = at(&execState);
  v[FPV_CURRENT_TIME_PTR] = at(&currentTime);
  v[FPV_KERNEL_STATUS_PTR] = at(&rtk_status);
  /* Address of the pointer itself: the count is one more read away. */
  v[FPV_TASK_CALLS_PTR] = at(&pMbi_TIMERA_TCnt);
  v[FPV_ASSERTION_MODE] = at(&mbiAssertionMode);
  v[FPV_SETPOINT] = at(&zadirera_Setpoint);
  v[FPV_DISTURBANCE] = at(&zadirera_Disturbance);
  v[FPV_KP] = at(&zadirera_Kp);
  v[FPV_KI] = at(&zadirera_Ki);
  v[FPV_UMAX] = at(&zadirera_UMax);
  v[FPV_UMIN] = at(&zadirera_UMin);
  v[FPV_PLANT_GAIN] = at(&zadirera_PlantGain);
  v[FPV_PLANT_T] = at(&zadirera_PlantTimeConst);
  v[FPV_OUTPUT_LIMIT] = at(&zadirera_OutputLimit);
  v[FPV_STIM_WAVE] = at(&zadirera_StimWaveForm);
  v[FPV_STIM_AMPLITUDE] = at(&zadirera_StimAmplitude);
  v[FPV_STIM_FREQUENCY] = at(&zadirera_StimFrequency);
  v[FPV_STIMULUS] = at(&zadirera_Stimulus);
  v[FPV_REFERENCE] = at(&zadirera_Reference);
  v[FPV_ERROR] = at(&zadirera_Error);
  v[FPV_INTEGRATOR] = at(&zadirera_Integrator);
  v[FPV_CONTROL] = at(&zadirera_Control);
  v[FPV_PLANT_OUTPUT] = at(&zadirera_PlantOutput);
  v[FPV_FINAL_TIME_PTR] = at(&finalTime);
  v[FPV_STOP_REQUESTED] = at(&zadirera_M->Timing.stopRequestedFlag);
  __atomic_store_n(&probe.magic, FPROBE_MAGIC, __ATOMIC_RELEASE);
  /* Set last, so the anchor never leads to a half-filled record. */
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  return __real_mbi_init();
}
