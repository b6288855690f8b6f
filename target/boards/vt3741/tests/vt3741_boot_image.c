/* A VT3741 image for the host-side start-up tests: it marks that main ran and idles until
 * the host's stop; with VT3741_IMAGE=wdt it arms the controller's watchdog and never serves
 * it, with VT3741_IMAGE=mcp:<cause> the controller reports that machine-check cause, with
 * VT3741_IMAGE=nullstore it stores through a null pointer. */
#include <stdlib.h>
#include <string.h>

#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_vt3741.h"

volatile uint32_t image_main_ran;

/* A store through a null record's field: the page below 4 MiB is never mapped. */
static volatile uintptr_t zero;
__attribute__((noinline)) static void null_store(void) { *(volatile uint32_t *)(zero + 0x10u) = 1; }

int main(void) {
  image_main_ran = 1;
  const char *mode = getenv("VT3741_IMAGE");
  if (mode && strcmp(mode, "nullstore") == 0) {
    vt3741_exception_init();
    null_store();
  }
  if (mode && strcmp(mode, "wdt") == 0) vt3741_enable_wdt(1);
  if (mode && strncmp(mode, "mcp:", 4) == 0) {
    sim_irq_enable();
    sim_vt3741_mcp_inject((uint8_t)strtoul(mode + 4, NULL, 0));
  }
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
