// Stepped clock: timers fire exactly when the test moves time, and reads can advance it.
#include <gtest/gtest.h>

#include "zpr_sim.h"

namespace {

unsigned ticks_a, ticks_d;
void on_a(unsigned) { ++ticks_a; }
void on_d(unsigned) { ++ticks_d; }

TEST(SimClock, TimersFireByTheStepsTheTestTakes) {
  ASSERT_TRUE(sim_clock_is_stepped());
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_a);
  sim_ref_set_handler(SIM_IRQ_TIMER_D, on_d);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~((1u << (SIM_IRQ_TIMER_A - 1)) | (1u << (SIM_IRQ_TIMER_D - 1))));
  ticks_a = ticks_d = 0;
  uint64_t t0 = sim_tsc_read();
  ASSERT_EQ(sim_timer_start(SIM_TIMER_A, 1000, 1, SIM_IRQ_TIMER_A), 0);
  ASSERT_EQ(sim_timer_start(SIM_TIMER_D, 2500, 0, SIM_IRQ_TIMER_D), 0);
  sim_clock_advance(999);
  EXPECT_EQ(ticks_a, 0u);
  sim_clock_advance(1);
  EXPECT_EQ(ticks_a, 1u);
  sim_clock_advance(10000);  // ten more periods of A, the one-shot D once
  EXPECT_EQ(ticks_a, 11u);
  EXPECT_EQ(ticks_d, 1u);
  EXPECT_FALSE(sim_timer_running(SIM_TIMER_D));
  EXPECT_EQ(sim_tsc_read() - t0, 11000u);
  EXPECT_EQ(sim_clock_step(), 1);  // to A's next expiry
  EXPECT_EQ(ticks_a, 12u);
  EXPECT_EQ(sim_tsc_read() - t0, 12000u);
  sim_timer_stop(SIM_TIMER_A);
  EXPECT_EQ(sim_clock_step(), 0);
  EXPECT_EQ(sim_timer_start(SIM_TIMER_COUNT, 1, 1, 11), -1);
  EXPECT_EQ(sim_timer_start(SIM_TIMER_B, 0, 1, 11), -1);
  sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
}

TEST(SimClock, ReadIncrementLetsBusyWaitsFinish) {
  sim_clock_set_read_increment(50);
  uint64_t start = sim_tsc_read();
  int spins = 0;
  while (sim_tsc_read() - start < 100) ++spins;  // a 100-tick busy wait
  EXPECT_EQ(spins, 1);
  sim_clock_set_read_increment(0);
  EXPECT_EQ(sim_tsc_read(), sim_tsc_read());
}

}  // namespace
