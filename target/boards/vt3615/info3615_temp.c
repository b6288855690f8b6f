/* VT3615 CPU temperature and the over-temperature stop. */
#include <stdlib.h>

#include "wd3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

#define TIV_WAIT_SECONDS 0.010
#define TIV_WAIT_PAUSES 10u

int32_t vt3615_cpu_temperature_read_external(void) {
  return (int8_t)(uint8_t)(sim_reg_read32(SIM_VT3615_TEMP_SENSOR) & 0xFFu);
}

/* Waits for a valid comparison, bounded by board time: 1 and the register, or 0. A stepped
 * clock that nobody moves stands still: then the bound is ten of the CPU's pauses of about
 * a millisecond each. */
static int valid_read(enum sim_ppc_spr spr, uint32_t *value) {
  double start = vt3615_timebase_fltread();
  for (unsigned pauses = 0;;) {
    uint32_t v = sim_ppc_spr_read(spr);
    if (v & SIM_THRM_TIV) {
      *value = v;
      return 1;
    }
    if (!sim_tsc_moves_while_waiting()) {
      if (++pauses > TIV_WAIT_PAUSES) return 0;
      sim_cpu_idle();
    } else if (vt3615_timebase_fltread() - start > TIV_WAIT_SECONDS) {
      return 0;
    }
  }
}

uint32_t vt3615_cpu_temperature(void) {
  struct zpr_vt3615_cfg *c = vt3615_cfg_section;
  if (c->board_version >= 10) {
    c->cpu_temp = (uint32_t)vt3615_cpu_temperature_read_external();
    return c->cpu_temp;
  }
  if (c->temp_sensor_comp == 0) return VT3615_TEMP_NONE;
  /* The over-temperature interrupt stays off while the threshold moves. */
  uint32_t thrm1 = sim_ppc_spr_read(SIM_SPR_THRM1) & ~(SIM_THRM_TIN | SIM_THRM_TIV);
  sim_ppc_spr_write(SIM_SPR_THRM1, 0);
  uint32_t t = 64, v = 0;
  int ok = 1;
  for (uint32_t step = 32; step >= 2 && ok; step /= 2) {
    sim_ppc_spr_write(SIM_SPR_THRM2, (t << 23) | SIM_THRM_TID | SIM_THRM_V);
    ok = valid_read(SIM_SPR_THRM2, &v);
    t = (v & SIM_THRM_TIN) ? t - step : t + step;
  }
  sim_ppc_spr_write(SIM_SPR_THRM2, 0);
  sim_ppc_spr_write(SIM_SPR_THRM1, thrm1 | SIM_THRM_V);
  if (!ok || !valid_read(SIM_SPR_THRM1, &v)) return VT3615_TEMP_NONE;
  c->cpu_temp = t + c->temp_corr_offs;
  return c->cpu_temp;
}

int32_t vt3615_info_cpu_temperature_get(void) {
  vt3615_cpu_temperature();
  return (int8_t)(uint8_t)(vt3615_cfg_section->cpu_temp & 0xFFu);
}

/* The thermal-management exception: the temperature that stopped the board is kept for
 * the host, then the application ends. */
void vt3615_thermal_entry(void) {
  vt3615_cfg_section->sc_overtemp_flag = 1;
  vt3615_cpu_temperature();
  vt3615_boot_state(ZPR_VT3615_BS_OVERTEMP);
  exit(1);
}
