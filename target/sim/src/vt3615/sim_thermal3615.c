/* The VT3615's thermal assist unit and its external temperature sensor: one junction
 * temperature, settable by tests. A thermal register in use (V) compares it with its
 * threshold: TIN set when it lies above the threshold, or below it with TID; TIV once the
 * comparison is valid, which a unit set not to validate never gives. Thermal register 1
 * with its interrupt enabled (TIE), while the monitor runs (thermal register 3, bit 0),
 * asserts the thermal-management exception while its comparison holds. */
#include "sim_internal.h"
#include "zpr_sim_ppc.h"

static volatile int junction = 40;
static volatile int validates = 1;

void sim_ppc_thermal_set(int celsius, int valid) {
  __atomic_store_n(&junction, celsius, __ATOMIC_SEQ_CST);
  __atomic_store_n(&validates, valid, __ATOMIC_SEQ_CST);
  sim_thermal_check();
}

uint32_t sim_thermal_register(uint32_t stored) {
  stored &= ~(SIM_THRM_TIN | SIM_THRM_TIV);
  if (!(stored & SIM_THRM_V) || !__atomic_load_n(&validates, __ATOMIC_SEQ_CST)) return stored;
  int threshold = (int)((stored >> 23) & 0x7Fu);
  int tj = __atomic_load_n(&junction, __ATOMIC_SEQ_CST);
  int tin = (stored & SIM_THRM_TID) ? tj < threshold : tj > threshold;
  return stored | SIM_THRM_TIV | (tin ? SIM_THRM_TIN : 0u);
}

uint32_t sim_thermal_sensor(void) { return (uint32_t)(uint8_t)(int8_t)__atomic_load_n(&junction, __ATOMIC_SEQ_CST); }

/* A level: the exception is asserted while the comparison holds. */
int sim_ppc_thermal_pending(void) {
  uint32_t t1 = sim_ppc_spr_read(SIM_SPR_THRM1);
  const uint32_t armed = SIM_THRM_TIE | SIM_THRM_V, raised = SIM_THRM_TIV | SIM_THRM_TIN;
  return (sim_ppc_spr_read(SIM_SPR_THRM3) & 1u) && (t1 & armed) == armed && (t1 & raised) == raised;
}

int sim_ppc_thermal_take(void) { return sim_ppc_thermal_pending(); }

void sim_thermal_check(void) {
  if (sim_ppc_thermal_pending()) sim_cpu_kick();
}
