// The master's macro tick across a fibre: board M (port 1) keeps its time stamps in mode 1
// and sends its macro ticks on line 15 (mode 2); board S (port 2) keeps its time stamps in
// mode 2 with line 15 of its port in mode 1, so that its macro count follows M's ticks and
// not its own clock. Both run this executable again on stepped clocks and pace each other
// through word 0 of channel 15.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "init3626.h"
#include "ktest_boot.h"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "vtstd.h"
#include "vtvl3626.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {

constexpr unsigned kPortM = 1, kPortS = 2, kMatLine = 15;
constexpr double kMacro = 1e-3;

bool is_master() { return std::getenv("ZPR_LINK1") != nullptr; }
unsigned port() { return is_master() ? kPortM : kPortS; }

using linkpair::within;
bool meet() { return linkpair::meet(port()); }

void advance(double seconds) { sim_clock_advance(uint64_t(seconds * double(sim_tsc_hz()))); }

ts_timestamp_struct now_stamp() {
  ts_timestamp_struct t;
  ts_timestamp_read(&t);
  return t;
}

// Both boards with their time base counting from the start of their links' pacing.
void boot_timed(int mode, uint32_t line_mode) {
  ktest_boot();
  ASSERT_TRUE(sim_link_connected(port()));
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_TRUE(within([] { return vt3626_vl_opto_signal_detect(port()) == 1; }));
  ts_init(mode, kMacro);
  vt3626_ipi_configure(port(), kMatLine, line_mode);
  ts_reset();
  ASSERT_TRUE(meet());
}

TEST(Launched, DISABLED_Master) {
  boot_timed(1, 2);
  advance(3.5 * kMacro);  // three ticks from one advance: they must not merge at S
  EXPECT_EQ(now_stamp().macro, 3u);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // S has run its own clock on
  advance(kMacro);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // S has seen the fourth
  // Ticks 5 and 6 while the port does not carry them, then tick 7 alone.
  vt3626_ipi_configure(kPortM, kMatLine, 0);
  advance(2 * kMacro);
  vt3626_ipi_configure(kPortM, kMatLine, 2);
  advance(kMacro);
  EXPECT_EQ(now_stamp().macro, 7u);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());
}

TEST(Launched, DISABLED_Follower) {
  boot_timed(2, 1);
  const uint32_t per = ts_parameters()->ts_mit_per_mat;
  ASSERT_GT(per, 1000u);
  ASSERT_TRUE(meet());  // M sent three ticks
  ts_timestamp_struct t = now_stamp();
  EXPECT_EQ(t.macro, 3u);
  EXPECT_LT(t.micro, per / 100) << "the down-counter reloads at the tick";
  EXPECT_GE(double(sim_tsc_read()) / double(sim_tsc_hz()), 3 * kMacro) << "the clock caught up with the tick";

  advance(2.5 * kMacro);
  t = now_stamp();
  EXPECT_EQ(t.macro, 3u) << "without the master's tick the macro count stays";
  EXPECT_EQ(t.micro, per - 1) << "the down-counter waits at its last count";
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // M's fourth tick, stamped before this board's clock
  t = now_stamp();
  EXPECT_EQ(t.macro, 4u);
  EXPECT_LT(t.micro, per / 100);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // ticks 5 and 6 held back, tick 7 sent
  EXPECT_EQ(now_stamp().macro, 5u);
  ASSERT_TRUE(meet());
}

TEST(AcrossTheFibre, TimeStampsInModeTwoCountTheMastersMacroTicks) {
  linkpair::Pair pair(kPortM, kPortS);
  ASSERT_TRUE(pair.start("DISABLED_Master", "DISABLED_Follower", {"ZPR_CLOCK=stepped"}));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

}  // namespace
