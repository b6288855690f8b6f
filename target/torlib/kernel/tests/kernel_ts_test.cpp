// Time stamps on the stepped clock: the processor counter (mode 0) and the board's
// bus-clocked counters (modes 1 and 2), conversions, comparisons, intervals, sums and
// offsets, the latter against exact integer arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>

#include "init3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

using TS = ts_timestamp_struct;

// Puts the clock under the test's control: it moves only through sim_clock_advance(), so stamps
// can be compared exactly.
class TimeStamps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    // Without this, reading the clock could itself move it and shift the expected values.
    sim_clock_set_read_increment(0);
    ts_init(0, 0.0);
  }
  // Time stamps are shared by the whole process, so a bus-clocked mode must not outlast its test.
  void TearDown() override { ts_init(0, 0.0); }
};

TEST_F(TimeStamps, ModeZeroCountsProcessorTicksFromTheReset) {
  vcm_module_descriptor_struct* e = vcm_module_find(TS_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Time Stamping Module");
  EXPECT_EQ(e->version_word, 0x0104010Fu);
  EXPECT_EQ(e->status, 1u);
  ts_param_block* p = ts_parameters();
  ASSERT_EQ(vcm_memory_ptr_get(e), p);
  EXPECT_EQ(e->data_size, 36u);
  EXPECT_EQ(p->ts_mode, 0u);
  // A macro tick has 2^32 micro ticks in this mode, which does not fit into 32 bits, so the field
  // holds the largest micro value instead. The macro period below still uses the full 2^32 ns.
  EXPECT_EQ(p->ts_mit_per_mat, 0xFFFFFFFFu);
  EXPECT_DOUBLE_EQ(p->ts_mit_period, 1e-9);
  EXPECT_DOUBLE_EQ(p->ts_mat_period, 4294967296e-9);
  EXPECT_DOUBLE_EQ(p->ts_mat_period2, p->ts_mat_period);

  TS t;
  ts_timestamp_read(&t);
  EXPECT_EQ(t.macro, 0u);
  EXPECT_EQ(t.micro, 0u);
  sim_clock_advance(1234);
  ts_timestamp_read_fast(&t);
  EXPECT_EQ(t.micro, 1234u);
  // One full turn of the low word leaves micro at 1234 and adds one to macro, which makes
  // 4294967296 + 1234 = 4294968530 ns.
  sim_clock_advance(1ull << 32);
  ts_timestamp_read(&t);
  EXPECT_EQ(t.macro, 1u);
  EXPECT_EQ(t.micro, 1234u);
  EXPECT_DOUBLE_EQ(ts_time_read(), 4294968530e-9);
  ts_sync();
  EXPECT_EQ(p->ts_sync_count, 1u);
  // Besides restarting the time, the reset clears the count of syncs.
  ts_reset();
  EXPECT_EQ(p->ts_sync_count, 0u);
  ts_timestamp_read(&t);
  EXPECT_EQ(t.macro, 0u);
  EXPECT_EQ(t.micro, 0u);
}

TEST_F(TimeStamps, SecondsAndStampsConvertBothWays) {
  struct Case {
    double seconds;
    uint32_t macro, micro;
  };
  const Case cases[] = {
      {0.0, 0, 0}, {1e-6, 0, 1000}, {4.294967296, 1, 0}, {10.0, 2, 1410065408},  // 10 s = 2 x 2^32 ns + 1410065408 ns
  };
  for (const Case& c : cases) {
    TS t;
    ts_timestamp_calculate(c.seconds, &t);
    EXPECT_EQ(t.macro, c.macro) << c.seconds;
    // The conversion cuts off fractions, so a product just below a whole number may come out one
    // tick low.
    EXPECT_NEAR(t.micro, c.micro, 1.0) << c.seconds;
    TS exact = {c.macro, c.micro};
    EXPECT_NEAR(ts_time_calculate(&exact), c.seconds, 1e-12) << c.seconds;
  }
  // The fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    // 40 random bits scaled by 2^-30 stay below 1024 s and fit a double exactly, so the input
    // itself adds no rounding error.
    double s = std::ldexp(static_cast<double>(rng() % (1ull << 40)), -30);  // up to ~17 minutes
    TS t;
    ts_timestamp_calculate(s, &t);
    // Cutting off loses less than one tick of 1 ns; the small extra leaves room for rounding in
    // the double arithmetic.
    EXPECT_NEAR(ts_time_calculate(&t), s, 1.001e-9);  // truncated to whole ticks
  }
}

TEST_F(TimeStamps, ComparisonsAndIntervals) {
  const TS a = {1, 500}, b = {1, 700}, c = {2, 0};
  struct Case {
    TS x, y;
    int relation, result;
  };
  // The macro word decides first: b is before c although its micro count 700 is larger than 0.
  // Relation 5 is not a known one and gives 0 even for equal stamps.
  const Case cases[] = {
      {a, b, TS_LESS, 1},
      {a, b, TS_LESS_EQUAL, 1},
      {a, b, TS_EQUAL, 0},
      {a, b, TS_GREATER_EQUAL, 0},
      {a, b, TS_GREATER, 0},
      {b, c, TS_LESS, 1},
      {c, a, TS_GREATER, 1},
      {a, a, TS_LESS, 0},
      {a, a, TS_LESS_EQUAL, 1},
      {a, a, TS_EQUAL, 1},
      {a, a, TS_GREATER_EQUAL, 1},
      {a, a, TS_GREATER, 0},
      {a, b, 5, 0},
      {a, a, 5, 0},
      {{0, 0xFFFFFFFFu}, {1, 0}, TS_LESS, 1},
  };
  for (const Case& k : cases) EXPECT_EQ(ts_timestamp_compare(&k.x, &k.y, k.relation), k.result) << k.relation;
  EXPECT_DOUBLE_EQ(ts_timestamp_interval(&a, &b), 200e-9);
  // The interval is the second stamp minus the first, so it turns negative when they are swapped.
  EXPECT_DOUBLE_EQ(ts_timestamp_interval(&b, &a), -200e-9);
  EXPECT_DOUBLE_EQ(ts_timestamp_interval(&a, &c), 4294967296e-9 - 500e-9);
}

TEST_F(TimeStamps, SumsCarryIntoTheMacroWord) {
  TS out;
  // Micro overflows from 0xFFFFFFFF to 0 and the carry makes macro 3 + 0 + 1 = 4.
  TS x = {3, 0xFFFFFFFFu}, one = {0, 1};
  ts_timestamp_add(&x, &one, &out);
  EXPECT_EQ(out.macro, 4u);
  EXPECT_EQ(out.micro, 0u);
  TS y = {1, 10}, z = {2, 20};
  ts_timestamp_add(&y, &z, &out);
  EXPECT_EQ(out.macro, 3u);
  EXPECT_EQ(out.micro, 30u);

  ts_init(1, 20e-6);  // P = 1000
  ASSERT_EQ(ts_ticks_per_macro(), 1000u);
  TS p = {5, 999}, q = {1, 1};
  // The carry now comes at P instead of 2^32: 999 + 1 = 1000 leaves micro 0 and makes macro 5 + 1
  // + 1 = 7.
  ts_timestamp_add(&p, &q, &out);
  EXPECT_EQ(out.macro, 7u);
  EXPECT_EQ(out.micro, 0u);
  TS r = {0, 999}, s = {0, 999};
  // The largest sum of two valid micro counts, 1998, still needs just one carry.
  ts_timestamp_add(&r, &s, &out);
  EXPECT_EQ(out.macro, 1u);
  EXPECT_EQ(out.micro, 998u);
}

// Offsets against exact arithmetic on ticks: mode 0 with 2^32 micro values per macro
// tick, mode 1 with P = 1000.
TEST_F(TimeStamps, OffsetsMatchIntegerArithmetic) {
  std::mt19937_64 rng(5);
  for (int mode : {0, 1}) {
    ts_init(mode, 20e-6);
    const uint64_t per = mode == 0 ? (1ull << 32) : 1000;
    // Splits a plain tick count into a stamp, so the expected results need only 64-bit integers.
    auto stamp = [&](uint64_t ticks) {
      return TS{static_cast<uint32_t>(ticks / per), static_cast<uint32_t>(ticks % per)};
    };
    for (int i = 0; i < 5000; ++i) {
      // At most a million macro ticks each, so the sums stay far within 64 bits and the macro word
      // within 32.
      uint64_t limit = per * 1000000;
      // Built by adding to "from", "to" is never the earlier one, and the unsigned differences
      // below cannot go negative.
      uint64_t from = rng() % limit, to = from + rng() % limit, base = rng() % limit;
      TS f = stamp(from), t = stamp(to), b = stamp(base), out;
      ts_timestamp_offset(&b, &f, &t, &out);
      TS want = stamp(base + to - from);
      ASSERT_EQ(out.macro, want.macro) << "mode " << mode << " from " << from << " to " << to << " base " << base;
      ASSERT_EQ(out.micro, want.micro) << "mode " << mode;

      // seconds + (to - from), rounded to the nearest micro tick; seconds are doubles, so
      // keep them to where a tick is far above their resolution (below ~20 minutes)
      uint64_t n = rng() % std::min<uint64_t>(limit, 1000000000000ull);
      // The limit on n gives at most 1000 s in mode 0 (10^12 ticks of 1 ns) and 20 s in mode 1
      // (10^9 ticks of 20 ns).
      double seconds = static_cast<double>(n) * ts_micro_period();
      ts_time_offset(seconds, &f, &t, &out);
      TS expected = stamp(to - from + n);
      ASSERT_EQ(out.macro, expected.macro) << "mode " << mode << " n " << n;
      ASSERT_EQ(out.micro, expected.micro) << "mode " << mode << " n " << n;
    }
  }
}

TEST_F(TimeStamps, OffsetEdgeCases) {
  ts_init(1, 20e-6);
  TS out;
  // Borrow: the micro count of "from" above that of "to".
  TS base = {10, 0}, from = {2, 900}, to = {3, 100};
  // 3100 - 2900 = 200 ticks, added to macro 10. Subtracting the words separately would give 1 and
  // -800.
  ts_timestamp_offset(&base, &from, &to, &out);
  EXPECT_EQ(out.macro, 10u);
  EXPECT_EQ(out.micro, 200u);
  // A "from" whose micro count exceeds P is taken as the whole macro ticks it holds.
  TS wide = {0, 2500};
  TS later = {5, 100};
  TS zero = {0, 0};
  // 2500 micro ticks count as stamp (2, 500), and (5, 100) minus that is 5100 - 2500 = 2600 ticks,
  // or (2, 600).
  ts_timestamp_offset(&zero, &wide, &later, &out);
  EXPECT_EQ(out.macro, 2u);
  EXPECT_EQ(out.micro, 600u);
  // Half a micro tick rounds up.
  ts_time_offset(10.5 * ts_micro_period(), &zero, &zero, &out);
  EXPECT_EQ(out.macro, 0u);
  EXPECT_EQ(out.micro, 11u);
  // 999.5 rounds to 1000, which is a full macro tick, so the carry has to come after the rounding.
  ts_time_offset(999.5 * ts_micro_period(), &zero, &zero, &out);
  EXPECT_EQ(out.macro, 1u);
  EXPECT_EQ(out.micro, 0u);
}

TEST_F(TimeStamps, BusClockedModesReadTheBoardCounters) {
  for (int mode : {1, 2}) {
    ts_init(mode, 20e-6);  // 50 MHz micro ticks, 1000 per macro tick
    EXPECT_EQ(sim_reg_read32(TS_TICKS_PER_MACRO), 1000u);
    uint32_t control = sim_reg_read32(TS_TIMER_CONTROL);
    // ts_init() leaves the counters stopped; they run only after the ts_reset() below.
    EXPECT_EQ(control & TS_RUN_BIT, 0u);
    EXPECT_EQ((control & TS_MODE1_BIT) != 0, mode == 1);
    ts_param_block* p = ts_parameters();
    EXPECT_EQ(p->ts_mode, static_cast<uint32_t>(mode));
    EXPECT_EQ(p->ts_mit_per_mat, 1000u);
    // A micro tick lasts two bus clocks, here 20 ns, so 1000 of them make the 20 us asked for.
    EXPECT_DOUBLE_EQ(p->ts_mit_period, 2.0 / SIM_FW_BUS_CLOCK_HZ);

    ts_reset();
    EXPECT_NE(sim_reg_read32(TS_TIMER_CONTROL) & TS_RUN_BIT, 0u);
    TS t;
    ts_timestamp_read(&t);
    EXPECT_EQ(t.macro, 0u);
    EXPECT_EQ(t.micro, 0u);
    sim_clock_advance(1000000);  // 1 ms: 50000 micro ticks
    ts_timestamp_read(&t);
    EXPECT_EQ(t.macro, 50u);
    EXPECT_EQ(t.micro, 0u);
    sim_clock_advance(70);  // 3.5 micro ticks
    ts_timestamp_read_fast(&t);
    EXPECT_EQ(t.macro, 50u);
    EXPECT_EQ(t.micro, 3u);
    // The time is made from whole ticks, so the 70 ns count as three ticks or 60 ns.
    EXPECT_NEAR(ts_time_read(), 1e-3 + 60e-9, 1e-12);
    ts_sync();
    ts_sync();
    EXPECT_EQ(p->ts_sync_count, 2u);
  }
}

// Mode 3 ends the process, so this runs only as a child of the next test.
TEST(TimeStampMode, DISABLED_Child) {
  ktest_boot();
  ts_init(3, 1.0);
}

TEST(TimeStampMode, AnInvalidModeEndsTheApplication) {
  ktest::ChildResult r = ktest::run_disabled_test("TimeStampMode.DISABLED_Child");
  EXPECT_EQ(r.exit_code, 1);
  // A failed test would exit with 1 as well, so the message has to prove that the mode check ended
  // the child.
  EXPECT_NE(r.err.find("info (5, 0): ts_init(): invalid mode"), std::string::npos) << r.err;
}

}  // namespace
