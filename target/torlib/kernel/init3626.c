/* VT3626 start-up: the configuration block pointer and the clocks the pre-main
 * initialisation takes from it. */
#include "init3626.h"

#include "zpr_sim.h"

volatile uint8_t *vt3626_cfg_section = (volatile uint8_t *)(uintptr_t)VT3626_CFG_BASE;

double vt3626_cpu_clck, vt3626_cpu_prd;
double vt3626_bus_clck, vt3626_bus_prd;
double vt3626_tmra_frq, vt3626_tmra_prd, vt3626_tmrd_frq, vt3626_tmrd_prd;

void vt3626_boot_state_set(uint32_t state) {
  *vt3626_cfg_word(VT3626_CFG_BOOT_STATE) = state;
  sim_reg_write32(SIM_VT3626_BOOT_STATE, state);
}

void vt3626_clocks_init(void) {
  vt3626_bus_clck = (double)*vt3626_cfg_word(VT3626_CFG_BUS_CLOCK_HZ);
  vt3626_bus_prd = 1.0 / vt3626_bus_clck;
  vt3626_tmra_prd = vt3626_tmrd_prd = 2.0 * vt3626_bus_prd;
  vt3626_tmra_frq = vt3626_tmrd_frq = vt3626_bus_clck * 0.5;
  vt3626_cpu_clck = (double)*vt3626_cfg_word(VT3626_CFG_CPU_CLOCK_KHZ) * 1000.0;
  vt3626_cpu_prd = 1.0 / vt3626_cpu_clck;
}
