/* VT3626 watchdog. */
#include "wd3626.h"

#include <math.h>

#include "init3626.h"
#include "tmr3626.h"
#include "zpr_sim.h"

/* Sets, stops and strobes the hardware watchdog. Times are rounded up to units of 1024 bus clocks
   and capped at the register's maximum; the period read back from the register is returned. */
double vt3626_wd_set(int enable, double seconds) {
  double units = ceil(seconds * vt3626_bus_clck / 1024.0) - 1.0;
  /* A count of n lasts n + 1 units: 10000 bus clocks are 9.77 units, rounded up to 10 and stored
     as 9. Zero, negative and NaN times give 0. */
  uint32_t count = !(units > 0.0) ? 0u : units > 32767.0 ? VT3626_WD_PERIOD_MASK : (uint32_t)units;
  torlib_int_lock_t l = torlib_int_lock();
  sim_reg_write32(VT3626_WD_PERIOD, count);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t control = sim_reg_read32(VT3626_TIMER_CTRL);
  control = enable ? control | VT3626_CTRL_WATCHDOG : control & ~VT3626_CTRL_WATCHDOG;
  sim_reg_write32(VT3626_TIMER_CTRL, control);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t used = sim_reg_read32(VT3626_WD_PERIOD) & VT3626_WD_PERIOD_MASK;
  torlib_int_unlock(l);
  return (double)(used + 1u) * 1024.0 / vt3626_bus_clck;
}

double vt3626_wd_init(int enable, double seconds, vt3626_int_handler handler) {
  double period = vt3626_wd_set(enable, seconds);
  vt3626_set_interrupt_vector(VT3626_INT_WATCHDOG, handler, 1);
  vt3626_enable_hardware_int(VT3626_INT_WATCHDOG);
  return period;
}

void vt3626_wd_stop(void) { vt3626_timer_control_change(VT3626_CTRL_WATCHDOG, 0); }

void vt3626_wd_strobe(void) {
  sim_reg_write32(VT3626_WD_SERVICE, VT3626_WD_SERVICE_FIRST);
  /* The fence keeps the two service words in order. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  sim_reg_write32(VT3626_WD_SERVICE, VT3626_WD_SERVICE_SECOND);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  *vt3626_cfg_word(VT3626_CFG_WATCHDOG_COUNT) = 0;
}

uint32_t vt3626_wd_system_was_reset(void) { return *vt3626_cfg_word(VT3626_CFG_WD_RESET); }
