// Temperature supervision over the simulated SMBus sensors (reading sequences, the
// over-temperature flag and its one warning, the fan, a reading nested in a reading, a
// missing adapter, the wrong core) and the function-trace stack with its depth bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "functrace3626.h"
#include "init3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "temp3626.h"
#include "zpr_sim_board.h"

namespace {

// What the temperature word holds after a rejected reading. Its low byte is 0, so a caller that
// gets the low byte back as the return value sees 0 degrees, not an error; only the word itself
// tells the two apart.
constexpr std::uint32_t kInvalid = 0xFFFF0000u;

// Returns a reference, so that a test can preset a word as well as check it; volatile makes each
// access go to memory, where the code under test reads and writes.
volatile std::uint32_t& cfg(std::uint32_t offset) { return *vt3626_cfg_word(offset); }

class Sensors : public ::testing::Test {
 protected:
  void SetUp() override {
    ktest_boot();
    // Static, because the drivers stay attached for the life of the process while the fixture is
    // built anew for each test; adding one again is refused with -16. A failed attach leaves the
    // flag false, so the next test tries again.
    static bool attached = false;
    if (!attached) {
      ASSERT_EQ(i2c_add_driver(&adt7475_driver), 0);
      ASSERT_EQ(i2c_add_driver(&adm1030_driver), 0);
      attached = true;
    }
    // Forgets the reading before, so that the two-equal-readings rule starts afresh. The single
    // warning counted below needs this too, as an earlier test in the same process may already
    // have passed its limit.
    vt3626_temperature_reset();
    cfg(VT3626_CFG_CPU_TEMPERATURE) = 0;
    cfg(VT3626_CFG_OVERTEMPERATURE) = 0;
    cfg(VT3626_CFG_MAX_TEMPERATURE) = 90;
    cfg(VT3626_CFG_CPU_DIODE_OFFSET) = 0;
    sim_sensor_set_hook(nullptr);
  }
};

TEST_F(Sensors, DriversAttachToTheBoardsAdapterOnce) {
  EXPECT_EQ(i2c_add_driver(&adt7475_driver), -16);
  EXPECT_TRUE(sim_i2c_driver_registered("ADT7475"));
  EXPECT_EQ(new_adt7475_client.addr, 0x2Eu);
  EXPECT_EQ(new_client.addr, 0x2Cu);
  EXPECT_EQ(new_adt7475_client.driver, &adt7475_driver);
  EXPECT_NE(new_client.adapter, nullptr);
}

TEST_F(Sensors, Adt7475AcceptsTwoEqualReadingsInARow) {
  struct Step {
    std::uint8_t raw;
    std::uint32_t temperature;
  };
  // The steps depend on their order, since a raw value reaches the word only when it equals the
  // one before it. After 50, 50 the word is 50; the first 61 leaves it there and the second makes
  // it 61. The same holds for bad values: the first 130 still leaves 61, the second makes it
  // invalid.
  const Step steps[] = {
      {0, kInvalid},   // 0 is invalid, and equals the reading before (none yet)
      {50, kInvalid},  // a first 50 is not yet taken
      {50, 50},        {61, 50},   {61, 61}, {130, 61}, {130, kInvalid},  // 128 and above are invalid
      {127, kInvalid}, {127, 127},
  };
  for (const Step& s : steps) {
    sim_sensor_set(SIM_ADT7475_ADDR, 0x27, s.raw);
    int returned = vt3626_info_cpu_temperature_get_adt4745();
    EXPECT_EQ(cfg(VT3626_CFG_CPU_TEMPERATURE), s.temperature) << int(s.raw);
    // The call returns the low byte of the word, sign-extended: 61 gives 61, and kInvalid gives 0.
    EXPECT_EQ(returned, static_cast<int>(static_cast<std::int8_t>(s.temperature & 0xFF))) << int(s.raw);
  }
  EXPECT_EQ(cfg(VT3626_CFG_OVERTEMPERATURE), 1u);  // 127 is above the maximum of 90
}

TEST_F(Sensors, Adm1030SubtractsTheDiodeOffsetAndReadsTheFan) {
  cfg(VT3626_CFG_CPU_DIODE_OFFSET) = 5;
  struct Step {
    std::uint8_t raw, tach, characteristics;
    std::uint32_t temperature, fan;
  };
  // The speed is 675000 / (tachometer x 2^n), with n in the top two bits of the characteristics
  // byte: 0xC0 gives n = 3, so 675000 / (50 x 8) = 1687. The temperature is the raw value less 5,
  // and after the first step it too needs two equal readings: 61 gives 56 only the second time.
  const Step steps[] = {
      {60, 100, 0x00, 55, 6750},      // the first reading is taken at once
      {61, 100, 0x40, 55, 3375},      // 2^1 x 100
      {61, 50, 0xC0, 56, 1687},       // 2^3 x 50, truncated
      {3, 0, 0x00, 56, 0},            // a tachometer reading of 0 gives no speed
      {3, 255, 0x80, kInvalid, 661},  // below the offset: invalid
  };
  for (const Step& s : steps) {
    sim_sensor_set(SIM_ADM1030_ADDR, 0x0B, s.raw);
    sim_sensor_set(SIM_ADM1030_ADDR, 0x08, s.tach);
    sim_sensor_set(SIM_ADM1030_ADDR, 0x20, s.characteristics);
    // One more than the raw temperature, so that mixing up the two registers would show. This
    // value is mirrored at once, with no offset taken off and no second reading needed.
    sim_sensor_set(SIM_ADM1030_ADDR, 0x0A, static_cast<std::uint8_t>(s.raw + 1));
    vt3626_info_cpu_temperature_get_adm1030();
    EXPECT_EQ(cfg(VT3626_CFG_CPU_TEMPERATURE), s.temperature) << int(s.raw);
    EXPECT_EQ(cfg(VT3626_CFG_FAN_SPEED), s.fan) << int(s.raw);
    EXPECT_EQ(cfg(VT3626_CFG_ADM1030_REG_0A), static_cast<std::uint32_t>(s.raw + 1));
  }
}

TEST_F(Sensors, OverTemperatureSetsTheFlagEveryTimeAndWarnsOnce) {
  cfg(VT3626_CFG_MAX_TEMPERATURE) = 75;
  ktest::MessageCapture capture;
  sim_sensor_set(SIM_ADT7475_ADDR, 0x27, 80);
  vt3626_info_cpu_temperature_get_adt4745();
  EXPECT_EQ(cfg(VT3626_CFG_OVERTEMPERATURE), 0u);  // not accepted yet
  // The flag is cleared before each reading, so a 1 afterwards was set by that very call. The
  // first round is the second reading of 80, the one that is accepted.
  for (int i = 0; i < 3; ++i) {
    cfg(VT3626_CFG_OVERTEMPERATURE) = 0;
    vt3626_info_cpu_temperature_get_adt4745();
    EXPECT_EQ(cfg(VT3626_CFG_OVERTEMPERATURE), 1u);
  }
  int warnings = 0;
  // Counts exact matches instead of asking whether the text occurs, as three accepted readings
  // above the limit must give one message.
  for (const auto& m : capture.messages())
    warnings += m.text == "Overtemperature occured! Current temperature is: 80, maximum temperature allowed is: 75";
  EXPECT_EQ(warnings, 1);
  // The other chip warns on its own.
  sim_sensor_set(SIM_ADM1030_ADDR, 0x0B, 81);
  // One call is enough, because this chip's first reading after a reset is taken at once; the
  // diode offset is 0 here, so 81 stays 81.
  vt3626_info_cpu_temperature_get_adm1030();
  EXPECT_TRUE(capture.contains(
      2, 5, 0, "Overtemperature occured! Current temperature is: 81, maximum temperature allowed is: 75"));
}

TEST_F(Sensors, NoLimitAndInvalidReadingsNeverRaiseTheFlag) {
  cfg(VT3626_CFG_MAX_TEMPERATURE) = 0;  // none set: no limit
  sim_sensor_set(SIM_ADT7475_ADDR, 0x27, 100);
  vt3626_info_cpu_temperature_get_adt4745();
  // The second reading makes 100 the accepted value; without it the flag would stay 0 merely
  // because nothing had been accepted.
  vt3626_info_cpu_temperature_get_adt4745();
  EXPECT_EQ(cfg(VT3626_CFG_CPU_TEMPERATURE), 100u);
  EXPECT_EQ(cfg(VT3626_CFG_OVERTEMPERATURE), 0u);
  // Invalid from the first reading on: nothing to compare with the maximum.
  vt3626_temperature_reset();
  cfg(VT3626_CFG_CPU_TEMPERATURE) = 0;
  // Compared as a plain unsigned number, 0xFFFF0000 would be far above 10, so the flag stays 0
  // only if an invalid value is kept out of the comparison.
  cfg(VT3626_CFG_MAX_TEMPERATURE) = 10;
  sim_sensor_set(SIM_ADT7475_ADDR, 0x27, 0);
  vt3626_info_cpu_temperature_get_adt4745();
  vt3626_info_cpu_temperature_get_adt4745();
  EXPECT_EQ(cfg(VT3626_CFG_CPU_TEMPERATURE), kInvalid);
  EXPECT_EQ(cfg(VT3626_CFG_OVERTEMPERATURE), 0u);
}

// Outside the -128 to 127 that a sign-extended byte can give, so a hook that never ran cannot pass
// for a reading.
int nested_result = -1000;
std::uint32_t nested_reads = 0;

// Runs from within the outer reading's bus transfer. It removes itself first, or a transfer by the
// nested call would enter it again. nested_reads holds the starting count, then the difference, so
// the outer transfer is not charged to the nested call.
void nested_reading(unsigned address, std::uint8_t) {
  sim_sensor_set_hook(nullptr);
  nested_reads = sim_sensor_reads(address);
  nested_result = vt3626_info_cpu_temperature_get_adt4745();
  nested_reads = sim_sensor_reads(address) - nested_reads;
}

TEST_F(Sensors, AReadingInsideAReadingReturnsTheLastValue) {
  sim_sensor_set(SIM_ADT7475_ADDR, 0x27, 40);
  vt3626_info_cpu_temperature_get_adt4745();
  vt3626_info_cpu_temperature_get_adt4745();
  ASSERT_EQ(cfg(VT3626_CFG_CPU_TEMPERATURE), 40u);
  sim_sensor_set(SIM_ADT7475_ADDR, 0x27, 45);
  sim_sensor_set_hook(nested_reading);
  // The outer reading of 45 is still under way when the hook calls in again, so the nested call
  // can only answer with the accepted 40.
  vt3626_info_cpu_temperature_get_adt4745();
  EXPECT_EQ(nested_result, 40);
  EXPECT_EQ(nested_reads, 0u);  // no second bus transfer
}

TEST_F(Sensors, WithoutAdapterTheReadingWarnsAndIsInvalid) {
  // The client is a global shared with the other tests, so its adapter is kept here and put back
  // on the last line.
  struct i2c_adapter* adapter = new_adt7475_client.adapter;
  new_adt7475_client.adapter = nullptr;
  ktest::MessageCapture capture;
  std::uint32_t reads = sim_sensor_reads(SIM_ADT7475_ADDR);
  EXPECT_LT(vt3626_read_byte_adt7475(0x27), 0);
  // An unchanged count shows that the error came back before any transfer was tried.
  EXPECT_EQ(sim_sensor_reads(SIM_ADT7475_ADDR), reads);
  ASSERT_EQ(capture.messages().size(), 4u);
  EXPECT_EQ(capture.messages()[1].text, "vt3626_read_byte_adt7475() new_adt7475_client.addr    =0x0000002E");
  EXPECT_EQ(capture.messages()[2].text, "vt3626_read_byte_adt7475() new_adt7475_client.adapter =0x00000000");
  vt3626_info_cpu_temperature_get_adt4745();
  EXPECT_EQ(cfg(VT3626_CFG_CPU_TEMPERATURE), kInvalid);
  new_adt7475_client.adapter = adapter;
}

TEST(SensorsChild, DISABLED_WrongCore) {
  ktest_boot();
  // Set after the boot, so that only the reading below runs under the other core number.
  sim_core_set_id(1);
  *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = VT3626_STOP_REQUEST;
  vt3626_info_cpu_temperature_get_adt4745();
}

TEST(SensorsFresh, ReadingFromAnotherCoreEndsTheApplication) {
  ktest::ChildResult r = ktest::run_disabled_test("SensorsChild.DISABLED_WrongCore");
  EXPECT_EQ(r.exit_code, SIM_EXIT_HALTED) << r.err;
  EXPECT_NE(r.err.find("info (5, 0): vt3626_info_cpu_temperature_get_adt4745() called from wrong core!"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error (0, 0):  program called exit() with status 1"), std::string::npos) << r.err;
}

// ---- function trace -------------------------------------------------------------------------

volatile std::uint32_t* trace() {
  return reinterpret_cast<volatile std::uint32_t*>(std::uintptr_t{FUNCTRACE3626_AREA});
}

TEST(FunctionTrace, EntriesAndExitsKeepTheCallChain) {
  ktest_boot();
  // A pattern that neither an entry nor an exit writes here, so untouched words can be told from
  // written ones.
  for (std::uint32_t i = 0; i < 8; ++i) trace()[i] = 0x5A5A5A5Au;
  void* a = reinterpret_cast<void*>(std::uintptr_t{0x40001000u});
  void* b = reinterpret_cast<void*>(std::uintptr_t{0x40002000u});
  functrace3626_disable();
  __cyg_profile_func_enter(a, nullptr);
  EXPECT_EQ(trace()[1], 0x5A5A5A5Au);  // off: nothing written
  functrace3626_enable();
  __cyg_profile_func_enter(a, nullptr);
  __cyg_profile_func_enter(b, nullptr);
  // The entry at depth n stores its function address in word n: a in word 1, b in word 2. Leaving
  // b overwrites word 2 with 0xFFFFFFFF and brings the depth back to 1.
  __cyg_profile_func_exit(b, nullptr);
  EXPECT_EQ(trace()[0], 0x5A5A5A5Au);  // word 0 is never written
  EXPECT_EQ(trace()[1], 0x40001000u);
  EXPECT_EQ(trace()[2], 0xFFFFFFFFu);
  EXPECT_EQ(functrace3626_depth(), 1u);
  // The same words through the cached window of the configuration block.
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_FUNCTRACE + 4), 0x40001000u);
  __cyg_profile_func_exit(a, nullptr);
  __cyg_profile_func_exit(a, nullptr);  // an exit too many changes nothing
  EXPECT_EQ(functrace3626_depth(), 0u);
  functrace3626_disable();
}

TEST(FunctionTrace, DepthBeyondTheAreaIsCountedButNotWritten) {
  ktest_boot();
  functrace3626_enable();
  const std::uint32_t deep = FUNCTRACE3626_WORDS + 50;
  // Entry i is made at depth i and so stores i in word i. The last word gets FUNCTRACE3626_WORDS -
  // 1; the 51 deeper entries have no word and only raise the depth.
  for (std::uint32_t i = 1; i <= deep; ++i)
    __cyg_profile_func_enter(reinterpret_cast<void*>(std::uintptr_t{i}), nullptr);
  EXPECT_EQ(functrace3626_depth(), deep);
  EXPECT_EQ(trace()[FUNCTRACE3626_WORDS - 1], FUNCTRACE3626_WORDS - 1);  // the last word of the block
  // Exits must match the uncounted-for entries as well: the depth has to come back inside the area
  // before words are marked as left again, from the last one down to word 1.
  for (std::uint32_t i = deep; i >= 1; --i)
    __cyg_profile_func_exit(reinterpret_cast<void*>(std::uintptr_t{i}), nullptr);
  EXPECT_EQ(functrace3626_depth(), 0u);
  EXPECT_EQ(trace()[FUNCTRACE3626_WORDS - 1], 0xFFFFFFFFu);
  EXPECT_EQ(trace()[1], 0xFFFFFFFFu);
  functrace3626_disable();
}

}  // namespace
