// Board identification by the id register, the base table built from slot lists, board
// addresses by id (through the table and by the raw register scan) and the slot getters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "zpr_xpb_sim.h"

namespace {

// The tests place simulated boards in the 16 bus slots, let the code under test build its base
// table, and compare the bases, per-slot type words, messages and address lookups with fixed
// values. Apart from the fatal cases, they share one process, so the fixture empties the slots and
// clears the global flags around each test. Boards go in through build(), which sets the id
// registers and scan types before the table is made, and bases() reads the result back by name.
// Errors that end the application are run as disabled tests in a child process.
struct Board {
  unsigned slot;
  uint32_t id;
  // This can disagree with the id on purpose: the table takes its type from the list, so a test
  // can feed it 77 or the second type of a pair.
  int32_t type;  // the scan's result in the slot list
};

class Table : public ::testing::Test {
 protected:
  // Booting happens once for the suite, so whatever a test leaves in the simulator or the globals
  // stays there until SetUp resets it.
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    // This empties the bus but does not touch xpb_basetbl. A test that reads bases has to call
    // build() first.
    for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    sim_xpb_scanner_refresh();
    xpb_peripheral_init = 0;
    xpb_avoid_exit = 0;
    xpb_exit_val = 0;
    xpb_virtual_boards = 0;
  }
  // The same reset runs afterwards so that boards and flags do not reach other suites in this
  // executable.
  void TearDown() override { SetUp(); }

  // Boards on the bus and in the scan's list, then the table built from them.
  static void build(std::initializer_list<Board> boards) {
    for (const Board& b : boards) sim_xpb_slot_set(b.slot, b.id, b.type);
    // The refresh has to come between the slot changes and the build, because the build works from
    // the scanner's list.
    sim_xpb_scanner_refresh();
    xpb_build_basetbl();
  }

  // Every non-zero base as "NAME_n" -> base.
  static std::map<std::string, uint32_t> bases() {
    std::map<std::string, uint32_t> m;
    // The second index counts from 0 and the names from 1, so xpb_basetbl[t][0] becomes "_1". A
    // base of 0 stands for no board.
    for (int t = 0; t < XPB_BOARD_TYPES; ++t)
      for (int n = 0; n < XPB_BOARD_NUMBERS; ++n)
        if (xpb_basetbl[t][n]) m[std::string(xpb_board_name[t]) + "_" + std::to_string(n + 1)] = xpb_basetbl[t][n];
    return m;
  }
};

TEST_F(Table, TheIdRuleMapsEveryBandToItsType) {
  struct Case {
    uint32_t id;
    int type;
  };
  // In the 0xED band the lower half of the id is ignored: 0xED000203 gives the same type as
  // 0xED000000, while 0xED100000 gives another. Type 0 means unknown and -1 an empty slot, which
  // needs all 32 bits set: 0xFFFFFFFE is already unknown.
  const Case cases[] = {
      {0xFFFFFFFFu, -1},                                       // empty slot
      {0xF0000000u, XPB_VT6430S}, {0xF3000000u, XPB_VT6430S},  // 0xF0..0xFE: always the first of the pair
      {0xFE123456u, XPB_VT6430S}, {0xFF000000u, 0},           {0xFFFFFFFEu, 0},          {0xED000000u, XPB_VT6230},
      {0xED000203u, XPB_VT6230},  // 0xED band: bits 16..31
      {0xED100000u, XPB_VT583},   {0xED030000u, XPB_VT6450},  {0xED0B0000u, 0},          {0xEE010000u, 0},
      {0xEF000000u, 0},           {0xE0000000u, XPB_VT6420},  {0xE9123456u, XPB_VT6442}, {0xEC000000u, XPB_VT6471},
      {0xEB000000u, 0},           {0x00000000u, 0},           {0x1ABCDEF0u, XPB_VT6411}, {0xDFFFFFFFu, XPB_VT6461},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    EXPECT_EQ(xpb_board_type_from_id_get(c.id), c.type);
    char name[XPB_NAME_LENGTH];
    EXPECT_EQ(xpb_board_name_from_id_get(c.id, name), c.type);
    EXPECT_STREQ(name, c.type < 0 ? "none" : xpb_board_name[c.type]);
  }
  // The nominal id of each type leads back to that type, except for VT6430 (15). It shares its id
  // band with VT6430S (14), and an id lookup answers with the first of the two.
  for (int t = 1; t <= XPB_VT583; ++t)
    EXPECT_EQ(xpb_board_type_from_id_get(xpb_board_ids[t]), t == XPB_VT6430 ? 14 : t);

  struct Named {
    int type, result;
    const char* name;
  };
  // By type number VT6430 does keep its own name. The values next to the valid range, -2 and 42,
  // fall back to 0, whereas -1 is a valid answer for an empty slot.
  for (Named n : {Named{-2, 0, "unknown"}, Named{-1, -1, "none"}, Named{0, 0, "unknown"}, Named{15, 15, "VT6430"},
                  Named{41, 41, "VT583"}, Named{42, 0, "unknown"}, Named{1000, 0, "unknown"}}) {
    char name[XPB_NAME_LENGTH];
    // The filler makes the string comparison fail if a name is left unwritten or without its
    // terminator.
    std::memset(name, 'X', sizeof name);
    EXPECT_EQ(xpb_check_board_type(n.type), n.result);
    EXPECT_EQ(xpb_board_name_from_type_get(n.type, name), n.result);
    EXPECT_STREQ(name, n.name);
  }
}

TEST_F(Table, BoardsAreNumberedPerTypeInSlotOrder) {
  // Slot 2 is listed after slot 9 to show that list order does not matter. A fast board's base is
  // 0x08000000 + slot * 0x800000, so slot 3 gives 0x09800000; the others use 0x11000000 + slot *
  // 0x40, so slot 12 gives 0x11000300.
  build({{3, 0xED000000u, XPB_VT6230},
         {9, 0xED000203u, XPB_VT6230},
         {2, 0xEC000000u, XPB_VT6471},
         {12, 0x10000000u, XPB_VT6411}});
  std::map<std::string, uint32_t> want = {
      {"VT6230_1", 0x09800000u}, {"VT6230_2", 0x0C800000u}, {"VT6471_1", 0x11000080u}, {"VT6411_1", 0x11000300u}};
  EXPECT_EQ(bases(), want);
  // The upper half of the word is the type and the lower half the board number counted from 0. The
  // second VT6230, in slot 9, therefore reads 29 << 16 | 1.
  EXPECT_EQ(xpb_slot_basetbl_info[3], 29u << 16);
  EXPECT_EQ(xpb_slot_basetbl_info[9], 29u << 16 | 1);
  EXPECT_EQ(xpb_slot_basetbl_info[2], 28u << 16);
  EXPECT_EQ(xpb_slot_basetbl_info[0], 0xFFFF0000u);  // empty: type -1, no number
  EXPECT_EQ(xpb_board_type_from_slot_get(9), XPB_VT6230);
  EXPECT_EQ(xpb_board_type_from_slot_get(0), -1);

  vcm_module_descriptor_struct* e = vcm_module_find(XPB_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "XPB Bus Access Module");
  EXPECT_EQ(e->version_word, 0x0201020Fu);
  EXPECT_EQ(e->status, 1u);
  bool under = false;
  // Walks the children of the torlib entry to prove that the module was hung below it and not
  // merely registered somewhere.
  for (auto* c = vcm_entry_at(vcm_module_find(VCM_ID_TORLIB, nullptr)->first_child); c;
       c = vcm_entry_at(c->next_sibling))
    under |= c == e;
  EXPECT_TRUE(under);
  xpb_build_basetbl();  // a second build keeps the one entry and gives the same table
  // The search starts from the entry already found, so null means that no second one with this id
  // follows it.
  EXPECT_EQ(vcm_module_find(XPB_VCM_ID, e), nullptr);
  EXPECT_EQ(bases(), want);
}

// Both rows of the VT6430 pair list every board of that id; the slot keeps the type the
// scan found there.
TEST_F(Table, ThePairIsEnteredInBothRows) {
  // The pair shares one numbering: slot 6 is the only one scanned as VT6430, yet it gets number 1
  // because slot 4 already took 0.
  build({{4, 0xF0000000u, XPB_VT6430S}, {6, 0xF2000000u, XPB_VT6430}, {11, 0xF3000000u, XPB_VT6430S}});
  std::map<std::string, uint32_t> want = {{"VT6430S_1", 0x11000100u}, {"VT6430S_2", 0x11000180u},
                                          {"VT6430S_3", 0x110002C0u}, {"VT6430_1", 0x11000100u},
                                          {"VT6430_2", 0x11000180u},  {"VT6430_3", 0x110002C0u}};
  EXPECT_EQ(bases(), want);
  EXPECT_EQ(xpb_slot_basetbl_info[4], 14u << 16);
  EXPECT_EQ(xpb_slot_basetbl_info[6], 15u << 16 | 1);
  EXPECT_EQ(xpb_slot_basetbl_info[11], 14u << 16 | 2);
  char name[XPB_NAME_LENGTH];
  EXPECT_EQ(xpb_board_name_from_slot_get(6, name), XPB_VT6430);
  EXPECT_STREQ(name, "VT6430");

  // With an explicit number the counters must stay untouched, since they supply the next number
  // only when none is given. Slot 13 gives 0x11000000 + 13 * 0x40 = 0x11000340.
  int counters[XPB_BOARD_TYPES] = {};
  xpb_set_base_addr(XPB_VT6430, counters, 13, 5);  // a given number goes to both rows
  EXPECT_EQ(xpb_basetbl[XPB_VT6430][5], 0x11000340u);
  EXPECT_EQ(xpb_basetbl[XPB_VT6430S][5], 0x11000340u);
  EXPECT_EQ(counters[XPB_VT6430] + counters[XPB_VT6430S], 0);
  xpb_set_base_addr(XPB_VT6430, counters, 13, 16);  // no 17th board
  // Like the number 16 above, type 42 and slot 16 each lie one past their limit. The calls must be
  // ignored without using up a board number.
  xpb_set_base_addr(42, counters, 13, -1);
  xpb_set_base_addr(XPB_VT6230, counters, 16, -1);
  EXPECT_EQ(counters[XPB_VT6230], 0);
}

TEST_F(Table, UnknownBoardsGetNoBaseAndAreReportedOnlyWhenVerbose) {
  {
    // The block ends this capture before the verbose one below begins, so each sees only its own
    // build.
    ktest::MessageCapture capture;
    build({{5, 0xEE120000u, 0}, {7, 0x12345678u, 77}, {8, 0xED000000u, XPB_VT6230}});
    EXPECT_TRUE(capture.messages().empty());
  }
  EXPECT_EQ(bases(), (std::map<std::string, uint32_t>{{"VT6230_1", 0x0C000000u}}));
  EXPECT_EQ(xpb_slot_basetbl_info[5], 0u);
  EXPECT_EQ(xpb_slot_basetbl_info[7], 0u);  // a type out of range counts as unknown
  EXPECT_EQ(xpb_board_type_from_slot_get(5), 0);

  xpb_peripheral_init = XPB_INIT_VERBOSE;
  ktest::MessageCapture capture;
  xpb_build_basetbl();
  // Two warnings for the unknown boards and one line for the VT6230; empty slots report nothing.
  // The offset in the text is slot * 0x10, so slot 5 shows as 0x50.
  ASSERT_EQ(capture.messages().size(), 3u);
  EXPECT_TRUE(capture.contains(MSG_CLASS_WARNING, 5, 0,
                               "  Unknown XPB-bus board type (id = 0xEE120000) at XPB offset 0x50! --> ignored"));
  EXPECT_TRUE(capture.contains(MSG_CLASS_WARNING, 5, 0,
                               "  Unknown XPB-bus board type (id = 0x12345678) at XPB offset 0x70! --> ignored"));
  EXPECT_TRUE(capture.contains(MSG_CLASS_INFO, 5, 0, "  At XPB offset 0x80: VT6230_1_BASE = 0x0C000000"));
}

TEST_F(Table, AMissingOrShortSlotListIsReported) {
  vcm_module_descriptor_struct* scanner = vcm_module_find(XPB_SCANNER_VCM_ID, nullptr);
  ASSERT_NE(scanner, nullptr);
  // Kept because the loop overwrites the size. The checks inside the loop are all EXPECTs, so a
  // failure still reaches the line that puts it back.
  uint32_t size = scanner->data_size;
  for (uint32_t cut : {0u, 120u}) {
    SCOPED_TRACE(cut);
    scanner->data_size = cut;
    // With this flag set, a fatal error stores 1 in xpb_exit_val and returns; without it the
    // process would end here.
    xpb_avoid_exit = 1;
    xpb_exit_val = 0;
    ktest::MessageCapture capture;
    xpb_build_basetbl();
    EXPECT_EQ(xpb_exit_val, 1);
    EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, -61, "xpb_build_basetbl():XPB bus scanner not initialized!"));
    // Cleared so that the 1 expected next can only come from xpb_bus_info().
    xpb_exit_val = 0;
    xpb_bus_info();
    EXPECT_EQ(xpb_exit_val, 1);
    EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, 200, "xpb_bus_info(): XPB-bus scanner not initialized."));
  }
  scanner->data_size = size;
}

TEST(TableFatal, DISABLED_NoSlotList) {
  ktest_boot();
  vcm_module_find(XPB_SCANNER_VCM_ID, nullptr)->data_offset = 0;
  xpb_build_basetbl();
}
TEST(TableFatal, DISABLED_BoardNumberOutOfRange) {
  ktest_boot();
  get_peripheral_addr(0xED000000u, 17);
}

// Each case ends its own process, so it runs in a child, and the parent judges it by exit code and
// error output.
TEST(TableFatal, FatalErrorsEndTheApplication) {
  ktest::ChildResult a = ktest::run_disabled_test("TableFatal.DISABLED_NoSlotList");
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_NE(a.err.find("xpb_build_basetbl():XPB bus scanner not initialized!"), std::string::npos) << a.err;
  ktest::ChildResult b = ktest::run_disabled_test("TableFatal.DISABLED_BoardNumberOutOfRange");
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_NE(b.err.find("get_peripheral_addr():Board number '17' out of range (1 .. 16)!"), std::string::npos) << b.err;
}

TEST_F(Table, AddressesByIdComeFromTheTable) {
  build({{3, 0xED000102u, XPB_VT6230}, {9, 0xED000203u, XPB_VT6230}, {2, 0xEC000000u, XPB_VT6471}});
  EXPECT_EQ(get_peripheral_addr(0xED000000u, 1), 0x09800000u);
  EXPECT_EQ(get_peripheral_addr(0xED000000u, 2), 0x0C800000u);
  EXPECT_EQ(get_peripheral_addr(0xED00FFFFu, 2), 0x0C800000u);  // the row is found by bits 16..31
  EXPECT_EQ(get_peripheral_addr(0xEC000000u, 1), 0x11000080u);
  {
    ktest::MessageCapture quiet;
    // A board that does not exist is an ordinary answer and stays silent unless verbose, unlike a
    // number outside 1 to 16, which is fatal.
    EXPECT_EQ(get_peripheral_addr(0xED000000u, 3), XPB_NOT_FOUND);
    EXPECT_TRUE(quiet.messages().empty());
  }
  xpb_peripheral_init = XPB_INIT_VERBOSE;
  ktest::MessageCapture capture;
  EXPECT_EQ(get_peripheral_addr(0xED000000u, 3), XPB_NOT_FOUND);
  EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, -52,
                               "get_peripheral_addr():Can't find XPB bus address for board #3 with ID 0xED000000!"));
  EXPECT_EQ(get_peripheral_addr(0xED000000u, 1), 0x09800000u);
  EXPECT_TRUE(capture.contains(MSG_CLASS_INFO, 5, 0, "Address of board nr. 1 with id = 0xED000000 is 0x09800000."));
  // Marking slot 9 as virtual leaves the address of board 2 unchanged and only adds a suffix to
  // the message.
  xpb_virtual_boards = 1u << 9;
  EXPECT_EQ(get_peripheral_addr(0xED000000u, 2), 0x0C800000u);
  EXPECT_TRUE(
      capture.contains(MSG_CLASS_INFO, 5, 0, "Address of board nr. 2 with id = 0xED000000 is 0x0C800000.  <VIRTUAL>"));

  xpb_avoid_exit = 1;
  for (int n : {0, 17, -1}) {
    xpb_exit_val = 0;
    // A bad number returns 0, not XPB_NOT_FOUND, so callers can meet two different failure values.
    EXPECT_EQ(get_peripheral_addr(0xED000000u, n), 0u);
    EXPECT_EQ(xpb_exit_val, 1);
  }
  EXPECT_TRUE(
      capture.contains(MSG_CLASS_ERROR, 5, -59, "get_peripheral_addr():Board number '17' out of range (1 .. 16)!"));
}

// An id that no row of the table carries: the id registers themselves are scanned, each
// reduced the way the given id asks for.
TEST_F(Table, AddressesOfIdsOutsideTheTableComeFromTheRegisters) {
  // Slots 5, 7 and 12 have scan type 0 and so get no base in the table, which forces the lookup to
  // read their registers. Slots 8 and 10 do have rows.
  build({{5, 0xEE12ABCDu, 0},
         {12, 0xEE120001u, 0},
         {7, 0xEB001234u, 0},
         {8, 0xF3000000u, XPB_VT6430S},
         {10, 0x31000000u, XPB_VT6301}});
  EXPECT_EQ(get_peripheral_addr(0xEE120000u, 1), 0x0A800000u);  // fast form: second nibble E
  EXPECT_EQ(get_peripheral_addr(0xEE120000u, 2), 0x0E000000u);
  // Slot 5 holds 0xEE12ABCD. Its low half is ignored, but 0xEE12 and 0xEE13 differ, so bits 16 to
  // 23 count.
  EXPECT_EQ(get_peripheral_addr(0xEE130000u, 1), XPB_NOT_FOUND);
  EXPECT_EQ(get_peripheral_addr(0xEB000000u, 1), 0x110001C0u);    // top byte, slot form
  EXPECT_EQ(get_peripheral_addr(0xF0100000u, 1), XPB_NOT_FOUND);  // 0xF band reduces to 0xF0000000
  EXPECT_EQ(get_peripheral_addr(0x3D000000u, 1), XPB_NOT_FOUND);
  EXPECT_EQ(get_peripheral_addr(0x30000000u, 1), 0x11000280u);  // a table row after all
  xpb_peripheral_init = XPB_INIT_VERBOSE;
  ktest::MessageCapture capture;
  EXPECT_EQ(get_peripheral_addr(0xEE120000u, 3), XPB_NOT_FOUND);
  // The "[2]" at the end tells a failed register scan from a failed table lookup, whose message is
  // otherwise the same.
  EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, -52,
                               "get_peripheral_addr():Can't find XPB bus address for board #3 with ID 0xEE120000![2]"));
  EXPECT_EQ(get_peripheral_addr(0xEE120000u, 2), 0x0E000000u);
  EXPECT_TRUE(capture.contains(MSG_CLASS_INFO, 5, 0, "Address of board nr. 2 with id = 0xEE120000 is 0x0E000000."));
}

TEST_F(Table, SlotGettersTakeOnlyBusSlots) {
  build({{1, 0xED090000u, XPB_VT6222}, {15, 0x50000000u, XPB_VT6202}});
  // Slot 4 is empty on the bus, so the cases below show that the virtual mark wins over the empty
  // answer.
  xpb_virtual_boards = 1u << 4;
  struct Case {
    unsigned slot;
    int type;
    const char* name;
  };
  for (Case c : {Case{1, XPB_VT6222, "VT6222"}, Case{15, XPB_VT6202, "VT6202"}, Case{0, -1, "none"},
                 Case{4, XPB_TYPE_VIRTUAL, "virtual"}, Case{16, 0, "unknown"}, Case{0xFFFFFFFFu, 0, "unknown"},
                 Case{1000, 0, "unknown"}}) {
    SCOPED_TRACE(c.slot);
    char name[XPB_NAME_LENGTH];
    std::memset(name, 'X', sizeof name);
    EXPECT_EQ(xpb_board_type_from_slot_get(c.slot), c.type);
    EXPECT_EQ(xpb_board_name_from_slot_get(c.slot, name), c.type);
    EXPECT_STREQ(name, c.name);
  }
  struct Address {
    uint32_t address;
    int type;
  };
  // Any address inside a slot's window counts, not just its base: 0x110003FF is the last byte of
  // slot 15. 0x0A000000 lies 4 * 0x800000 above the fast base and so hits virtual slot 4. The
  // invalid ones include the neighbours of both ranges.
  for (Address a :
       {Address{0x11000040u, XPB_VT6222}, Address{0x110003FFu, XPB_VT6202}, Address{0x08800000u, XPB_VT6222},
        Address{0x0FFFFFFFu, XPB_VT6202}, Address{0x0A000000u, XPB_TYPE_VIRTUAL},
        Address{0x11000400u, XPB_TYPE_INVALID_ADDRESS}, Address{0x07FFFFFFu, XPB_TYPE_INVALID_ADDRESS},
        Address{0x10000000u, XPB_TYPE_INVALID_ADDRESS}, Address{0u, XPB_TYPE_INVALID_ADDRESS}}) {
    SCOPED_TRACE(testing::Message() << std::hex << a.address);
    EXPECT_EQ(xpb_board_type_get(a.address), a.type);
  }
  // Both forms lead to the same slot: 0x3C0 / 0x40 = 15 and 0x7800000 / 0x800000 = 15.
  EXPECT_EQ(xpb_address_slot(0x110003C0u), 15u);
  EXPECT_EQ(xpb_address_slot(0x0F800000u), 15u);
}

}  // namespace
