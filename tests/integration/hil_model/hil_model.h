/* Model hil_model: an engine HIL model on the VT6230 in slot 3 at a step of 0.001 s. Its
 * inputs (ADC, bits, PWM input 1, frequency input 2, the angle unit's step and cycles, the
 * pulse captures of ignition 1, aux 1, aux 2 and injection 1) are block outputs; what it
 * drives (DAC 1-12, bit outputs, PWM output 1, frequency output 2) and the capture types
 * are parameters. All are model variables of its TRZ, for sequences and the host. */
#ifndef HIL_MODEL_H
#define HIL_MODEL_H

#include "rt_nonfinite.h"
#include "rtw_model.h"
#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HIL_MODEL_STEP_SIZE 0.001
#define HIL_MODEL_PULSES 8

typedef struct RT_MODEL_hil_model {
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
} RT_MODEL_hil_model;

/* Block outputs. */
extern real_T hil_model_ADC[16];
extern uint32_T hil_model_BitsIn;
extern real_T hil_model_PwmInPeriod, hil_model_PwmInDuty, hil_model_FrequencyIn;
extern int32_T hil_model_ApuStep, hil_model_ApuCycles;
/* Captured channels: the pulses of the last completed cycle of ignition 1, aux 1, aux 2
 * and injection 1 (count, start and end values). */
extern int32_T hil_model_IgnCount, hil_model_Aux1Count, hil_model_Aux2Count, hil_model_InjCount;
extern real_T hil_model_IgnStart[HIL_MODEL_PULSES], hil_model_IgnEnd[HIL_MODEL_PULSES];
extern real_T hil_model_Aux1Start[HIL_MODEL_PULSES], hil_model_Aux1End[HIL_MODEL_PULSES];
extern real_T hil_model_Aux2Start[HIL_MODEL_PULSES], hil_model_Aux2End[HIL_MODEL_PULSES];
extern real_T hil_model_InjStart[HIL_MODEL_PULSES], hil_model_InjEnd[HIL_MODEL_PULSES];

/* Parameters. Capture types as the board's capture mode setters take them. */
extern real_T hil_model_DAC[12];
extern uint32_T hil_model_BitsOut;
extern real_T hil_model_PwmOutPeriod, hil_model_PwmOutDuty, hil_model_FrequencyOut;
extern int32_T hil_model_IgnType, hil_model_Aux1Type, hil_model_Aux2Type, hil_model_InjType;

extern RT_MODEL_hil_model *const hil_model_M;

RT_MODEL_hil_model *hil_model(void);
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
