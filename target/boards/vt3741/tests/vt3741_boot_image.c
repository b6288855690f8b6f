/* A VT3741 image for the host-side start-up tests: it marks that main ran and idles until
 * the host's stop; with VT3741_IMAGE=wdt it arms the controller's watchdog and never serves
 * it, with VT3741_IMAGE=mcp:<cause> the controller reports that machine-check cause, with
 * VT3741_IMAGE=nullstore it stores through a null pointer, with intdiv it divides an
 * integer by zero, with fpgo it divides by zero under a floating-point user handler and
 * goes on, with breakpoint it calls the host's breakpoint target in a loop, with noline it
 * takes an interrupt on a line without a handler. */
#include <stdlib.h>
#include <string.h>

#include "ppcexc.h"
#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_vt3741.h"

volatile uint32_t image_main_ran, image_went_on, image_fp_calls, image_fp_kind, image_bp_calls;
volatile int32_t image_int_quotient = -1, image_int_remainder = -1;
volatile double image_fp_result;

/* A store through a null record's field: the page below 4 MiB is never mapped. */
static volatile uintptr_t zero;
static volatile double fp_zero;
__attribute__((noinline)) static void null_store(void) { *(volatile uint32_t *)(zero + 0x10u) = 1; }

/* Out of the sanitizer's sight: the division's trap is what the mode tests. */
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) static void int_divide(int32_t a, int32_t b) {
  image_int_quotient = a / b;
  image_int_remainder = a % b;
}

static void fp_handler(int kind, uint32_t address, uint32_t count, ppc_exc_regs *regs) {
  (void)address;
  (void)count;
  (void)regs;
  image_fp_calls = image_fp_calls + 1;
  image_fp_kind = (uint32_t)kind;
}

/* Aligned to 16: the breakpoint register names multiples of 4. */
__attribute__((noinline, aligned(16))) void image_bp_target(void) {
  image_bp_calls = image_bp_calls + 1;
  __asm__ volatile("" ::: "memory");
}

int main(void) {
  image_main_ran = 1;
  const char *mode = getenv("VT3741_IMAGE");
  if (mode && strcmp(mode, "nullstore") == 0) {
    vt3741_exception_init();
    null_store();
  }
  if (mode && strcmp(mode, "intdiv") == 0) {
    static volatile int32_t seven = 7, nothing = 0;
    vt3741_exception_init();
    int_divide(seven, nothing);
    image_went_on = 1;
  }
  if (mode && strcmp(mode, "fpgo") == 0) {
    vt3741_exception_init();
    ppc_exception_handler_set(0, fp_handler, PPC_EXC_MODE_RECORD);
    ppc_exception_enable(0);
    ppc_global_exception_enable();
    image_fp_result = 1.0 / fp_zero;
    image_went_on = 1;
  }
  if (mode && strcmp(mode, "wdt") == 0) vt3741_enable_wdt(1);
  if (mode && strncmp(mode, "mcp:", 4) == 0) {
    sim_irq_enable();
    sim_vt3741_mcp_inject((uint8_t)strtoul(mode + 4, NULL, 0));
  }
  if (mode && strcmp(mode, "noline") == 0) {
    vt3741_enable_hardware_int(9);
    sim_intc_raise(9);
    sim_irq_enable();
  }
  if (mode && strcmp(mode, "breakpoint") == 0) {
    while (!sim_stop_requested()) {
      image_bp_target();
      sim_cpu_idle();
    }
  }
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
