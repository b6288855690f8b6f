// The checks I/O board drivers start with: base addresses, id comparison, presence and
// ownership (with a slot given back when a probe finds no board), already initialised
// (every virtual board of a type counted), the generic initialisation, and between two
// core processes the owner and lock time-out answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_launch.hpp"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vtstd.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

namespace {

using ktest::MessageCapture;

// The tests drive the driver start-up checks against a fixed set of simulated boards, one slot per
// constant here, with slots 4 and 9 left empty on the bus. A check answers with a return code, a
// captured message, the slot owner and bits in xpb_peripheral_init, and the tests compare these
// after each step. The boards are set up once for the suite, while flags and owners are cleared
// before each test. The two-core case runs in launched processes that take turns through scratch
// words.
constexpr unsigned kVt6430 = 1, kVt6501 = 2, kFast = 3, kEmpty = 4, kVt6411 = 5, kVirtual = 9;

// Reads out the recorded bus accesses and then stops recording, so each measured call needs its
// own sim_xpb_log_start() just before it.
std::vector<sim_xpb_access> take_log() {
  std::vector<sim_xpb_access> log(512);
  log.resize(sim_xpb_log_take(log.data(), static_cast<unsigned>(log.size())));
  sim_xpb_log_stop();
  return log;
}

int writes(const std::vector<sim_xpb_access>& log) {
  int n = 0;
  for (const auto& a : log) n += a.write;
  return n;
}

// Since nothing resets the slots between tests, a test must not change the boards. Claims and
// flags may be left behind, because SetUp clears them.
class DriverChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    // Other suites in the same process may have left boards behind, so all slots are emptied
    // before the five used here are filled.
    for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    sim_xpb_slot_set(kVt6430, 0xF2000000u, XPB_VT6430);
    sim_xpb_slot_set(kVt6501, 0xE1000000u, XPB_VT6501);
    sim_xpb_slot_set(kFast, 0xED000000u, XPB_VT6230);
    sim_xpb_slot_set(kVt6411, 0x10000000u, XPB_VT6411);
    sim_xpb_scanner_refresh();
    xpb_build_basetbl();
  }
  void SetUp() override {
    // Lets a failed check come back with xpb_exit_val set to 1 instead of ending the test process.
    xpb_avoid_exit = 1;
    xpb_exit_val = 0;
    xpb_peripheral_init = 0;
    xpb_virtual_boards = 0;
    for (auto& w : xpb_slot_virtual_board_info) w = 0;
    for (auto& f : xpb_virtual_board_init) f = 0;
    // Owners are cleared directly because successful probes keep their claim and the tests do not
    // all free it.
    for (unsigned s = 0; s < 16; ++s) xpb_slot_owner[s] = 0;
  }
};

TEST_F(DriverChecks, OnlyExactBasesOfEitherFormPass) {
  struct Case {
    uint32_t address;
    int result;
    bool hint;
  };
  // The first two are slot 1 in its two forms. An address inside a window but off its base fails,
  // such as 0x11000044, and so does 0x11000400, one past slot 15. Only address 0 brings the extra
  // hint about the connection.
  const Case cases[] = {{0x11000040u, 0, false},   {0x08800000u, 0, false},   {0x113C0000u, 201, false},
                        {0x11000044u, 201, false}, {0x11000400u, 201, false}, {0x08800004u, 201, false},
                        {0x113FFFC0u, 201, false}, {0x00000000u, 201, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MessageCapture m;
    EXPECT_EQ(xpb_base_is_vaild(c.address), c.result == 0);
    EXPECT_EQ(xpb_check_if_invalid_base_address(c.address, "drv"), c.result);
    char text[80];
    std::snprintf(text, sizeof text, "drv(): invalid XPB-bus base address 0x%08X!", c.address);
    // Compared in both directions, so a valid address must also stay without the error message.
    EXPECT_EQ(m.contains(MSG_CLASS_ERROR, 5, 201, text), c.result != 0);
    EXPECT_EQ(
        m.contains(MSG_CLASS_ERROR, 5, 201, " Please check if the I/O board is properly connected to the XPB-bus."),
        c.hint);
  }
}

TEST_F(DriverChecks, TheIdRegisterIsComparedAsTheExpectedIdAsks) {
  struct Case {
    unsigned slot;
    uint32_t expected;
    bool match;
  };
  const Case cases[] = {
      {kVt6430, 0xF0000000u, true},  // F2: a VT6430
      {kEmpty, 0xF0000000u, false},  // all ones
      {kVt6501, 0xE1000000u, true}, {kVt6501, 0xE2000000u, false}, {kFast, 0xED000000u, true},
      {kFast, 0xED010000u, false},  {kVt6411, 0x10000000u, true},  {kVt6411, 0x20000000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + std::to_string(c.expected));
    // Here non-zero means a match, the reverse of the other checks, where 0 is success.
    EXPECT_EQ(xpb_check_board_id(xpb_slot_form_base(c.slot), c.expected) != 0, c.match);
  }
}

TEST_F(DriverChecks, AProbeThatFindsNoBoardGivesItsClaimBack) {
  MessageCapture m;
  // The probe asks slot 5 for 0x20000000 while its register holds 0x10000000. The message shows
  // the slot as 5 * 0x10 = 0x50.
  EXPECT_EQ(xpb_check_if_board_not_exist(xpb_slot_form_base(kVt6411), 0x20000000u, "drv"), XPB_BOARD_NOT_FOUND);
  EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, -55, "drv(0x50): Board not found!"));
  EXPECT_EQ(xpb_read_slot_owner(kVt6411), 0u);
  // A slot the core held before keeps its owner.
  ASSERT_EQ(xpb_occupy_slot(kVt6411), 0);
  EXPECT_EQ(xpb_check_if_board_not_exist(xpb_slot_form_base(kVt6411), 0x20000000u, "drv"), XPB_BOARD_NOT_FOUND);
  EXPECT_EQ(xpb_read_slot_owner(kVt6411), 1u);
  // Freed so that the next probe has to claim the slot itself; because it finds its board, that
  // claim stays.
  xpb_free_slot(kVt6411);
  EXPECT_EQ(xpb_check_if_board_not_exist(xpb_slot_form_base(kVt6411), 0x10000000u, "drv"), 0);
  EXPECT_EQ(xpb_read_slot_owner(kVt6411), 1u);
  // The slot has no board on the bus, yet a virtual one passes the check, and no owner is entered
  // for it.
  xpb_virtual_boards = 1u << kVirtual;
  EXPECT_EQ(xpb_check_if_board_not_exist(xpb_slot_form_base(kVirtual), 0x10000000u, "drv"), 0);
  EXPECT_EQ(xpb_read_slot_owner(kVirtual), 0u);
}

TEST_F(DriverChecks, TheProtocolInitialisesABoardOnce) {
  MessageCapture m;
  uint32_t base = xpb_slot_form_base(kVt6501);
  EXPECT_EQ(xpb_check_if_already_initialized(base, XPB_VT6501), 0);
  xpb_peripheral_init = XPB_INIT_VERBOSE;
  xpb_board_initialized(base, XPB_VT6501, "drv");
  EXPECT_TRUE(m.contains(MSG_CLASS_INFO, 5, 0, "drv(0x20): Board initialized."));
  // The shift binds tighter than the or, so this is the verbose flag plus bit 2 for slot 2. Both
  // live in the same word, and marking a board must keep the flag.
  EXPECT_EQ(xpb_peripheral_init, XPB_INIT_VERBOSE | 1u << kVt6501);
  EXPECT_EQ(xpb_check_if_already_initialized(base, XPB_VT6501), XPB_ALREADY_INITIALIZED);
  EXPECT_EQ(xpb_check_if_already_initialized(xpb_slot_form_base(kVt6411), XPB_VT6411), 0);
}

TEST_F(DriverChecks, TwoVirtualBoardsOfOneTypeBothInitialise) {
  xpb_virtual_boards = 1u << kVirtual;
  // Each word holds the type from bit 8, the board number from bit 4 and the slot in the low bits.
  // Two VT6501 boards, numbers 0 and 1, and one VT6411 all sit in slot 9.
  xpb_slot_virtual_board_info[0] = 1u << 16 | XPB_VT6501 << 8 | 0u << 4 | kVirtual;
  xpb_slot_virtual_board_info[1] = 1u << 16 | XPB_VT6411 << 8 | 0u << 4 | kVirtual;
  xpb_slot_virtual_board_info[2] = 1u << 16 | XPB_VT6501 << 8 | 1u << 4 | kVirtual;
  uint32_t base = xpb_slot_form_base(kVirtual);
  MessageCapture m;
  xpb_peripheral_init = XPB_INIT_VERBOSE;
  // Both rounds use the same base, so the address cannot tell the boards apart. Each round marks
  // one more board of the type, ending at mask 0x3, and only then is the type reported as
  // initialised.
  for (int board = 1; board <= 2; ++board) {
    SCOPED_TRACE(board);
    EXPECT_EQ(xpb_check_if_already_initialized(base, XPB_VT6501), 0);
    xpb_board_initialized(base, XPB_VT6501, "drv");
  }
  EXPECT_EQ(xpb_virtual_board_init[XPB_VT6501], 0x3u);
  EXPECT_EQ(xpb_check_if_already_initialized(base, XPB_VT6501), XPB_ALREADY_INITIALIZED);
  EXPECT_EQ(xpb_check_if_already_initialized(base, XPB_VT6411), 0);
  EXPECT_TRUE(m.contains(MSG_CLASS_INFO, 5, 0, "drv(0x90): Board initialized as virtual."));
}

TEST_F(DriverChecks, TheGenericInitialisation) {
  MessageCapture m;
  sim_xpb_log_start();
  vtxxxx_init(xpb_fast_form_base(kFast), 0xED000000u);
  auto log = take_log();
  ASSERT_EQ(writes(log), 1);  // the fast board's id register opens its window
  for (const auto& a : log)
    if (a.write) {
      EXPECT_EQ(a.slot, kFast);
      EXPECT_EQ(a.offset, 0x3C);
      EXPECT_EQ(a.value, 0u);
    }
  // Exact equality: only bit 3, for slot 3, is set, since SetUp cleared the word.
  EXPECT_EQ(xpb_peripheral_init, 1u << kFast);
  EXPECT_EQ(xpb_read_slot_owner(kFast), 1u);
  sim_xpb_log_start();
  vtxxxx_init(xpb_fast_form_base(kFast), 0xED000000u);  // again: nothing written
  EXPECT_EQ(writes(take_log()), 0);
  EXPECT_EQ(xpb_exit_val, 0);

  vtxxxx_init(xpb_slot_form_base(kVt6411), 0x20000000u);
  EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, -55, "vtxxxx_init(0x50): Board not found with ID 0x20000000"));
  EXPECT_EQ(xpb_exit_val, 1);
  // The failed call must not keep the slot claimed, or another core could not use it.
  EXPECT_EQ(xpb_read_slot_owner(kVt6411), 0u);
  xpb_exit_val = 0;
  // Slot 1's base plus 4 is refused as an address, before any id matters.
  vtxxxx_init(0x11000044u, 0x10000000u);
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, 201, "vtxxxx_init(): invalid XPB-bus base address 0x11000044!"));
  xpb_virtual_boards = 1u << kVirtual;
  xpb_exit_val = 0;
  vtxxxx_init(xpb_slot_form_base(kVirtual), 0x10000000u);
  // Still only the fast board's bit: neither the two failed calls nor the virtual slot added one.
  EXPECT_EQ(xpb_peripheral_init, 1u << kFast);  // a virtual slot: nothing
  EXPECT_EQ(xpb_exit_val, 0);
}

TEST(DriverStop, DISABLED_NoBoardWithoutAvoidExit) {
  ktest_boot();
  sim_xpb_slot_set(kVt6411, 0x10000000u, XPB_VT6411);
  xpb_avoid_exit = 0;
  vtxxxx_init(xpb_slot_form_base(kVt6411), 0x20000000u);
  // Reached only if the failed check returns instead of ending the process.
  bustest::say("still running");
}

TEST(DriverStop, WithoutAvoidExitAFailedCheckEndsTheApplication) {
  ktest::ChildResult r = ktest::run_disabled_test("DriverStop.DISABLED_NoBoardWithoutAvoidExit");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("vtxxxx_init(0x50): Board not found with ID 0x20000000"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("still running"), std::string::npos) << r.err;
}

// ---- two cores --------------------------------------------------------------------------

constexpr unsigned kOwned = 0, kAnswered = 1, kLockHeld = 2, kEnd = 3;

// Core 2 claims slot 5 and signals; core 1 probes it and gets the owner answer. Then core 2 takes
// the slot-owner lock and signals again, and core 1's next probe times out. Each step waits for
// the other core's scratch word, so the order is fixed.
TEST(Core, DISABLED_OwnerAndLockAnswers) {
  ktest_boot();
  xpb_build_basetbl();
  xpb_avoid_exit = 1;
  uint32_t base = xpb_slot_form_base(kVt6411);
  if (xpb_get_core_id() == 2) {
    ASSERT_EQ(xpb_check_if_board_not_exist(base, 0x10000000u, "drv"), 0);
    xpb_board_initialized(base, XPB_VT6411, "drv");
    __atomic_store_n(&bustest::scratch(kOwned), 1u, __ATOMIC_RELEASE);
    // The lock may be taken only after core 1 has its first answer; otherwise that probe would
    // time out instead of naming the owner.
    ASSERT_TRUE(bustest::wait_for(kAnswered));
    ASSERT_EQ(xpb_spin_lock(&xpb_spinlock_slot_owner), 0);
    __atomic_store_n(&bustest::scratch(kLockHeld), 1u, __ATOMIC_RELEASE);
    // Core 2 has to stay here with the lock held until core 1 has finished timing its wait.
    ASSERT_TRUE(bustest::wait_for(kEnd));
    xpb_spin_unlock(&xpb_spinlock_slot_owner);
    return;
  }
  ASSERT_TRUE(bustest::wait_for(kOwned));
  int owned = xpb_check_if_board_not_exist(base, 0x10000000u, "drv");
  __atomic_store_n(&bustest::scratch(kAnswered), 1u, __ATOMIC_RELEASE);
  ASSERT_TRUE(bustest::wait_for(kLockHeld));
  // The clock moves on by being read, so a one-second time-out takes about a million reads,
  // whatever the real time.
  sim_clock_set_read_increment(1000);  // each read of the stepped clock: 1 us
  ts_timestamp_struct before, after;
  ts_timestamp_read(&before);
  // Slot 4 has no owner and no board. The answer is still the time-out, -57, and not board not
  // found, because the claim comes before the id is compared.
  int locked = xpb_check_if_board_not_exist(xpb_slot_form_base(kEmpty), 0x10000000u, "drv");
  ts_timestamp_read(&after);
  double waited = ts_timestamp_interval(&before, &after);
  __atomic_store_n(&bustest::scratch(kEnd), 1u, __ATOMIC_RELEASE);
  bustest::say("answers owned=" + std::to_string(owned) + " locked=" + std::to_string(locked) +
               " waited=" + (waited >= 1.0 && waited < 1.01 ? "1s" : std::to_string(waited)));
}

TEST(MultiCore, TheOwnerIsNamedAndALockHeldTooLongTimesOut) {
  // The slot number in this string has to agree with kVt6411, which the cores use to form the
  // base.
  bustest::Launch r = bustest::launch(2, {"5=VT6411"}, "DISABLED_OwnerAndLockAnswers");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("drv(0x50): Board initialized and assigned to core 2."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("drv(0x50): Board is already occupied by core #2!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("drv(0x40): Timeout requesting multicore lock!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("answers owned=-58 locked=-57 waited=1s"), std::string::npos) << r.out;
}

}  // namespace
