/* A HIL test image, launched with a VT6230 in slot 3 (a VT6204 in slot 4, a VT6402 in slot 5)
 * whose model step loops the board's inputs to its outputs: ADC channel c to DAC c (1-12),
 * bit inputs to bit outputs, the PWM measured on timing input 1 to timing output 1 and the
 * frequency measured on input 2 to output 2. A crank table, two event windows and two
 * position interrupts are loaded and the angle unit runs at 1/4 step per microsecond; each
 * step reads the capture of ignition 1 (up to 8 pulses a cycle, in angle) and of aux 2 (in
 * time, 1 us) into its variables.
 * A host program asks for steps through the board's pins page (zpr_vt6230_pins_abi.h);
 * the image advances its stepped clock by the asked time, runs the step and publishes. */
#include <math.h>
#include <stdint.h>
#include <time.h>

#include "vt6230.h"
#include "vt6230_apu.h"
#include "vt6230_capture.h"
#include "vt6230_io.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_timing.h"
#include "zpr_xpb_vt6204.h"
#include "zpr_xpb_vt6230.h"
#include "../../target/sim/abi/zpr_vt6230_pins_abi.h"

void hsvc_test_boot(void);

#define SLOT 3u

static void model_step(uint32_t base) {
  double adc[16];
  vt6230_adc_start(base, 4);
  vt6230_adc_block_in_fast(base, adc);
  for (int c = 1; c <= 12; ++c) vt6230_dac_out(base, c, adc[c - 1]);
  uint32_t bits = 0;
  vt6230_bit_io_in(base, &bits);
  vt6230_bit_io_out(base, bits);
  double period = 0, duty = 0, frequency = 0;
  vt6230_pwm_in(base, 1, &period, &duty);
  vt6230_pwm_out(base, 1, period, duty);
  vt6230_f2d(base, 2, &frequency);
  vt6230_d2f(base, 2, frequency);
  /* The last completed cycle of ignition 1 into the model's variables. */
  struct zpr_vt6230_pins *pins = sim_vt6230_pins(SLOT);
  vt6230_ignition_capture_read(base, 1, &pins->capture_count, pins->capture_start, pins->capture_end);
  vt6230_ignition_capture_read(base, 8, &pins->aux2_count, pins->aux2_start, pins->aux2_end);
}

static void angle_set_up(uint32_t base) {
  static int32_t crank[VT6230_STEPS];
  for (int i = 0; i < VT6230_STEPS; ++i) crank[i] = (i * 37) % 256 - 128;
  vt6230_crank_table_load(base, 1, crank);
  vt6230_crank_table_select(base, 1);
  vt6230_event_window_set(base, 1, 700 * M_PI / 180, 20 * M_PI / 180);
  vt6230_event_window_set(base, 9, 90 * M_PI / 180, 180 * M_PI / 180);
  const double angles[2] = {2.0, 1.0};
  vt6230_int_position_set(base, 2, 2, angles);
  vt6230_apu_velocity_write(base, 4096 / 10.680707429487132);
  vt6230_apu_position_write(base, 0.0);
  vt6230_ign_capture_mode_set(base, 0, 0, 8);
  vt6230_aux2_capture_mode_set(base, 0, 4, 8);
  vt6230_apu_start(base);
}

int main(void) {
  hsvc_test_boot();
  /* The boards come from the launcher's description, their models (the VT6402's too) from
   * the boot. */
  const sim_device_ops *timing_regs = NULL, *timing_fast = NULL;
  void *timing_ctx = NULL;
  if (sim_xpb_slot_type(SLOT) != XPB_VT6230 || !sim_vt6230_word(SLOT, 0)) return 2;
  if (sim_xpb_model_get(SLOT + 2, &timing_regs, &timing_fast, &timing_ctx) != 0 || !timing_regs) return 2;
  if (!sim_vt6230_pins(SLOT)) return 2;
  xpb_build_basetbl();
  const uint32_t base = xpb_fast_form_base(SLOT);
  vt6230_init(base);
  vt6230_timing_out_mode_set(base, 1, 1, 0);
  vt6230_timing_out_mode_set(base, 2, 1, 1);
  vt6230_timing_in_mode_set(base, 1, 1, 0);
  vt6230_timing_in_mode_set(base, 2, 1, 1);
  angle_set_up(base);

  struct zpr_vt6230_pins *pins = sim_vt6230_pins(SLOT);
  sim_vt6230_pins_publish(SLOT);
  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      break;
    }
    const uint32_t request = __atomic_load_n(&pins->step_request, __ATOMIC_ACQUIRE);
    if (request == pins->step_done) {
      /* The host's next step comes soon: a short pause, not the idle wait of a millisecond. */
      struct timespec pause = {0, 20000};
      nanosleep(&pause, NULL);
      continue;
    }
    sim_clock_advance(pins->step_ns * sim_tsc_hz() / 1000000000u);
    model_step(base);
    sim_vt6230_pins_publish(SLOT);
    __atomic_store_n(&pins->step_done, request, __ATOMIC_RELEASE);
  }
  sim_board_shutdown();
  return 0;
}
