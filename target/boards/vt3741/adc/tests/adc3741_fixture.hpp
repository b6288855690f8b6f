// An ADC module in slot 3 (line 7) and an FPGA module in slot 5 (line 9) whose converter
// block answers at + 0x2000, both reset per test; the exit taken back, the stepped clock
// advancing on every read so that the drivers' bounded waits end, the messages taken from
// the common message module.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adc3741.h"
#include "adcconv.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_adc3741.h"
#include "zpr_sim_modwin3741.h"
#include "../../tests/msg_tap.hpp"

namespace adc3741_test {

inline int exited = -1;
inline void take_exit(int status) {
  if (exited < 0) exited = status;
}

inline const std::vector<msg_tap_message> &messages() { return msg_tap_messages(); }

inline std::vector<int> numbers() {
  std::vector<int> n;
  for (const msg_tap_message &m : messages()) n.push_back(m.number);
  return n;
}

// Writes through the module windows since the last clear, as (offset from base, value).
inline std::vector<std::pair<uint32_t, uint32_t>> writes(uint32_t base) {
  std::vector<sim_vt3741_access> log(4096);
  log.resize(sim_vt3741_access_log(log.data(), 4096));
  std::vector<std::pair<uint32_t, uint32_t>> w;
  for (const sim_vt3741_access &a : log)
    if (a.kind == SIM_VT3741_LOG_WRITE && a.address >= base && a.address < base + 0x1000u)
      w.emplace_back(a.address - base, a.value);
  return w;
}

inline sim_adc3741_faults faults(uint32_t reset_stuck, uint32_t reset_wrong, uint32_t selftest_stuck,
                                 uint32_t converter_errors, uint32_t failed_channels) {
  sim_adc3741_faults f{};
  f.reset_stuck = reset_stuck;
  f.reset_wrong = reset_wrong;
  f.selftest_stuck = selftest_stuck;
  f.converter_errors = converter_errors;
  f.failed_channels = failed_channels;
  return f;
}

class Converter : public ::testing::Test {
 protected:
  static constexpr unsigned kAdcSlot = 3, kFpgaSlot = 5;
  void SetUp() override {
    exited = -1;
    vt3741_exit = take_exit;
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    module = vt3741_slot_module_address(kAdcSlot);
    block = vt3741_slot_module_address(kFpgaSlot) + 0x2000u;
    fit();
    InitDone[kAdcSlot] = 0;
    FpgaAdcTp1InitDone[kFpgaSlot] = 0;
    FpgaAdcTp1Params[kFpgaSlot] = nullptr;
    msg_tap_start();
    sim_vt3741_access_log_clear();
  }
  void TearDown() override {
    vt3741_exit = exit;
    msg_tap_stop();
    sim_adc3741_set(kAdcSlot, 0, nullptr);
    sim_adc3741_set(kFpgaSlot, 0x2000, nullptr);
  }
  void fit(const sim_adc3741_faults *adc = nullptr, const sim_adc3741_faults *fpga = nullptr) {
    ASSERT_EQ(sim_adc3741_set(kAdcSlot, 0, adc), 0);
    ASSERT_EQ(sim_adc3741_set(kFpgaSlot, 0x2000, fpga), 0);
  }
  void fpga_init() {
    fpga_params = adc_tp_params_struct{};
    fpga_params.channels = 8;
    ASSERT_EQ(fpga_adc_tp1_init(block, kFpgaSlot, &fpga_params), 0);
  }
  uint32_t module = 0, block = 0;
  adc_tp_params_struct fpga_params{};
};

}  // namespace adc3741_test
