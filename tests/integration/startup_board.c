/* A board image that starts the board's way (background thread, constructors, main) and
 * then does what its first argument names:
 *   serve     board initialisation, then a background loop with the stop check
 *   irq       board initialisation, interrupts on, a busy loop in the image's own code
 *             (the stop arrives by the host interrupt)
 *   exit1     board initialisation, then the board's exit(1)
 *   libc-exit board initialisation, then the C library's exit(1)
 *   return    board initialisation, then main returns
 *   pf-read, pf-write, pf-call, invalid-op, gp   board initialisation, then that fault
 *   abort, assert, overflow, overtemp   board initialisation, then that halt: abort, a
 *             failed assertion, a background stack overflow, an over-temperature exit */
#include <alloca.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crt0_c.h"
#include "functrace3626.h"
#include "init3626.h"
#include "mastserv.h"
#include "startup_probe.h"
#include "vtvcm.h"
#include "zpr_sim.h"

static struct startup_probe probe;

/* Runs from the board's background thread, after the pre-main initialisation. */
__attribute__((constructor)) static void image_constructor(void) {
  probe.ctor_boot_state = *vt3626_cfg_word(VT3626_CFG_BOOT_STATE);
  probe.ctor_torlib_found = vcm_module_find(VCM_ID_TORLIB, NULL) != NULL;
  probe.ctor_ran = 1;
}

static void publish(uint32_t phase) { __atomic_store_n(&probe.phase, phase, __ATOMIC_RELEASE); }

static void background_loop(void) {
  publish(STARTUP_PHASE_LOOP);
  for (;;) {
    master_cmd_server();
    kthread_service_func();
    __atomic_add_fetch(&probe.passes, 1u, __ATOMIC_RELEASE);
    sim_cpu_idle();
  }
}

static void spin_in_image(void) {
  publish(STARTUP_PHASE_LOOP);
  sim_irq_enable();
  for (;;) {
    __atomic_add_fetch(&probe.passes, 1u, __ATOMIC_RELEASE);
    for (int i = 0; i < 1000; ++i) __asm__ volatile("pause");
  }
}

static volatile uint32_t *volatile null_page = (volatile uint32_t *)(uintptr_t)0x10u;

static void fault(const char *what) {
  publish(STARTUP_PHASE_LEAVING);
  if (strcmp(what, "pf-read") == 0) probe.result = *null_page;
  if (strcmp(what, "pf-write") == 0) *null_page = 0x1234u;
  if (strcmp(what, "pf-call") == 0) {
    void (*volatile bad)(void) = (void (*)(void))(uintptr_t)0x00000004u;
    bad();
  }
  if (strcmp(what, "invalid-op") == 0) __asm__ volatile("ud2");
  if (strcmp(what, "gp") == 0) __asm__ volatile("hlt");
}

static __attribute__((noinline)) void overflow_stack(void) {
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  volatile char *low = alloca(here - vt3626_stack_limit() + 64 * 1024);
  low[0] = 1; /* the stack reaches down to here */
  kthread_service_func();
}

static void halt(const char *what) {
  publish(STARTUP_PHASE_LEAVING);
  if (strcmp(what, "abort") == 0) vt_abort();
  if (strcmp(what, "assert") == 0) vt_assert("passes > 0", "startup_board.c", 7, "halt");
  if (strcmp(what, "overflow") == 0) overflow_stack();
  if (strcmp(what, "overtemp") == 0) {
    *vt3626_cfg_word(VT3626_CFG_OVERTEMPERATURE) = 1;
    vt_exit(1);
  }
}

int main(int argc, char **argv) {
  const char *what = argc > 1 ? argv[1] : "serve";
  probe.magic = STARTUP_PROBE_MAGIC;
  probe.main_irq_enabled = (uint32_t)sim_irq_enabled();
  probe.boot_history = sim_ptr_to_board((const void *)vt3626_boot_history);
  probe.boot_history_count = sim_ptr_to_board((const void *)&vt3626_boot_history_count);
  probe.trace_depth = functrace3626_depth();
  publish(STARTUP_PHASE_MAIN);
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);

  vt3626_init();
  publish(STARTUP_PHASE_INITIALISED);
  if (strcmp(what, "serve") == 0) background_loop();
  if (strcmp(what, "irq") == 0) spin_in_image();
  if (strcmp(what, "exit1") == 0) vt_exit(1);
  if (strcmp(what, "libc-exit") == 0) exit(1);
  if (strcmp(what, "return") == 0) return 0;
  halt(what);
  fault(what);
  return 3;
}
