/* Model pi: a PI controller, y = K (e + (1/T) integral of e), at a step of 0.0005 s. Parameters and
 * the block output are exported globals. */
#ifndef PI_H
#define PI_H

#include "rt_nonfinite.h"
#include "rtw_model.h"
#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PI_STEP_SIZE 0.0005

typedef struct RT_MODEL_pi {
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
} RT_MODEL_pi;

extern real_T pi_Input;        /* Input/Value: the set point */
extern real_T pi_Gain;         /* PI/Gain */
extern real_T pi_TimeConstant; /* PI/TimeConstant: reset time, s */

extern real_T pi_Output; /* PI/Out1 */
extern real_T pi_LinkIn; /* Link In/Out1: the lag's output */

typedef struct D_Work_pi {
  real_T PI_DSTATE;
} D_Work_pi;
extern D_Work_pi pi_DWork;

extern RT_MODEL_pi *const pi_M;

RT_MODEL_pi *pi(void);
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
