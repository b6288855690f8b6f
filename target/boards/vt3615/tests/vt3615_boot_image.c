/* A VT3615 image for the host-side start-up tests: it runs until the host's stop, or with
 * VT3615_IMAGE=watchdog it lets the watchdog run without a strobe, with
 * VT3615_IMAGE=wdserve it strobes the watchdog for ten periods and then no more; with
 * nullstore or zerodiv it faults three calls deep. */
#include <stdlib.h>
#include <string.h>

#include "vt3615.h"
#include "ppcexc.h"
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

static volatile double zero;
volatile double image_quotient;

__attribute__((noinline)) static void fault(const char *mode) {
  /* A store through a null record's field: the page below 4 MiB is never mapped. */
  if (strcmp(mode, "nullstore") == 0) *(volatile uint32_t *)((uintptr_t)zero + 0x10u) = 1;
  image_quotient = 1.0 / zero;
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void fault_caller(const char *mode) {
  fault(mode);
  __asm__ volatile("" ::: "memory");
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
  if (mode && (strcmp(mode, "nullstore") == 0 || strcmp(mode, "zerodiv") == 0)) {
    ppc_exception_init();
    ppc_exception_enable(0);
    ppc_global_exception_enable();
    fault_caller(mode);
  }
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
