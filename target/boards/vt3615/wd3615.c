/* VT3615 watchdog. */
#include "wd3615.h"

#include <math.h>

#include "vt3615_lock.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

/* One unit is 1024 bus clocks and the register holds the count less one, rounded up so the timeout
   is not shorter than asked, up to the limit. At 100 MHz, 0.01 s is 976.56 units, so 977 less one
   gives 976. */
uint32_t vt3615_wd_units(double bus_clock, double seconds) {
  double units = ceil(bus_clock * seconds / 1024.0) - 1.0;
  /* Written as a negated test so that a NaN also ends as 0. */
  if (!(units > 0.0)) return 0;
  return units > (double)VT3615_WD_UNITS_MAX ? VT3615_WD_UNITS_MAX : (uint32_t)units;
}

static void io_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

double vt3615_wd_set(int enable, double seconds) {
  uint32_t units = vt3615_wd_units(vt3615_bus_clck, seconds);
  vt3615_int_lock_t l = vt3615_int_lock();
  /* The period goes in before the enable bit, with a barrier between, so the watchdog cannot start
     on the old period. */
  sim_reg_write32(SIM_VT3615_WD_PERIOD, units);
  io_barrier();
  uint32_t control = sim_reg_read32(SIM_VT3615_CONTROL);
  control = enable ? control | VT3615_CONTROL_WATCHDOG : control & ~VT3615_CONTROL_WATCHDOG;
  sim_reg_write32(SIM_VT3615_CONTROL, control);
  io_barrier();
  /* Read back so the caller gets the timeout in force after rounding and limiting: 976 at 100 MHz
     returns 0.01000448 s. */
  uint32_t used = sim_reg_read32(SIM_VT3615_WD_PERIOD) & VT3615_WD_UNITS_MAX;
  vt3615_int_unlock(l);
  return ((double)used * 1024.0 + 1024.0) / vt3615_bus_clck;
}

double vt3615_wd_init(int enable, vt3615_int_handler handler, double seconds) {
  double timeout = vt3615_wd_set(enable, seconds);
  vt3615_set_interrupt_vector(VT3615_LINE_WATCHDOG, handler, 1);
  vt3615_enable_hardware_int(VT3615_LINE_WATCHDOG);
  return timeout;
}

void vt3615_wd_stop(void) {
  vt3615_int_lock_t l = vt3615_int_lock();
  sim_reg_write32(SIM_VT3615_CONTROL, sim_reg_read32(SIM_VT3615_CONTROL) & ~VT3615_CONTROL_WATCHDOG);
  vt3615_disable_hardware_int(VT3615_LINE_WATCHDOG);
  vt3615_int_unlock(l);
}

void vt3615_wd_strobe(void) {
  /* The service pair must arrive in this order, which the barrier keeps. */
  sim_reg_write32(SIM_VT3615_WD_SERVICE, 0xAAu);
  io_barrier();
  sim_reg_write32(SIM_VT3615_WD_SERVICE, 0x55u);
  io_barrier();
  vt3615_cfg_section->wd_int_counter = 0;
}

uint32_t vt3615_wd_system_was_reset(void) { return vt3615_cfg_section->wd_reset_counter; }
