/* Skeleton board image: no kernel yet, only the simulator. It takes timer A at a given
 * rate, counts the interrupts in board memory and leaves on the host's stop request.
 * ZPR_SKELETON_LOCKED_US=n: the background never idles; it keeps its interrupts off for
 * n us at a time (asleep, as a CPU the host has descheduled inside a locked section) and
 * records how far the clock moved within such a stretch. */
#include "zpr_sim.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct skeleton_record {
  uint32_t magic; /* "SKEL" */
  uint32_t ticks; /* timer-A interrupts taken */
  uint32_t rate_hz;
  uint32_t running;
  uint32_t locked_stretches;   /* stretches with interrupts off that have ended */
  uint32_t locked_clock_worst; /* most clock ticks within one of them (saturates) */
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

static void locked_stretch(long us) {
  sim_irq_disable();
  uint64_t before = sim_tsc_read();
  struct timespec d = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&d, &d) != 0) {}
  uint64_t moved = sim_tsc_read() - before;
  sim_irq_enable();
  if (moved > skel.locked_clock_worst) skel.locked_clock_worst = moved > UINT32_MAX ? UINT32_MAX : (uint32_t)moved;
  __atomic_store_n(&skel.locked_stretches, skel.locked_stretches + 1, __ATOMIC_RELEASE);
}

int main(void) {
  const char *locked = getenv("ZPR_SKELETON_LOCKED_US");
  const long locked_us = locked ? strtol(locked, NULL, 10) : 0;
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
      if (locked_us > 0) locked_stretch(locked_us);
      else sim_cpu_idle();
    }
  }
  sim_irq_disable();
  sim_timer_stop(SIM_TIMER_A);
  skel.running = 0;
  printf("board %s stopped after %u ticks\n", sim_board_name(), skel.ticks);
  return 0;
}
