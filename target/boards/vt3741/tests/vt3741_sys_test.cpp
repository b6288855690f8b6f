// VT3741 system services against the controller and clock models: the mailbox protocol,
// the background cycle step by step, the set commands' limits, the clock's RAM bounds and
// BCD, the key PROM's command sequence, the bounded handshakes and the machine check.
#include <gtest/gtest.h>

#include <vector>

#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_vt3741.h"

namespace {

// Status last handed to the exit hook; -1 means that the hook has not been called.
int exited = -1;
// Returns where exit would not, so the service that asked for the exit runs on to its end within
// the test.
void take_exit(int status) { exited = status; }

// The words written to the controller since the last clear. The count is capped at the buffer's
// size, so the vector never grows beyond what was copied.
std::vector<uint16_t> log_words() {
  std::vector<uint16_t> w(4096);
  w.resize(std::min<unsigned>(sim_vt3741_sysctl_log(w.data(), 4096), 4096));
  return w;
}

// The cycle's step, the controller model and the configuration section are shared by the tests.
// SetUp brings the first two to a known state; a test sets the section's fields it depends on.
// Interrupts stay off except where a test opens them.
class Vt3741Sys : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    vt3741_sys_service_reset();
    sim_vt3741_sysctl_delay(0);
    sim_vt3741_sysctl_silent(0);
    sim_reg_write16(VT3741_SYSCTL, 0);  // whatever an earlier case left pending
    // Comes after the write of 0 above, which would otherwise be the first word in the test's log.
    sim_vt3741_sysctl_log_clear();
    exited = -1;
    vt3741_exit = take_exit;
  }
  void TearDown() override {
    vt3741_exit = exit;
    sim_vt3741_sysctl_delay(0);
    sim_vt3741_sysctl_silent(0);
  }
  // The tests run on either generation and choose their expectations by this.
  static bool newer() { return vt3741_is_newer_hw() != 0; }
};

// A transaction is a command word with the command in its high byte, the wait for the answer, and
// a 0 that ends it. Raw 130 becomes 130 x 0.7366 - 67.86 = 27.898. Raw 255 for a maximum and raw 0
// for a minimum are not converted but give the largest float and the smallest normal one.
TEST_F(Vt3741Sys, BlockingReadsConvertTheControllersBytes) {
  sim_vt3741_sysctl_set(0x30, 130);
  sim_vt3741_sysctl_set(0x42, 255);
  sim_vt3741_sysctl_set(0x24, 0);
  sim_vt3741_sysctl_set(0x40, 40);
  // Holds the answers back, so that the blocking reads have to poll instead of taking the first
  // value they see.
  sim_vt3741_sysctl_delay(3);
  EXPECT_DOUBLE_EQ(vt3741_read_temp_ppc(), 130 * 0.7366 - 67.86);
  EXPECT_DOUBLE_EQ(vt3741_read_supply_vol_max(), 3.4028234663852886e38);
  EXPECT_DOUBLE_EQ(vt3741_read_temp_krbx_min(), 1.1754943508222875e-38);
  EXPECT_DOUBLE_EQ(vt3741_read_supply_vol(), 40 * 0.32227);
  EXPECT_EQ(log_words(), (std::vector<uint16_t>{0x3000, 0, 0x4200, 0, 0x2400, 0, 0x4000, 0}));
}

// A call of the cycle never waits: it polls once, and without an answer it returns and stays at
// its step. The closing 0 goes out in the call that stores the raw byte, and the next command
// follows one call later.
TEST_F(Vt3741Sys, TheCycleWaitsForAnAnswerOnTheThirdPoll) {
  sim_vt3741_sysctl_set(0x30, 111);
  sim_vt3741_sysctl_delay(2);
  vt3741_cfg_section->ppc_temp = 0;
  vt3741_sys_service();  // step 0: 0x3000 written
  EXPECT_EQ(log_words(), std::vector<uint16_t>{0x3000});
  vt3741_sys_service();
  vt3741_sys_service();
  EXPECT_EQ(vt3741_cfg_section->ppc_temp, 0u) << "two polls without the answer";
  EXPECT_EQ(log_words().size(), 1u);
  vt3741_sys_service();
  EXPECT_EQ(vt3741_cfg_section->ppc_temp, 111u);
  EXPECT_EQ(log_words(), (std::vector<uint16_t>{0x3000, 0}));
  vt3741_sys_service();  // step 2
  EXPECT_EQ(log_words().back(), 0x2000);
}

TEST_F(Vt3741Sys, WithoutTheWatchdogStepSixRunsTheNextStepInTheSameCall) {
  sim_vt3741_keyprom_set(244, 1);
  // Three transactions of two calls each, one to send the command and one to collect the answer.
  for (int i = 0; i < 6; ++i) vt3741_sys_service();  // steps 0 to 5
  EXPECT_EQ(log_words(), (std::vector<uint16_t>{0x3000, 0, 0x2000, 0, 0x4000, 0}));
  sim_vt3741_sysctl_log_clear();
  vt3741_sys_service();  // step 6, then 8 (newer) or 0 (older) at once
  const auto w = log_words();
  ASSERT_FALSE(w.empty());
  if (newer()) EXPECT_EQ(w.front(), 0x80A0);  // the key PROM's first byte
  else EXPECT_EQ(w, std::vector<uint16_t>{0x3000});
}

// The cycle publishes a time when it equals the one read in the cycle before, so a changed value
// takes two cycles to appear and the old one stands until then.
TEST_F(Vt3741Sys, OperationTimeIsPublishedOnlyAfterTwoEqualReads) {
  if (!newer()) {
    vt3741_sys_service();
    EXPECT_EQ(vt3741_cfg_section->operation_time_counter, 0u);
    EXPECT_EQ(vt3741_operation_time_read(), 0u);
    return;
  }
  auto set_time = [](uint32_t t) {
    // The counter lies low byte first in bytes 244 to 247: 0x01020304 puts 0x04 into byte 244.
    for (unsigned k = 0; k < 4; ++k) sim_vt3741_keyprom_set(244 + k, uint8_t(t >> (8 * k)));
  };
  auto one_cycle = [] {
    for (int i = 0; i < 6 + 4; ++i) vt3741_sys_service();  // steps 0-5, then 6 with 8 and 8 three more
  };
  // A marker that shows whether the cycle has written the field.
  vt3741_cfg_section->operation_time_counter = 7;
  set_time(0x01020304);
  // The direct read returns the value at once and does not count as the first of the two equal
  // reads, since the cycle after it still publishes nothing.
  EXPECT_EQ(vt3741_operation_time_read(), 0x01020304u);
  one_cycle();
  EXPECT_EQ(vt3741_cfg_section->operation_time_counter, 7u) << "one read is not published";
  one_cycle();
  EXPECT_EQ(vt3741_cfg_section->operation_time_counter, 0x01020304u);
  set_time(0x01020305);
  one_cycle();
  EXPECT_EQ(vt3741_cfg_section->operation_time_counter, 0x01020304u) << "a read that differs";
  one_cycle();
  EXPECT_EQ(vt3741_cfg_section->operation_time_counter, 0x01020305u);
}

// The value is converted to the raw scale and its fraction dropped: -20 x 1.357 + 92.08 = 64.94 is
// sent as 64. It must fit a byte and lie below the raw maximum held in the configuration section;
// otherwise the result is 1 and the controller sees no word. The command is in the high byte of
// the word and the raw value in the low one.
TEST_F(Vt3741Sys, SetMinimumsSendOnlyRawBytesBelowTheMaximum) {
  vt3741_cfg_section->ppc_temp_max = 200;
  vt3741_cfg_section->board_temp_max = 100;
  vt3741_cfg_section->vol_max = 60;
  struct Row {
    int (*set)(double);
    double value;
    int result;
    uint16_t sent;
  };
  const Row rows[] = {
      {vt3741_set_temp_ppc_min, 20.0, 0, 0x3300 | 119},  // 20 x 1.357 + 92.08 = 119.22
      {vt3741_set_temp_ppc_min, 150.0, 1, 0},            // raw 295: no byte
      {vt3741_set_temp_ppc_min, -70.0, 1, 0},            // raw below 0
      {vt3741_set_temp_krbx_min, 20.0, 1, 0},            // 119 is not below 100
      {vt3741_set_temp_krbx_min, -20.0, 0, 0x2300 | 64},
      {vt3741_set_supply_vol_min, 12.0, 0, 0x4300 | 37},
      {vt3741_set_supply_vol_min, 20.0, 1, 0},  // 62 is not below 60
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    sim_vt3741_sysctl_log_clear();
    EXPECT_EQ(r.set(r.value), r.result);
    if (r.result == 0) EXPECT_EQ(log_words(), (std::vector<uint16_t>{r.sent, 0}));
    else EXPECT_TRUE(log_words().empty());
  }
}

// The RAM is 16 bytes at the clock's addresses 0x50 to 0x5F. A start past the end gives 2, a run
// past the end gives 3, and a length of 0 is accepted.
TEST_F(Vt3741Sys, ClockRamBoundsAndTheClockInBcd) {
  uint8_t buffer[16] = {};
  EXPECT_EQ(vt3741_rtc_ram_read(15, 2, buffer), 3);
  EXPECT_EQ(vt3741_rtc_ram_read(16, 1, buffer), 2);
  EXPECT_EQ(vt3741_rtc_ram_read(3, 0, buffer), 0);
  sim_vt3741_rtc_set(0x5F, 0x5A);
  EXPECT_EQ(vt3741_rtc_ram_read(15, 1, buffer), 0);
  EXPECT_EQ(buffer[0], 0x5A);
  const uint8_t written[4] = {1, 2, 3, 4};
  EXPECT_EQ(vt3741_rtc_ram_write(0, 4, written), 0);
  EXPECT_EQ(sim_vt3741_rtc_get(0x53), 4);
  // Bytes 14 and 15 would fit and the third would not; the bounds are checked before the first
  // write, so byte 15 keeps its 0x5A.
  EXPECT_EQ(vt3741_rtc_ram_write(14, 3, written), 3);
  EXPECT_EQ(sim_vt3741_rtc_get(0x5F), 0x5A) << "nothing written out of range";
  const uint8_t bcd[9] = {0x00, 0x59, 0x23, 0x31, 0x12, 0x99, 0x07, 0x00, 0x42};
  for (unsigned k = 0; k < 9; ++k) sim_vt3741_rtc_set(uint8_t(0x20 + k), bcd[k]);
  uint16_t record[9];
  // The nine registers from 0x20 are converted from BCD, 0x59 to 59, and the return value equals
  // the last of them.
  EXPECT_EQ(vt3741_read_rtc(record), 42);
  EXPECT_EQ(std::vector<uint16_t>(record, record + 9), (std::vector<uint16_t>{0, 59, 23, 31, 12, 99, 7, 0, 42}));
}

TEST_F(Vt3741Sys, RemoteInIsActiveLowAndNeedsNewerHardware) {
  sim_vt3741_remote_in_set(1);
  EXPECT_EQ(vt3741_remote_in_read(), 1);
  sim_vt3741_remote_in_set(0);
  EXPECT_EQ(vt3741_remote_in_read(), 0);
  vt3741_last_msg_number = 0;
  vt3741_remote_in_init();
  // The initialisation alone depends on the generation; the reads above are expected to work on
  // both.
  EXPECT_EQ(exited, newer() ? -1 : 1);
  EXPECT_EQ(vt3741_last_msg_number, newer() ? 0 : 1000);
}

TEST_F(Vt3741Sys, TheKeyPromIsReadThroughTheCommandSequence) {
  sim_vt3741_keyprom_set(245, 0x77);
  uint8_t byte = 0;
  vt3741_keyprom_data_read(245, &byte);
  EXPECT_EQ(byte, 0x77);
  // The second word carries the byte's address, 245 being 0xF5.
  EXPECT_EQ(log_words(), (std::vector<uint16_t>{0x80A0, 0x81F5, 0x80A1, 0x8300, 0}));
}

TEST_F(Vt3741Sys, ExitPathHandshakesEndAndReportWhenTheControllerIsSilent) {
  sim_vt3741_sysctl_silent(1);
  vt3741_last_msg_number = 0;
  uint8_t answer = 0;
  EXPECT_EQ(vt3741_pic_access_bounded(0x6100, &answer), -1);
  EXPECT_EQ(vt3741_last_msg_number, 1001);
  // Withdraws the unanswered command, so that the cycle below can start a transaction of its own.
  sim_reg_write16(VT3741_SYSCTL, 0);
  vt3741_sys_service();  // a cycle transaction pending that is never answered
  vt3741_last_msg_number = 0;
  EXPECT_EQ(vt3741_clr_sys_service_bounded(), -1);
  EXPECT_EQ(vt3741_last_msg_number, 1001);
  sim_vt3741_sysctl_silent(0);
  // A clear that timed out can be repeated: it succeeds once the controller answers.
  EXPECT_EQ(vt3741_clr_sys_service_bounded(), 0) << "answered at last";
}

// With several cause bits set one decides: in 5 the 4 wins over the 1, and in 0x22 the 2 wins over
// the 32. No bit, or 128 alone, gives 243.
TEST_F(Vt3741Sys, MachineCheckCausesGiveTheirStopCodes) {
  struct Row {
    uint8_t cause;
    uint32_t code, overtemp;
  };
  const Row rows[] = {{4, 250, 1},  {1, 248, 2}, {64, 244, 0},   {16, 246, 0}, {8, 249, 0},  {2, 247, 0},
                      {32, 245, 0}, {5, 250, 1}, {0x22, 247, 0}, {0, 243, 0},  {128, 243, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.cause));
    // Neither 0, 1 nor 2, so that a cause which leaves the flag unwritten would show.
    uint32_t overtemp = 9;
    EXPECT_EQ(vt3741_mc_code(r.cause, &overtemp), r.code);
    EXPECT_EQ(overtemp, r.overtemp);
  }
  // Through the entry: the controller's cause, the flags, a failing exit status.
  for (const Row& r : rows) {
    if (r.code == 243) continue;  // powers the processor down
    SCOPED_TRACE(int(r.cause));
    vt3741_cfg_section->overtemp_flag = 0;
    exited = -1;
    sim_vt3741_mcp_inject(r.cause);
    // The injected machine check is taken while interrupts are open, between these two calls.
    sim_irq_enable();
    sim_irq_disable();
    EXPECT_EQ(vt3741_cfg_section->comm_flag, r.code);
    EXPECT_EQ(vt3741_cfg_section->overtemp_flag, r.overtemp);
    EXPECT_EQ(exited, int(r.code));
  }
}

TEST_F(Vt3741Sys, AnUnservedWatchdogExpiresIntoCause64) {
  vt3741_enable_wdt(2);  // 20 ms
  sim_irq_disable();
  struct sim_vt3741_sysctl_state s;
  sim_vt3741_sysctl_state(&s);
  EXPECT_EQ(s.wdt_enabled, 1);
  EXPECT_EQ(log_words(), (std::vector<uint16_t>{VT3741_WDT_UNLOCK, 0, 0x5C02, 0}));
  exited = -1;
  sim_irq_enable();
  sim_clock_advance(sim_tsc_hz() / 100);
  EXPECT_EQ(exited, -1);
  vt3741_clear_wdt();  // served
  // 25 ms after the start but 15 ms after the service, so there is no expiry yet; the 20 ms added
  // below bring it to 35 ms, beyond the limit of 20.
  sim_clock_advance(sim_tsc_hz() / 100 + sim_tsc_hz() / 200);
  EXPECT_EQ(exited, -1);
  sim_clock_advance(sim_tsc_hz() / 50);
  sim_irq_disable();
  EXPECT_EQ(exited, 244);
  EXPECT_EQ(vt3741_cfg_section->comm_flag, 244u);
}

}  // namespace
