// The module faults a unit description injects: their text, taken or refused item by item,
// and full data rings as the driver meets them.
#include <functional>

#include "can3741_fixture.hpp"

using namespace can3741_test;

TEST(CanModuleFaults, TextIsTakenOrRefusedWithTheBadItem) {
  struct Good {
    const char *spec;
    std::function<void(sim_can3741_firmware &)> change;
    uint32_t named;
  };
  const Good good[] = {
      {"", nullptr, 0},
      {"2:rings_full=1", [](auto &f) { f.rings_full = 1; }, 1u << 2},
      {"2:version=0x1481:part=3741:ack=13",
       [](auto &f) { f.version = 0x1481, f.part = 3741, f.ack_state = 13; }, 1u << 2},
      {"3:never_boots=1,2:go_on_stuck=1:wired=1,15:ack=010",
       [](auto &f) { f.go_on_stuck = 1, f.wired = 1; }, 1u << 2 | 1u << 3 | 1u << 15},
      {"2:version=0,2:version=7", [](auto &f) { f.version = 7; }, 1u << 2},
  };
  for (const Good &g : good) {
    SCOPED_TRACE(g.spec);
    sim_can3741_firmware fw{}, want{};
    fw.version = want.version = 0x1481;
    if (g.change) g.change(want);
    uint32_t named = 0xDEAD;
    char why[256] = "unset";
    ASSERT_EQ(sim_can3741_faults(g.spec, 2, &fw, &named, why, sizeof why), 0) << why;
    EXPECT_EQ(named, g.named);
    EXPECT_STREQ(why, "");
    EXPECT_EQ(fw.version, want.version);
    EXPECT_EQ(fw.part, want.part);
    EXPECT_EQ(fw.never_boots, want.never_boots);
    EXPECT_EQ(fw.go_on_stuck, want.go_on_stuck);
    EXPECT_EQ(fw.ack_state, want.ack_state);
    EXPECT_EQ(fw.rings_full, want.rings_full);
    EXPECT_EQ(fw.wired, want.wired);
  }

  struct Bad {
    const char *spec, *why;
  };
  const Bad bad[] = {
      {"2:rings=1",
       "ZPR_SIM_CAN3741 item \"2:rings=1\": unknown key \"rings\" (version, part, never_boots, go_on_stuck, ack, "
       "rings_full, wired)"},
      {"2:rings_full", "ZPR_SIM_CAN3741 item \"2:rings_full\": \"rings_full\" is not key=value"},
      {"2:rings_full=2", "ZPR_SIM_CAN3741 item \"2:rings_full=2\": rings_full is at most 1"},
      {"2:version=0x10000", "ZPR_SIM_CAN3741 item \"2:version=0x10000\": version is at most 65535"},
      {"2:ack=1x", "ZPR_SIM_CAN3741 item \"2:ack=1x\": ack needs a number, not \"1x\""},
      {"2:ack=-1", "ZPR_SIM_CAN3741 item \"2:ack=-1\": ack needs a number"},
      {"2:ack=", "ZPR_SIM_CAN3741 item \"2:ack=\": ack needs a number"},
      {"2:wired=1;3:wired=1", "ZPR_SIM_CAN3741 item \"2:wired=1;3:wired=1\": wired needs a number, not \"1;3\""},
      {"2:wired=1:", "ZPR_SIM_CAN3741 item \"2:wired=1:\": \"\" is not key=value"},
      {"16:wired=1", "ZPR_SIM_CAN3741 item \"16:wired=1\": slot 16 is not 0-15"},
      {"x:wired=1", "ZPR_SIM_CAN3741 item \"x:wired=1\": begins with a slot number and ':'"},
      {"2", "ZPR_SIM_CAN3741 item \"2\": names no fault"},
      // A bad item of another slot, or after a good one of this slot: nothing is taken.
      {"2:rings_full=1,,3:wired=1", "ZPR_SIM_CAN3741 item \"\": begins with a slot number and ':'"},
      {"2:rings_full=1,3:wird=1",
       "ZPR_SIM_CAN3741 item \"3:wird=1\": unknown key \"wird\" (version, part, never_boots, go_on_stuck, ack, "
       "rings_full, wired)"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.spec);
    sim_can3741_firmware fw{};
    fw.version = 0x1481;
    uint32_t named = 0xDEAD;
    char why[256] = "";
    EXPECT_EQ(sim_can3741_faults(b.spec, 2, &fw, &named, why, sizeof why), -1);
    EXPECT_STREQ(why, b.why);
    EXPECT_EQ(named, 0u);
    EXPECT_EQ(fw.version, 0x1481u);
    EXPECT_EQ(fw.rings_full, 0u);
  }
}

// Every entry the module has for the unit is lost; it warns once per queue. The dispatcher
// takes each warning (clears the state cell and acknowledges sub-interrupt 15, so that the
// next one reaches it), reads report nothing new, and nothing is fatal.
TEST_F(CanModule, FullRingsLoseEntriesAndWarnOncePerQueue) {
  sim_can3741_firmware fw = standard();
  char why[256] = "";
  ASSERT_EQ(sim_can3741_faults("2:rings_full=1", kSlot, &fw, nullptr, why, sizeof why), 0) << why;
  start(fw);
  ASSERT_EQ(exited, -1);
  can_tp1_channel_struct *ch = can_tp1_channel_init(address, 0, 500000, 0, -1);
  ASSERT_NE(ch, nullptr);
  can_tp1_channel_start(ch, 0);
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch, 1, 0x10, 0, 0x07, -1);
  can_tp1_service_struct *svc = can_tp1_service_register(ch, 0x01);
  ASSERT_TRUE(rx && svc);
  vt3741_enable_hardware_int(5);
  volatile uint16_t *dpm = sim_can3741_dpm(kSlot);
  // The unit's clears of channel 0's state cell since the last look.
  unsigned cleared = 0;
  auto clears = [&] {
    std::vector<uint32_t[2]> w(512);
    const unsigned n = sim_can3741_writes(kSlot, w.data(), 512);
    unsigned c = 0;
    for (unsigned k = 0; k < n; ++k) c += w[k][0] == CAN3741_DPM_STATE0 && w[k][1] == 0;
    const unsigned fresh = c - cleared;
    cleared = c;
    return fresh;
  };
  // The module's line reaches the dispatcher while the CPU takes interrupts.
  auto let_the_interrupt_in = [] {
    sim_irq_enable();
    sim_irq_disable();
  };
  sim_can3741_log_clear(kSlot);

  sim_can3741_frame f{0x10, 0, 0, 2, {1, 2}};
  for (int k = 0; k < 5; ++k) ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  let_the_interrupt_in();
  EXPECT_EQ(sim_can3741_lost(kSlot), 5u);
  EXPECT_EQ(sim_can3741_warnings(kSlot), 1u);
  EXPECT_EQ(clears(), 1u);
  EXPECT_EQ(dpm[CAN3741_DPM_STATE0], 0u);
  EXPECT_EQ(dpm[CAN3741_DPM_M2U_FLAG], dpm[CAN3741_DPM_M2U_ACK]);
  EXPECT_EQ(can_tp1_msg_read(rx), 5);
  EXPECT_EQ(rx->processed, 0);
  EXPECT_EQ(rx->datalen, 0);

  // The service's answer goes the same way, on channel 6.
  ASSERT_EQ(can_tp1_service_request(svc), 0);
  let_the_interrupt_in();
  EXPECT_EQ(can_tp1_service_read(svc), 5);
  EXPECT_EQ(sim_can3741_lost(kSlot), 6u);
  EXPECT_EQ(sim_can3741_warnings(kSlot), 2u);
  EXPECT_EQ(clears(), 1u);
  EXPECT_EQ(dpm[CAN3741_DPM_STATE0], 0u);
  EXPECT_EQ(exited, -1);
}
