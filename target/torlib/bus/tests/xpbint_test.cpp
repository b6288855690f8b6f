// Bus interrupts on one core: the ICU register sequences per board type, lines handed out
// and given back, the master service's four paths, the parameter checks and the slave
// masks. The slot ICUs are the simulator's models; the access log shows what reached them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "int3626.h"
#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_bus_desc.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

namespace {

using ktest::MessageCapture;

// Slots with a role of their own. 0 and 9 are missing from kBoards and stay empty, 9 being marked
// virtual by its bit in xpb_virtual_boards; 14 and 4 do stand in the table, as an unknown id and
// as the board without ICU.
constexpr unsigned kEmpty = 0, kVirtual = 9, kUnknownId = 14, kNoIcu = 4;

struct Board {
  unsigned slot;
  const char* name;  // null: the id below, scanned as unknown
  uint32_t id;
  // The interrupt line field, given as a 32-bit register index and the field's lowest bit, both -1
  // where the board has none. VT6201 has 5 and 20, which means bits 20 to 22 of the register at 5
  // * 4 = 0x14.
  int field_index, field_shift;
};

// Every ICU placement of the table, a board without ICU, and unknown ids.
const Board kBoards[] = {
    {1, "VT6411", 0, 4, 0},
    {2, "VT6201", 0, 5, 20},
    {3, "VT6430", 0, -1, -1},
    {kNoIcu, "VT6211", 0, -1, -1},
    {5, "VT6202", 0, 3, 8},
    {6, "VT6401", 0, 1, 8},
    {7, "VT6441", 0, 8, 13},
    {8, "VT6461", 0, 12, 0},
    {10, "VT6501", 0, 10, 0},
    {11, "VT6511", 0, 5, 0},
    {12, "VT6471", 0, 14, 16},
    {13, nullptr, 0xED120000u, 3, 0},
    {kUnknownId, nullptr, 0xEB000000u, -1, -1},
    {15, "VT6301", 0, 5, 26},
};

uint32_t base(unsigned slot) { return xpb_slot_form_base(slot); }

// Reads at most 512 entries, cuts the vector to the number returned and stops logging, so a test
// must call sim_xpb_log_start again before its next measured step.
std::vector<sim_xpb_access> take_log() {
  std::vector<sim_xpb_access> log(512);
  log.resize(sim_xpb_log_take(log.data(), static_cast<unsigned>(log.size())));
  sim_xpb_log_stop();
  return log;
}

std::string show(const std::vector<sim_xpb_access>& log) {
  std::string s;
  char item[48];
  for (const auto& a : log) {
    std::snprintf(item, sizeof item, "%s %u+0x%02X=0x%X\n", a.write ? "W" : "R", a.slot, a.offset, a.value);
    s += item;
  }
  return s;
}

// Holds no slot, because expect_log checks one slot for the whole list.
struct Access {
  bool write;
  uint16_t offset;
  uint32_t value;
};

// What the library must send to an ICU: the line field read-modify-write where the board
// has one, then the set-up sequence.
std::vector<Access> expected_setup(const Board& b, uint32_t field_before, bool active, uint32_t line, uint32_t mask) {
  std::vector<Access> a;
  if (b.field_index >= 0) {
    uint16_t at = static_cast<uint16_t>(b.field_index * 4);
    uint32_t after = (field_before & ~(7u << b.field_shift)) | line << b.field_shift;
    a.push_back({false, at, field_before});
    a.push_back({true, at, after});
  }
  a.push_back({true, 0x18, active ? 17u : 25u});
  // The next four values go to the same offset, so only their order tells them apart. This one is
  // the slot's first vector number: slot 5 gives 40, and its slave interrupt 4 is later looked up
  // at 5 * 8 + 4 = 44.
  a.push_back({true, 0x1C, b.slot * 8u});
  a.push_back({true, 0x1C, active ? line : 0u});
  a.push_back({true, 0x1C, 9u});
  // A clear bit lets a slave interrupt through: interrupt 2 alone gives 0xFB. An inactive ICU gets
  // 255, whatever mask the caller passed.
  a.push_back({true, 0x1C, active ? mask : 255u});
  a.push_back({true, 0x18, 10u});
  return a;
}

// Compares by position, so the right accesses in another order fail too. The ASSERT on the size
// leaves only this helper, not the calling test, but it keeps the loop from indexing past the
// shorter list.
void expect_log(const std::vector<sim_xpb_access>& log, unsigned slot, const std::vector<Access>& want) {
  ASSERT_EQ(log.size(), want.size()) << show(log);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].slot, slot) << i << "\n" << show(log);
    EXPECT_EQ(log[i].write != 0, want[i].write) << i << "\n" << show(log);
    EXPECT_EQ(log[i].offset, want[i].offset) << i << "\n" << show(log);
    EXPECT_EQ(log[i].value, want[i].value) << i << "\n" << show(log);
  }
}

// Counts runs of handler_a, which the tests install on slave interrupt 3 of slot 1 and 4 of slot
// 5.
int handled_slot3;
int handled_slot7;
size_t log_at_handler;
int ack_free_in_handler;
// Records what is true at the moment the master service calls it: whether the acknowledge lock is
// free (1) and how many ICU accesses have been logged so far. Checked after the return, neither
// would show the order of the steps.
void handler_a() {
  ++handled_slot3;
  ack_free_in_handler = xpb_spinlock_int_ack == 1;
  std::vector<sim_xpb_access> log(512);
  // The test takes the same log again afterwards and still expects the acknowledge as its first
  // entry, so it relies on this call leaving the entries in place.
  log_at_handler = sim_xpb_log_take(log.data(), 512);
}
void handler_b() { ++handled_slot7; }

class BusInterrupts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    // Empties all sixteen slots first, so those missing from kBoards are known to hold no board.
    for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    for (const Board& b : kBoards) {
      int32_t type = 0;
      uint32_t id = b.id;
      // Named boards take id and type from the catalogue; the two nameless ones keep the id of the
      // table and type 0.
      if (b.name) { ASSERT_EQ(sim_xpb_catalogue_find(b.name, &type, &id), 0) << b.name; }
      sim_xpb_slot_set(b.slot, id, type);
    }
    sim_xpb_scanner_refresh();
    xpb_build_basetbl();
    xpb_virtual_boards = 1u << kVirtual;
    // The tests expect a refused call to come back as XPBINT_STOPPED, so that one run can go
    // through all the failing calls.
    xpbint_avoid_exit = 1;
  }
  void SetUp() override {
    // Undoes what an earlier test may have left: interrupts disabled, or the default line allowed,
    // as one of the parameter checks does by setting the flag to 1.
    sim_irq_enable();
    xpbint_use_def_int_line = 0;
  }
  // Stops a log that is still running because an ASSERT left the test before take_log.
  void TearDown() override { sim_xpb_log_stop(); }
};

TEST_F(BusInterrupts, FirstUseTakesEachSlotsStateFromItsBoard) {
  EXPECT_EQ(xpbint_read_slvint_mask(base(1)), 0xFFu);  // the first use
  ASSERT_NE(xpbint_slave_icu_infos, nullptr);
  for (const Board& b : kBoards) {
    SCOPED_TRACE(b.slot);
    const xpbint_slave_icu_info& r = xpbint_slave_icu_infos[b.slot];
    int want = b.slot == kNoIcu ? XPBINT_NO_ICU : b.slot == kUnknownId ? XPBINT_UNKNOWN_ID : XPBINT_ICU_PRESENT;
    EXPECT_EQ(r.state, want);
    EXPECT_EQ(r.line_register_index, b.field_index);
    EXPECT_EQ(r.line_shift, b.field_shift);
    EXPECT_EQ(r.line, want == XPBINT_ICU_PRESENT ? 0 : -1);
  }
  EXPECT_EQ(xpbint_slave_icu_infos[kEmpty].state, XPBINT_NO_BOARD);
  EXPECT_EQ(xpbint_slave_icu_infos[kVirtual].state, XPBINT_NO_BOARD);
  // One bit for each slot with a usable ICU. 0xBDEE has bits 0, 4, 9 and 14 clear: the empty slot,
  // the board without ICU, the virtual slot and the unknown id.
  EXPECT_EQ(xpbint_slot_icu_mask, 0xBDEEu);
}

TEST_F(BusInterrupts, EachBoardTypeGetsItsLineFieldAndSetUpSequence) {
  for (const Board& b : kBoards) {
    if (b.slot == kNoIcu || b.slot == kUnknownId) continue;
    SCOPED_TRACE(b.slot);
    uint32_t before = 0xFFFFFFFFu;
    if (b.field_index >= 0) sim_reg_write32(base(b.slot) + static_cast<uint32_t>(b.field_index) * 4u, before);
    sim_xpb_log_start();
    ASSERT_EQ(xpbint_install_slave_int_vector(base(b.slot), 2, handler_b), 0);
    expect_log(take_log(), b.slot, expected_setup(b, before, true, 1, 0xFBu));
    EXPECT_EQ(xpbint_get_assigned_int_line(base(b.slot)), 1);
    EXPECT_EQ(sim_xpb_icu_line(b.slot), 1);  // the board drives the line it was given
    // A line in use keeps its slot in the top four bits above a 1, so slot 5 on INT1 gives
    // 0x50000001; a free line is 0.
    EXPECT_EQ(xpbint_used_int_lines[1], 1u | b.slot << 28);
    // The processor vector is the line number plus 3, so INT1 is served by vector 4.
    EXPECT_EQ(vt3626_get_interrupt_vector(4), (vt3626_int_handler)xpbint_master_interrupt_service);

    uint32_t field = b.field_index >= 0 ? (before & ~(7u << b.field_shift)) | 1u << b.field_shift : 0;
    sim_xpb_log_start();
    ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(b.slot), 2), 0);
    expect_log(take_log(), b.slot, expected_setup(b, field, false, 0, 0));
    EXPECT_EQ(xpbint_used_int_lines[1], 0u);
    EXPECT_EQ(vt3626_get_interrupt_vector(4), (vt3626_int_handler)default_int_handler);
    EXPECT_EQ(xpbint_slave_icus_enabled, 0u);
    EXPECT_EQ(xpbint_def_int_line_user, 0u);
  }
}

TEST_F(BusInterrupts, BoardsGetTheFirstFreeLinesAndTheDefaultLineOnlyWhenNoneIsPolled) {
  const unsigned slots[] = {1, 2, 3, 5, 6, 7, 8};
  for (unsigned i = 0; i < 7; ++i) ASSERT_EQ(xpbint_install_slave_int_vector(base(slots[i]), 0, handler_b), 0);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(xpbint_get_assigned_int_line(base(slots[i])), static_cast<int>(i + 1));
  MessageCapture m;
  EXPECT_EQ(xpbint_install_slave_int_vector(base(10), 0, handler_b), XPBINT_STOPPED);
  EXPECT_TRUE(
      m.contains(MSG_CLASS_ERROR, 5, -702, "xpbint_internal_slave_int_init(0xA0): no free interrupt line available!"));
  // With the default line allowed, boards whose ICUs stay inactive (polled) still block it.
  m.clear();
  // Allowing INT0 is not enough yet. The mask 0x0000B800 in the warning is bits 11, 12, 13 and 15,
  // the other slots whose ICUs have not been made active; slot 10 does not count itself.
  xpbint_enable_default_line();
  EXPECT_EQ(xpbint_install_slave_int_vector(base(10), 0, handler_b), XPBINT_STOPPED);
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0, "XPBINT: default interrupt line INT0 can't be used,"));
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0,
                         "        because one ore more boards are using it in polling mode (0x0000B800)"));
  const unsigned rest[] = {11, 12, 13, 15};
  for (unsigned s : rest) ASSERT_EQ(xpbint_slave_int_init(base(s), 0), XPBINT_STOPPED);
  uint32_t users = xpbint_def_int_line_user;
  for (unsigned s : rest) users |= 1u << s;
  xpbint_def_int_line_user = users;  // as if polled boards went active
  EXPECT_EQ(xpbint_install_slave_int_vector(base(10), 0, handler_b), 0);
  EXPECT_EQ(xpbint_get_assigned_int_line(base(10)), 0);
  for (unsigned s : rest) users &= ~(1u << s);
  xpbint_def_int_line_user = users & xpbint_def_int_line_user;
  // Giving a line back frees it for the next board; the default line's user is warned of.
  m.clear();
  // Slot 3 goes inactive here and thereby becomes a polled user of INT0, which slot 10 is using as
  // an active line, hence the warning.
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(3), 0), 0);
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, 0,
                         "xpbint_internal_slave_int_deinit(0x30): the active default interrupt line INT0 can no "
                         "longer generate interrupts!"));
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(10), 0), 0);
  EXPECT_EQ(xpbint_used_int_lines[0], 0u);
  EXPECT_EQ(xpbint_used_int_lines[3], 0u);
  // Slot 3 is already out; removing it again would return an error code and fail the ASSERT.
  for (unsigned s : slots)
    if (s != 3) { ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(s), 0), 0); }
  for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(xpbint_used_int_lines[l], 0u) << l;
}

TEST_F(BusInterrupts, TheMasterServiceAcknowledgesBeforeTheHandlerAndCountsWhatItCannotServe) {
  ASSERT_EQ(xpbint_install_slave_int_vector(base(1), 3, handler_a), 0);
  ASSERT_EQ(xpbint_install_slave_int_vector(base(1), 7, handler_b), 0);
  ASSERT_EQ(xpbint_slave_int_init(base(2), 1), 0);  // the kernel's kind: no handler
  MessageCapture m;

  // A request through the real entry: acknowledged (32), lock free, then the handler.
  handled_slot3 = 0;
  sim_xpb_log_start();
  sim_xpb_slave_request(1, 3);
  // Each call gives the pending request a chance to be delivered. The bound turns an interrupt
  // that never comes into a failed check instead of an endless loop.
  for (int i = 0; i < 100000 && !handled_slot3; ++i) sim_irq_enable();
  auto log = take_log();
  ASSERT_EQ(handled_slot3, 1);
  EXPECT_TRUE(ack_free_in_handler);
  ASSERT_EQ(log_at_handler, 1u) << show(log);
  EXPECT_EQ(log[0].offset, 0x18);
  EXPECT_EQ(log[0].value, 32u);
  struct sim_xpb_icu_view v;
  sim_xpb_icu_view(1, &v);
  EXPECT_EQ(v.pending, 0u);
  EXPECT_EQ(xpb_spinlock_int_ack, 1);

  // arrange brings the ICU into the state to be served. The three numbers are the expected
  // increases of the counters, and a null warning means that no message is checked.
  struct Case {
    const char* what;
    void (*arrange)();
    std::vector<Access> accesses;
    int32_t lost, illegal, not_responding;
    const char* warning;
  };
  const Case cases[] = {
      {"nothing pending: vector 0x87", [] {}, {}, 0, 0, 1, nullptr},
      {"withdrawn before its status",
       [] {
         // The request is gone when its status is read, so the service selects the status with 11,
         // reads 0, writes 10 again and counts a lost interrupt without calling handler_b.
         // Interrupt 3 above needed no such read: its handler ran after the single write of 32.
         sim_xpb_icu_withdraw_on_vector(1);
         sim_xpb_slave_request(1, 7);
       },
       {{true, 0x18, 11}, {false, 0x1C, 0}, {true, 0x18, 10}},
       1,
       0,
       0,
       nullptr},
      {"no handler",
       [] { sim_xpb_slave_request(2, 1); },
       {{true, 0x18, 32}},
       0,
       1,
       0,
       "XPBINT : Illegal interrupt from board at XPB-offset 0x20, slave interrupt 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.clear();
    // The counters run on through the suite, so only the differences are compared.
    int32_t lost = xpbint_lost_int_counter, illegal = xpbint_illegal_int_counter,
            silent = xpbint_icu_not_responding_counter;
    handled_slot7 = 0;
    // With interrupts enabled the arranged request could be taken by the real entry before the
    // direct call below.
    sim_irq_disable();
    c.arrange();
    // The service is entered with the lock taken (0) and has to free it on each of these paths,
    // which the check for 1 afterwards shows.
    ASSERT_EQ(xpb_int_ack_take(), 0);  // as the entry does
    sim_xpb_log_start();
    xpbint_master_interrupt_service();
    auto got = take_log();
    // 0x3FC is bits 2 to 9, the flags of INT0 to INT7 at line + 2. A flag left over from the
    // arranged request would otherwise bring in a second service once interrupts are enabled.
    vt3626_reset_interrupt_flag_bm(0x3FCu);
    sim_irq_enable();
    EXPECT_EQ(xpb_spinlock_int_ack, 1);
    EXPECT_EQ(handled_slot7, 0);
    EXPECT_EQ(xpbint_lost_int_counter - lost, c.lost);
    EXPECT_EQ(xpbint_illegal_int_counter - illegal, c.illegal);
    EXPECT_EQ(xpbint_icu_not_responding_counter - silent, c.not_responding);
    ASSERT_EQ(got.size(), c.accesses.size()) << show(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.accesses[i].offset) << show(got);
      EXPECT_EQ(got[i].value, c.accesses[i].value) << show(got);
    }
    if (c.warning) { EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, -714, c.warning)); }
  }
  // Only the withdrawn request has raised this counter, so the total is 1; the plain read after it
  // shows that this call cleared it.
  EXPECT_EQ(xpbint_read_and_clear_lost_int_counter(), 1);
  EXPECT_EQ(xpbint_read_lost_int_counter(), 0);

  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(1), 3), 0);
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(1), 7), 0);
  ASSERT_EQ(xpbint_slave_int_deinit(base(2), 1), 0);
}

TEST_F(BusInterrupts, ParameterChecksReportAndStop) {
  // The last two cases need a slot with slave interrupts enabled to be refused with -711.
  ASSERT_EQ(xpbint_slave_int_init(base(6), 0), 0);  // slot 6 active
  struct Case {
    int (*call)();
    int number;
    const char* text;
  };
  const Case cases[] = {
      {[] { return xpbint_install_slave_int_vector(0x11000044u, 0, handler_b); }, -703,
       "xpbint_internal_slave_int_init(): invalid board base address 0x11000044 specified!"},
      {[] { return xpbint_install_slave_int_vector(0x11000400u, 0, handler_b); }, -703,
       "xpbint_internal_slave_int_init(): invalid board base address 0x11000400 specified!"},
      {[] { return xpbint_slave_int_deinit(0x08800004u, 0); }, -703,
       "xpbint_internal_slave_int_deinit(): invalid board base address 0x08800004 specified!"},
      {[] { return xpbint_install_slave_int_vector(base(kEmpty), 0, handler_b); }, -700,
       "xpbint_internal_slave_int_init(0x00): no board detected!"},
      {[] { return xpbint_install_slave_int_vector(base(kUnknownId), 0, handler_b); }, -701,
       "xpbint_internal_slave_int_init(0xE0): unknown board id detected!"},
      {[] { return xpbint_allocate_int_line(base(kNoIcu)); }, -712,
       "xpbint_allocate_int_line(0x40): board contains no ICU!"},
      {[] { return xpbint_install_slave_int_vector(0x08800000u, 8, handler_b); }, -704,
       "xpbint_internal_slave_int_init(0x10): invalid slave interrupt number 8 specified!"},
      {[] { return xpbint_declare_int_line(base(1), 8); }, -708,
       "xpbint_declare_int_line(0x10): invalid interrupt line number 8 specified!"},
      {[] { return xpbint_declare_int_line(base(1), 0); }, -709,
       "xpbint_declare_int_line(0x10): interrupt line INT0 is already in use!"},
      {[] {
         // The flag changes the reason for refusing INT0 from -709 to -708 and stays set for the
         // cases after this one, so the -709 case has to come first. SetUp clears it before the
         // next test.
         xpbint_use_def_int_line = 1;
         return xpbint_declare_int_line(base(1), 0);
       },
       -708, "xpbint_declare_int_line(0x10): default interrupt line INT0 is not allowed for declaration!"},
      {[] { return xpbint_allocate_int_line(base(6)); }, -711,
       "xpbint_allocate_int_line(0x60): function call not allowed while slave interrupts enabled!"},
      {[] { return xpbint_declare_int_line(base(6), 3); }, -711,
       "xpbint_declare_int_line(0x60): function call not allowed while slave interrupts enabled!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MessageCapture m;
    sim_xpb_log_start();
    EXPECT_EQ(c.call(), XPBINT_STOPPED);
    // A refused call must fail before it touches an ICU.
    EXPECT_TRUE(take_log().empty());
    EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, c.number, c.text)) << (m.messages().empty() ? "" : m.messages()[0].text);
  }
  ASSERT_EQ(xpbint_slave_int_deinit(base(6), 0), 0);
}

TEST_F(BusInterrupts, AVirtualSlotAcceptsEverythingAndTouchesNothing) {
  sim_xpb_log_start();
  EXPECT_EQ(xpbint_install_slave_int_vector(base(kVirtual), 0, handler_b), 0);
  // Slave interrupt 9 is out of range, and a real slot refuses even 8 with -704; the virtual slot
  // returns before that check matters.
  EXPECT_EQ(xpbint_slave_int_init(base(kVirtual), 9), 0);
  EXPECT_EQ(xpbint_declare_int_line(base(kVirtual), 3), 0);
  EXPECT_EQ(xpbint_allocate_int_line(base(kVirtual)), 0);
  EXPECT_EQ(xpbint_free_int_line(base(kVirtual)), 0);
  EXPECT_EQ(xpbint_deinstall_slave_int_vector(base(kVirtual), 0), 0);
  xpbint_enable_slave_int(base(kVirtual), 1);
  xpbint_set_slave_int_mask(base(kVirtual), 0);
  // The mask of 0 set just before is not stored: a virtual slot reads as all masked.
  EXPECT_EQ(xpbint_read_slave_int_mask(base(kVirtual)), 255u);
  EXPECT_TRUE(take_log().empty());
  for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(xpbint_used_int_lines[l], 0u);
}

TEST_F(BusInterrupts, InstallAndRemoveKeepTheirTableHonest) {
  MessageCapture m;
  ASSERT_EQ(xpbint_install_slave_int_vector(base(5), 4, handler_a), 0);
  sim_xpb_log_start();
  EXPECT_EQ(xpbint_install_slave_int_vector(base(5), 4, handler_a), 0);  // the same: nothing changes
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(xpbint_install_slave_int_vector(base(5), 4, handler_b), XPBINT_STOPPED);
  EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, -707,
                         "xpbint_internal_slave_int_init(0x50): vector of slave interrupt 4 is already in use!"));
  EXPECT_EQ(xpbint_vector_get(5 * 8 + 4), handler_a);
  // Removing one that was never installed leaves the line with the other one.
  EXPECT_EQ(xpbint_deinstall_slave_int_vector(base(5), 5), -706);
  EXPECT_TRUE(m.contains(MSG_CLASS_WARNING, 5, -706,
                         "xpbint_internal_slave_int_deinit(0x50): specified slave interrupt 5 was not installed!"));
  EXPECT_TRUE(vt3626_get_hardware_int_bm() & (1u << (xpbint_get_assigned_int_line(base(5)) + 2)));
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(5), 4), 0);
  EXPECT_EQ(xpbint_deinstall_slave_int_vector(base(5), 4), -705);
  EXPECT_TRUE(
      m.contains(MSG_CLASS_WARNING, 5, -705, "xpbint_internal_slave_int_deinit(0x50): no slave interrupt enabled!"));

  // The kernel set the slot up without a handler first: a driver's handler still gets the
  // master service on the line's vector.
  ASSERT_EQ(xpbint_slave_int_init(base(7), 0), 0);
  int line = xpbint_get_assigned_int_line(base(7));
  vt3626_set_interrupt_vector(static_cast<unsigned>(line) + 3, (vt3626_int_handler)default_int_handler, 1);
  ASSERT_EQ(xpbint_install_slave_int_vector(base(7), 1, handler_b), 0);
  EXPECT_EQ(vt3626_get_interrupt_vector(static_cast<unsigned>(line) + 3),
            (vt3626_int_handler)xpbint_master_interrupt_service);
  handled_slot7 = 0;
  sim_xpb_slave_request(7, 1);
  for (int i = 0; i < 100000 && !handled_slot7; ++i) sim_irq_enable();
  EXPECT_EQ(handled_slot7, 1);
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(7), 1), 0);
  // The line is shared by interrupt 0, set up without a handler, and interrupt 1, and becomes free
  // only when both are gone.
  ASSERT_EQ(xpbint_slave_int_deinit(base(7), 0), 0);
  EXPECT_EQ(xpbint_used_int_lines[line], 0u);
}

TEST_F(BusInterrupts, StaticLinesStayWithTheirSlotUntilFreed) {
  MessageCapture m;
  ASSERT_EQ(xpbint_declare_int_line(base(8), 5), 0);
  EXPECT_EQ(xpbint_declare_int_line(base(8), 5), 0);
  EXPECT_EQ(xpbint_declare_int_line(base(8), 6), XPBINT_STOPPED);
  EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, -713,
                         "xpbint_declare_int_line(0x80): inconsistent INT line numbers specified! (6 vs. 5)"));
  EXPECT_EQ(xpbint_declare_int_line(base(10), 5), XPBINT_STOPPED);
  EXPECT_TRUE(
      m.contains(MSG_CLASS_ERROR, 5, -709, "xpbint_declare_int_line(0xA0): interrupt line INT5 is already in use!"));
  // A slot that has a declared line gets that line back instead of a new one; slot 10 has none and
  // gets the lowest free line, 1.
  EXPECT_EQ(xpbint_allocate_int_line(base(8)), 5);
  int allocated = xpbint_allocate_int_line(base(10));
  EXPECT_EQ(allocated, 1);
  // A slave interrupt on a declared line keeps the line when it goes.
  ASSERT_EQ(xpbint_install_slave_int_vector(base(8), 0, handler_b), 0);
  EXPECT_EQ(xpbint_get_assigned_int_line(base(8)), 5);
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(8), 0), 0);
  EXPECT_EQ(xpbint_used_int_lines[5], 1u | 8u << 28);
  EXPECT_EQ(xpbint_free_int_line(base(8)), 0);
  EXPECT_EQ(xpbint_free_int_line(base(8)), -710);
  EXPECT_TRUE(
      m.contains(MSG_CLASS_WARNING, 5, -710, "xpbint_free_int_line(0x80): no static XPB-bus interrupt line used!"));
  EXPECT_EQ(xpbint_free_int_line(base(10)), 0);
  for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(xpbint_used_int_lines[l], 0u);
}

TEST_F(BusInterrupts, SlaveMasksChangeOneBitInTheIcu) {
  ASSERT_EQ(xpbint_install_slave_int_vector(base(11), 2, handler_b), 0);
  EXPECT_EQ(xpbint_read_slave_int_mask(base(11)), 0xFBu);
  xpbint_disable_slave_int(base(11), 2);
  struct sim_xpb_icu_view v;
  sim_xpb_icu_view(11, &v);
  EXPECT_EQ(v.mask, 0xFFu);
  // Interrupt 2 was just masked, so the mask goes from 0xFF to 0xBF with only bit 6 clear.
  xpbint_enable_slave_int(base(11), 6);
  sim_xpb_icu_view(11, &v);
  EXPECT_EQ(v.mask, 0xBFu);
  EXPECT_EQ(xpbint_read_slave_int_mask(base(11)), 0xBFu);
  // Only the low eight bits reach the ICU: 0x1FB arrives as 0xFB.
  xpbint_set_slave_int_mask(base(11), 0x1FBu);
  sim_xpb_icu_view(11, &v);
  EXPECT_EQ(v.mask, 0xFBu);
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(11), 2), 0);
}

}  // namespace

namespace {

TEST_F(BusInterrupts, TheInformationPrintShowsVectorsLinesAndIcus) {
  // Slot 1 gets INT1 with a handler and slot 5 gets INT2 without one. Only XPBINT1 is therefore
  // listed as an enabled master interrupt, while 0x06 has the bits of both lines set; it counts
  // lines, not slots.
  ASSERT_EQ(xpbint_install_slave_int_vector(base(1), 2, handler_b), 0);
  ASSERT_EQ(xpbint_slave_int_init(base(5), 0), 0);
  MessageCapture m;
  xpbint_info();
  std::string all;
  for (const auto& msg : m.messages()) all += msg.text + "\n";
  char vectors[96];
  // Vector 10 is slot 1 * 8 + slave interrupt 2. The handler's address differs from build to
  // build, so this line is formatted here instead of being a constant.
  std::snprintf(vectors, sizeof vectors, "  [010] : offs = 0x01, slave INT = 2, addr = 0x%08lX",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handler_b)));
  for (const char* want :
       {"XPBINT information\n", "Master XPB INT1 vector:      installed, xpbint_master_interrupt_service()\n",
        "Enabled XPB master INTs:     XPBINT1, \n", "Enabled slave ICUs mask:     0x06\n",
        "Default INT line:            INT0, reserved\n", "INT lines in use:            INT1 INT2 \n",
        "  Board   |none|6411|6201|6430|6211|6202|6401|6441|6461|virt|6501|6511|6471|unkn|unkn|6301\n",
        "  ICU     |  - | yes| yes| yes| no | yes| yes| yes| yes|  - | yes| yes| yes| yes|  ? | yes\n",
        "  enabled | no | yes| no | no | no | yes| no | no | no | no | no | no | no | no | no | no \n",
        "  INT line|  - |  1 |  0 |  0 |  - |  2 |  0 |  0 |  0 |  - |  0 |  0 |  0 |  0 |  - |  0 \n",
        "  offset  |  - |  4 |  5 |  - |  - |  3 |  1 |  8 | 12 |  - | 10 |  5 | 14 |  3 |  - |  5 \n",
        "  INT mask|0xFF|0xFB|0xFF|0xFF|0xFF|0xFE|0xFF|0xFF|0xFF|0xFF|0xFF|0xFF|0xFF|0xFF|0xFF|0xFF\n"})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  EXPECT_NE(all.find(vectors), std::string::npos) << all;
  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base(1), 2), 0);
  ASSERT_EQ(xpbint_slave_int_deinit(base(5), 0), 0);
}

}  // namespace
