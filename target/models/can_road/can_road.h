/* Model can_road: one CAN multi-message block of the sequences on channel 0 of the VT6442
 * in slot 3 (500 kbit/s), at a step of 0.001 s. The block lends CAN_ROAD_SLOTS message
 * records to sequences; it receives the identifiers of its configuration. */
#ifndef CAN_ROAD_H
#define CAN_ROAD_H

#include "rt_nonfinite.h"
#include "rtw_model.h"
#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAN_ROAD_STEP_SIZE 0.001
#define CAN_ROAD_SLOTS 2
#define CAN_ROAD_RECORD 112

typedef struct RT_MODEL_can_road {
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
} RT_MODEL_can_road;

/* The block's records (transmit and receive arrays) and slot count. */
extern uint8_T can_road_TX[CAN_ROAD_SLOTS * CAN_ROAD_RECORD];
extern uint8_T can_road_RX[CAN_ROAD_SLOTS * CAN_ROAD_RECORD];
extern uint8_T can_road_NumMessages;
/* Frames sent and received by the block (block outputs). */
extern real_T can_road_Sent, can_road_Received;

extern RT_MODEL_can_road *const can_road_M;

RT_MODEL_can_road *can_road(void);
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
