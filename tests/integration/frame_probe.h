/* The probe record of the frame's test image, shared by the board image
 * (frame_probe_board.c) and the host tests (frame_board_test.cpp). The image publishes it
 * through the simulator's anchor; every address in it is a board address. */
#ifndef FRAME_PROBE_H
#define FRAME_PROBE_H

#include <stdint.h>

#define FPROBE_MAGIC 0x504D5246u /* "FRMP" */
#define FPROBE_EVENTS 8192u

/* What the frame called, in the order it called it. */
enum {
  FPROBE_PRE = 1,
  FPROBE_OUTPUTS = 2,
  FPROBE_POST = 3,
  FPROBE_UPDATE = 4,
  FPROBE_START = 5,
  FPROBE_STOP = 6,
  FPROBE_TERMINATE = 7
};

/* Variables of the frame and of the model zadirera, by board address. */
enum {
  FPV_SIM_STATE,
  FPV_LAST_SIM_STATE,
  FPV_EXEC_STATE,
  FPV_CURRENT_TIME_PTR,
  FPV_KERNEL_STATUS_PTR,
  FPV_TASK_CALLS_PTR,
  FPV_ASSERTION_MODE,
  FPV_SETPOINT,
  FPV_DISTURBANCE,
  FPV_KP,
  FPV_KI,
  FPV_UMAX,
  FPV_UMIN,
  FPV_PLANT_GAIN,
  FPV_PLANT_T,
  FPV_OUTPUT_LIMIT,
  FPV_STIM_WAVE,
  FPV_STIM_AMPLITUDE,
  FPV_STIM_FREQUENCY,
  FPV_STIMULUS,
  FPV_REFERENCE,
  FPV_ERROR,
  FPV_INTEGRATOR,
  FPV_CONTROL,
  FPV_PLANT_OUTPUT,
  FPV_FINAL_TIME_PTR,
  FPV_STOP_REQUESTED,
  FPV_COUNT
};

struct frame_probe {
  uint32_t magic;
  uint32_t variable[FPV_COUNT];
  /* Host requests, taken by the next model output: raise the timer once more while the
   * step runs (an overrun); report an error of module 1 with this number; on the stepped
   * clock, take this many ticks of board time inside the step (a long step). */
  volatile uint32_t overrun_request;
  volatile uint32_t error_request;
  volatile uint32_t long_step_request;
  volatile uint32_t event_count;  /* written after the event */
  volatile uint32_t updates_done; /* model updates finished (the step's last call) */
  volatile uint32_t passes_done;  /* background passes finished (their last call) */
  volatile uint8_t events[FPROBE_EVENTS];
};

#endif
