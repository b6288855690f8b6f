/* The machine-check entry: the cause from the system controller becomes the stop code in
 * the configuration section. Causes are taken by bit in the table's order, so that two
 * reported at once still name one of them rather than an unknown cause; a machine-check
 * stop ends the image with a failure status. */
#include "vt3741.h"

#include "zpr_sim.h"

static const struct {
  uint8_t cause;
  uint8_t overtemp;
  uint32_t code;
} causes[] = {
    {ZPR_VT3741_MCP_CPU_HIGH, 1, ZPR_VT3741_CF_MC_CPU_HIGH}, {ZPR_VT3741_MCP_UNIT_HIGH, 2, ZPR_VT3741_CF_MC_UNIT_HIGH},
    {ZPR_VT3741_MCP_WATCHDOG, 0, ZPR_VT3741_CF_MC_WATCHDOG}, {ZPR_VT3741_MCP_VOL_HIGH, 0, ZPR_VT3741_CF_MC_VOL_HIGH},
    {ZPR_VT3741_MCP_CPU_LOW, 0, ZPR_VT3741_CF_MC_CPU_LOW},   {ZPR_VT3741_MCP_UNIT_LOW, 0, ZPR_VT3741_CF_MC_UNIT_LOW},
    {ZPR_VT3741_MCP_VOL_LOW, 0, ZPR_VT3741_CF_MC_VOL_LOW},
};

/* The stop code of a cause byte: the first of the table's bits that is set, else unknown. */
uint32_t vt3741_mc_code(uint8_t cause, uint32_t *overtemp) {
  for (unsigned i = 0; i < sizeof causes / sizeof causes[0]; ++i)
    if (cause & causes[i].cause) {
      *overtemp = causes[i].overtemp;
      return causes[i].code;
    }
  *overtemp = 0;
  return ZPR_VT3741_CF_MC_UNKNOWN;
}

/* The status the image ends with after a machine check: the stop code, never 0. */
int vt3741_mc_exit_status(uint32_t code) { return (int)(code & 0xFFu); }

void vt3741_machine_check_entry(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  uint8_t cause = 0;
  /* Both handshakes are bounded: a controller that no longer answers still stops the unit. */
  vt3741_clr_sys_service_bounded();
  if (vt3741_pic_access_bounded(0x6100, &cause) != 0) cause = 0;
  uint32_t overtemp = 0;
  uint32_t code = vt3741_mc_code(cause, &overtemp);
  if (overtemp) c->overtemp_flag = overtemp;
  c->comm_flag = code;
  sim_log("vt3741: machine check, cause 0x%02x, stop code %u", cause, code);
  if (code == ZPR_VT3741_CF_MC_UNKNOWN) vt3741_power_down();
  vt3741_exit(vt3741_mc_exit_status(code));
}
