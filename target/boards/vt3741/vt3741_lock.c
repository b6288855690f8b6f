/* The unit's interrupt lock: the machine state's external-interrupt enable saved and
 * cleared, the lock's length measured on the time base's low word and reported. The
 * restore only ever sets the bit again, so nested locks unwind from the inside out. */
#include "vt3741.h"
#include "zpr_sim.h"

volatile int64_t torlib_int_disable_start_time;
volatile uint64_t torlib_int_disable_max_time;

__attribute__((noinline)) void torlib_check_int_lock_duration(uint64_t ticks) {
  if (ticks > torlib_int_disable_max_time) torlib_int_disable_max_time = ticks;
}

uint32_t vt3741_get_interrupt_status(void) { return sim_irq_enabled() ? 0x8000u : 0; }

void vt3741_set_interrupt_status(uint32_t status) {
  if (status & 0x8000u) sim_irq_enable();
}

uint32_t vt3741_lock(void) {
  uint32_t status = vt3741_get_interrupt_status();
  sim_irq_disable();
  torlib_int_disable_start_time = (int64_t)(int32_t)vt3741_timebase_low_read();
  return status;
}

void vt3741_unlock(uint32_t status) {
  int64_t now = (int64_t)(int32_t)vt3741_timebase_low_read();
  torlib_check_int_lock_duration((uint64_t)(now - torlib_int_disable_start_time));
  vt3741_set_interrupt_status(status);
}
