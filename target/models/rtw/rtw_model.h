/* Accessors of the real-time model record that the application frame relies on: its
 * error text, start and final time, step size, current-time variable (the first of the
 * task times), stop request and number of sample times. Every generated model record has
 * these members under these names. */
#ifndef RTW_MODEL_H
#define RTW_MODEL_H

#include "rtwtypes.h"

#define rtmGetErrorStatus(rtm) ((rtm)->errorStatus)
#define rtmSetErrorStatus(rtm, val) ((rtm)->errorStatus = (val))
#define rtmGetTStart(rtm) ((rtm)->Timing.tStart)
#define rtmGetTFinal(rtm) ((rtm)->Timing.tFinal)
#define rtmGetStepSize(rtm) ((rtm)->Timing.stepSize0)
#define rtmGetTPtr(rtm) ((rtm)->Timing.t)
#define rtmGetT(rtm) (rtmGetTPtr(rtm)[0])
#define rtmGetStopRequested(rtm) ((rtm)->Timing.stopRequestedFlag)
#define rtmSetStopRequested(rtm, val) ((rtm)->Timing.stopRequestedFlag = (val))
#define rtmGetNumSampleTimes(rtm) ((rtm)->Sizes.numSampTimes)

/* The sizes a model publishes through MdlInitializeSizes. */
typedef struct rtw_model_sizes {
  int_T numContStates;
  int_T numY;
  int_T numU;
  int_T numBlocks;
  int_T numBlockIO;
  int_T numBlockParams;
  int_T numSampTimes;
} rtw_model_sizes;

#endif
