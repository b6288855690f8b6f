// The CAN module in slot 2 of the unit description (line 3, processor type 3), its model
// reset per test, the exit taken back, the stepped clock advancing on every read so that
// the driver's bounded waits end.
#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "can3741.h"
#include "can3741_msg.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_can3741.h"
#include "zpr_sim_modwin3741.h"

namespace can3741_test {

inline int exited = -1;
inline void take_exit(int status) {
  if (exited < 0) exited = status;
}

inline std::vector<can3741_msg> messages() {
  std::vector<can3741_msg> v(CAN3741_MSG_LOG);
  v.resize(can3741_msg_log(v.data(), CAN3741_MSG_LOG));
  return v;
}

inline std::vector<sim_can3741_command> commands(unsigned slot = 2) {
  std::vector<sim_can3741_command> v(SIM_CAN3741_LOG);
  v.resize(sim_can3741_commands(slot, v.data(), SIM_CAN3741_LOG));
  return v;
}

class CanModule : public ::testing::Test {
 protected:
  static constexpr unsigned kSlot = 2;
  void SetUp() override {
    exited = -1;
    vt3741_exit = take_exit;
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    address = vt3741_slot_module_address(kSlot);
    can_tp1_slot_forget(address);
    can3741_vcm_clear();
    can3741_msg_log_clear();
  }
  void TearDown() override {
    vt3741_exit = exit;
    vt3741_disable_hardware_int(5);
  }
  // A fresh module with this firmware, started.
  void start(const sim_can3741_firmware &fw, int reinit = 0) {
    ASSERT_EQ(sim_can3741_set(kSlot, &fw), 0);
    can_tp1_communication_init(address, reinit);
  }
  static sim_can3741_firmware standard(uint32_t major = 2, uint32_t minor = 9) {
    sim_can3741_firmware fw{};
    fw.version = major << 11 | minor << 7 | 1u;
    return fw;
  }
  uint32_t address = 0;
};

}  // namespace can3741_test
