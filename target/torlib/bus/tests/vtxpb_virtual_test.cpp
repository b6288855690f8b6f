// Custom bus configuration, the register emulator and virtual boards: the revisions that
// can emulate, the configuration block, custom base tables (real, virtual, missing,
// duplicate, too many, no emulation), the emulated slot's answers, and a second core
// joining the first core's emulated slot, the last one to leave switching it off.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bus_launch.hpp"
#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"

namespace {

using ktest::MessageCapture;

// Registers the board's module entry on the first call and afterwards overwrites only the three
// version fields of that same entry. A test can thus switch revisions repeatedly without adding a
// second entry.
void set_revision(unsigned major, unsigned minor, unsigned sub) {
  vcm_module_descriptor_struct* board = vcm_module_find(XPB_BOARD_VCM_ID, nullptr);
  if (!board) board = vcm_module_register(XPB_BOARD_VCM_ID, nullptr, "VT3626", major, minor, sub, 15, 0, 0, 0, 0);
  ASSERT_NE(board, nullptr);
  board->version_major = static_cast<uint8_t>(major);
  board->version_minor = static_cast<uint8_t>(minor);
  board->version_sub = static_cast<uint8_t>(sub);
}

uint32_t control() { return sim_reg_read32(XPB_EMULATOR_CONTROL); }
// Each slot has eight 32-bit words, so slots lie 32 bytes apart: word 7 of slot 7 is at offset 7 *
// 32 + 28 = 252.
uint32_t emulation_word(unsigned slot, unsigned i) { return sim_reg_read32(XPB_EMULATOR_DATA + slot * 32u + 4u * i); }

// Needed before each case as well as between tests, because the tables, the owner word and the
// emulator registers are global and outlive a test.
void reset_bus_state() {
  // Emulation goes off before the words are cleared, so no slot is still enabled while its words
  // change.
  sim_reg_write32(XPB_EMULATOR_CONTROL, 0);
  for (unsigned s = 0; s < 16; ++s)
    for (unsigned i = 0; i < 8; ++i) sim_reg_write32(XPB_EMULATOR_DATA + s * 32u + 4u * i, 0);
  xpb_virtual_owner = 0;
  xpb_peripheral_init = 0;
  xpb_virtual_boards = 0;
  // Type 0 at an index below the first board entry stands for no board: it empties the whole
  // configuration block, so the next build does not see the previous case's entries.
  xpb_write_custom_entry(0, 0, 0, 0, 0);
}

// The simulated bus is set up once for the suite: slots 0, 2 and 3 hold known boards, slot 4 holds
// an id of no known type, and the others are empty. Slot 1 is therefore the first empty slot,
// which the virtual board cases count on. Revision and bus state are set anew for each test.
class Virtual : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    sim_xpb_slot_set(0, 0x10000000u, XPB_VT6411);
    sim_xpb_slot_set(2, 0xE1000000u, XPB_VT6501);
    sim_xpb_slot_set(3, 0xED100000u, XPB_VT583);
    sim_xpb_slot_set(4, 0xEB000000u, 0);
    sim_xpb_scanner_refresh();
  }
  void SetUp() override {
    set_revision(3, 3, 12);
    reset_bus_state();
  }
  void TearDown() override { reset_bus_state(); }
};

TEST_F(Virtual, OnlyNewEnoughProcessorBoardsEmulate) {
  struct Case {
    unsigned major, minor, sub;
    int available;
  };
  // The rule is not a plain version comparison: 3.3 qualifies from sub-version 12, 3.4.20 does not
  // qualify although it is higher, and 3.5 and 4.0 do from sub-version 0.
  const Case cases[] = {{3, 3, 11, 0}, {3, 3, 12, 1}, {3, 4, 20, 0}, {3, 5, 0, 1}, {4, 0, 0, 1}, {2, 9, 99, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.sub));
    set_revision(c.major, c.minor, c.sub);
    // A fresh capture for each case, so a warning from an earlier revision cannot satisfy or spoil
    // the check below.
    MessageCapture m;
    EXPECT_EQ(xpb_emulator_is_available(), c.available);
    EXPECT_EQ(xpb_emulator_check(), c.available ? 0 : -1);
    EXPECT_EQ(m.contains(MSG_CLASS_WARNING, 5, 0,
                         "    Can't enable XPB-register emulation! VT3626 revision 3.3.12 and newer required."),
              !c.available);
  }
}

TEST_F(Virtual, TheConfigurationBlockTakesEntriesOnlyWhereTheyFit) {
  EXPECT_EQ(xpb_check_custom_entries(), -1);  // as built
  // Words 0 and 1 hold the marker and the count, and board entries use indexes 2 to 201, which
  // makes 200 boards. Index 202 is the end mark and must survive a refused write.
  EXPECT_EQ(xpb_write_custom_entry(202, XPB_VT6411, 0, 0, 0), -1);
  EXPECT_EQ(xpb_write_custom_entry(-3, XPB_VT6411, 0, 0, 0), -1);
  EXPECT_EQ(xpb_slot_custom_board_info[0], XPB_CUSTOM_AS_BUILT);
  EXPECT_EQ(xpb_slot_custom_board_info[202], XPB_CUSTOM_END);
  // The result is the entry's position counted from one: index 4 gives 4 - 2 + 1 = 3. The slot
  // argument 0x13 is cut to its low four bits and stored as 3.
  EXPECT_EQ(xpb_write_custom_entry(4, XPB_VT6501, 2, 0x13, XPB_MODE_REAL_OR_VIRTUAL), 3);
  // From the bottom up: slot 3 in the lowest four bits, number 2 in the next four, the type from
  // bit 8, and mode 2 in the top two bits, which gives 0x80000000.
  EXPECT_EQ(xpb_slot_custom_board_info[4], 0x80001123u);
  EXPECT_EQ(xpb_slot_custom_board_info[0], XPB_CUSTOM_MARKER);
  EXPECT_EQ(xpb_slot_custom_board_info[1], 3u);
  EXPECT_EQ(xpb_write_custom_entry(2, XPB_VT6411, 0, 0, 0), 1);
  EXPECT_EQ(xpb_slot_custom_board_info[1], 3u);  // the highest index stays the count
  int type, number, slot, mode;
  // Reading counts boards from zero while writing counts words of the block, so board 2 here is
  // the entry written at index 4.
  xpb_read_custom_entry(2, &type, &number, &slot, &mode);
  EXPECT_EQ(type, XPB_VT6501);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(mode, XPB_MODE_REAL_OR_VIRTUAL);
  MessageCapture m;
  EXPECT_EQ(xpb_check_custom_entries(), 0);
  EXPECT_TRUE(m.contains(MSG_CLASS_INFO, 5, 0, "  Detected custom XPB-bus board configuration in obj-file."));
  // A type 0 write at index 1 clears the entries too, not just the marker: word 4, filled above,
  // reads 0 afterwards.
  EXPECT_EQ(xpb_write_custom_entry(1, 0, 0, 0, 0), 0);
  EXPECT_EQ(xpb_check_custom_entries(), -1);
  EXPECT_EQ(xpb_slot_custom_board_info[4], 0u);
}

struct Entry {
  int type, number_minus_1, slot, mode;
};

TEST_F(Virtual, CustomTablesPlaceRealAndVirtualBoards) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool emulation;
    // Packing type and number into one int works because a number minus one stays below 16; the
    // check loop splits it again with / 16 and % 16. A base of 0 means that no board has that
    // number.
    std::vector<std::pair<int, uint32_t>> bases;  // type * 16 + number - 1, base
    uint32_t virtual_boards;
    const char* warning;
  };
  const uint32_t s0 = xpb_slot_form_base(0), s2 = xpb_slot_form_base(2), s1 = xpb_slot_form_base(1);
  const uint32_t f3 = xpb_fast_form_base(3), f1 = xpb_fast_form_base(1);
  // In the second case neither entry's own slot is used. Slot 5 is empty and slot 0 holds another
  // board, yet both virtual boards land in slot 1, so one emulated slot serves two boards and only
  // bit 1 is set. Boards found on the bus but not listed still get the lowest free number of their
  // type.
  const Case cases[] = {
      {"numbers as given, the rest numbered after them",
       {{XPB_VT6411, 1, 0, XPB_MODE_REAL}, {XPB_VT6501, 0, 2, XPB_MODE_REAL}},
       true,
       {{XPB_VT6411 * 16 + 1, s0}, {XPB_VT6411 * 16 + 0, 0}, {XPB_VT6501 * 16, s2}, {XPB_VT583 * 16, f3}},
       0,
       "    Unknown XPB-bus board type (id = 0xEB000000) at XPB offset 0x40! --> ignored"},
      {"a missing board of mode 2 becomes virtual in the first empty slot",
       {{XPB_VT6230, 0, 5, XPB_MODE_REAL_OR_VIRTUAL}, {XPB_VT6501, 1, 0, XPB_MODE_VIRTUAL}},
       true,
       {{XPB_VT6230 * 16, f1}, {XPB_VT6501 * 16 + 1, s1}, {XPB_VT6501 * 16, s2}, {XPB_VT6411 * 16, s0}},
       1u << 1,
       nullptr},
      {"a missing board of mode 0 is only reported",
       {{XPB_VT6230, 0, 5, XPB_MODE_REAL}},
       true,
       {{XPB_VT6230 * 16, 0}},
       0,
       "    Specified XPB-board [0] type VT6230 is not matching the type of the detected none board at offset 0x50! "
       "--> ignored"},
      {"the same type and number twice",
       {{XPB_VT6501, 0, 2, XPB_MODE_REAL}, {XPB_VT6501, 0, 1, XPB_MODE_VIRTUAL}},
       true,
       {{XPB_VT6501 * 16, s2}},
       0,
       "    Specified [1] address VT6501_1_BASE at XPB-offset 0x10 is already used by a VT6501 board at offset 0x20. "
       "--> ignored"},
      {"no emulation on this revision",
       {{XPB_VT6501, 3, 0, XPB_MODE_VIRTUAL}},
       false,
       {{XPB_VT6501 * 16 + 3, 0}, {XPB_VT6501 * 16, s2}},
       0,
       "    The VT6501 board could not be initialized as virtual VT6501_4_BASE, because XPB-register emulation is not "
       "available! --> ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_bus_state();
    // Revision 3.4.1 falls in the range that cannot emulate, so the virtual entry must be dropped
    // while the real boards keep their bases.
    c.emulation ? set_revision(3, 3, 12) : set_revision(3, 4, 1);
    int index = 2;
    for (const Entry& e : c.entries) xpb_write_custom_entry(index++, e.type, e.number_minus_1, e.slot, e.mode);
    MessageCapture m;
    xpb_build_basetbl();
    // Set even if every entry was ignored: the flag tells that a custom block was used, not that
    // its boards were placed.
    EXPECT_TRUE(xpb_peripheral_init & XPB_INIT_CUSTOM_TABLE);
    for (const auto& [row, base] : c.bases)
      EXPECT_EQ(xpb_basetbl[row / 16][row % 16], base) << xpb_board_name[row / 16] << "_" << row % 16 + 1;
    EXPECT_EQ(xpb_virtual_boards, c.virtual_boards);
    EXPECT_EQ((xpb_peripheral_init & XPB_INIT_VIRTUAL_BOARDS) != 0, c.virtual_boards != 0);
    if (c.warning) { EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0, c.warning)) << c.warning; }
    if (c.virtual_boards) {
      EXPECT_EQ(control(), XPB_EMULATOR_GLOBAL | c.virtual_boards);
      EXPECT_EQ(xpb_virtual_owner, 0x01100001u);  // version 1, slot 1, core 1
      // Each record has bit 16 set, the type from bit 8, the number minus one from bit 4 and the
      // slot in the low four bits. A zero word follows the last record.
      EXPECT_EQ(xpb_slot_virtual_board_info[0], 1u << 16 | XPB_VT6230 << 8 | 0u << 4 | 1u);
      EXPECT_EQ(xpb_slot_virtual_board_info[1], 1u << 16 | XPB_VT6501 << 8 | 1u << 4 | 1u);
      EXPECT_EQ(xpb_slot_virtual_board_info[2], 0u);
      // The emulated slot answers from its eight words; the id register is word 7.
      EXPECT_EQ(sim_reg_read32(s1 + 0x00), 0xEE000003u);
      EXPECT_EQ(sim_reg_read32(s1 + 0x0C), 0xEE000003u);
      EXPECT_EQ(sim_reg_read32(s1 + 0x20), 0xEE000003u);  // word 0 again
      // Offset 0x3C is 60, and 60 - 32 = 28 is word 7, the id register. It reads 0 here, so the id
      // alone does not show which boards are emulated.
      EXPECT_EQ(sim_reg_read32(s1 + 0x3C), 0u);
      sim_reg_write32(s1 + 0x00, 0x1234u);  // swallowed
      EXPECT_EQ(sim_reg_read32(s1 + 0x00), 0xEE000003u);
    } else {
      EXPECT_EQ(control(), 0u);
    }
  }
}

TEST_F(Virtual, TooManyEntriesAreCutAndBadOnesSkipped) {
  xpb_write_custom_entry(2, XPB_VT6411, 0, 0, XPB_MODE_REAL);
  xpb_write_custom_entry(3, 0x30, 0, 6, XPB_MODE_REAL);
  xpb_write_custom_entry(4, XPB_VT6501, 0, 2, XPB_MODE_INVALID);
  // Overwrites the count directly, since the write function cannot produce a count above 200. The
  // build must cut it before walking the entries and store the corrected value back.
  xpb_slot_custom_board_info[1] = 250;
  MessageCapture m;
  xpb_build_basetbl();
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0,
                         "    Number of 250 custom board entries limited to the maximum of 200 boards!"));
  EXPECT_EQ(xpb_slot_custom_board_info[1], 200u);
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0,
                         "    Specified XPB-board [1] contains the unknown board type 48 for the XPB-offset 0x60! --> "
                         "ignored"));
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0,
                         "    Specified XPB-board [2] contains unexpected board mode '3'! --> ignored"));
  EXPECT_EQ(xpb_basetbl[XPB_VT6411][0], xpb_slot_form_base(0));
  // Skipping an entry does not hide the board: the one in slot 2 is still detected and gets number
  // 1.
  EXPECT_EQ(xpb_basetbl[XPB_VT6501][0], xpb_slot_form_base(2));  // numbered as not specified
}

TEST_F(Virtual, BoardEmulationWritesTheTypesIdIntoEveryWord) {
  MessageCapture m;
  // Type 0 is no board, so the call fails and must leave the control register untouched.
  EXPECT_EQ(xpb_emulator_board_init(7, 0), -1);
  EXPECT_EQ(control(), 0u);
  ASSERT_EQ(xpb_emulator_board_init(7, XPB_VT6230), 0);
  xpb_emulator_global_enable();
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(emulation_word(7, i), 0xED000000u) << i;
  EXPECT_EQ(control(), XPB_EMULATOR_GLOBAL | 1u << 7);
  EXPECT_EQ(xpb_id_register_read(7), 0xED000000u);
  const uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 0xE2000000u};
  xpb_emulator_slot_init(9, words);  // keeps slot 7
  EXPECT_EQ(control(), XPB_EMULATOR_GLOBAL | 1u << 7 | 1u << 9);
  EXPECT_EQ(xpb_id_register_read(9), 0xE2000000u);
  xpb_emulator_disable_slot(7);
  EXPECT_EQ(control(), XPB_EMULATOR_GLOBAL | 1u << 9);
  EXPECT_EQ(xpb_spinlock_slot_owner, 1);
}

// ---- two cores ------------------------------------------------------------------------

constexpr unsigned kFirstBuilt = 0, kSecondBuilt = 1, kSecondLeft = 2;

// Both cores run this same body and part at the core number. The scratch flags fix the order: the
// first core builds, the second joins and leaves, then the first reads the users again and leaves
// last.
TEST(Core, DISABLED_JoinTheEmulatedSlot) {
  ktest_boot();
  set_revision(3, 5, 0);
  xpb_write_custom_entry(2, XPB_VT6501, 0, 0, XPB_MODE_VIRTUAL);
  unsigned me = static_cast<unsigned>(xpb_get_core_id());
  uint32_t mask, slot, version;
  if (me == 1) {
    xpb_build_basetbl();
    // Word 1 of slot 1. If the joining core initialised the slot again instead of sharing it, this
    // value would be lost, and the second core's report would show it.
    sim_reg_write32(XPB_EMULATOR_DATA + 1 * 32 + 4, 0xABCD0001u);  // a word the first core's boards rely on
    // Release order makes the table and the word above visible before the flag is.
    __atomic_store_n(&bustest::scratch(kFirstBuilt), 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(bustest::wait_for(kSecondLeft));
    xpb_read_virtual_board_emulation_user(&mask, &slot, &version);
    bustest::say("first after second left mask=" + std::to_string(mask) + " control=" + std::to_string(control()));
    xpb_core_cleanup();
    xpb_read_virtual_board_emulation_user(&mask, &slot, &version);
    bustest::say("first left mask=" + std::to_string(mask) + " control=" + std::to_string(control()));
    return;
  }
  // Without this wait the second core could build first and become the one that sets up the slot.
  ASSERT_TRUE(bustest::wait_for(kFirstBuilt));
  xpb_build_basetbl();
  xpb_read_virtual_board_emulation_user(&mask, &slot, &version);
  bustest::say("second joined mask=" + std::to_string(mask) + " slot=" + std::to_string(slot) +
               " version=" + std::to_string(version) + " word1=" + std::to_string(emulation_word(1, 1)) +
               " base=" + std::to_string(xpb_basetbl[XPB_VT6501][0] == xpb_slot_form_base(1)));
  xpb_core_cleanup();
  __atomic_store_n(&bustest::scratch(kSecondLeft), 1u, __ATOMIC_RELEASE);
}

TEST(MultiCore, ASecondCoreJoinsTheEmulatedSlotAndTheLastOneSwitchesItOff) {
  bustest::Launch r = bustest::launch(2, {"0=VT6411"}, "DISABLED_JoinTheEmulatedSlot");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Mask 3 is bit 0 for core 1 plus bit 1 for core 2, and 2882338817 is 0xABCD0001, the word
  // written by the first core.
  EXPECT_NE(r.out.find("second joined mask=3 slot=1 version=1 word1=2882338817 base=1"), std::string::npos) << r.out;
  // 65538 is 0x10002: the global enable bit plus bit 1 for slot 1, so emulation stays on while one
  // user remains.
  EXPECT_NE(r.out.find("first after second left mask=1 control=65538"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first left mask=0 control=0"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Run by the configuration tool's test on a copy of this executable whose block it filled.
TEST(ImageFile, DISABLED_PrintTheTable) {
  ktest_boot();
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  sim_xpb_slot_set(2, 0xE1000000u, XPB_VT6501);
  sim_xpb_scanner_refresh();
  set_revision(3, 3, 12);
  xpb_build_basetbl();
  bustest::say("custom=" + std::to_string((xpb_peripheral_init & XPB_INIT_CUSTOM_TABLE) != 0));
  // Type 0 means no known board, so the listing starts at 1. Zero bases are skipped, and numbers
  // are printed from one.
  for (int t = 1; t < XPB_BOARD_TYPES; ++t)
    for (int n = 0; n < XPB_BOARD_NUMBERS; ++n)
      if (xpb_basetbl[t][n]) {
        char line[96];
        std::snprintf(line, sizeof line, "%s_%d 0x%08X%s", xpb_board_name[t], n + 1, xpb_basetbl[t][n],
                      xpb_slot_is_virtual(xpb_address_slot(xpb_basetbl[t][n])) ? " virtual" : "");
        bustest::say(line);
      }
  xpb_core_cleanup();
}

}  // namespace
