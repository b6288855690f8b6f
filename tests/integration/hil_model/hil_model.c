/* Model hil_model in the shape of generated code: an engine HIL model on the VT6230 in
 * slot 3, as the launcher describes the board. Each step it reads the board's inputs into
 * its block outputs (ADC 1-16, bit inputs, the PWM on timing input 1, the frequency on
 * input 2, the angle unit's step and the cycles it completed, the capture of ignition 1,
 * aux 1, aux 2 and injection 1) and drives the outputs from its parameters (DAC 1-12, bit
 * outputs, PWM output 1, frequency output 2). A capture type parameter that changes sets
 * its group's capture mode in the same step. The angle unit runs at 1/4 step per
 * microsecond from the model's start. */
#include "hil_model.h"

#include <string.h>

#include "hostsvc.h"
#include "mbi_daq.h"
#include "rtkit.h"
#include "vt6230.h"
#include "vt6230_apu.h"
#include "vt6230_capture.h"
#include "vt6230_io.h"
#include "vtmsg.h"
#include "xpb.h"
#include "zpr_xpb_sim.h"

#define SLOT 3u
#define MSG_MODULE 5

real_T hil_model_ADC[16];
uint32_T hil_model_BitsIn;
real_T hil_model_PwmInPeriod, hil_model_PwmInDuty, hil_model_FrequencyIn;
int32_T hil_model_ApuStep, hil_model_ApuCycles;
int32_T hil_model_IgnCount, hil_model_Aux1Count, hil_model_Aux2Count, hil_model_InjCount;
real_T hil_model_IgnStart[HIL_MODEL_PULSES], hil_model_IgnEnd[HIL_MODEL_PULSES];
real_T hil_model_Aux1Start[HIL_MODEL_PULSES], hil_model_Aux1End[HIL_MODEL_PULSES];
real_T hil_model_Aux2Start[HIL_MODEL_PULSES], hil_model_Aux2End[HIL_MODEL_PULSES];
real_T hil_model_InjStart[HIL_MODEL_PULSES], hil_model_InjEnd[HIL_MODEL_PULSES];

real_T hil_model_DAC[12];
uint32_T hil_model_BitsOut;
real_T hil_model_PwmOutPeriod, hil_model_PwmOutDuty, hil_model_FrequencyOut;
int32_T hil_model_IgnType = 3, hil_model_Aux1Type = 4, hil_model_Aux2Type = 2, hil_model_InjType = 1;

static RT_MODEL_hil_model hil_model_M_;
RT_MODEL_hil_model *const hil_model_M = &hil_model_M_;

static uint32_T base;
static int ready;

/* A capture group: its type parameter, the type set on the board, its setter, and the
 * channel read into the model's variables. */
struct capture {
  const int32_T *type;
  int32_T applied;
  void (*mode_set)(uint32_t base, int flag, int type, int limit);
  void (*read)(uint32_t base, int channel, int32_t *count, double *start, double *end);
  int channel;
  int32_T *count;
  real_T *start, *end;
};

static struct capture captures[4] = {
    {&hil_model_IgnType, -1, vt6230_ign_capture_mode_set, vt6230_ignition_capture_read, 1, &hil_model_IgnCount,
     hil_model_IgnStart, hil_model_IgnEnd},
    {&hil_model_Aux1Type, -1, vt6230_aux1_capture_mode_set, vt6230_ignition_capture_read, 7, &hil_model_Aux1Count,
     hil_model_Aux1Start, hil_model_Aux1End},
    {&hil_model_Aux2Type, -1, vt6230_aux2_capture_mode_set, vt6230_ignition_capture_read, 8, &hil_model_Aux2Count,
     hil_model_Aux2Start, hil_model_Aux2End},
    {&hil_model_InjType, -1, vt6230_inj_capture_mode_set, vt6230_injection_capture_read, 1, &hil_model_InjCount,
     hil_model_InjStart, hil_model_InjEnd},
};

/* 0, or -1 when slot 3 holds no VT6230 model. */
static int board_start(void) {
  if (sim_xpb_slot_type(SLOT) != XPB_VT6230) return -1;
  base = xpb_fast_form_base(SLOT);
  vt6230_init(base);
  vt6230_timing_out_mode_set(base, 1, 1, 0);
  vt6230_timing_out_mode_set(base, 2, 1, 1);
  vt6230_timing_in_mode_set(base, 1, 1, 0);
  vt6230_timing_in_mode_set(base, 2, 1, 1);
  vt6230_apu_velocity_write(base, 4096 / 10.680707429487132);
  vt6230_apu_position_write(base, 0.0);
  vt6230_apu_start(base);
  msg_info_printf(MSG_MODULE, 0, "HIL model ready");
  return 0;
}

static void inputs(void) {
  vt6230_adc_start(base, 4);
  vt6230_adc_block_in_fast(base, hil_model_ADC);
  vt6230_bit_io_in(base, &hil_model_BitsIn);
  vt6230_pwm_in(base, 1, &hil_model_PwmInPeriod, &hil_model_PwmInDuty);
  vt6230_f2d(base, 2, &hil_model_FrequencyIn);

  double rad = 0;
  vt6230_apu_position_read(base, &rad);
  const int32_T step = (int32_T)(rad * VT6230_STEPS / (4 * 3.141592654) + 0.5) % VT6230_STEPS;
  if (step < hil_model_ApuStep) ++hil_model_ApuCycles;
  hil_model_ApuStep = step;

  for (int g = 0; g < 4; ++g) {
    struct capture *c = &captures[g];
    if (*c->type != c->applied) {
      c->mode_set(base, 0, *c->type, HIL_MODEL_PULSES);
      c->applied = *c->type;
    }
    c->read(base, c->channel, c->count, c->start, c->end);
  }
}

static void outputs(void) {
  for (int c = 1; c <= 12; ++c) vt6230_dac_out(base, c, hil_model_DAC[c - 1]);
  vt6230_bit_io_out(base, hil_model_BitsOut);
  vt6230_pwm_out(base, 1, hil_model_PwmOutPeriod, hil_model_PwmOutDuty);
  vt6230_d2f(base, 2, hil_model_FrequencyOut);
}

void MdlOutputs(int_T tid) {
  (void)tid;
  if (ready) {
    inputs();
    outputs();
  }
  const ts_timestamp_struct *ts = rtk_current_task_trigger_time_ptr_get();
  hsvc_serve_slot(1, ts);
  VtDaq_Service(0, 0, 1, ts);
}

void MdlUpdate(int_T tid) {
  (void)tid;
  hil_model_M->Timing.clockTick0++;
  hil_model_M->Timing.t[0] = hil_model_M->Timing.clockTick0 * hil_model_M->Timing.stepSize0;
}

void MdlInitializeSizes(void) {
  hil_model_M->Sizes.numContStates = 0;
  hil_model_M->Sizes.numY = 0;
  hil_model_M->Sizes.numU = 0;
  hil_model_M->Sizes.numBlocks = 1;
  hil_model_M->Sizes.numBlockIO = 20;
  hil_model_M->Sizes.numBlockParams = 10;
  hil_model_M->Sizes.numSampTimes = 1;
}

void MdlInitializeSampleTimes(void) {
  hil_model_M->Timing.sampleTimes[0] = HIL_MODEL_STEP_SIZE;
  hil_model_M->Timing.offsetTimes[0] = 0.0;
}

/* The board is set up once; the angle unit keeps running across runs. */
void MdlStart(void) {
  static int started;
  if (!started) {
    started = 1;
    ready = board_start() == 0;
    if (!ready) rtmSetErrorStatus(hil_model_M, "HIL model: no VT6230 in slot 3");
  }
}

void MdlTerminate(void) {}

RT_MODEL_hil_model *hil_model(void) {
  rt_InitInfAndNaN(sizeof(real_T));
  (void)memset(&hil_model_M_, 0, sizeof hil_model_M_);
  hil_model_M->Timing.t = hil_model_M->Timing.tArray;
  hil_model_M->Timing.stepSize0 = HIL_MODEL_STEP_SIZE;
  hil_model_M->Timing.tStart = 0.0;
  hil_model_M->Timing.tFinal = -1.0;
  rtmSetErrorStatus(hil_model_M, (const char_T *)0);
  rtmSetStopRequested(hil_model_M, 0);
  return hil_model_M;
}
