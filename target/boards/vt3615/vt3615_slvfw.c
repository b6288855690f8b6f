/* Slave-firmware images loaded with the application: an image address with bit 28 or 29
 * set is an offset (address - 0x30000000) into that data, valid only until the slave boot
 * has been acknowledged. */
#include "vt3615.h"
#include "zpr_sim.h"

#define SLVFW_MARK 0x30000000u

int vt3615_slave_fw_image(const uint32_t **image) {
  uint32_t address = sim_ptr_to_board(*image);
  if (!(address & SLVFW_MARK)) return 0;
  if (!vt3615_cfg_section->slv_boot_flag) return 1;
  *image = sim_board_to_ptr(vt3615_cfg_section->slvfw_start + (address - SLVFW_MARK));
  return 0;
}
