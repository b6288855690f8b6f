// The bus print of a populated bus, on a single-core and on a multi-core board (owners,
// the register emulator and an emulated slot), and the base-table print, against golden
// files. ZPR_UPDATE_GOLDEN=1 writes the files instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "init3626.h"
#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "zpr_base.h"
#include "zpr_xpb_sim.h"

namespace {

// The processor board's register emulator, as the simulator has it.
uint32_t emulator_control() { return sim_reg_read32(XPB_EMULATOR_CONTROL); }
void set_emulator_control(uint32_t v) { sim_reg_write32(XPB_EMULATOR_CONTROL, v); }

std::string transcript(const ktest::MessageCapture& capture) {
  std::ostringstream out;
  for (const auto& m : capture.messages())
    out << m.message_class << ' ' << m.module << ' ' << m.number << " \"" << m.text << "\"\n";
  return out.str();
}

void expect_golden(const std::string& name, const std::string& text) {
  std::string path = std::string(ZPR_XPB_GOLDEN_DIR) + "/" + name;
  const char* update = std::getenv("ZPR_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(path) << text;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << path;
}

class BusPrint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    struct Board {
      unsigned slot;
      uint32_t id;
      int32_t type;
    };
    for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    for (Board b :
         {Board{0, 0xED000203u, XPB_VT6230}, Board{2, 0xEC000000u, XPB_VT6471}, Board{3, 0xF0000000u, XPB_VT6430S},
          Board{5, 0xEE120000u, 0}, Board{9, 0xED000205u, XPB_VT6230}, Board{12, 0xED100000u, XPB_VT583}})
      sim_xpb_slot_set(b.slot, b.id, b.type);
    sim_xpb_scanner_refresh();
    xpb_peripheral_init = 0;
    xpb_virtual_boards = 0;
    xpb_build_basetbl();
    *vt3626_cfg_word(0x4AC) = 1;
    set_emulator_control(0);
  }
  void TearDown() override {
    *vt3626_cfg_word(0x4AC) = 1;
    for (auto& o : xpb_slot_owner) o = 0;
    xpb_virtual_owner = 0;
    xpb_virtual_boards = 0;
    xpb_slot_virtual_board_info[0] = 0;
  }
};

TEST_F(BusPrint, SingleCore) {
  ktest::MessageCapture capture;
  xpb_bus_info();
  expect_golden("bus_info_single.txt", transcript(capture));
}

// Core 2 drives the second CAN board; slot 8 is emulated for two virtual boards of core 1.
TEST_F(BusPrint, MultiCoreWithAnEmulatedSlot) {
  static bool board_entry =
      vcm_module_register(XPB_BOARD_VCM_ID, nullptr, "VT3626", 4, 0, 0, 15, 0, 0, 0, 0) != nullptr;
  ASSERT_TRUE(board_entry);
  *vt3626_cfg_word(0x4AC) = 2;
  xpb_slot_owner[0] = 1;
  xpb_slot_owner[9] = 2;
  xpb_slot_owner[12] = 1;
  set_emulator_control(XPB_EMULATOR_GLOBAL | 1u << 8);  // slot 8 emulated: its id would read 0
  xpb_virtual_owner = 0x01800001u;
  xpb_virtual_boards = 1u << 8;
  xpb_basetbl[XPB_VT6230][2] = xpb_fast_form_base(8);
  xpb_basetbl[XPB_VT6222][0] = xpb_fast_form_base(8);
  xpb_slot_basetbl_info[8] = XPB_VT6222 << 16;
  xpb_slot_virtual_board_info[0] = 1u << 16 | XPB_VT6230 << 8 | 2u << 4 | 8;
  xpb_slot_virtual_board_info[1] = 1u << 16 | XPB_VT6222 << 8 | 0u << 4 | 8;
  xpb_slot_virtual_board_info[2] = 0;
  ktest::MessageCapture capture;
  xpb_bus_info();
  expect_golden("bus_info_multi.txt", transcript(capture));
  EXPECT_EQ(emulator_control(), XPB_EMULATOR_GLOBAL | 1u << 8);  // back on after the raw id read

  capture.clear();
  xpb_basetable_info();
  expect_golden("basetable_info.txt", transcript(capture));
}

}  // namespace
