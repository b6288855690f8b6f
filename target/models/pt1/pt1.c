/* Model pt1: outputs, update and set-up functions in the shape of generated code. The
 * controller's output comes in over the link (Link In) and adds to Input; the output
 * goes back over it.
 *   Out1 = x;  x(k+1) = x + h / T (K (Input + LinkIn) - x)
 */
#include "pt1.h"

#include <string.h>

#include "hostsvc.h"
#include "mbi_daq.h"
#include "rt_link_block.h"
#include "rtkit.h"

real_T pt1_Output;
real_T pt1_LinkIn;
D_Work_pt1 pt1_DWork;

static RT_MODEL_pt1 pt1_M_;
RT_MODEL_pt1 *const pt1_M = &pt1_M_;

void MdlOutputs(int_T tid) {
  (void)tid;
  pt1_Output = pt1_DWork.PT1_DSTATE;
  rt_link_block_send(pt1_Output);
  pt1_LinkIn = rt_link_block_receive();

  const ts_timestamp_struct *ts = rtk_current_task_trigger_time_ptr_get();
  hsvc_serve_slot(1, ts);
  VtDaq_Service(0, 0, 1, ts);
}

void MdlUpdate(int_T tid) {
  (void)tid;
  const real_T h = pt1_M->Timing.stepSize0;
  pt1_DWork.PT1_DSTATE += h / pt1_TimeConstant * (pt1_Gain * (pt1_Input + pt1_LinkIn) - pt1_DWork.PT1_DSTATE);
  pt1_M->Timing.clockTick0++;
  pt1_M->Timing.t[0] = pt1_M->Timing.clockTick0 * pt1_M->Timing.stepSize0;
}

void MdlInitializeSizes(void) {
  pt1_M->Sizes.numContStates = 0;
  pt1_M->Sizes.numY = 0;
  pt1_M->Sizes.numU = 0;
  pt1_M->Sizes.numBlocks = 2;
  pt1_M->Sizes.numBlockIO = 1;
  pt1_M->Sizes.numBlockParams = 3;
  pt1_M->Sizes.numSampTimes = 1;
}

void MdlInitializeSampleTimes(void) {
  pt1_M->Timing.sampleTimes[0] = PT1_STEP_SIZE;
  pt1_M->Timing.offsetTimes[0] = 0.0;
}

void MdlStart(void) { pt1_DWork.PT1_DSTATE = 0.0; }

void MdlTerminate(void) {}

RT_MODEL_pt1 *pt1(void) {
  rt_InitInfAndNaN(sizeof(real_T));
  (void)memset(&pt1_M_, 0, sizeof pt1_M_);
  pt1_M->Timing.t = pt1_M->Timing.tArray;
  pt1_M->Timing.stepSize0 = PT1_STEP_SIZE;
  pt1_M->Timing.tStart = 0.0;
  pt1_M->Timing.tFinal = -1.0;
  rtmSetErrorStatus(pt1_M, (const char_T *)0);
  rtmSetStopRequested(pt1_M, 0);
  pt1_Output = 0.0;
  pt1_LinkIn = 0.0;
  (void)memset(&pt1_DWork, 0, sizeof pt1_DWork);
  return pt1_M;
}
