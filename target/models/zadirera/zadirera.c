/* Model zadirera: outputs, update and set-up functions in the shape of generated code.
 *   Stimulus   = signal generator (wave form, amplitude, frequency)
 *   Reference  = Setpoint + Stimulus
 *   Error      = Reference - PlantOutput
 *   Control    = limit(Kp Error + Integrator, UMin, UMax)
 *   Integrator(k+1) = Integrator + Ki h Error   (held while Control is limited)
 *   Plant(k+1) = Plant + h / T (PlantGain (Control + Disturbance) - Plant)
 */
#include "zadirera.h"

#include <string.h>

#include "hostsvc.h"
#include "mbi.h"
#include "mbi_daq.h"
#include "mbi_siggen.h"
#include "rtkit.h"

real_T zadirera_Stimulus;
real_T zadirera_Reference;
real_T zadirera_Error;
real_T zadirera_Integrator;
real_T zadirera_Control;
real_T zadirera_PlantOutput;

D_Work_zadirera zadirera_DWork;

/* The signal generator's state lives for the application's life: a restart re-applies
 * its settings (mbi_siggen_init) instead of allocating again. */
static mbi_siggen_state *zadirera_Stimulus_PWORK;

static RT_MODEL_zadirera zadirera_M_;
RT_MODEL_zadirera *const zadirera_M = &zadirera_M_;

void MdlOutputs(int_T tid) {
  (void)tid;
  zadirera_Stimulus =
      mbi_siggen_output(zadirera_StimWaveForm, zadirera_StimAmplitude, zadirera_StimFrequency, zadirera_Stimulus_PWORK);
  zadirera_Reference = zadirera_Setpoint + zadirera_Stimulus;
  zadirera_PlantOutput = zadirera_DWork.Plant_DSTATE;
  zadirera_Error = zadirera_Reference - zadirera_PlantOutput;
  zadirera_Integrator = zadirera_DWork.Integrator_DSTATE;
  real_T u = zadirera_Kp * zadirera_Error + zadirera_Integrator;
  if (u > zadirera_UMax) u = zadirera_UMax;
  else if (u < zadirera_UMin) u = zadirera_UMin;
  zadirera_Control = u;
  if (!(zadirera_PlantOutput <= zadirera_OutputLimit && zadirera_PlantOutput >= -zadirera_OutputLimit))
    mbi_assertion_handler("|Plant output| <= Limit", "zadirera.c", __LINE__);

  /* Host services of the step: slot 1 with the step's time stamp, then data capture. */
  const ts_timestamp_struct *ts = rtk_current_task_trigger_time_ptr_get();
  hsvc_serve_slot(1, ts);
  VtDaq_Service(0, 0, 1, ts);
}

void MdlUpdate(int_T tid) {
  (void)tid;
  const real_T h = zadirera_M->Timing.stepSize0;
  real_T unlimited = zadirera_Kp * zadirera_Error + zadirera_Integrator;
  if (unlimited == zadirera_Control) zadirera_DWork.Integrator_DSTATE += zadirera_Ki * h * zadirera_Error;
  zadirera_DWork.Plant_DSTATE +=
      h / zadirera_PlantTimeConst *
      (zadirera_PlantGain * (zadirera_Control + zadirera_Disturbance) - zadirera_DWork.Plant_DSTATE);

  zadirera_M->Timing.clockTick0++;
  zadirera_M->Timing.t[0] = zadirera_M->Timing.clockTick0 * zadirera_M->Timing.stepSize0;
}

void MdlInitializeSizes(void) {
  zadirera_M->Sizes.numContStates = 0;
  zadirera_M->Sizes.numY = 0;
  zadirera_M->Sizes.numU = 0;
  zadirera_M->Sizes.numBlocks = 9;
  zadirera_M->Sizes.numBlockIO = 6;
  zadirera_M->Sizes.numBlockParams = 12;
  zadirera_M->Sizes.numSampTimes = 1;
}

void MdlInitializeSampleTimes(void) {
  zadirera_M->Timing.sampleTimes[0] = ZADIRERA_STEP_SIZE;
  zadirera_M->Timing.offsetTimes[0] = 0.0;
}

void MdlStart(void) {
  zadirera_DWork.Integrator_DSTATE = 0.0;
  zadirera_DWork.Plant_DSTATE = 0.0;
  mbi_siggen_init(0.0, zadirera_StimFrequency, ZADIRERA_STEP_SIZE, 0u, &zadirera_Stimulus_PWORK);
}

void MdlTerminate(void) {}

/* Registration: a clean model record and zeroed signals and states; the parameters keep
 * what the host tuned. */
RT_MODEL_zadirera *zadirera(void) {
  rt_InitInfAndNaN(sizeof(real_T));
  (void)memset(&zadirera_M_, 0, sizeof zadirera_M_);
  zadirera_M->Timing.t = zadirera_M->Timing.tArray;
  zadirera_M->Timing.stepSize0 = ZADIRERA_STEP_SIZE;
  zadirera_M->Timing.tStart = 0.0;
  zadirera_M->Timing.tFinal = -1.0;
  rtmSetErrorStatus(zadirera_M, (const char_T *)0);
  rtmSetStopRequested(zadirera_M, 0);
  zadirera_Stimulus = zadirera_Reference = zadirera_Error = 0.0;
  zadirera_Integrator = zadirera_Control = zadirera_PlantOutput = 0.0;
  (void)memset(&zadirera_DWork, 0, sizeof zadirera_DWork);
  return zadirera_M;
}
