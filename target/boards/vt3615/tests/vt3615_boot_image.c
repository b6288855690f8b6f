/* A VT3615 image for the host-side start-up tests: it runs until the host's stop, or with
 * VT3615_IMAGE=watchdog it lets the watchdog run without a strobe, with
 * VT3615_IMAGE=wdserve it strobes the watchdog for ten periods and then no more. */
#include <stdlib.h>
#include <string.h>

#include "vt3615.h"
#include "wd3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

static void watchdog_interrupt(unsigned argument) { (void)argument; }

/* Read by the host: strobes given, and the reset count this start found. */
volatile uint32_t image_wd_served, image_wd_was_reset;

static void watchdog_serve(unsigned argument) {
  (void)argument;
  if (image_wd_served < 10) {
    vt3615_wd_strobe();
    ++image_wd_served;
  }
}

int main(void) {
  const char *mode = getenv("VT3615_IMAGE");
  if (mode && strcmp(mode, "watchdog") == 0) {
    vt3615_set_interrupt_vector(VT3615_LINE_WATCHDOG, watchdog_interrupt, 1);
    vt3615_enable_hardware_int(VT3615_LINE_WATCHDOG);
    sim_reg_write32(SIM_VT3615_WD_PERIOD, 10);
    vt3615_set_interrupt_status(0x8000u);
  }
  if (mode && strcmp(mode, "wdserve") == 0) {
    image_wd_was_reset = vt3615_wd_system_was_reset();
    vt3615_wd_init(1, watchdog_serve, 0.001);
    vt3615_set_interrupt_status(0x8000u);
  }
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
