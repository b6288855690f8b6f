// The engine HIL board's slave DSP loader on a VT3615, against the board model in a slot:
// an image address into the slave-firmware data loads from that data while the slave boot
// runs, and after the boot finished the same load is refused with error 107, which ends
// the application unless avoid-exit is set; any other address loads as given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vt3615.h"
#include "vt6230.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6230.h"

namespace {

constexpr unsigned kSlot = 6;
constexpr uint32_t kOffset = 0x40;  // of the image in the slave-firmware data
constexpr uint32_t kWords = 6;
const std::string kRefused = "vt6230_slave_dsp_appl_load(0x60): slave-load has already been acknowledged!";

uint32_t base() { return xpb_fast_form_base(kSlot); }
uint32_t dsp(uint32_t w) { return *sim_vt6230_word(kSlot, VT6230_DSP_MEMORY + 4 * w); }

// The slave-firmware data loaded with the application, and an image outside it.
uint32_t slave_fw[64];
uint32_t plain[1 + kWords];

const uint32_t* at(uint32_t address) { return static_cast<const uint32_t*>(sim_board_to_ptr(address)); }

// An image of kWords words with the given first word at byte offset `offset` of `area`.
void image_into(uint32_t* area, uint32_t offset, uint32_t first) {
  uint32_t* img = area + offset / 4;
  img[0] = 4 * kWords;
  for (uint32_t i = 0; i < kWords; ++i) img[1 + i] = first + i;
}

bool dsp_holds(uint32_t first) {
  for (uint32_t i = 0; i < kWords; ++i)
    if (dsp(i) != first + i) return false;
  return true;
}

// A VT6230 in its slot, initialised, its DSP answering at once; the slave boot running
// with its data at slave_fw.
void plug_and_boot() {
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  sim_xpb_slot_set(kSlot, VT6230_ID | 5u << 9 | 2u << 1, VT6230_TYPE);
  ASSERT_EQ(sim_vt6230_set(kSlot), 0);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  vt6230_init(base());
  ASSERT_EQ(xpb_exit_val, 0);
  sim_vt6230_dsp_start_after(kSlot, 0);
  image_into(slave_fw, kOffset, 0x5F000000u);
  image_into(plain, 0, 0xA0000000u);
  vt3615_cfg_section->slvfw_start = sim_ptr_to_board(slave_fw);
  vt3615_cfg_section->slvfw_size = sizeof slave_fw;
  vt3615_cfg_section->slv_boot_flag = 1;
}

TEST(Vt6230On3615, SlaveFirmwareAddressesWhileTheBootRunsRefusedAfter) {
  xpb_avoid_exit = 1;
  plug_and_boot();
  ktest::MessageCapture msgs;

  vt6230_slave_dsp_appl_load(base(), at(0x30000000u + kOffset));
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(vt6230_appl_ptr, slave_fw + kOffset / 4) << "the rebased address is the one kept";
  EXPECT_TRUE(dsp_holds(0x5F000000u)) << "loaded from the slave-firmware data";

  vt6230_slave_dsp_appl_load(base(), plain);
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(vt6230_appl_ptr, plain);
  EXPECT_TRUE(dsp_holds(0xA0000000u));

  // An address with only one of the two bits, or past the data, is no image in it.
  for (uint32_t outside : {0x10000000u + kOffset, 0x30000000u + uint32_t(sizeof slave_fw)}) {
    SCOPED_TRACE(outside);
    xpb_exit_val = 0;
    msgs.clear();
    vt6230_slave_dsp_appl_load(base(), at(outside));
    EXPECT_EQ(xpb_exit_val, 1);
    EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 103, "vt6230_slave_dsp_appl_load(0x60): Load error at offset #0!"));
    EXPECT_EQ(vt6230_appl_ptr, nullptr);
  }
  image_into(plain, 0, 0xA0000000u);
  xpb_exit_val = 0;
  vt6230_slave_dsp_appl_load(base(), plain);
  ASSERT_TRUE(dsp_holds(0xA0000000u));

  vt3615_slv_boot_finished();
  msgs.clear();
  vt6230_slave_dsp_appl_load(base(), at(0x30000000u + kOffset));
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 107, kRefused));
  EXPECT_EQ(vt6230_appl_ptr, plain) << "nothing of the refused load kept";
  EXPECT_TRUE(dsp_holds(0xA0000000u)) << "nor loaded";

  // An ordinary image still loads after the boot.
  xpb_exit_val = 0;
  image_into(plain, 0, 0xB0000000u);
  vt6230_slave_dsp_appl_load(base(), plain);
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_TRUE(dsp_holds(0xB0000000u));
}

TEST(Vt6230On3615, DISABLED_RefusedLoadChild) {
  xpb_avoid_exit = 0;
  plug_and_boot();
  vt3615_slv_boot_finished();
  vt6230_slave_dsp_appl_load(base(), at(0x30000000u + kOffset));
  std::fprintf(stderr, "returned\n");
}

TEST(Vt6230On3615, RefusedLoadEndsTheApplication) {
  const ktest::ChildResult r = ktest::run_disabled_test("Vt6230On3615.DISABLED_RefusedLoadChild");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error (5, 107): " + kRefused), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
}

}  // namespace
