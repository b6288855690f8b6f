/* A minimal dispatcher for images and tests without a board kernel: highest source,
 * acknowledge, early end-of-interrupt, handler. The flag stays off; a handler that wants
 * to be interrupted turns it on itself. */
#include "sim_internal.h"

static sim_irq_handler_fn handlers[32];

static void ref_entry(void) {
  uint32_t highest = sim_reg_read32(SIM_VT3626_INT_HIGHEST);
  unsigned n = highest >> 27;
  if (n == 0) {
    sim_lapic_eoi();
    return;
  }
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 1u << (n - 1));
  sim_lapic_eoi();
  sim_irq_handler_fn h = handlers[n];
  if (h) h(n);
}

void sim_ref_dispatch_install(void) { sim_cpu_set_irq_entry(ref_entry); }

void sim_ref_set_handler(unsigned number, sim_irq_handler_fn handler) {
  if (number < 32) handlers[number] = handler;
}
