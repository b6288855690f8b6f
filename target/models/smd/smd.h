/* Model smd: a spring-mass-damper, m x'' + d x' + c x = F, at a step of 0.001 s,
 * integrated semi-implicitly (velocity first). Parameters and block outputs are
 * exported globals. */
#ifndef SMD_H
#define SMD_H

#include "rt_nonfinite.h"
#include "rtw_model.h"
#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMD_STEP_SIZE 0.001

typedef struct RT_MODEL_smd {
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
} RT_MODEL_smd;

extern real_T smd_Force;           /* Force/Value, N */
extern real_T smd_Mass;            /* Plant/Mass, kg */
extern real_T smd_Damping;         /* Plant/Damping, N s/m */
extern real_T smd_Stiffness;       /* Plant/Stiffness, N/m */
extern real_T smd_InitialPosition; /* Plant/InitialPosition, m */

extern real_T smd_Acceleration; /* Plant/Acceleration */
extern real_T smd_Velocity;     /* Plant/Velocity */
extern real_T smd_Position;     /* Plant/Position */

typedef struct D_Work_smd {
  real_T Velocity_DSTATE;
  real_T Position_DSTATE;
} D_Work_smd;
extern D_Work_smd smd_DWork;

extern RT_MODEL_smd *const smd_M;

RT_MODEL_smd *smd(void);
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
