/* Model smd: outputs, update and set-up functions in the shape of generated code.
 *   Acceleration = (Force - Damping v - Stiffness x) / Mass
 *   v(k+1) = v + h Acceleration;  x(k+1) = x + h v(k+1)
 */
#include "smd.h"

#include <string.h>

#include "hostsvc.h"
#include "mbi_daq.h"
#include "rtkit.h"

/* Custom code of the model's blocks: a variant built with SMD_CUSTOM_CODE names the
 * header that defines what runs at the end of MdlStart and of MdlOutputs. */
#ifdef SMD_CUSTOM_CODE
#include SMD_CUSTOM_CODE
#else
#define SMD_CUSTOM_START() ((void)0)
#define SMD_CUSTOM_OUTPUTS() ((void)0)
#endif

real_T smd_Acceleration;
real_T smd_Velocity;
real_T smd_Position;
D_Work_smd smd_DWork;

static RT_MODEL_smd smd_M_;
RT_MODEL_smd *const smd_M = &smd_M_;

void MdlOutputs(int_T tid) {
  (void)tid;
  smd_Position = smd_DWork.Position_DSTATE;
  smd_Velocity = smd_DWork.Velocity_DSTATE;
  smd_Acceleration = (smd_Force - smd_Damping * smd_Velocity - smd_Stiffness * smd_Position) / smd_Mass;
  SMD_CUSTOM_OUTPUTS();

  const ts_timestamp_struct *ts = rtk_current_task_trigger_time_ptr_get();
  hsvc_serve_slot(1, ts);
  VtDaq_Service(0, 0, 1, ts);
}

void MdlUpdate(int_T tid) {
  (void)tid;
  const real_T h = smd_M->Timing.stepSize0;
  smd_DWork.Velocity_DSTATE += h * smd_Acceleration;
  smd_DWork.Position_DSTATE += h * smd_DWork.Velocity_DSTATE;
  smd_M->Timing.clockTick0++;
  smd_M->Timing.t[0] = smd_M->Timing.clockTick0 * smd_M->Timing.stepSize0;
}

void MdlInitializeSizes(void) {
  smd_M->Sizes.numContStates = 0;
  smd_M->Sizes.numY = 0;
  smd_M->Sizes.numU = 0;
  smd_M->Sizes.numBlocks = 5;
  smd_M->Sizes.numBlockIO = 3;
  smd_M->Sizes.numBlockParams = 5;
  smd_M->Sizes.numSampTimes = 1;
}

void MdlInitializeSampleTimes(void) {
  smd_M->Timing.sampleTimes[0] = SMD_STEP_SIZE;
  smd_M->Timing.offsetTimes[0] = 0.0;
}

void MdlStart(void) {
  smd_DWork.Velocity_DSTATE = 0.0;
  smd_DWork.Position_DSTATE = smd_InitialPosition;
  SMD_CUSTOM_START();
}

void MdlTerminate(void) {}

RT_MODEL_smd *smd(void) {
  rt_InitInfAndNaN(sizeof(real_T));
  (void)memset(&smd_M_, 0, sizeof smd_M_);
  smd_M->Timing.t = smd_M->Timing.tArray;
  smd_M->Timing.stepSize0 = SMD_STEP_SIZE;
  smd_M->Timing.tStart = 0.0;
  smd_M->Timing.tFinal = -1.0;
  rtmSetErrorStatus(smd_M, (const char_T *)0);
  rtmSetStopRequested(smd_M, 0);
  smd_Acceleration = smd_Velocity = smd_Position = 0.0;
  (void)memset(&smd_DWork, 0, sizeof smd_DWork);
  return smd_M;
}
