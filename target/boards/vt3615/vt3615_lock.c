/* The interrupt-lock monitor of the VT3615: in real-time mode it keeps the longest lock
 * above its threshold (4 x 10 us over the bus period, in time-base ticks) with the
 * address its caller returns to. */
#include "vt3615_lock.h"

volatile int64_t torlib_int_disable_start_time;
volatile uint64_t torlib_int_disable_max_time;
volatile uintptr_t torlib_int_disable_max_time_ip;
volatile double torlib_int_disable_max_time_flt;
volatile int vt3615_rtk_rtmode;

__attribute__((noinline)) void torlib_check_int_lock_duration(uint64_t ticks) {
  if (!vt3615_rtk_rtmode) return;
  double length = (double)ticks;
  if (!(length > 4.0 * 0.00001 / vt3615_bus_prd)) return;
  if (ticks > torlib_int_disable_max_time) {
    torlib_int_disable_max_time = ticks;
    torlib_int_disable_max_time_ip = (uintptr_t)__builtin_return_address(0);
    torlib_int_disable_max_time_flt = length * vt3615_decr_prd;
  }
}
