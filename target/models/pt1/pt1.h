/* Model pt1: a first-order lag, T y' = K u - y, at a step of 0.0005 s. Parameters and
 * the block output are exported globals. */
#ifndef PT1_H
#define PT1_H

#include "rt_nonfinite.h"
#include "rtw_model.h"
#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PT1_STEP_SIZE 0.0005

typedef struct RT_MODEL_pt1 {
  const char_T *errorStatus;
  struct {
    time_T stepSize0;
    uint32_T clockTick0;
    time_T tStart;
    time_T tFinal;
    time_T *t;
    time_T tArray[1];
    time_T sampleTimes[1];
    time_T offsetTimes[1];
    boolean_T stopRequestedFlag;
  } Timing;
  rtw_model_sizes Sizes;
} RT_MODEL_pt1;

extern real_T pt1_Input;        /* Input/Value */
extern real_T pt1_Gain;         /* PT1/Gain */
extern real_T pt1_TimeConstant; /* PT1/TimeConstant, s */

extern real_T pt1_Output; /* PT1/Out1 */
extern real_T pt1_LinkIn; /* Link In/Out1: the controller's output */

typedef struct D_Work_pt1 {
  real_T PT1_DSTATE;
} D_Work_pt1;
extern D_Work_pt1 pt1_DWork;

extern RT_MODEL_pt1 *const pt1_M;

RT_MODEL_pt1 *pt1(void);
void MdlInitializeSizes(void);
void MdlInitializeSampleTimes(void);
void MdlStart(void);
void MdlOutputs(int_T tid);
void MdlUpdate(int_T tid);
void MdlTerminate(void);

#ifdef __cplusplus
}
#endif
#endif
