// The digital I/O block's driver against its model at + 0x4000 of slot 5: checks and claims,
// channel counts, generator values, measurements of waves and of wired outputs, and the
// interrupt bookkeeping with the model's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fpga_dio_tp1.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"
#include "zpr_sim_dio3741.h"
#include "zpr_sim_modwin3741.h"
#include "../../tests/msg_tap.hpp"

namespace {

// Runs the driver against a simulated block in one slot and checks both ends: what the driver
// returns, reports and records, and what the model's registers, generators and outputs then hold.
// The fixture gives each test a freshly initialised 40-channel record, a running message tap and
// an empty access log. Helpers condense the log and the messages into counts and numbers, and feed
// levels, waves or wired outputs into the model. The counter values expected here follow from a 20
// MHz clock at range 1.
constexpr unsigned kSlot = 5;
constexpr int kIndex = 5;

// The set-ups use their error bits as message numbers, so this list shows which checks failed and
// in which order.
std::vector<int> numbers() {
  std::vector<int> n;
  for (const msg_tap_message &m : msg_tap_messages()) n.push_back(m.number);
  return n;
}

// Counts only write accesses, which lets a test show that a refused call left the hardware alone.
// The log is cut to the returned length so that unused entries are not examined.
size_t writes() {
  std::vector<sim_vt3741_access> log(4096);
  log.resize(sim_vt3741_access_log(log.data(), 4096));
  size_t n = 0;
  for (const sim_vt3741_access &a : log) n += a.kind == SIM_VT3741_LOG_WRITE;
  return n;
}

// Takes the zero-based entry, not port and channel: 16 is port 2 channel 1. For a square wave a is
// the period in seconds and b the duty; for a level a is the level; for a wire from names the
// output entry. A failed ASSERT ends only this helper, not the calling test.
void input(unsigned h, int kind, double a, double b = 0, unsigned from = 0) {
  sim_dio_input in{};
  in.kind = kind, in.a = a, in.b = b, in.from = from;
  ASSERT_EQ(sim_dio3741_input(kSlot, h, &in), 0);
}

// Holds the record that the driver keeps a pointer to, so both live as long as the test.
class Dio : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_clock_set_read_increment(0);
    vt3741_init_module_address();
    block = vt3741_slot_module_address(kSlot) + 0x4000u;
    ASSERT_EQ(sim_dio3741_set(kSlot, 0x4000u), 0);
    // The flag is global and survives from the test before; left set, init would return at once
    // and ignore the new record.
    FpgaDioTp1InitDone[kIndex] = 0;
    rec = dio_tp_params_struct{};
    // The counts go in before init, which keeps these two members and clears the rest.
    rec.channels = 40;
    rec.ports = 3;
    ASSERT_EQ(fpga_dio_tp1_init(block, kIndex, &rec), 0);
    // Tap and log start last, so that a test sees only what its own calls cause.
    msg_tap_start();
    sim_vt3741_access_log_clear();
  }
  void TearDown() override {
    msg_tap_stop();
    sim_dio3741_remove(kSlot);
  }
  uint32_t block = 0;
  dio_tp_params_struct rec{};
};

// The second init finds the flag set, so the claim written by hand in between must survive it.
TEST_F(Dio, InitClearsTheRecordOnceAndKeepsTheCounts) {
  EXPECT_EQ(rec.channels, 40);
  EXPECT_EQ(rec.ports, 3);
  EXPECT_EQ(rec.in_clock[39], 1.0);
  EXPECT_EQ(rec.out_clock[0], 1.0);
  rec.out_function[0] = DIO_TP_DIGOUT;
  EXPECT_EQ(fpga_dio_tp1_init(block, kIndex, &rec), 0);
  EXPECT_EQ(rec.out_function[0], DIO_TP_DIGOUT);
}

// Only the successful set-up sends the information message; the failing one sends just its error.
TEST_F(Dio, DebugBitReportsEachSetUpDone) {
  fpga_dio_tp1_debug_word = 1;
  EXPECT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 1, 0x1), 0);
  EXPECT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 0, 0x1), FPGA_DIO_TP1_PORT);
  // The word is global, so it goes back to 0 before an ASSERT below could leave the test early.
  fpga_dio_tp1_debug_word = 0;
  const std::vector<msg_tap_message> &v = msg_tap_messages();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].module, 15);
  EXPECT_EQ(v[0].number, 1);
  EXPECT_EQ(v[0].text, "FPGA DIO Type 1 Init: fpga_dio_tp1_digin_init done");
  EXPECT_EQ(v[1].number, 2);
  EXPECT_EQ(v[1].text, "Port = 0 is not valid. Has to be between 1 to 3!");
}

// Bit 4 of the mask is channel 5, entry 4 of the record. Asking twice for the same function is
// allowed; asking for another on the same side is not.
TEST_F(Dio, ClaimsOneFunctionPerChannelAndSide) {
  EXPECT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 1, 1u << 4), 0);
  EXPECT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 1, 1u << 4), 0);
  sim_vt3741_access_log_clear();
  EXPECT_EQ(fpga_dio_tp1_pwm2d_init(block, kIndex, 1, 1u << 4, 1, 0), FPGA_DIO_TP1_CLAIMED);
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(numbers(), std::vector<int>{128});
  EXPECT_EQ(rec.in_function[4], DIO_TP_DIGIN);
  // The output side of the same channel is free; later channels of a failing mask are skipped.
  EXPECT_EQ(fpga_dio_tp1_digout_init(block, kIndex, 1, 1u << 4, 1, 0), 0);
  // Channel 5 is held as a plain input, so the loop stops there and channel 7 gets neither a claim
  // nor a setup word.
  EXPECT_EQ(fpga_dio_tp1_f2d_init(block, kIndex, 1, 1u << 4 | 1u << 6, 2), FPGA_DIO_TP1_CLAIMED);
  EXPECT_EQ(rec.in_function[6], DIO_TP_FREE);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_MEASURE_SETUP(6)), 0u);
}

TEST_F(Dio, ChecksReportEachFailureAndOrTheirBits) {
  // Index 3 takes the part of an index that was not initialised, whatever ran before.
  FpgaDioTp1InitDone[3] = 0;
  struct Case {
    const char *what;
    int rc;
    std::vector<int> messages;
  };
  // All the calls happen while this table is built. A braced list is evaluated from left to right,
  // so the messages arrive in table order and can be compared as one list afterwards.
  const Case cases[] = {
      {"not initialised", fpga_dio_tp1_digin_init(block, 3, 1, 1), {1}},
      {"port 0", fpga_dio_tp1_digin_init(block, kIndex, 0, 1), {2}},
      {"port 4", fpga_dio_tp1_digout_init(block, kIndex, 4, 1, 0, 0), {2}},
      {"mask bit beyond port 3", fpga_dio_tp1_digin_init(block, kIndex, 3, 1u << 8), {4}},
      {"channel 17", fpga_dio_tp1_multi_source_int_mode_set(block, kIndex, 1, 17, 1, 1), {4}},
      {"range 0", fpga_dio_tp1_f2d_init(block, kIndex, 1, 1, 0), {8}},
      {"range 17", fpga_dio_tp1_pwm_init(block, kIndex, 1, 1, 0, 0, 17, 0), {8}},
      {"pwm mode 2", fpga_dio_tp1_pwm2d_init(block, kIndex, 1, 1, 1, 2), {16}},
      {"both sides 2", fpga_dio_tp1_digout_init(block, kIndex, 1, 1, 2, 2), {32, 32}},
      {"frequency mode 3", fpga_dio_tp1_freq_init(block, kIndex, 1, 1, 0, 0, 1, 3), {64}},
      {"range and mode", fpga_dio_tp1_pwm2d_init(block, kIndex, 1, 1, 0, 5), {8, 16}},
      {"port, side and range", fpga_dio_tp1_pwm_init(block, kIndex, 9, 1, 3, 0, 20, 0), {2, 32, 8}},
  };
  // The calls ran in order; their messages follow one another in the log.
  std::vector<int> all;
  int expected_or = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int bits = 0;
    // Two messages with number 32 still give 32, as the bits are ORed and not added; port, side
    // and range together give 2 | 32 | 8 = 42.
    for (int m : c.messages) bits |= m, all.push_back(m);
    EXPECT_EQ(c.rc, bits);
    expected_or |= bits;
  }
  EXPECT_EQ(numbers(), all);
  EXPECT_EQ(writes(), 0u);
  // Covers every error bit except the claim's 128, which has its own test.
  EXPECT_EQ(expected_or, 0x7F);
}

TEST_F(Dio, ChannelsOfAPortFollowTheChannelCount) {
  // Without this the second init would do nothing and the cleared record would keep zero clocks.
  FpgaDioTp1InitDone[kIndex] = 0;
  rec = dio_tp_params_struct{};
  rec.channels = 36;
  rec.ports = 3;
  ASSERT_EQ(fpga_dio_tp1_init(block, kIndex, &rec), 0);
  EXPECT_EQ(fpga_dio_tp1_max_channel_for_port_get(block, kIndex, 1), 16);
  EXPECT_EQ(fpga_dio_tp1_max_channel_for_port_get(block, kIndex, 2), 16);
  // Ports 1 and 2 take 32 of the 36 channels, so 4 remain.
  EXPECT_EQ(fpga_dio_tp1_max_channel_for_port_get(block, kIndex, 3), 4);
  EXPECT_EQ(fpga_dio_tp1_max_channel_for_port_get(block, kIndex, 4), 0);
  EXPECT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 3, 0xF), 0);
  // Bit 4 is channel 5, one beyond the port's four; the refusal comes before any claim, so entry
  // 36 stays free.
  EXPECT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 3, 0x10), FPGA_DIO_TP1_CHANNEL);
  EXPECT_EQ(rec.in_function[36], DIO_TP_FREE);
  // Updates take their limit from the same channel count as the set-ups.
  EXPECT_EQ(fpga_dio_tp1_pwm_update(block, kIndex, 3, 5, 1e-3, 0.5), FPGA_DIO_TP1_REFUSED);
}

TEST_F(Dio, SetUpsWriteTheirRegistersAndRecord) {
  ASSERT_EQ(fpga_dio_tp1_pwm2d_init(block, kIndex, 2, 1u << 2, 3, 1), 0);
  const unsigned h = dio3741_index(2, 3);
  // Range 3 gives 2 in the low bits and mode 1 adds 0x10.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_MEASURE_SETUP(h)), 0x12u);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_FUNCTION(h)), DIO3741_FN_MEASURE);
  EXPECT_EQ(rec.in_mode[h], 1);
  // Range 3 divides the 20 MHz base by 4.
  EXPECT_EQ(rec.in_clock[h], 5e6);
  ASSERT_EQ(fpga_dio_tp1_freq_init(block, kIndex, 1, 0x3, 1, 1, 4, 1), 0);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_GEN_SETUP(1)), 0x23u);
  // Both sides give 0x3 and the generator adds 0x10. Entry 1 is the second channel of the mask, so
  // this also shows that the loop went past the first.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_FUNCTION(1)), 0x13u);
  EXPECT_EQ(uint32_t(rec.out_mode[1]), DIO3741_STATIC_HIGH);
  ASSERT_EQ(fpga_dio_tp1_digout_init(block, kIndex, 3, 0x80, 0, 1), 0);
  // Bit 7 on port 3 is entry 39, the last of the record. The low side gives 0x2 and the digital
  // output 0x8.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_FUNCTION(39)), 0xAu);
  ASSERT_EQ(fpga_dio_tp1_multi_source_int_mode_set(block, kIndex, 1, 2, DIO_TP_SIDE_OUTPUT, 7), 0);
  // Only two bits of the mode are kept, so 7 becomes 3.
  EXPECT_EQ(rec.out_int_mode[1], 3);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_INT_CONTROL), DIO3741_INT_CTRL_OUT_MULTI);
}

// Channels 1 and 2 have the same range and differ in mode, so equal periods show the two layouts
// of the generator word.
TEST_F(Dio, PwmUpdateGivesTheGeneratorValue) {
  ASSERT_EQ(fpga_dio_tp1_pwm_init(block, kIndex, 1, 0x1, 0, 0, 1, 1), 0);
  ASSERT_EQ(fpga_dio_tp1_pwm_init(block, kIndex, 1, 0x2, 0, 0, 1, 0), 0);
  struct Case {
    int channel;
    double period, duty;
    uint32_t value;
  };
  // For the first case 133.3 ticks round to 133, and half of that, 66.5, rounds up to 67. In the
  // second, half of 65535 rounds up to 32768. NaN fails the period comparison and therefore ends
  // like a period that is too short.
  const Case cases[] = {
      {1, 1e-6, 0.5, 67u << 16 | 133},           // raised to 1/150000 s: 133 ticks
      {1, 1.0, 0.5, 32768u << 16 | 0xFFFF},      // limited to 0xFFFF ticks
      {1, 50e-6, 0.5, 500u << 16 | 1000},        // mode 1: high and period
      {2, 50e-6, 0.5, 500u << 16 | 500},         // mode 0: high and low
      {1, 50e-6, 1.5, 1000u << 16 | 1000},       // duty limited to 1
      {2, 50e-6, -1.0, 0u << 16 | 1000},         // and to 0
      {1, NAN, 0.5, 67u << 16 | 133},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.period);
    EXPECT_EQ(fpga_dio_tp1_pwm_update(block, kIndex, 1, c.channel, c.period, c.duty), 0);
    EXPECT_EQ(sim_dio3741_generator(kSlot, c.channel - 1), c.value);
  }
}

TEST_F(Dio, FrequencyUpdateGivesTicksOrAStaticLevel) {
  // Channels 1, 2 and 3 get the modes 0, 1 and 2.
  for (int mode = 0; mode < 3; ++mode) ASSERT_EQ(fpga_dio_tp1_freq_init(block, kIndex, 1, 1u << mode, 0, 0, 1, mode), 0);
  struct Case {
    int channel;
    double hz;
    uint32_t value;
  };
  // 5 Hz would need 4000001 ticks, more than the 2097151 that 21 bits hold, so it is treated like
  // 0 Hz. 200 kHz is first cut to 150 kHz: 133.3 + 1 gives 134, which is already even.
  const Case cases[] = {
      {1, 1000.0, 20000},                    // 20001 ticks, made even
      {1, 200000.0, 134},                    // limited to 150 kHz
      {1, 0.0, DIO3741_STATIC_LOW},          // mode 0
      {2, 0.0, DIO3741_STATIC_HIGH},         // mode 1
      {2, 5.0, DIO3741_STATIC_HIGH},         // too low for 21 bits
      {3, 0.0, DIO3741_STATIC_LOW},          // mode 2 holds the present level (low)
      {1, 1e9, 134},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(fpga_dio_tp1_freq_update(block, kIndex, 1, c.channel, c.hz), 0);
    EXPECT_EQ(sim_dio3741_generator(kSlot, c.channel - 1), c.value);
  }
  // Mode 2 holds a high output high.
  sim_reg_write16(block + DIO3741_GENERATOR(2) + DIO3741_HIGH, DIO3741_STATIC_HIGH >> 16);
  // Makes sure the output really is high first; otherwise the next update would prove nothing
  // about holding it.
  EXPECT_EQ(sim_dio3741_output(kSlot, 2), 1);
  EXPECT_EQ(fpga_dio_tp1_freq_update(block, kIndex, 1, 3, 0.0), 0);
  EXPECT_EQ(sim_dio3741_generator(kSlot, 2), DIO3741_STATIC_HIGH);
  // A negative frequency writes nothing.
  sim_vt3741_access_log_clear();
  EXPECT_EQ(fpga_dio_tp1_freq_update(block, kIndex, 1, 1, -5.0), FPGA_DIO_TP1_REFUSED);
  // NaN is neither negative nor positive, but has to be refused in the same way.
  EXPECT_EQ(fpga_dio_tp1_freq_update(block, kIndex, 1, 1, NAN), FPGA_DIO_TP1_REFUSED);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(Dio, MeasurementsOfWaves) {
  ASSERT_EQ(fpga_dio_tp1_pwm2d_init(block, kIndex, 1, 0x7, 1, 0), 0);
  ASSERT_EQ(fpga_dio_tp1_f2d_init(block, kIndex, 2, 0x3, 1), 0);
  // Entries 0 to 2 are measured as PWM on port 1, entries 16 and 17 as frequencies on port 2. In
  // each group constant levels stand beside a wave, to reach the branches for a full counter.
  input(0, SIM_DIO_SQUARE, 1e-3, 0.25);
  input(1, SIM_DIO_LEVEL, 0);
  input(2, SIM_DIO_LEVEL, 1);
  input(16, SIM_DIO_SQUARE, 1e-3, 0.5);
  input(17, SIM_DIO_LEVEL, 1);
  struct Case {
    int channel;
    double hz, duty;
  };
  const Case cases[] = {{1, 1000.0, 0.25}, {2, 0.0, 0.0}, {3, 0.0, 1.0}};
  for (const Case &c : cases) {
    // Starting at -1 shows that the zeros expected for constant levels were really written.
    double f = -1, d = -1;
    EXPECT_EQ(fpga_dio_tp1_pwm2d_read(block, kIndex, 1, c.channel, &f, &d), 0);
    EXPECT_DOUBLE_EQ(f, c.hz) << c.channel;
    EXPECT_DOUBLE_EQ(d, c.duty) << c.channel;
  }
  EXPECT_DOUBLE_EQ(fpga_dio_tp1_f2d_read(block, kIndex, 2, 1), 1000.0);
  EXPECT_EQ(fpga_dio_tp1_f2d_read(block, kIndex, 2, 2), 0.0);
  // Channel 17 does not exist on a port of 16, and a refused read gives 0.0 too.
  EXPECT_EQ(fpga_dio_tp1_f2d_read(block, kIndex, 2, 17), 0.0);
}

// Sends generator outputs back into measuring inputs. The inputs count at ranges 2 and 3, so at 10
// and 5 MHz against the generators' 20 MHz, and a result may be off by one tick of the slower
// measuring clock.
TEST_F(Dio, WiredOutputsAreMeasuredWithinOneTick) {
  ASSERT_EQ(fpga_dio_tp1_pwm_init(block, kIndex, 1, 0x1, 1, 0, 1, 1), 0);
  ASSERT_EQ(fpga_dio_tp1_pwm2d_init(block, kIndex, 1, 0x2, 2, 0), 0);
  ASSERT_EQ(fpga_dio_tp1_freq_init(block, kIndex, 2, 0x1, 1, 0, 1, 0), 0);
  ASSERT_EQ(fpga_dio_tp1_f2d_init(block, kIndex, 2, 0x2, 3), 0);
  // Entry 1 follows output entry 0, and entry 17 follows output entry 16.
  input(1, SIM_DIO_WIRE, 0, 0, 0);
  input(17, SIM_DIO_WIRE, 0, 0, 16);
  // The longest period is 34000 ticks at 20 MHz, so none of them is cut to the 16-bit limit.
  for (double period : {1e-4, 3.3e-4, 1.7e-3}) {
    SCOPED_TRACE(period);
    ASSERT_EQ(fpga_dio_tp1_pwm_update(block, kIndex, 1, 1, period, 0.3), 0);
    double f = 0, d = 0;
    ASSERT_EQ(fpga_dio_tp1_pwm2d_read(block, kIndex, 1, 2, &f, &d), 0);
    const double clk = 10e6;
    // Guards the divisions below.
    ASSERT_GT(f, 0);
    EXPECT_NEAR(clk / f, period * clk, 1.0);
    // Duty times period in ticks is the measured high time.
    EXPECT_NEAR(d * clk / f, 0.3 * period * clk, 1.0);
    ASSERT_EQ(fpga_dio_tp1_freq_update(block, kIndex, 2, 1, 1.0 / period), 0);
    const double g = fpga_dio_tp1_f2d_read(block, kIndex, 2, 2);
    ASSERT_GT(g, 0);
    EXPECT_NEAR(5e6 / g, period * 5e6, 1.0);
  }
}

TEST_F(Dio, LevelsAndOutputWrites) {
  ASSERT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 3, 0xFF), 0);
  // Entries 32 to 39 are the eight channels of port 3.
  for (unsigned h = 32; h < 40; ++h) input(h, SIM_DIO_LEVEL, 1);
  input(0, SIM_DIO_LEVEL, 1);
  input(5, SIM_DIO_LEVEL, 1);
  EXPECT_EQ(fpga_dio_tp1_digin_read16(block, 3), 0xFFu);
  // Entries 0 and 5 are high, which are bits 0 and 5.
  EXPECT_EQ(fpga_dio_tp1_digin_read16(block, 1), 0x21u);
  EXPECT_EQ(fpga_dio_tp1_digin_read(block, 1, 0x20), 0x20u);
  EXPECT_EQ(fpga_dio_tp1_digin_read16(block, 4), 0u);
  ASSERT_EQ(fpga_dio_tp1_digout_init(block, kIndex, 1, 0xFFFF, 1, 0), 0);
  fpga_dio_tp1_digout_write16(block, 1, 0x00F0);
  // Bits 0, 7 and 8 are in the mask; 7 is cleared, 0 and 8 are set, and the value's other high
  // bits are ignored. 0x00F0 becomes 0x0171.
  fpga_dio_tp1_digout_write(block, 1, 0x0181, 0xFF01);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_OUT_LEVELS(1)), 0x0171u);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_OUT_READBACK(1)), 0x0171u);
  EXPECT_EQ(sim_dio3741_output(kSlot, 8), 1);
  // Port 3's levels and port 1's read-back are cells of their own.
  ASSERT_EQ(fpga_dio_tp1_digout_init(block, kIndex, 3, 0xFF, 1, 0), 0);
  fpga_dio_tp1_digout_write16(block, 3, 0xFFFF);
  // The full write was cut to 0xFF; clearing bit 1 through the mask leaves 0xFD.
  fpga_dio_tp1_digout_write(block, 3, 0x3, 0x1);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_OUT_LEVELS(3)), 0xFDu);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_OUT_READBACK(3)), 0xFDu);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_OUT_READBACK(1)), 0x0171u);
}

// Follows an edge the whole way: mode into the record, enable into the register, status bit in the
// model, acknowledge into the record, and pending channel by channel.
TEST_F(Dio, EdgesBecomePendingChannelsInOrder) {
  ASSERT_EQ(fpga_dio_tp1_digin_init(block, kIndex, 1, 0xF), 0);
  for (int c : {1, 4}) ASSERT_EQ(fpga_dio_tp1_multi_source_int_mode_set(block, kIndex, 1, c, DIO_TP_SIDE_INPUT, 1), 0);
  ASSERT_EQ(fpga_dio_tp1_multi_source_int_mode_set(block, kIndex, 1, 3, DIO_TP_SIDE_INPUT, 2), 0);
  for (int c : {1, 3, 4}) ASSERT_EQ(fpga_dio_tp1_input_int_enable(block, kIndex, 1, c), 0);
  // Two bits for each channel: channel 1 at bit 0, channel 3 at bit 4, channel 4 at bit 6.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_IN_INT_MODE(0)), 0x1u | 0x2u << 4 | 0x1u << 6);
  // Taken before the edges, so that the comparison below shows only what they changed.
  const uint16_t flag0 = sim_reg_read16(block + DIO3741_SUBINT_FLAG);
  input(0, SIM_DIO_LEVEL, 1);
  input(3, SIM_DIO_LEVEL, 1);
  input(2, SIM_DIO_LEVEL, 1);  // rising: channel 3 waits for a falling edge
  // Channels 1 and 4 have risen. Channel 3 rose as well, but its mode 2 does not answer to that
  // edge.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_IN_INT_STATUS(1)), 0x9u);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_SUBINT_FLAG) ^ flag0, 1u << 4);
  // The acknowledge must come before the pending calls, which look only at the record.
  ASSERT_EQ(fpga_dio_tp1_input_int_ack(block, kIndex, 1), 0);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_IN_INT_STATUS(1)), 0u);
  EXPECT_EQ(rec.in_pending[0], 0x9u);
  EXPECT_EQ(fpga_dio_tp1_input_int_pending(block, kIndex, 1), 1);
  EXPECT_EQ(fpga_dio_tp1_input_int_pending(block, kIndex, 1), 4);
  EXPECT_EQ(fpga_dio_tp1_input_int_pending(block, kIndex, 1), 0);
  // Disabled, a falling edge of channel 3 raises nothing.
  ASSERT_EQ(fpga_dio_tp1_input_int_disable(block, kIndex, 1, 3), 0);
  // Only channel 3's two bits are gone; its neighbours stay enabled.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_IN_INT_MODE(0)), 0x1u | 0x1u << 6);
  // With the interrupt still enabled this falling edge would match mode 2.
  input(2, SIM_DIO_LEVEL, 0);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_IN_INT_STATUS(1)), 0u);
  // Output level changes on channel 2 of port 2.
  ASSERT_EQ(fpga_dio_tp1_digout_init(block, kIndex, 2, 0x2, 1, 0), 0);
  // Output interrupts keep their own modes, registers and pending bits, so the same steps are
  // repeated on that side.
  ASSERT_EQ(fpga_dio_tp1_multi_source_int_mode_set(block, kIndex, 2, 2, DIO_TP_SIDE_OUTPUT, 3), 0);
  ASSERT_EQ(fpga_dio_tp1_output_int_enable(block, kIndex, 2, 2), 0);
  fpga_dio_tp1_digout_write(block, 2, 0x2, 0x2);
  ASSERT_EQ(fpga_dio_tp1_output_int_ack(block, kIndex, 2), 0);
  EXPECT_EQ(fpga_dio_tp1_output_int_pending(block, kIndex, 2), 2);
  EXPECT_EQ(fpga_dio_tp1_output_int_pending(block, kIndex, 2), 0);
  // A port that does not exist has nothing pending, rather than returning an error.
  EXPECT_EQ(fpga_dio_tp1_input_int_pending(block, kIndex, 4), 0);
}

}  // namespace
