/* Model pi: a PI controller in the shape of generated code; Input is the set point, the
 * lag's output comes back over the link (Link In), the output goes out over it.
 *   e = Input - LinkIn;  Out1 = K (e + x / T);  x(k+1) = x + h e
 */
#include "pi.h"

#include <string.h>

#include "hostsvc.h"
#include "mbi_daq.h"
#include "rt_link_block.h"
#include "rtkit.h"

real_T pi_Output;
real_T pi_LinkIn;
D_Work_pi pi_DWork;

static RT_MODEL_pi pi_M_;
RT_MODEL_pi *const pi_M = &pi_M_;

void MdlOutputs(int_T tid) {
  (void)tid;
  pi_LinkIn = rt_link_block_receive();
  pi_Output = pi_Gain * (pi_Input - pi_LinkIn + pi_DWork.PI_DSTATE / pi_TimeConstant);
  rt_link_block_send(pi_Output);

  const ts_timestamp_struct *ts = rtk_current_task_trigger_time_ptr_get();
  hsvc_serve_slot(1, ts);
  VtDaq_Service(0, 0, 1, ts);
}

void MdlUpdate(int_T tid) {
  (void)tid;
  const real_T h = pi_M->Timing.stepSize0;
  pi_DWork.PI_DSTATE += h * (pi_Input - pi_LinkIn);
  pi_M->Timing.clockTick0++;
  pi_M->Timing.t[0] = pi_M->Timing.clockTick0 * pi_M->Timing.stepSize0;
}

void MdlInitializeSizes(void) {
  pi_M->Sizes.numContStates = 0;
  pi_M->Sizes.numY = 0;
  pi_M->Sizes.numU = 0;
  pi_M->Sizes.numBlocks = 2;
  pi_M->Sizes.numBlockIO = 1;
  pi_M->Sizes.numBlockParams = 3;
  pi_M->Sizes.numSampTimes = 1;
}

void MdlInitializeSampleTimes(void) {
  pi_M->Timing.sampleTimes[0] = PI_STEP_SIZE;
  pi_M->Timing.offsetTimes[0] = 0.0;
}

void MdlStart(void) { pi_DWork.PI_DSTATE = 0.0; }

void MdlTerminate(void) {}

RT_MODEL_pi *pi(void) {
  rt_InitInfAndNaN(sizeof(real_T));
  (void)memset(&pi_M_, 0, sizeof pi_M_);
  pi_M->Timing.t = pi_M->Timing.tArray;
  pi_M->Timing.stepSize0 = PI_STEP_SIZE;
  pi_M->Timing.tStart = 0.0;
  pi_M->Timing.tFinal = -1.0;
  rtmSetErrorStatus(pi_M, (const char_T *)0);
  rtmSetStopRequested(pi_M, 0);
  pi_Output = 0.0;
  pi_LinkIn = 0.0;
  (void)memset(&pi_DWork, 0, sizeof pi_DWork);
  return pi_M;
}
