// The two converter drivers against the converter model: tables, start-up and its
// failures, control words, the interrupt bookkeeping and conversions of a ramp.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "adc3741_fixture.hpp"
#include "vtsint.h"

using namespace adc3741_test;

// Runs the module driver and the FPGA block driver against a simulated converter and compares
// registers, messages, return codes and sampled values. The fixture fits fault-free converters and
// clears the init flags before each test, so a test must initialise a driver itself before setting
// up channels. Exits are recorded instead of taken, so the code runs on after a fatal message and
// the test can look at what followed. Samples are checked against the simulator's own log of
// conversion instants.
TEST(AdcTables, TimerBurstSizeAndPendingOrder) {
  EXPECT_EQ(adc_tp_timer_value(1e-3), 100000u);
  EXPECT_EQ(adc_tp_timer_value(-1.0), 0u);
  EXPECT_EQ(adc_tp_timer_value(10.0), 0x7FFFFFFu);
  EXPECT_EQ(adc_tp_timer_value(NAN), 0u);
  EXPECT_EQ(adc_tp_burst_size_value(0), 1);
  EXPECT_EQ(adc_tp_burst_size_value(9000), 8192);
  EXPECT_EQ(adc_tp_burst_size_value(100), 100);
  uint16_t mask = 0x6;
  EXPECT_EQ(adc_tp_next_pending(&mask), 2);
  EXPECT_EQ(adc_tp_next_pending(&mask), 3);
  EXPECT_EQ(adc_tp_next_pending(&mask), 0);
}

TEST_F(Converter, ModuleInitDefinesTheReceiverAndTheRegistryEntry) {
  // Debug bit 0 makes the init report message 302; without it a good init is silent, as other
  // tests rely on. It is cleared again at once because the word is global.
  adc3741_debug_word = 1;
  adc_tp4_init(module);
  adc3741_debug_word = 0;
  EXPECT_EQ(exited, -1);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, 302);
  EXPECT_EQ(std::string(messages()[0].text), "ADC TP4_M1 Init: ADC initialized");
  EXPECT_EQ(InitDone[kAdcSlot], 1);
  ASSERT_NE(AdcTp4pp[kAdcSlot], nullptr);
  EXPECT_EQ(AdcTp4pp[kAdcSlot]->defect_mask, 0);
  const vcm_module_descriptor_struct *e = vcm_module_find(0x3114, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string((const char *)e->name), std::string("ADC Type \xA2 Module \xE6 "));
  EXPECT_EQ(e->user_word, module + 1);
  EXPECT_EQ(e->version_type, 15);
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_NE(vt3741_get_int_descriptor_ptr(7)->receiver, nullptr);
  // The first write is the reset; a second init does nothing.
  auto w = writes(module);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back(), std::make_pair(uint32_t{ADCCONV_RESET}, 1u));
  // The log is emptied so that the check below sees only the second call.
  sim_vt3741_access_log_clear();
  adc_tp4_init(module);
  EXPECT_TRUE(writes(module).empty());
}

// Each case runs the init with one fault and compares the first message, since the recorded exit
// returns and further messages may follow. An expected exit of -1 means the init went through.
TEST_F(Converter, ModuleInitFailuresStopTheApplication) {
  struct Case {
    const char *what;
    sim_adc3741_faults faults;
    uint32_t address;  // 0: the module's
    int number, exit;
    uint16_t defects;
  };
  const Case cases[] = {
      {"no window bit", faults(0, 0, 0, 0, 0), 5, 305, 1, 0},
      {"another module's slot", faults(0, 0, 0, 0, 0), 1, 304, 1, 0},
      {"reset never ready", faults(1, 0, 0, 0, 0), 0, 307, 1, 0},
      {"reset answers another value", faults(0, 1, 0, 0, 0), 0, 307, 1, 0},
      {"converter error", faults(0, 0, 1, 0x10, 0), 0, 308, 1, 0},
      {"failed channels only warn", faults(0, 0, 1, 0, 0x5), 0, 308, -1, 0x5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fit(&c.faults);
    // Without this the init would count as done after a case that succeeded, and the next would do
    // nothing.
    InitDone[kAdcSlot] = 0;
    exited = -1;
    msg_tap_clear();
    // The address 1 is a mark for the module in slot 4; the 5 is passed on as it stands.
    const uint32_t at = c.address == 1 ? vt3741_slot_module_address(4) : c.address ? c.address : module;
    adc_tp4_init(at);
    EXPECT_EQ(exited, c.exit);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().front().number, c.number);
    // Defects 0x5 stand for channels 1 and 3. The mask is compared only where the init did not
    // stop.
    if (c.exit < 0) { EXPECT_EQ(AdcTp4pp[kAdcSlot]->defect_mask, c.defects); }
  }
  // This is still the message of the last case, the one that only warns.
  const msg_tap_message m = messages().front();
  EXPECT_EQ(m.message_class, MSG_CLASS_WARNING);
  EXPECT_EQ(
      std::string(m.text), "Power-on selftest of ADC_TP4 0x" + [&] {
        char b[16];
        snprintf(b, sizeof b, "%08x", module);
        return std::string(b);
      }() + " board failed!");
}

TEST_F(Converter, ModuleSetUpsNeedTheInitAndAWorkingChannel) {
  // The fixture cleared the init flag, so this set-up is refused with message 309.
  adc_tp4_single_init(module, 1, 2, 1e-3);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{309});
  sim_adc3741_faults f = faults(0, 0, 0, 0, 0x2);
  fit(&f);
  // The recorder keeps only the first status, so it must be set back before a second exit can be
  // seen.
  exited = -1;
  msg_tap_clear();
  adc_tp4_init(module);
  // The init's own writes are dropped here; otherwise the final check for no writes could not
  // hold.
  sim_vt3741_access_log_clear();
  adc_tp4_burst_init(module, 2, 1, 16, 0, 2, 1e-3);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{310});
  EXPECT_TRUE(writes(module).empty()) << "nothing set up on a failed channel";
}

TEST_F(Converter, ControlWordsOfSingleAndBurstSetUps) {
  adc_tp4_init(module);
  struct Case {
    const char *what;
    int burst, mode, size, trigger, source;
    uint32_t control, timer, size_reg;
  };
  // The control word holds the mode from bit 16, the source from bit 8 and the trigger at the
  // bottom: 0x10200 is mode 1 with source 2, and 0x00407 is mode 0 with source 4 and trigger 7.
  // Source 2 is the timer, so only those cases expect 100000 ticks for 1e-3 s. Size 9000 is cut to
  // 8192.
  const Case cases[] = {
      {"single on the timer", 0, 0, 0, 0, 2, 0x10200u, 100000u, 1},
      {"single by software", 0, 0, 0, 0, 5, 0x10500u, 0, 1},
      {"burst mode 1 drops the trigger", 1, 1, 9000, 7, 2, 0x10200u, 100000u, 8192},
      {"burst mode 0 keeps it", 1, 0, 0, 7, 4, 0x00407u, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh converter for each case: the timer expected as 0 would otherwise still hold the
    // 100000 of the case before.
    sim_adc3741_set(kAdcSlot, 0, nullptr);
    if (c.burst) adc_tp4_burst_init(module, 4, c.mode, c.size, c.trigger, c.source, 1e-3);
    else adc_tp4_single_init(module, 4, c.source, 1e-3);
    EXPECT_EQ(adcconv_rd32(module, adcconv_ch(4, ADCCONV_CH_CONTROL)), c.control);
    EXPECT_EQ(adcconv_rd32(module, adcconv_ch(4, ADCCONV_CH_TIMER)), c.timer);
    EXPECT_EQ(adcconv_rd(module, adcconv_ch(4, ADCCONV_CH_SIZE)), c.size_reg);
    EXPECT_EQ(AdcTp4pp[kAdcSlot]->burst_size[3], c.size_reg);
    // Channel 4 is bit 3 of the enable word, hence 0x8.
    EXPECT_EQ(adcconv_rd(module, ADCCONV_ENABLE) & 0x8u, 0x8u) << "the channel runs";
  }
  EXPECT_EQ(exited, -1);
  // A single conversion by software converts once at once.
  uint64_t at[4];
  // Channel 4 was left by the last case in mode 0 with nothing to trigger it.
  EXPECT_EQ(sim_adc3741_conversions(kAdcSlot, 4, at, 4), 0u) << "mode 0 waits for its trigger";
  // Source 0 is not the timer, so the set-up itself gives the software trigger and one conversion
  // is logged.
  adc_tp4_single_init(module, 5, 0, 0);
  EXPECT_EQ(sim_adc3741_conversions(kAdcSlot, 5, at, 4), 1u);
  EXPECT_EQ(adc_tp4_data_ready(module, 5), 1);
}

// 0x288 is the high half of the enable word and 0x280 the low half. The restart writes 0 to the
// high half again, so the immediate-end bit does not read back as set. Operation 7 is no named one
// and acts as a stop: 0x3 without 0x1 leaves 0x2.
TEST_F(Converter, ChannelControlWritesTheHighHalfFirst) {
  adc_tp4_channel_control(module, 0x0003, ADC_TP_CH_RUN);
  adc_tp4_channel_control(module, 0x0001, ADC_TP_CH_END_NOW);
  adc_tp4_channel_control(module, 0x0002, ADC_TP_CH_RESTART);
  adc_tp4_channel_control(module, 0x0001, 7);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x288, 0}, {0x280, 3},                          // run
      {0x288, 1}, {0x280, 3},                          // immediate end
      {0x288, 0}, {0x280, 1}, {0x288, 0}, {0x280, 3},  // restart: off, then on again
      {0x288, 0}, {0x280, 2},                          // stop
  };
  EXPECT_EQ(writes(module), want);
}

// The module's sub-interrupts as its receiver takes them: each event sets its source's
// bit, the FPGA acknowledge clears what it read in the module and the receiver gives the
// source once; an event while one is still held is the same one, an event after the
// acknowledge a new one.
TEST_F(Converter, TheReceiverTakesEachEventOnceThroughTheFpgaAcknowledge) {
  adc_tp4_init(module);
  auto *r = static_cast<vtsint_receiver_struct *>(vt3741_get_int_descriptor_ptr(7)->receiver);
  ASSERT_NE(r, nullptr);
  adc_tp4_data_ready_int_enable(module, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Two events on the same source and channel before any acknowledge leave a single flag, bit 1
    // for source 1.
    sim_adc3741_event(kAdcSlot, 1, 1);
    sim_adc3741_event(kAdcSlot, 1, 1);
    EXPECT_EQ(adcconv_rd(module, ADCCONV_SUBINT_FLAG) & 0xF, 0x2u);
    vtsint_acknowledge(r);
    EXPECT_EQ(adcconv_rd(module, ADCCONV_SUBINT_FLAG) & 0xF, 0u) << "the acknowledge clears what it read";
    EXPECT_EQ(vtsint_decode(r), 1);
    // The second decode finds nothing left and answers -1.
    EXPECT_EQ(vtsint_decode(r), -1);
    // Clearing the module's own status ends the round, so that the next round's event counts as
    // new.
    adc_tp4_data_ready_int_ack(module);
  }
}

TEST_F(Converter, AcknowledgeMarksOnlyEnabledChannelsPending) {
  adc_tp4_init(module);
  adc_tp4_data_ready_int_enable(module, 1);
  sim_adc3741_event(kAdcSlot, 1, 1);
  sim_vt3741_access_log_clear();
  adc_tp4_data_ready_int_ack(module);
  // Status 0x1 joined with the complement of enabled 0x1 gives 0xFFFF: the raised bit and every
  // channel not enabled are cleared in one write.
  EXPECT_EQ(writes(module), (std::vector<std::pair<uint32_t, uint32_t>>{{0x330, 0xFFFF}}));
  EXPECT_EQ(adc_tp4_data_ready_int_pending(module), 1);
  // Taking a channel removes it, so the second call finds none.
  EXPECT_EQ(adc_tp4_data_ready_int_pending(module), 0);

  // Raised but not enabled: cleared, never pending.
  sim_adc3741_event(kAdcSlot, 1, 3);
  sim_adc3741_event(kAdcSlot, 1, 1);
  adc_tp4_data_ready_int_ack(module);
  EXPECT_EQ(adc_tp4_data_ready_int_pending(module), 1);
  EXPECT_EQ(adc_tp4_data_ready_int_pending(module), 0);
  // Starting from all ones shows that the read really stores the 0.
  uint16_t status = 0xFFFF;
  adc_tp4_data_ready_int_read(module, &status);
  EXPECT_EQ(status, 0);
  adc_tp4_data_ready_int_disable(module, 1);
  // The driver's copy and the register must both lose the bit, as the acknowledge goes by the
  // copy.
  EXPECT_EQ(AdcTp4pp[kAdcSlot]->irq[1].enabled, 0);
  EXPECT_EQ(adcconv_rd(module, adcconv_int_enable(1)), 0u);
}

// The checks do not stop at the first failure: channel 9, trigger 3 and mode 2 together give three
// messages, while the return value is the first code, 105. The last case shows that channel 8, the
// highest of the 8 fitted, and trigger 11 are accepted.
TEST_F(Converter, FpgaBlockChecksReturnTheFirstFailingCode) {
  struct Case {
    const char *what;
    int init, channel, source, mode;
    int rc;
    std::vector<int> messages;
  };
  const Case cases[] = {
      {"not initialised", 0, 1, 2, 0, 106, {106}},
      {"channel 0", 1, 0, 2, 0, 105, {105}},
      {"channel 9 of 8", 1, 9, 2, 0, 105, {105}},
      {"trigger 1", 1, 1, 1, 0, 108, {108}},
      {"trigger 3", 1, 1, 3, 0, 108, {108}},
      {"trigger 12", 1, 1, 12, 0, 108, {108}},
      {"burst mode 2", 1, 1, 2, 2, 107, {107}},
      {"channel, trigger and mode at once", 1, 9, 3, 2, 105, {105, 108, 107}},
      {"all good", 1, 8, 11, 1, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts uninitialised; only those with init set call the init, whose messages are
    // then cleared.
    FpgaAdcTp1InitDone[kFpgaSlot] = 0;
    if (c.init) fpga_init();
    msg_tap_clear();
    EXPECT_EQ(fpga_adc_tp1_burst_init(block, kFpgaSlot, c.channel, c.mode, 16, 0, c.source, 1e-3), c.rc);
    EXPECT_EQ(numbers(), c.messages);
  }
  EXPECT_EQ(exited, -1) << "the block never ends the application";
}

TEST_F(Converter, FpgaBlockInitRecordsDefectChannels) {
  sim_adc3741_faults f = faults(0, 0, 1, 0, 0x4);
  fit(nullptr, &f);
  fpga_params = adc_tp_params_struct{};
  fpga_params.channels = 8;
  // Filled with ones beforehand to show that the init replaces the mask and does not add to it:
  // only 0x4, channel 3, remains.
  fpga_params.defect_mask = 0xFF;
  EXPECT_EQ(fpga_adc_tp1_init(block, kFpgaSlot, &fpga_params), 0);
  EXPECT_EQ(fpga_params.defect_mask, 0x4);
  EXPECT_EQ(fpga_params.channels, 8) << "the caller's channel count stays";
  EXPECT_EQ(numbers(), std::vector<int>{103});
  msg_tap_clear();
  // Channel 3 is the one recorded as defect, so its set-up returns 104.
  EXPECT_EQ(fpga_adc_tp1_single_init(block, kFpgaSlot, 3, 2, 1e-3), 104);

  sim_adc3741_faults bad = faults(0, 0, 1, 0x8, 0);
  fit(nullptr, &bad);
  // The earlier init succeeded and set the flag, so it is cleared to make the init run again. The
  // failed init below leaves it at 0, and the third call needs no clearing.
  FpgaAdcTp1InitDone[kFpgaSlot] = 0;
  EXPECT_EQ(fpga_adc_tp1_init(block, kFpgaSlot, &fpga_params), 102);
  EXPECT_EQ(FpgaAdcTp1InitDone[kFpgaSlot], 0);
  sim_adc3741_faults stuck = faults(1, 0, 0, 0, 0);
  fit(nullptr, &stuck);
  EXPECT_EQ(fpga_adc_tp1_init(block, kFpgaSlot, &fpga_params), 101);
}

// Channel 6 is never set up, so its data never become ready and the wait runs out. The module
// driver then ends the application, while the block returns a code; neither touches the caller's
// value.
TEST_F(Converter, ReadsWithoutDataGiveUpAfterASecond) {
  adc_tp4_init(module);
  double v = -1;
  adc_tp4_single_new_read(module, 6, &v);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{313});
  EXPECT_EQ(v, -1);
  fpga_init();
  msg_tap_clear();
  EXPECT_EQ(fpga_adc_tp1_single_new_read(block, kFpgaSlot, 6, &v), FPGA_ADC_TP1_NOT_READY);
  EXPECT_EQ(numbers(), std::vector<int>{109});
}

namespace {

constexpr double kPeriod = 1e-4;  // 10 kHz
// The same period as kPeriod in nanoseconds; the two must change together, since expect_ramp
// checks the grid with this one.
constexpr uint64_t kPeriodNs = 100000;
// Rising 0.2 of full scale over a 1024-sample burst from 0.05 now.
sim_adc_wave ramp() { return sim_adc_wave{SIM_ADC_RAMP, 0.05 - 2.0 * (double)sim_tsc_read() / 1e9, 2.0, 0, nullptr}; }

// The values read equal the ramp at the logged conversion instants, which lie on the
// timer's grid.
void expect_ramp(unsigned slot, unsigned channel, const std::vector<double> &values, unsigned first = 0) {
  // The parameter first is the log index of the conversion that values[0] should match, for reads
  // that do not begin with the channel's first conversion.
  std::vector<uint64_t> at(8192);
  const unsigned n = sim_adc3741_conversions(slot, channel, at.data(), 8192);
  ASSERT_GE(n, first + values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    SCOPED_TRACE(k);
    // Exact equality is right here: a 16-bit number divided by 65536 has no rounding in a double.
    EXPECT_EQ(values[k], sim_adc3741_sample(slot, channel, at[first + k]) / 65536.0);
    if (k) { EXPECT_EQ((at[first + k] - at[first]) % kPeriodNs, 0u); }
  }
  EXPECT_GT(values.back(), values.front()) << "the ramp rises";
}

}  // namespace

TEST_F(Converter, ARampSampledSinglyByTheTimer) {
  adc_tp4_init(module);
  fpga_init();
  const sim_adc_wave w = ramp();
  for (unsigned slot : {kAdcSlot, kFpgaSlot}) ASSERT_EQ(sim_adc3741_wave(slot, 3, &w), 0);
  adc_tp4_single_init(module, 3, 2, kPeriod);
  ASSERT_EQ(fpga_adc_tp1_single_init(block, kFpgaSlot, 3, 2, kPeriod), 0);
  std::vector<double> a, b;
  // Value k must match conversion k in the log, so the eight reads must neither skip a conversion
  // nor give one twice.
  for (int k = 0; k < 8; ++k) {
    double v = -1;
    adc_tp4_single_new_read(module, 3, &v);
    a.push_back(v);
    ASSERT_EQ(fpga_adc_tp1_single_new_read(block, kFpgaSlot, 3, &v), 0);
    b.push_back(v);
  }
  EXPECT_EQ(exited, -1);
  expect_ramp(kAdcSlot, 3, a);
  expect_ramp(kFpgaSlot, 3, b);
}

TEST_F(Converter, ARampIn1024SampleBurstsAndACapacityThatStops) {
  adc_tp4_init(module);
  fpga_init();
  const sim_adc_wave w = ramp();
  for (unsigned slot : {kAdcSlot, kFpgaSlot}) ASSERT_EQ(sim_adc3741_wave(slot, 3, &w), 0);
  // 1024 samples at 1e-4 s take about 0.1 s, in which the ramp of 2 per second climbs about 0.2.
  adc_tp4_burst_init(module, 3, 1, 1024, 0, 2, kPeriod);
  ASSERT_EQ(fpga_adc_tp1_burst_init(block, kFpgaSlot, 3, 1, 1024, 0, 2, kPeriod), 0);
  std::vector<double> a(1024), b(1024);
  // The count 0xFFFF asks for the whole burst as set in the size register, here 1024.
  EXPECT_EQ(adc_tp4_burst_new_read(module, 3, 1, 0xFFFF, a.data(), 1024), 1024);
  unsigned moved = 0;
  ASSERT_EQ(fpga_adc_tp1_burst_new_read(block, kFpgaSlot, 3, 1, 0xFFFF, b.data(), 1024, &moved), 0);
  EXPECT_EQ(moved, 1024u);
  expect_ramp(kAdcSlot, 3, a);
  expect_ramp(kFpgaSlot, 3, b);

  // The next burst: an array of 16 gets 16, whatever the burst holds.
  std::vector<double> small(16 + 1, -1.0);
  EXPECT_EQ(adc_tp4_burst_new_read(module, 3, 1, 0xFFFF, small.data(), 16), 16);
  EXPECT_EQ(small[16], -1.0);
  // The first burst used up conversions 0 to 1023, so this one starts at 1024.
  expect_ramp(kAdcSlot, 3, std::vector<double>(small.begin(), small.begin() + 16), 1024);
  ASSERT_EQ(fpga_adc_tp1_burst_new_read(block, kFpgaSlot, 3, 1, 0xFFFF, small.data(), 16, &moved), 0);
  EXPECT_EQ(moved, 16u);
  EXPECT_EQ(exited, -1);
}

TEST_F(Converter, AnImmediateEndGivesWhatWasConverted) {
  adc_tp4_init(module);
  const sim_adc_wave w = ramp();
  ASSERT_EQ(sim_adc3741_wave(kAdcSlot, 2, &w), 0);
  // A full burst would take 8192 times 1e-4 s, about 0.8 s, so it is still under way when the loop
  // sees three values.
  adc_tp4_burst_init(module, 2, 1, 8192, 0, 2, kPeriod);
  uint16_t count = 0;
  for (int k = 0; k < 1000 && count < 3; ++k) {
    vt3741_timebase_fltread();  // the clock moves on the unit's reads of it
    adc_tp4_no_of_converted_values_read(module, 2, 0, &count);
  }
  ASSERT_GE(count, 3);
  std::vector<double> v(8192);
  const int n = adc_tp4_burst_immediate_read(module, 2, &count, v.data(), 8192);
  // More conversions may be made between the count and the end, so three is only the lower bound;
  // count is rewritten with the number moved.
  EXPECT_GE(n, 3);
  EXPECT_EQ(count, n);
  v.resize(static_cast<size_t>(n));
  expect_ramp(kAdcSlot, 2, v);
}

TEST_F(Converter, WaveformsFromTheUnitsDescription) {
  char name[] = "/tmp/adc3741_samples_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string path = name;
  FILE *f = fdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  fputs("0.25\n0.5\n0.75\n", f);
  fclose(f);
  // An item names slot, channel and shape, then the shape's numbers: the sine has offset 0.5,
  // amplitude 0.25 and 1 Hz, and the samples are played at 10 per second.
  const std::string text = "3:1:constant:0.5,3:2:sine:0.5:0.25:1,5:4:samples:10:" + path;
  EXPECT_EQ(sim_adc3741_waves(text.c_str()), 0);
  // The file can go at once, because the samples were read when the description was parsed.
  remove(path.c_str());
  EXPECT_EQ(sim_adc3741_sample(kAdcSlot, 1, 123456789), 32768);
  // The crest is 0.5 + 0.25 = 0.75 of full scale, and 0.75 times 65536 is 49152.
  EXPECT_EQ(sim_adc3741_sample(kAdcSlot, 2, 250000000), 49152) << "a quarter period: the crest";
  EXPECT_EQ(sim_adc3741_sample(kFpgaSlot, 4, 0), 16384);
  // At 0.15 s and 10 samples per second the second sample is current, 0.5, hence 32768.
  EXPECT_EQ(sim_adc3741_sample(kFpgaSlot, 4, 150000000), 32768);
  EXPECT_EQ(sim_adc3741_sample(kFpgaSlot, 4, 9000000000ull), 49152) << "the last sample held";
  EXPECT_EQ(sim_adc3741_waves("3:1:samples:10:/nonexistent/file"), -1);
  EXPECT_EQ(sim_adc3741_waves("garbage"), -1);
  EXPECT_EQ(sim_adc3741_waves("3:17:constant:0.5"), -1) << "no channel 17";
}

TEST_F(Converter, ALongJumpOfTheClockLosesWhatCannotBeKept) {
  adc_tp4_init(module);
  adc_tp4_burst_init(module, 1, 1, 8192, 0, 2, 1e-8);  // 100 MHz
  // Two seconds at 10 ns per conversion would be 200 million values. The FIFO keeps 8192, and
  // channel 1 reports the loss in bit 0.
  sim_clock_advance(2000000000ull);
  uint16_t count = 0;
  adc_tp4_no_of_converted_values_read(module, 1, 0, &count);
  EXPECT_EQ(count, 8192);
  EXPECT_EQ(adc_tp4_data_ready(module, 1), 1);
  uint16_t lost = 0;
  adc_tp4_data_lost_int_read(module, &lost);
  EXPECT_EQ(lost, 0x1);
}

TEST_F(Converter, AFullBurstLosesConversionsAndOverflowsOnTriggers) {
  adc_tp4_init(module);
  // By software: the first trigger fills the single burst, the second finds it full.
  adc_tp4_single_init(module, 6, 0, 0);
  ASSERT_EQ(adc_tp4_data_ready(module, 6), 1);
  // Bit 5 is channel 6, whose one value has not been taken, so this trigger has nowhere to put
  // another.
  adc_tp4_sw_trigger(module, 1u << 5);
  uint16_t status = 0;
  adc_tp4_conv_trigger_ovfl_int_read(module, &status);
  EXPECT_EQ(status, 1u << 5);
  // On the timer: a burst of 4 nobody takes loses the fifth conversion on.
  adc_tp4_burst_init(module, 7, 1, 4, 0, 2, 1e-4);
  // The clock moves only when it is read, so the loop reads it on purpose; 2000 rounds bound the
  // wait should the loss never show.
  for (int k = 0; k < 2000 && !(status & (1u << 6)); ++k) {
    vt3741_timebase_fltread();
    adc_tp4_data_lost_int_read(module, &status);
  }
  EXPECT_EQ(status & (1u << 6), 1u << 6);
  uint16_t count = 0;
  adc_tp4_no_of_converted_values_read(module, 7, 0, &count);
  // The lost conversions do not add to the count, which stays at the burst size.
  EXPECT_EQ(count, 4);
  adc_tp4_burst_start_int_read(module, &status);
  // 0x60 is bits 5 and 6, channels 6 and 7.
  EXPECT_EQ(status & 0x60u, 0x60u) << "both bursts started";
}
