// A fresh medium with default knobs on a stepped clock whose reads move it by 1 us, so
// that the driver's polls see time pass.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "flash3615.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

struct FlashFixture : testing::Test {
  void SetUp() override {
    sim_flash_reset_knobs();
    sim_flash_format();
    sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
    flash3615_max_erase_timeout = 4.0;
    flash3615_max_write_buffer_timeout = 0.001;
  }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    sim_flash_reset_knobs();
  }
  static std::vector<sim_flash_access> log() {
    std::vector<sim_flash_access> out(SIM_FLASH_LOG);
    out.resize(sim_flash_log(out.data(), out.size()));
    return out;
  }
  static uint32_t word(uint32_t address) { return sim_flash_word(address - SIM_FLASH_BASE); }
  static double board_seconds() { return static_cast<double>(sim_tsc_read()) / static_cast<double>(sim_tsc_hz()); }
};
