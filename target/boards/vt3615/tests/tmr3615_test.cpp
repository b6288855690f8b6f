// VT3615 time base, decrementer and timers on a 100 MHz bus, on the stepped clock.
#include <gtest/gtest.h>

#include <cmath>

#include "vt3615.h"
#include "vt3615_lock.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

// Drives the clock, the decrementer and the timer registers through the sim_ calls, runs a vt3615_
// function and compares registers, globals or results with worked-out values. The numbers follow
// from the 100 MHz bus: time base, decrementer and timer B at prescaler 0 count at 25 MHz, 40 ns a
// tick, and timer A at 50 MHz. Simulated state outlives a test, so the fixture quiets the clock
// increment, the decrementer and both timers after each one.
constexpr uint64_t kTscPerTb = 40;  // 1 GHz counter, 25 MHz time base

class Vt3615Tmr : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    // The expected tick counts hold for this bus clock only; a fatal failure in SetUp makes the
    // test body be skipped.
    ASSERT_EQ(vt3615_cfg_section->bus_clock, 100000000u);
    vt3615_clocks_init();
  }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    // Puts the next expiry about 86 s away; the take that follows drops one the test left pending.
    sim_ppc_dec_write(0x7FFFFFFF);
    sim_ppc_dec_take();
    vt3615_timerA_stop();
    vt3615_timerB_stop();
  }
};

TEST_F(Vt3615Tmr, PeriodsInTicks) {
  vt3615_decrementer_period_set(0.001);
  // 0.001 s is 25000 ticks, and the register holds one less because the count passes through zero.
  EXPECT_EQ(vt3615_dec_period_reg, 24999);
  EXPECT_EQ(sim_ppc_dec_read(), 24999);
  // Timer A runs at half the bus clock: 0.001 s gives 50000 - 1. Periods below one tick, zero and
  // negative ones end at 0, and too long ones at the largest register value.
  const struct {
    double seconds;
    uint32_t reg;
  } a_rows[] = {{0.001, 49999}, {1e-12, 0}, {0.0, 0}, {-1.0, 0}, {1e6, 0xFFFFFFFFu}};
  for (const auto& r : a_rows) {
    vt3615_timerA_period_set(r.seconds);
    EXPECT_EQ(sim_reg_read32(SIM_VT3615_TIMER_A_PERIOD), r.reg) << r.seconds;
  }
  // The decrementer is signed, so its limit is the largest positive value; a higher one would
  // already count as expired.
  vt3615_decrementer_period_set(1e6);
  EXPECT_EQ(vt3615_dec_period_reg, 0x7FFFFFFF);
}

TEST_F(Vt3615Tmr, TimerBPrescalerRows) {
  // Started first so that the first round shows that init leaves the timer stopped.
  vt3615_timerB_start();
  for (unsigned index = 0; index < 8; ++index) {
    SCOPED_TRACE(index);
    vt3615_timerB_init(index | 8u);  // the index is taken modulo 8
    const uint32_t control = sim_reg_read32(SIM_VT3615_CONTROL);
    EXPECT_EQ(control & SIM_VT3615_CTRL_PRESCALER, index << 8);
    EXPECT_EQ(control & SIM_VT3615_CTRL_TIMER_B, 0u);
    // The rate is the bus clock over 4 shifted left by the index: 25 MHz for 0, 195312.5 Hz for 7.
    EXPECT_DOUBLE_EQ(vt3615_tmrb_frq, 100e6 * std::ldexp(1.0, -int(index) - 2));
    EXPECT_DOUBLE_EQ(vt3615_tmrb_prd, 1.0 / vt3615_tmrb_frq);
  }
}

TEST_F(Vt3615Tmr, TimerBReadAndCompares) {
  vt3615_timerB_init(0);
  const struct {
    uint32_t counter;
    double seconds;
  } rows[] = {{0, 0.0}, {1, 0.0}, {11, 10 * 40e-9}, {0xFFFFFFFFu, 4294967294.0 * 40e-9}};
  for (const auto& r : rows) {
    sim_reg_write32(SIM_VT3615_TIMER_B_COUNT, r.counter);
    double s = -1;
    vt3615_timerB_read(&s);
    EXPECT_DOUBLE_EQ(s, r.seconds) << r.counter;
  }
  sim_reg_write32(SIM_VT3615_TIMER_B_COUNT, 500);
  // 1 us is 25 ticks, added to the counter: 500 + 25.
  vt3615_timerB_compare_set(1e-6);
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_TIMER_B_COMPARE), 525u);
  // The periodic compare goes on from the last compare, not from the counter.
  sim_reg_write32(SIM_VT3615_TIMER_B_COMPARE, 1000);
  sim_reg_write32(SIM_VT3615_TIMER_B_COUNT, 1013);
  vt3615_timerB_compare_set_periodically(1e-6);
  // 1000 + 25; counting from the counter would give 1038 and let the latency add up over the
  // periods.
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_TIMER_B_COMPARE), 1025u);
  vt3615_timerB_compare_set_periodically(1e-12);  // below one tick: one tick
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_TIMER_B_COMPARE), 1026u);
}

TEST_F(Vt3615Tmr, TimeBaseReadAcrossACarryIsConsistent) {
  // The clock moves 0, 1 or 3 ticks per read, starting two ticks below the carry into the upper
  // word. An old upper half paired with a new lower half would fall about 2^32 ticks below the
  // value read before.
  for (uint64_t increment : {uint64_t{0}, kTscPerTb, 3 * kTscPerTb}) {
    SCOPED_TRACE(increment);
    sim_ppc_timebase_set(0x00000001FFFFFFFEull);
    sim_clock_set_read_increment(increment);  // every read moves the clock on
    const uint64_t before = sim_ppc_timebase();
    uint32_t tb[2];
    vt3615_timebase_read(tb);
    const uint64_t after = sim_ppc_timebase();
    const uint64_t value = (uint64_t{tb[1]} << 32) | tb[0];
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    sim_clock_set_read_increment(0);
  }
  sim_ppc_timebase_set(0x0000000300000010ull);
  EXPECT_DOUBLE_EQ(vt3615_timebase_fltread(), (3.0 * 4294967296.0 + 16.0) * 40e-9);
}

TEST_F(Vt3615Tmr, DecrementerReloadTakesTheLatencyOff) {
  constexpr int32_t kPeriod = 999;
  const struct {
    int32_t latency;
    int32_t reloaded;
  } rows[] = {{0, 999}, {10, 989}, {kPeriod + 6, -6}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.latency);
    vt3615_dec_period_reg = kPeriod;
    sim_ppc_dec_write(-1 - r.latency);  // taken r.latency ticks after it fell due
    // Drops the expiry that the negative value stands for, so the checks below see only what the
    // reload causes.
    sim_ppc_dec_take();
    vt3615_decrementer_reload();
    // The reload adds period + 1 to the running value: -11 + 1000 = 989, and -1006 + 1000 = -6
    // when more than a whole period was missed.
    EXPECT_EQ(sim_ppc_dec_read(), r.reloaded);
    if (r.reloaded < 0) {
      EXPECT_TRUE(sim_ppc_dec_take()) << "the next one comes at once";
      continue;
    }
    EXPECT_FALSE(sim_ppc_dec_pending());
    // Brings the decrementer to 0, which is not yet an expiry; that comes with the step to -1.
    sim_clock_advance(uint64_t(r.reloaded) * kTscPerTb);
    EXPECT_FALSE(sim_ppc_dec_pending());
    sim_clock_advance(kTscPerTb);  // period + 1 ticks after the one before fell due
    EXPECT_TRUE(sim_ppc_dec_take());
  }
}

TEST_F(Vt3615Tmr, LockMonitorNestedAndAcrossTheSignBit) {
  vt3615_rtk_rtmode = 1;
  torlib_int_disable_max_time = 0;
  sim_ppc_timebase_set(0x1000);
  vt3615_int_lock_t outer = vt3615_int_lock();
  sim_clock_advance(5000 * kTscPerTb);
  vt3615_int_lock_t inner = vt3615_int_lock();
  sim_clock_advance(100 * kTscPerTb);
  vt3615_int_unlock(inner);
  EXPECT_EQ(torlib_int_disable_max_time, 0u) << "below the threshold";
  sim_clock_advance(5000 * kTscPerTb);
  vt3615_int_unlock(outer);
  // 5000 + 100 + 5000 ticks: the outer lock keeps its own start, although the inner one has
  // overwritten the global.
  EXPECT_EQ(torlib_int_disable_max_time, 10100u);
  EXPECT_EQ(torlib_int_disable_start_time, 0x1000 + 5000) << "the global is still written";

  torlib_int_disable_max_time = 0;
  sim_ppc_timebase_set(0x7FFFFF00u);
  vt3615_int_lock_t across = vt3615_int_lock();
  // Ends at 0x80001F00, so a signed comparison of the two times would go wrong while their
  // unsigned difference stays 0x2000.
  sim_clock_advance(0x2000 * kTscPerTb);
  vt3615_int_unlock(across);
  EXPECT_EQ(torlib_int_disable_max_time, 0x2000u);
  EXPECT_NEAR(torlib_int_disable_max_time_flt, 0x2000 * 40e-9, 1e-12);
  vt3615_rtk_rtmode = 0;
}

}  // namespace
