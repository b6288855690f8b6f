// Watchdog time-outs and strobe, board information from the configuration section.
#include <gtest/gtest.h>

#include <cmath>

#include "wd3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

// The register value is the number of 1024-clock periods, rounded up, less one, held within 0 to
// 0x7FFF; zero and negative times give 0, the same as one full period.
TEST(Vt3615Wd, TimeoutUnitsRoundUpAndClamp) {
  const double bus = vt3615_bus_clck;
  // The rows below divide by the bus clock, so a zero here would turn them into infinities.
  ASSERT_GT(bus, 0.0);
  const struct {
    double seconds;
    uint32_t units;
  } rows[] = {
      {0.0, 0},
      {-1.0, 0},
      {1024.0 / bus, 0},
      {10.2 * 1024.0 / bus, 10},  // 10.2 units round up to 11 periods of 1024
      {11.0 * 1024.0 / bus, 10},
      {0x8000 * 1024.0 / bus, 0x7FFF},
      {0x8001 * 1024.0 / bus, 0x7FFF},  // more than 0x8000 units: the longest time-out
      {1e9, 0x7FFF},
  };
  for (const auto& r : rows) EXPECT_EQ(vt3615_wd_units(bus, r.seconds), r.units) << r.seconds;
}

TEST(Vt3615Wd, SetProgramsTheRegistersAndReturnsTheHardwareTimeout) {
  const double bus = vt3615_bus_clck;
  // Short time-outs with the watchdog off: an expiry only raises the (masked) line.
  EXPECT_DOUBLE_EQ(vt3615_wd_set(0, 0.0), 1024.0 / bus);
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_WD_PERIOD), 0u);
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_CONTROL) & VT3615_CONTROL_WATCHDOG, 0u);
  // The return value is the programmed time, not the requested one: 10.2 periods become register
  // value 10, which runs for 11 periods.
  EXPECT_DOUBLE_EQ(vt3615_wd_set(0, 10.2 * 1024.0 / bus), 11.0 * 1024.0 / bus);
  EXPECT_DOUBLE_EQ(vt3615_wd_set(1, 1e9), 0x8000 * 1024.0 / bus) << "the shorter time-out it shows";
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_WD_PERIOD), 0x7FFFu);
  EXPECT_NE(sim_reg_read32(SIM_VT3615_CONTROL) & VT3615_CONTROL_WATCHDOG, 0u);
  // Counted from after the watchdog is switched on, so the difference below comes from the two
  // strobes.
  uint32_t served = sim_wd_services();
  for (int i = 0; i < 2; ++i) {
    // Set to a nonzero value on both passes, so that the zero read back shows the strobe cleared
    // it.
    vt3615_cfg_section->wd_int_counter = 3;
    vt3615_wd_strobe();
    EXPECT_EQ(vt3615_cfg_section->wd_int_counter, 0u);
  }
  EXPECT_EQ(sim_wd_services(), served + 2) << "0xAA then 0x55 is one strobe";
  vt3615_wd_stop();
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_CONTROL) & VT3615_CONTROL_WATCHDOG, 0u);
  vt3615_cfg_section->wd_reset_counter = 2;
  EXPECT_EQ(vt3615_wd_system_was_reset(), 2u);
  // The section outlives this test, so the planted count is taken out again.
  vt3615_cfg_section->wd_reset_counter = 0;
}

TEST(Vt3615Wd, BoardInformationFromTheSection) {
  struct zpr_vt3615_cfg* c = vt3615_cfg_section;
  // Three different values, so that results stored through the wrong pointer would show.
  c->board_version = 10, c->board_revision = 2, c->board_subversion = 7;
  uint32_t v, r, s;
  vt3615_info_board_version_get(&v, &r, &s);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(s, 7u);
  uint32_t mem, mem_base, window, flash, flash_base;
  vt3615_info_memory_get(&mem, &mem_base, &window, &flash, &flash_base);
  // Sizes must follow the section, while the base addresses and the window are fixed numbers.
  EXPECT_EQ(mem, c->mem_size);
  EXPECT_EQ(mem_base, 0u);
  EXPECT_EQ(window, 0x20000000u);
  EXPECT_EQ(flash, c->flash_size);
  EXPECT_EQ(flash_base, 0x18000000u);
  uint32_t cpu, busc;
  vt3615_info_clocks_get(&cpu, &busc);
  EXPECT_EQ(cpu, c->cpu_clock);
  EXPECT_EQ(busc, c->bus_clock);
}

}  // namespace
