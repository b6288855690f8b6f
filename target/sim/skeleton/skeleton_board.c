/* Skeleton board image: no kernel yet, only the simulator. It takes timer A at a given
 * rate, counts the interrupts in board memory and leaves on the host's stop request. */
#include "zpr_sim.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

struct skeleton_record {
  uint32_t magic; /* "SKEL" */
  uint32_t ticks; /* timer-A interrupts taken */
  uint32_t rate_hz;
  uint32_t running;
};

static struct skeleton_record skel;
static jmp_buf stop_point;

static void on_timer_a(unsigned number) {
  (void)number;
  __atomic_store_n(&skel.ticks, skel.ticks + 1, __ATOMIC_RELEASE);
}

static void background_check(void) {
  if (sim_stop_requested()) {
    sim_stop_answer();
    longjmp(stop_point, 1);
  }
}

int main(void) {
  const char *rate = getenv("ZPR_TICK_HZ");
  skel.rate_hz = rate ? (uint32_t)strtoul(rate, NULL, 10) : 1000u;
  if (skel.rate_hz == 0 || skel.rate_hz > 100000) skel.rate_hz = 1000;
  skel.magic = 0x4C454B53u;
  sim_ctl()->image_anchor = sim_ptr_to_board(&skel);

  if (setjmp(stop_point) == 0) {
    sim_irq_disable();
    sim_ref_dispatch_install();
    sim_ref_set_handler(SIM_IRQ_TIMER_A, on_timer_a);
    sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
    sim_timer_start(SIM_TIMER_A, sim_tsc_hz() / skel.rate_hz, 1, SIM_IRQ_TIMER_A);
    skel.running = 1;
    printf("board %s up (%s clock): tick counter at 0x%08x\n", sim_board_name(),
           sim_clock_is_stepped() ? "stepped" : "real-time", sim_ptr_to_board(&skel.ticks));
    fflush(stdout);
    sim_irq_enable();
    for (;;) {
      background_check();
      sim_cpu_idle();
    }
  }
  sim_irq_disable();
  sim_timer_stop(SIM_TIMER_A);
  skel.running = 0;
  printf("board %s stopped after %u ticks\n", sim_board_name(), skel.ticks);
  return 0;
}
