// The VT6442 driver against the board model in its slot, on the stepped clock: start-up
// with the slave's version word, the communication start and its acknowledge, both access
// paths, sub-interrupts both ways, and the board-level conversions. Start-ups that end the
// application run in fresh board processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vt6442.h"
#include "vtstd.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbint.h"
#include "xpb_slots.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6442.h"

namespace {

constexpr unsigned kSlot = 5;
// The version word holds the major number from bit 11 up, the minor number in bits 7 to 10, and
// bit 0 set for standard firmware. So 2.9 standard is 4096 + 1152 + 1 = 5249.
constexpr uint32_t kStd29 = 2u << 11 | 9u << 7 | 1u;  // standard firmware 2.9
constexpr uint32_t kStd28 = 2u << 11 | 8u << 7 | 1u;
// Bit 0 clear marks user firmware, which the version check accepts at 2.8 although it refuses the
// standard 2.8.
constexpr uint32_t kUser28 = 2u << 11 | 8u << 7;
// Writing the latch bit as 1 clears the latch and the bit itself then reads 0, so comparisons
// against the control register have to leave it out.
constexpr uint32_t kPattern = 0xCCCC00u & ~VT6442_CTRL_IOERR;  // the control word as it reads back

uint32_t base() { return xpb_fast_form_base(kSlot); }

// Puts a board of the given revision into the slot and rebuilds the driver's view of the bus. The
// slot and its firmware are set first, because the scanner refresh and the base table after them
// have to find the new board. A version of 0 models a slave that never answers.
void plug(uint32_t revision, uint32_t version, bool io_error_at_release = false) {
  sim_xpb_slot_set(kSlot, VT6442_ID | revision, XPB_VT6442);
  sim_vt6442_firmware fw{version, 0, io_error_at_release ? 1u : 0u};
  sim_xpb_vt6442_set(kSlot, &fw);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
}

// Fetches the logged commands into a buffer of the log's full size, then cuts it to the number
// returned. The call also lets the firmware step, which is why some tests call it and drop the
// result.
std::vector<sim_vt6442_command> commands() {
  std::vector<sim_vt6442_command> out(SIM_VT6442_LOG);
  out.resize(sim_xpb_vt6442_commands(kSlot, out.data(), SIM_VT6442_LOG));
  return out;
}

class Vt6442 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  // Each test starts with empty slots and no communication mark, and plugs the board it needs
  // itself.
  void SetUp() override {
    xpb_test_empty_slots();
    vt6442_init_table[kSlot] = 0;
    sim_clock_set_read_increment(1000);  // the version wait's clock moves
  }
  // The slot's bit in xpb_peripheral_init tells whether a start-up took place; tests that only
  // plug a board have no interrupt to remove.
  void TearDown() override {
    // The next start-up of the board installs its interrupt again, with the line it gets.
    if (xpb_peripheral_init >> kSlot & 1u) xpbint_deinstall_slave_int_vector(base(), 2);
    // Reading the clock must not move time for tests that run afterwards.
    sim_clock_set_read_increment(0);
  }
};

// Revision 7 uses the older access path and revision 8 the xpbpp path. Each pass does a full
// start-up in the same slot, and the dual-port memory they leave must match word for word.
TEST_F(Vt6442, BothAccessPathsLeaveTheSameMemoryAndCommunicate) {
  std::vector<std::vector<uint32_t>> memories;
  for (uint32_t revision : {7u, 8u}) {
    SCOPED_TRACE(revision);
    // Clears the marks of the previous pass, so the second revision is initialised from the
    // beginning as well.
    xpb_peripheral_init = 0;
    vt6442_init_table[kSlot] = 0;
    plug(revision, kStd29);
    vt6442_init(base());
    ASSERT_EQ(xpb_exit_val, 0);
    EXPECT_TRUE(xpb_peripheral_init >> kSlot & 1u);
    EXPECT_EQ(vt6442_revision[kSlot], revision);
    EXPECT_EQ(vt6442_use_xpbpp(base()), revision > 7 ? 1 : 0);
    EXPECT_EQ(vt6442_can_firmware_version[kSlot], kStd29);
    // DSP and FIFO released, the rest of the fixed pattern kept (its bit 10 cleared the
    // latch); bits 0-2 carry the interrupt line the bus gave the board.
    EXPECT_EQ(sim_xpb_vt6442_control(kSlot) & ~7u, kPattern | VT6442_CTRL_DSP | VT6442_CTRL_FIFO);
    vt6442_can_communication_init(base(), 1);
    ASSERT_EQ(xpb_exit_val, 0);
    EXPECT_EQ(vt6442_init_table[kSlot], 1);
    ASSERT_NE(vt6442_task_list[kSlot], nullptr);
    // The start command reached the firmware on channel 0, with nothing after it.
    auto log = commands();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().channel, 0u);
    EXPECT_EQ(log.back().header, 0x8000u | 85u);
    EXPECT_EQ(log.back().n, 0u);
    volatile uint32_t* dp = sim_xpb_vt6442_dpmem(kSlot);
    // A copy is needed, since the next pass plugs its board into the same slot and reuses this
    // memory.
    memories.emplace_back(dp, dp + SIM_VT6442_WORDS);
  }
  ASSERT_EQ(memories.size(), 2u);
  // ASSERT stops at the first differing word; EXPECT could print a failure for each word of the
  // memory.
  for (uint32_t w = 0; w < SIM_VT6442_WORDS; ++w) ASSERT_EQ(memories[0][w], memories[1][w]) << "word " << w;
}

TEST_F(Vt6442, SubInterruptsBothWays) {
  plug(8, kStd29);
  vt6442_init(base());
  vt6442_can_communication_init(base(), 0);
  ASSERT_EQ(xpb_exit_val, 0);

  // Master to slave: the timer synchronisation of 300 s needs the high word.
  vt6442_can_timecount_set(base(), 300.0);
  (void)commands();  // the firmware steps
  // 300 s / 80 ns = 3750000000 ticks, more than 2^31 = 2147483648. With a high word that counts
  // units of 2^31, as in vt6442_time_convert, this is 1 in the high word and 1602516352 in the low
  // one.
  EXPECT_EQ(sim_xpb_vt6442_timer_base(kSlot), 3750000000ull);

  // Slave to master on request, through the bus interrupt: each number once, in order,
  // then -1; 31 is refused.
  static std::vector<int> seen;
  // The handler is a lambda without captures, so the list it fills has to be static; it is emptied
  // here in case the test is repeated in one process.
  seen.clear();
  vt6442_can_subinth_install(base(), [](void* slot, int n) {
    EXPECT_EQ(*static_cast<int*>(slot), static_cast<int>(kSlot));
    seen.push_back(n);
  });
  EXPECT_EQ(vt6442_can_subint_request(base(), 31), 141);
  EXPECT_EQ(vt6442_can_subint_request(base(), -1), 141);
  const int was_enabled = sim_irq_enabled();
  sim_irq_disable();  // both requests pending before the bus interrupt runs
  EXPECT_EQ(vt6442_can_subint_request(base(), 3), 0);
  EXPECT_EQ(vt6442_can_subint_request(base(), 30), 0);
  (void)commands();
  // Waits for two numbers and the closing -1. The bound turns a lost interrupt into a failed
  // comparison below instead of an endless loop.
  for (int i = 0; i < 1000000 && seen.size() < 3; ++i) sim_irq_enable();
  EXPECT_EQ(seen, (std::vector<int>{3, 30, -1}));
  seen.clear();
  // With no request pending the handler makes no call at all, not even the closing -1.
  vt6442_can_interrupt_handler(static_cast<int>(kSlot));  // nothing left
  EXPECT_TRUE(seen.empty());
  if (!was_enabled) sim_irq_disable();
  vt6442_can_subinth_install(base(), nullptr);
}

TEST_F(Vt6442, IoErrorLatchIsReadOnceOnNewBoards) {
  for (uint32_t revision : {7u, 8u}) {
    SCOPED_TRACE(revision);
    plug(revision, kStd29);
    // vt6442_init does not run in this test, so the revision the latch query depends on is entered
    // by hand.
    vt6442_revision[kSlot] = revision;
    sim_xpb_vt6442_io_error(kSlot);
    // Revision 7 reports 0 even with the error raised. Revision 8 reports 1 and the read clears
    // the latch, so the second query gives 0.
    EXPECT_EQ(vt6442_ioerror_state_get(base()), revision > 7 ? 1 : 0);
    EXPECT_EQ(vt6442_ioerror_state_get(base()), 0);
  }
}

TEST_F(Vt6442, RegisterFifoAndControlBits) {
  plug(8, 0);
  EXPECT_EQ(vt6442_present(xpb_slot_form_base(kSlot)), 0);
  EXPECT_EQ(vt6442_present(xpb_slot_form_base(kSlot + 1)), 100);
  uint32_t v = 0;
  // 200 is the answer of an empty FIFO.
  EXPECT_EQ(vt6442_FIFO_read(base(), &v), 200);
  EXPECT_EQ(vt6442_FIFO_write32(base(), 0x12345678u), 0);
  EXPECT_EQ(vt6442_FIFO_read(base(), &v), 0);
  // The FIFO is 16 bits wide and a 32-bit write puts the high half in first: 0x12345678 comes out
  // as 0x1234, then 0x5678.
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(vt6442_FIFO_read(base(), &v), 0);
  EXPECT_EQ(v, 0x5678u);
  int written = 0;
  while (vt6442_FIFO_write(base(), 1) == 0) ++written;
  EXPECT_GT(written, 0);
  // The loop above ended on a full FIFO, so the 32-bit write is refused with 65535.
  EXPECT_EQ(vt6442_FIFO_write32(base(), 1), 65535);

  struct Bit {
    void (*set)(uint32_t, uint32_t);
    uint32_t bit;
  };
  for (const Bit& b :
       {Bit{vt6442_select_DSP_boot_device, VT6442_CTRL_BOOT}, Bit{vt6442_reset_DSP, VT6442_CTRL_DSP},
        Bit{vt6442_reset_FIFO, VT6442_CTRL_FIFO}, Bit{vt6442_reset_on_IOERR, VT6442_CTRL_RESET_ON_IOERR}}) {
    // Every case starts from the fixed pattern, in which the tested bit is 0. Comparing the whole
    // register then also shows that the setter leaves the other bits alone.
    sim_reg_write32(xpb_slot_form_base(kSlot) + VT6442_REG_CONTROL, 0xCCCC00u);
    b.set(base(), b.bit);
    EXPECT_EQ(sim_xpb_vt6442_control(kSlot), kPattern | b.bit);
    b.set(base(), 0);
    EXPECT_EQ(sim_xpb_vt6442_control(kSlot), kPattern);
  }
  // Pretends the board was started, so that the reset has a mark to clear. With the mark gone,
  // TearDown does not try to remove an interrupt that was never installed.
  xpb_peripheral_init = 1u << kSlot;
  vt6442_board_reset(base());
  EXPECT_EQ(xpb_peripheral_init, 0u);
  EXPECT_EQ(sim_xpb_vt6442_control(kSlot) & (VT6442_CTRL_DSP | VT6442_CTRL_FIFO), 0u);
}

TEST(Vt6442Convert, BaudRateInversion) {
  struct Case {
    uint32_t baud;
    int rc;
    uint32_t clock, btr0, btr1;
  };
  // The rate is clock / (2 * prescaler * quanta), with the prescaler from the low six bits of btr0
  // plus 1. For 500000: 0x80 gives prescaler 1, 0x2B gives 1 + 12 + 3 = 16 quanta, and 16000000 /
  // 32 = 500000. For 10000: prescaler 32, 25 quanta, 16000000 / 1600 = 10000.
  const Case cases[] = {
      {500000, 0, 16000000, 0x80, 0x2B}, {1000000, 0, 16000000, 0x80, 0x23}, {125000, 0, 16000000, 0x83, 0x2B},
      {10000, 0, 16000000, 0xDF, 0x7F},  {3125, 0, 10000000, 0xFF, 0x7F},    {2000000, 120, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    uint32_t clock = 0, btr0 = 0, btr1 = 0;
    ASSERT_EQ(vt6442_baudrate_calculate_inv(c.baud, &clock, &btr0, &btr1), c.rc);
    // A refused rate has no timing values to compare.
    if (c.rc) continue;
    EXPECT_EQ(clock, c.clock);
    EXPECT_EQ(btr0, c.btr0);
    EXPECT_EQ(btr1, c.btr1);
    // Above 10 MHz the forward formula gives the rate back.
    if (clock > 10000000u) { EXPECT_DOUBLE_EQ(vt6442_calculate_baudrate(btr0, btr1, clock), c.baud); }
  }
}

TEST(Vt6442Convert, PackAndUnpackEveryLength) {
  const int32_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint32_t words[2] = {0, 0};
  vt6442_pack_block_8in32(bytes, words, 2);
  // The first byte goes into the lowest bits of the word.
  EXPECT_EQ(words[0], 0x44332211u);
  EXPECT_EQ(words[1], 0x88776655u);
  for (uint32_t len = 0; len <= 8; ++len) {
    SCOPED_TRACE(len);
    // The table gives the 32-bit words needed for a byte count, rounded up: 5 bytes need (5 + 3) /
    // 4 = 2 words.
    EXPECT_EQ(can_len_arr[len], (len + 3) / 4);
    int32_t out[8];
    // Filled with -1 so that the zeros expected beyond the length must have been written by the
    // unpacking.
    for (int32_t& b : out) b = -1;
    vt6442_unpack_block_32in8(words, out, len);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(out[k], k < len ? bytes[k] : 0) << k;
  }
}

TEST(Vt6442Convert, VersionCheckAndTimes) {
  struct Version {
    uint32_t word;
    int rc;
  };
  // The major number decides first: 1.15 is refused although its minor number is above 9, and 3.0
  // passes with minor 0. Bits 1 and 3 have no influence on the result.
  for (const Version& v :
       {Version{kStd28, 109}, Version{kStd29, 0}, Version{kUser28, 0}, Version{1u << 11 | 15u << 7 | 1u, 109},
        Version{3u << 11 | 1u, 0}, Version{kStd29 | 1u << 3 | 1u << 1, 0}})
    EXPECT_EQ(vt6442_check_version(v.word), v.rc) << std::hex << v.word;

  // One tick is 80 ns, so 12500000 ticks make one second.
  EXPECT_DOUBLE_EQ(vt6442_time_convert(12500000, 0), 1.0);
  // The second argument counts units of 2^31 ticks, about 171.8 s each, not 2^32.
  EXPECT_DOUBLE_EQ(vt6442_time_convert(0, 1), 2147483648.0 * 8e-8);
  // Ticks in 64 bits: 420 s does not fit the 32-bit word and is not wrapped into it.
  vt6442_revision[kSlot] = 7;
  // 420 s / 80 ns = 5250000000, above the 32-bit limit of 4294967295.
  EXPECT_EQ(vt6442_time2count(kSlot, 420.0), 5250000000ll);
  EXPECT_EQ(vt6442_time2count(kSlot, 0.001), 12500);
  vt6442_revision[kSlot] = 8;  // newer boards count at most 40 s
  // The request is cut to 40 s: 40 / 80 ns = 500000000. The 39 s below stay under the limit and
  // convert unchanged.
  EXPECT_EQ(vt6442_time2count(kSlot, 420.0), 500000000ll);
  EXPECT_EQ(vt6442_time2count(kSlot, 39.0), 487500000ll);
}

TEST(Vt6442Convert, ErrorTexts) {
  // Code 0 has no text and gives a null pointer, while an unknown code gets a general text.
  EXPECT_EQ(vt6442_error_text(0, 0), nullptr);
  EXPECT_STREQ(vt6442_error_text(121, 0), "baudrate: Too low (min. 10 kBaud)!");
  EXPECT_STREQ(vt6442_error_text(123, 0), "channel: Use range 0..3 !");
  EXPECT_STREQ(vt6442_error_text(141, 0), "subint: Use range 0..30 !");
  EXPECT_STREQ(vt6442_error_text(999, 0), "Unknown error!");
}

// ---- start-ups that end the application ------------------------------------------------------

TEST(Vt6442Start, DISABLED_Child) {
  // The body is meant for the child process started by the test below, which passes the case in
  // environment variables. A failing start-up ends the process inside vt6442_init, so the last
  // line is printed only on success.
  ktest_boot();
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  const uint32_t version = static_cast<uint32_t>(std::strtoul(std::getenv("VT6442_VERSION"), nullptr, 0));
  const uint32_t revision = static_cast<uint32_t>(std::strtoul(std::getenv("VT6442_REVISION"), nullptr, 0));
  // Only the presence of VT6442_IOERR counts, not its value.
  plug(revision, version, std::getenv("VT6442_IOERR") != nullptr);
  sim_clock_set_read_increment(1000);
  std::fprintf(stderr, "start %.6f\n", ts_time_read());
  vt6442_init(base());
  std::fprintf(stderr, "initialised\n");
}

TEST(Vt6442Start, SilenceAndOldFirmwareEndTheStartUp) {
  struct Case {
    uint32_t version, revision;
    bool ioerr;
    int exit_code;
    std::vector<std::string> lines;
  };
  const std::string refer = "error (14, 109): Refer to <VANTOR_ROOT>\\VT6442\\Firmware\\VT3626_VT6442_FW2_9_x_Prg.txt.";
  // Version 0 keeps the slave silent. With an I/O error at release, revision 8 can read the latch
  // and reports 202; revision 7 cannot, so the same fault ends as 106, not responding.
  const Case cases[] = {
      {kStd29, 8, false, 0, {"initialised"}},
      {kUser28, 8, false, 0, {"initialised"}},
      {kStd28,
       8,
       false,
       1,
       {"error (14, 109): vt6442_init(5,..)slave: Wrong firmware version.",
        "error (14, 109): Firmware rev. 2.9 or higher required.", refer}},
      {0, 8, false, 1, {"error (14, 106): vt6442_init(5,..)slave: Not responding."}},
      {0, 8, true, 1, {"error (14, 202): vt6442_init(5,..)I/O-error on one board on the XPB bus."}},
      {0, 7, true, 1, {"error (14, 106): vt6442_init(5,..)slave: Not responding."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version << " rev " << c.revision << " ioerr " << c.ioerr);
    setenv("VT6442_VERSION", std::to_string(c.version).c_str(), 1);
    setenv("VT6442_REVISION", std::to_string(c.revision).c_str(), 1);
    // The variable has to be removed for cases without the error, or the value of an earlier case
    // would reach the child.
    if (c.ioerr) setenv("VT6442_IOERR", "1", 1);
    else unsetenv("VT6442_IOERR");
    ktest::ChildResult r = ktest::run_disabled_test("Vt6442Start.DISABLED_Child");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    // The marker must be missing here: it would mean that vt6442_init returned to its caller after
    // a fatal error.
    if (c.exit_code) { EXPECT_EQ(r.err.find("initialised"), std::string::npos) << r.err; }
  }
  unsetenv("VT6442_VERSION");
  unsetenv("VT6442_REVISION");
  unsetenv("VT6442_IOERR");
}

}  // namespace
