/* Slave-firmware images loaded with the application: an image address with bit 28 or 29
 * set is an offset (address - 0x30000000) into that data, valid only until the slave boot
 * has been acknowledged. An address that is no offset into the data (one of the two bits
 * alone, or past its size) is refused (2) rather than read outside it. */
#include "vt3615.h"
#include "zpr_sim.h"

#define SLVFW_MARK 0x30000000u

int vt3615_slave_fw_image(const uint32_t **image) {
  uint32_t address = sim_ptr_to_board(*image);
  if (!(address & SLVFW_MARK)) return 0;
  if (!vt3615_cfg_section->slv_boot_flag) return 1;
  if (address < SLVFW_MARK || address - SLVFW_MARK >= vt3615_cfg_section->slvfw_size) return 2;
  *image = sim_board_to_ptr(vt3615_cfg_section->slvfw_start + (address - SLVFW_MARK));
  return 0;
}
