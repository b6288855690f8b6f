// Slave DSP image addresses into the slave-firmware data: rebased while the slave boot
// runs, refused after it finished; other addresses as given; addresses that are no offset
// into the data (one of the two bits alone, past its size) refused.
#include <gtest/gtest.h>

#include "vt3615.h"
#include "zpr_sim.h"

namespace {

const uint32_t* at(uint32_t address) { return static_cast<const uint32_t*>(sim_board_to_ptr(address)); }

TEST(Vt3615SlaveFirmware, RebasedWhileTheSlaveBootRunsRefusedAfter) {
  const uint32_t saved_start = vt3615_cfg_section->slvfw_start, saved_flag = vt3615_cfg_section->slv_boot_flag,
                 saved_info = vt3615_cfg_section->memptr_hostmem_info_addr,
                 saved_size = vt3615_cfg_section->slvfw_size;
  const uint32_t start = 0x00600000u;
  vt3615_cfg_section->slvfw_start = start;
  vt3615_cfg_section->slvfw_size = 0x2000;
  vt3615_cfg_section->slv_boot_flag = 1;
  struct Row {
    uint32_t given, booting;
  } rows[] = {{0x30000000u, start},
              {0x30000040u, start + 0x40},
              {0x30001234u, start + 0x1234},
              {0x00500000u, 0x00500000u},
              {0x0FFFFFFCu, 0x0FFFFFFCu}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.given);
    const uint32_t* image = at(r.given);
    EXPECT_EQ(vt3615_slave_fw_image(&image), 0);
    EXPECT_EQ(sim_ptr_to_board(image), r.booting);
  }
  for (uint32_t outside : {0x10000040u, 0x20000040u, 0x30002000u, 0x3FFFFFFCu}) {
    SCOPED_TRACE(outside);
    const uint32_t* image = at(outside);
    EXPECT_EQ(vt3615_slave_fw_image(&image), 2);
    EXPECT_EQ(sim_ptr_to_board(image), outside) << "left as given";
  }
  vt3615_slv_boot_finished();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.given);
    const uint32_t* image = at(r.given);
    const bool slave_fw = (r.given & 0x30000000u) != 0;
    EXPECT_EQ(vt3615_slave_fw_image(&image), slave_fw ? 1 : 0);
    EXPECT_EQ(sim_ptr_to_board(image), r.given) << "left as given";
  }
  vt3615_cfg_section->slvfw_start = saved_start;
  vt3615_cfg_section->slv_boot_flag = saved_flag;
  vt3615_cfg_section->slvfw_size = saved_size;
  vt3615_cfg_section->memptr_hostmem_info_addr = saved_info;
}

}  // namespace
