// The VT6442 board in a slot of this process on the stepped clock, its communication
// started and channels 0 and 1 at 500 kbit/s selected and started: the fixture of the
// board-side CAN tests.
#ifndef ZPR_VT6442_FIXTURE_H
#define ZPR_VT6442_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "ktest_boot.h"
#include "vt6442.h"
#include "vtmcr.h"
#include "xpb.h"
#include "xpbint.h"
#include "xpb_slots.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6442.h"

namespace {

constexpr unsigned kSlot = 5;  // the bus interrupts take the slots as the first test of the process found them
constexpr uint32_t kStd29 = 2u << 11 | 9u << 7 | 1u;
constexpr uint32_t kAll = VT6442_REC_DATA | VT6442_REC_ID | VT6442_REC_TIME;

inline uint32_t base() { return xpb_fast_form_base(kSlot); }

inline sim_vt6442_frame frame(uint32_t id, uint32_t dlc, uint8_t first, uint32_t ext = 0) {
  sim_vt6442_frame f{id, ext, 0, dlc, {}};
  for (uint32_t k = 0; k < 8; ++k) f.data[k] = static_cast<uint8_t>(first + k);
  return f;
}

inline void rx(unsigned channel, sim_vt6442_frame f) { ASSERT_EQ(sim_xpb_vt6442_receive(kSlot, channel, &f), 0); }

class Vt6442Msg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    vtmcr_init();  // the board's start-up has it
  }
  void SetUp() override {
    xpb_test_empty_slots();
    vt6442_init_table[kSlot] = 0;
    sim_clock_set_read_increment(1000);
    sim_xpb_slot_set(kSlot, VT6442_ID | 8u, XPB_VT6442);
    sim_vt6442_firmware fw{kStd29, 0, 0};
    sim_xpb_vt6442_set(kSlot, &fw);
    sim_xpb_scanner_refresh();
    xpb_build_basetbl();
    vt6442_init(base());
    vt6442_can_communication_init(base(), 1);
    ASSERT_EQ(xpb_exit_val, 0);
    ch0 = vt6442_can_channel_init(base(), 0, 500000, 0, -1);
    ch1 = vt6442_can_channel_init(base(), 1, 500000, 0, -1);
    ASSERT_NE(ch0, nullptr);
    ASSERT_NE(ch1, nullptr);
    start_channels({ch0, ch1});
    ASSERT_EQ(xpb_exit_val, 0);
  }
  void TearDown() override {
    // The next start-up of the board installs its interrupt again, with the line it gets.
    if (xpb_peripheral_init >> kSlot & 1u) xpbint_deinstall_slave_int_vector(base(), 2);
    sim_clock_set_read_increment(0);
  }
  static void start_channels(std::initializer_list<vt6442_can_channel_struct*> channels) {
    for (auto* ch : channels) {
      vt6442_can_channel_transceiver(ch, 4, 0);
      vt6442_can_channel_start(ch, 0);
    }
  }
  // Channel 2 at 500 k (its bus-off sub-interrupt `subint`) and channel 3 at 250 k, started
  // on one wire: what 2 sends fails, bus-off after 32 attempts.
  static void wire_rate_mismatch(int subint, vt6442_can_channel_struct*& fast, vt6442_can_channel_struct*& slow) {
    fast = vt6442_can_channel_init(base(), 2, 500000, 0, subint);
    slow = vt6442_can_channel_init(base(), 3, 250000, 0, -1);
    ASSERT_TRUE(fast && slow);
    start_channels({fast, slow});
    sim_xpb_vt6442_wire(kSlot, 2, 3);
  }
  vt6442_can_channel_struct *ch0 = nullptr, *ch1 = nullptr;
};

}  // namespace
#endif
