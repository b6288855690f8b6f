/* Model zadirera: a speed loop. A PI controller with a limited output drives a
 * first-order plant; the reference is a setpoint plus a stimulus from a signal generator
 * block, and a disturbance adds to the plant input. Step 0.001 s, one sample time.
 * Tunable parameters and the block outputs are exported globals, so that the variable
 * description names each of them by its symbol. */
#ifndef ZADIRERA_H
#define ZADIRERA_H

#include "rt_nonfinite.h"
#include "rtw_model.h"
#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZADIRERA_STEP_SIZE 0.001

typedef struct RT_MODEL_zadirera {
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
} RT_MODEL_zadirera;

/* Tunable parameters (zadirera_data.c), in block order. */
extern real_T zadirera_Setpoint;       /* Setpoint/Value */
extern real_T zadirera_Disturbance;    /* Disturbance/Value */
extern real_T zadirera_StimWaveForm;   /* Stimulus/WaveForm: 0 off, 1..6 */
extern real_T zadirera_StimAmplitude;  /* Stimulus/Amplitude */
extern real_T zadirera_StimFrequency;  /* Stimulus/Frequency, Hz */
extern real_T zadirera_Kp;             /* Controller/Kp */
extern real_T zadirera_Ki;             /* Controller/Ki, 1/s */
extern real_T zadirera_UMax;           /* Controller/Saturation/UpperLimit */
extern real_T zadirera_UMin;           /* Controller/Saturation/LowerLimit */
extern real_T zadirera_PlantGain;      /* Plant/Gain */
extern real_T zadirera_PlantTimeConst; /* Plant/TimeConstant, s */
extern real_T zadirera_OutputLimit;    /* Plant/Assertion/Limit */

/* Block outputs, in block order. */
extern real_T zadirera_Stimulus;
extern real_T zadirera_Reference;
extern real_T zadirera_Error;
extern real_T zadirera_Integrator;
extern real_T zadirera_Control;
extern real_T zadirera_PlantOutput;

/* Discrete states. */
typedef struct D_Work_zadirera {
  real_T Integrator_DSTATE;
  real_T Plant_DSTATE;
} D_Work_zadirera;
extern D_Work_zadirera zadirera_DWork;

extern RT_MODEL_zadirera *const zadirera_M;

RT_MODEL_zadirera *zadirera(void);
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
