// VT3741 time base, decrementer and board timer on the stepped clock: their rates from the
// bus clock, the prescaler's limits, the decrementer's reload, the timer's half reads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vt3741.h"
#include "vtstd.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

// Status last handed to the exit hook; -1 means that the hook has not been called.
int exited = -1;
void take_exit(int status) { exited = status; }

// Time moves when a test advances the clock or sets a read increment, so rates and interrupts come
// out the same on each run. Interrupts are off outside the windows that a test opens, and the
// expected rates are derived from the configured bus clock.
class Vt3741Tmr : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    exited = -1;
    vt3741_exit = take_exit;
    bus = double(vt3741_cfg_section->bus_clock);
  }
  void TearDown() override {
    vt3741_exit = exit;
    // A read increment left on would let later tests' clock reads move the time.
    sim_clock_set_read_increment(0);
    vt3741_timer_stop();
  }
  // Joins the two 16-bit halves without guarding against a carry between the reads, so it is used
  // with the read increment at 0.
  static uint32_t count() {
    uint32_t low = sim_reg_read16(VT3741_TMR_LOW);
    return uint32_t(sim_reg_read16(VT3741_TMR_HIGH)) << 16 | low;
  }
  static uint64_t tsc_of(double seconds) { return uint64_t(seconds * double(sim_tsc_hz())); }
  double bus = 0;
};

TEST_F(Vt3741Tmr, TimeBaseCountsAQuarterOfTheBusClock) {
  EXPECT_DOUBLE_EQ(vt3741_decr_frq, bus / 4);
  const double t0 = vt3741_timebase_fltread();
  uint32_t tb0[2];
  vt3741_timebase_read(tb0);
  sim_clock_advance(tsc_of(0.01));
  uint32_t tb1[2];
  vt3741_timebase_read(tb1);
  // Word 0 is the low half and word 1 the high one; the difference is taken in 64 bits, so a carry
  // out of the low word does no harm.
  const uint64_t ticks = (uint64_t(tb1[1]) << 32 | tb1[0]) - (uint64_t(tb0[1]) << 32 | tb0[0]);
  EXPECT_NEAR(double(ticks), 0.01 * bus / 4, 2);
  EXPECT_NEAR(vt3741_timebase_fltread() - t0, 0.01, 1e-6);
}

// Prescaler p divides the bus clock by 4 << p: 0 gives 4, 5 gives 128 and 6 gives 256. 7 is
// refused with message 900, and 6 on revision 7 with message 901.
TEST_F(Vt3741Tmr, PrescalersAndTheirLimits) {
  struct Row {
    uint16_t p;
    uint32_t revision;
    double frq;
    int message, status;
  };
  const Row rows[] = {
      {0, 8, bus / 4, 0, -1}, {6, 8, bus / 256, 0, -1}, {7, 8, 0, 900, 1}, {6, 7, 0, 901, 1}, {5, 7, bus / 128, 0, -1}};
  const uint32_t revision = vt3741_cfg_section->revision;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.p);
    vt3741_cfg_section->revision = r.revision;
    vt3741_last_msg_number = 0;
    exited = -1;
    // Cleared so that a rate left by the previous row cannot pass for this one's.
    vt3741_tmr_frq = 0;
    vt3741_timer_init(r.p);
    EXPECT_EQ(exited, r.status);
    EXPECT_EQ(vt3741_last_msg_number, r.message);
    if (r.message == 0) {
      EXPECT_DOUBLE_EQ(vt3741_tmr_frq, r.frq);
      EXPECT_EQ((sim_reg_read16(VT3741_TMR_CTRL) >> 2) & 7u, r.p);
      // The model counts at the same rate.
      sim_reg_write16(VT3741_TMR_LOW, 0);
      sim_reg_write16(VT3741_TMR_HIGH, 0);
      vt3741_timer_start();
      sim_clock_advance(tsc_of(0.001));
      EXPECT_NEAR(double(count()), 0.001 * r.frq, 1);
      vt3741_timer_stop();
    }
  }
  vt3741_cfg_section->revision = revision;
}

// The decrementer counts k - 1 down to 0, which is k ticks, so the reload is one less than the
// period. Periods below one tick, 0 and NaN all give reload 0.
TEST_F(Vt3741Tmr, ADecrementerPeriodOfKTicksReloadsKMinusOne) {
  const double tick = 1.0 / vt3741_decr_frq;
  for (uint32_t k : {1u, 2u, 1000u, 25000000u}) {
    SCOPED_TRACE(k);
    // The small excess keeps rounding from turning k ticks into slightly less, which would drop to
    // k - 1. Even at 25000000 ticks it adds just 0.025 of a tick.
    vt3741_decrementer_period_set(k * tick * (1 + 1e-9));
    EXPECT_EQ(vt3741_dec_period_reg, k - 1);
  }
  vt3741_decrementer_period_set(tick / 3);
  EXPECT_EQ(vt3741_dec_period_reg, 0u) << "below one tick: one tick";
  vt3741_decrementer_period_set(0);
  EXPECT_EQ(vt3741_dec_period_reg, 0u);
  vt3741_decrementer_period_set(NAN);
  EXPECT_EQ(vt3741_dec_period_reg, 0u);
}

unsigned dec_calls;
void on_dec() { ++dec_calls; }

// Five steps of one period must give five calls, so the reload may not lose time from one
// interrupt to the next.
TEST_F(Vt3741Tmr, TheDecrementerEntryKeepsItsPhaseAndCallsLineZeroOnlyWhenEnabled) {
  vt3741_set_interrupt_vector(0, on_dec, 1);
  dec_calls = 0;
  vt3741_decrementer_period_set(0.001);
  vt3741_enable_hardware_int(0);
  sim_irq_enable();
  for (int i = 0; i < 5; ++i) sim_clock_advance(tsc_of(0.001));
  sim_irq_disable();
  EXPECT_EQ(dec_calls, 5u);
  EXPECT_EQ(vt3741_last_int_vector, 0u);
  vt3741_disable_hardware_int(0);
  sim_irq_enable();
  sim_clock_advance(tsc_of(0.002));
  sim_irq_disable();
  EXPECT_EQ(dec_calls, 5u);
  // The line was disabled during the last 2 ms, yet the remaining time is still within one period:
  // the entry reloads the decrementer even when it calls no handler.
  double left = 0;
  vt3741_decrementer_read(&left);
  EXPECT_GT(left, 0.0);
  EXPECT_LE(left, 0.001);
  // The largest positive count, so that the next decrementer interrupt is far away for the tests
  // that follow.
  vt3741_decrementer_set(0x7FFFFFFFu);
}

unsigned compare_calls;
void on_compare() { ++compare_calls; }

// The compare is set from a count read in two halves. If a carry fell between them unnoticed, the
// compare could land behind the counter and match only after a full 32-bit wrap.
TEST_F(Vt3741Tmr, TheCompareRaisesLineOneAndACarryBetweenHalvesNeverPutsItBehind) {
  vt3741_timer_init(0);
  // Each clock read moves the counter: the reads of the two halves see a carry between them.
  for (uint32_t start : {0x0000FFFEu, 0x0001FFFFu, 0xFFFFFFFEu}) {
    SCOPED_TRACE(start);
    vt3741_timer_stop();
    sim_reg_write16(VT3741_TMR_LOW, uint16_t(start));
    sim_reg_write16(VT3741_TMR_HIGH, uint16_t(start >> 16));
    vt3741_timer_start();
    // One timer tick per clock read, since prescaler 0 counts at a quarter of the bus clock.
    sim_clock_set_read_increment(uint64_t(4.0 * double(sim_tsc_hz()) / bus));
    vt3741_timer_compare_set(100.0 / vt3741_tmr_frq);
    sim_clock_set_read_increment(0);
    const uint32_t compare = uint32_t(sim_reg_read16(VT3741_TMR_CMP_HIGH)) << 16 | sim_reg_read16(VT3741_TMR_CMP_LOW);
    // Unsigned, so it holds across the wrap from 0xFFFFFFFF to 0, and a compare already passed
    // shows as a huge distance. It may be below 100, as ticks go by while the compare is being
    // set.
    const uint32_t ahead = compare - count();
    EXPECT_GT(ahead, 0u);
    EXPECT_LE(ahead, 100u);
  }
  compare_calls = 0;
  vt3741_set_interrupt_vector(1, on_compare, 1);
  vt3741_enable_hardware_int(1);
  vt3741_timer_compare_set(0.0001);
  sim_irq_enable();
  // 50 us is short of the 100 us compare; the 60 us added below make 110 and pass it once.
  sim_clock_advance(tsc_of(0.00005));
  EXPECT_EQ(compare_calls, 0u);
  sim_clock_advance(tsc_of(0.00006));
  sim_irq_disable();
  EXPECT_EQ(compare_calls, 1u);
  vt3741_disable_hardware_int(1);
}

// A count of 0 wraps to 4294967295 ticks, and 0x00020001 reads as 0x20000. The timer is stopped so
// that the halves written stay as they are.
TEST_F(Vt3741Tmr, TimerReadsTheCountLessOne) {
  vt3741_timer_init(2);
  vt3741_timer_stop();
  sim_reg_write16(VT3741_TMR_LOW, 0);
  sim_reg_write16(VT3741_TMR_HIGH, 0);
  double seconds = 0;
  vt3741_timer_read(&seconds);
  EXPECT_DOUBLE_EQ(seconds, 4294967295.0 * vt3741_tmr_prd);
  sim_reg_write16(VT3741_TMR_LOW, 0x0001);
  sim_reg_write16(VT3741_TMR_HIGH, 0x0002);
  vt3741_timer_read(&seconds);
  EXPECT_DOUBLE_EQ(seconds, double(0x20000u) * vt3741_tmr_prd);
}

}  // namespace

// The time stamps' reset at the start of a run puts the time base itself back to 0, so that
// its seconds count from there; a lock held around it keeps a sane length.
TEST_F(Vt3741Tmr, TheTimeStampResetStartsTheTimeBaseAtZero) {
  // Takes the time base well away from 0, so that a reset without effect would fail the checks
  // below.
  sim_clock_advance(tsc_of(2.0));
  ASSERT_GT(vt3741_timebase_fltread(), 2.0);
  torlib_int_disable_max_time = 0;
  // The lock's length is measured with the time base. Taken at about 2 s and released near 0, it
  // would give a huge unsigned difference if the reset did not allow for it.
  const uint32_t lock = vt3741_lock();
  ts_reset();
  vt3741_unlock(lock);
  EXPECT_LT(vt3741_timebase_fltread(), 1e-3);
  EXPECT_LT(torlib_int_disable_max_time, uint64_t(vt3741_decr_frq * 1e-3)) << "the lock's length across the reset";
  sim_clock_advance(tsc_of(0.5));
  EXPECT_NEAR(vt3741_timebase_fltread(), 0.5, 1e-3);
  ts_timestamp_struct now;
  ts_timestamp_read(&now);
  // macro is the high word and micro the low word of a 64-bit tick count.
  EXPECT_NEAR((double(uint64_t(now.macro) << 32 | now.micro)) * vt3741_decr_prd, 0.5, 1e-3);
}
