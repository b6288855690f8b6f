// The unit's kernel services over the interrupt descriptors the I/O configuration gives:
// service numbers per descriptor and module kind, packages per module, the bypass Ethernet
// service by generation, the service lookup with its fatal end, and the interval-timer
// counter on the board timer model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtk3741_svc.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"

namespace {

int exited = -1;
void take_exit(int status) { exited = status; }
void idle_a() {}
int enable_a(int, int) { return 0; }

class Rtk3741Svc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    version = vt3741_cfg_section->version;
    revision = vt3741_cfg_section->revision;
    exited = -1;
    vt3741_exit = take_exit;
    rtk3741_services_reset();
    rtk3741_can_family = {nullptr, idle_a, enable_a, nullptr, nullptr};
    for (int p = 0; p < 4; ++p)
      ASSERT_EQ(rtk_define_service_package(p, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  }
  void TearDown() override {
    vt3741_exit = exit;
    vt3741_cfg_section->version = version;
    vt3741_cfg_section->revision = revision;
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    vt3741_init_int_descriptor();
    rtk3741_services_reset();
    rtk3741_can_family = {};
  }
  // A module in a slot driving the given lines (5 and up).
  static void fit(unsigned slot, uint16_t type, uint16_t variant, std::initializer_list<unsigned> lines) {
    vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] = type;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] = variant;
    uint32_t bits = 0;
    for (unsigned l : lines) bits |= 1u << (l - 1);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_LO + slot] = static_cast<uint16_t>(bits & 0xFFu);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_MID + slot] = static_cast<uint16_t>((bits >> 8) & 0xFFu);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_HI + slot] = static_cast<uint16_t>((bits >> 16) & 0xFFu);
  }
  static void newer(bool n) {
    vt3741_cfg_section->version = 1;
    vt3741_cfg_section->revision = n ? 20 : 19;
  }
  static bool defined(int s) { return s < rtk_num_services && rtk_handler_descriptor_table[s].vector >= 0; }
  static int package(int s) { return rtk3741_service_ext_table[s].package; }
  uint32_t version = 0, revision = 0;
};

TEST_F(Rtk3741Svc, ServiceNumbersPerDescriptorRow) {
  for (int d = 5; d <= 24; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(rtk_service_number_table[0][d], d == 24 ? 23 : d - 2);
    EXPECT_EQ(rtk_service_number_table[1][d], 20 + d);
    EXPECT_EQ(rtk_service_number_table[2][d], 40 + d);
    EXPECT_EQ(rtk_service_number_table[3][d], 61 + d);
    EXPECT_EQ(rtk_service_number_table[4][d], 81 + d);
  }
  for (int d : {0, 1, 4, 25, 31})
    for (int row = 0; row < 5; ++row) EXPECT_EQ(rtk_service_number_table[row][d], 0);
}

TEST_F(Rtk3741Svc, CanAndEcuModulesOnTheLastDescriptorAndTheBypassLineByGeneration) {
  for (bool n : {true, false}) {
    SCOPED_TRACE(n ? "newer" : "older");
    SetUp();
    newer(n);
    fit(2, 64, 1, {24});  // only newer hardware has descriptor 24
    fit(3, 80, 1, {9});
    vt3741_init_int_descriptor();
    ASSERT_EQ(rtk_init_predefined_services(), 1);
    EXPECT_EQ(defined(106), n);
    EXPECT_TRUE(defined(1));
    EXPECT_EQ(rtk_handler_descriptor_table[2].vector, 0);
    EXPECT_EQ(defined(44), n);
    EXPECT_EQ(defined(64), n);
    EXPECT_EQ(defined(23), !n);  // a CAN module has no board service; an empty descriptor has
    if (n) {
      EXPECT_EQ(rtk_handler_descriptor_table[44].vector, 24);
      EXPECT_EQ(rtk_handler_descriptor_table[44].idle_handler, &idle_a);
      EXPECT_EQ(rtk_handler_descriptor_table[44].enable_fcn, &enable_a);
    }
    EXPECT_EQ(package(7), 3);  // ECU on descriptor 9: board service 7 and its two sub-services
    EXPECT_EQ(package(70), 1);
    EXPECT_EQ(package(90), 0);
    EXPECT_EQ(rtk_handler_descriptor_table[90].vector, 9);
    EXPECT_EQ(rtk_get_service(1, 0, 0, 0), 106);  // whatever the generation
    TearDown();
  }
  // An ECU module on descriptor 24: 85 and 105, never the bypass line's 106.
  newer(true);
  fit(4, 80, 1, {24});
  vt3741_init_int_descriptor();
  ASSERT_EQ(rtk_init_predefined_services(), 1);
  EXPECT_EQ(package(85), 1);
  EXPECT_EQ(package(105), 0);
  EXPECT_EQ(rtk_handler_descriptor_table[106].vector, 31);
  EXPECT_EQ(rtk3741_service_ext_table[106].package, -1);
}

TEST_F(Rtk3741Svc, PackagesByModuleKindAndLine) {
  struct Case {
    uint16_t type, variant;
    unsigned i;
    int package;
  };
  const Case cases[] = {{368, 1, 0, 1}, {112, 1, 3, 1}, {16, 4, 0, 1}, {16, 1, 0, 0},  {48, 3, 2, 1}, {48, 3, 3, 1},
                        {48, 3, 1, 0},  {48, 1, 0, 2},  {48, 1, 1, 0}, {255, 0, 0, 0}, {96, 1, 0, 0}, {0, 0, 0, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(rtk3741_package_of(c.type, c.variant, c.i), c.package) << c.type << "/" << c.variant << " i " << c.i;

  // Through the descriptors: DIO variant 1 with two lines, variant 3, ADC variant 4.
  newer(true);
  fit(0, 48, 1, {5, 6});
  fit(1, 48, 3, {7});
  fit(2, 16, 4, {8});
  vt3741_init_int_descriptor();
  ASSERT_EQ(rtk_init_predefined_services(), 1);
  EXPECT_EQ(package(3), 2);
  EXPECT_EQ(package(4), 0);
  EXPECT_EQ(package(5), 0);  // variant 3's first line
  EXPECT_EQ(package(6), 1);
}

TEST_F(Rtk3741Svc, LookupByClassAndItsFatalEnd) {
  newer(true);
  fit(1, 64, 1, {6});
  fit(4, 64, 1, {10});
  vt3741_init_int_descriptor();
  EXPECT_EQ(rtk_get_service(64, 1, 0, 0), 26);
  EXPECT_EQ(rtk_get_service(64, 1, 1, 0), 30);
  EXPECT_EQ(rtk_get_service(320, 1, 1, 0), 50);  // the UART row, found by the low byte
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(rtk_get_service(64, 1, 2, 0), 0);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(vt3741_last_msg_number, 100);
  exited = -1;
  EXPECT_EQ(rtk_get_service(336, 1, 0, 0), 0);  // an ECU class on a CAN module
  EXPECT_EQ(exited, 1);
  EXPECT_STREQ(rtk3741_class_name(592), "ECU external");
  EXPECT_STREQ(rtk3741_class_name(7), "UNKNOWN");
}

TEST_F(Rtk3741Svc, ServiceEntriesAndDispatchPosition) {
  ASSERT_EQ(rtk3741_define_service(5, 7, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(rtk3741_define_service(9, 8, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(rtk_handler_descriptor_table[6].vector, -1);  // grown at the defaults
  EXPECT_EQ(rtk3741_service_ext_table[6].package, -1);
  ASSERT_EQ(rtk3741_service_entries(5, 3), 1);
  ASSERT_EQ(rtk3741_service_entries(9, 2), 1);
  EXPECT_EQ(rtk_dispatch_int(9), 3);
  EXPECT_EQ(rtk_get_mapping_table_entry(9, 1), &rtk_task_mapping_table[4]);
  EXPECT_EQ(rtk_get_mapping_table_entry(9, 2), nullptr);
  rtk_handler_descriptor_table[5].enable_fcn(1, 5);
  EXPECT_EQ(rtk_task_mapping_table[1].flags & RTK_F_ENABLED, RTK_F_ENABLED);
}

TEST_F(Rtk3741Svc, IntervalTimerCounterAndCompareHalves) {
  vt3741_timer_stop();
  sim_reg_write16(VT3741_TMR_LOW, 0x5678);
  sim_reg_write16(VT3741_TMR_HIGH, 0x1234);
  EXPECT_EQ(rtk_it_timer_get(), 0x12345678u);
  rtk_it_timer_set_abs(0xCAFE0042u);
  EXPECT_EQ(sim_reg_read16(VT3741_TMR_CMP_LOW), 0x0042u);
  EXPECT_EQ(sim_reg_read16(VT3741_TMR_CMP_HIGH), 0xCAFEu);
}

}  // namespace

namespace {

TEST(Rtk3741ItRearm, LateEventsComeBackTwoPeriodsOnAndNotBehindTheCounter) {
  struct Case {
    uint32_t due, now, period;
  };
  const Case cases[] = {
      {1000, 1000, 100},                        // on time
      {1000, 1550, 100},                        // five periods late
      {1000, 900, 100},                         // not due yet
      {0xFFFFFF00u, 0x00000120u, 0x40},         // late across the wrap
      {0xFFFFFFF0u, 0xFFFFFFFFu, 1},            // the shortest period at the wrap
      {0x7FFFFFF0u, 0x80000100u, 0x1000},       // across the sign boundary
      {5, 5u + 5u * 0x10000000u, 0x10000000u},  // late by five periods of a long period
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "due 0x" << c.due << " now 0x" << c.now << " period 0x" << c.period);
    const uint32_t t = rtk3741_it_rearm_due(c.due, c.now, c.period);
    EXPECT_GE(static_cast<int64_t>(static_cast<int32_t>(t - c.due)), 2 * static_cast<int64_t>(c.period));
    EXPECT_GE(static_cast<int32_t>(t - c.now), 0);
    EXPECT_EQ((t - c.due) % c.period, 0u) << "on the event's own grid";
    const uint32_t earliest = static_cast<int32_t>(c.due + 2 * c.period - c.now) > 0 ? c.due + 2 * c.period : c.now;
    EXPECT_LE(t - earliest, 2 * c.period) << "not further on than the rule's two periods";
  }
  EXPECT_EQ(rtk3741_it_rearm_due(1234, 99999, 0), 1234u);
}

TEST(Rtk3741ItRearm, PeriodsBelowATickOrWithoutReloadNeverDivideByZero) {
  EXPECT_EQ(rtk3741_it_period_ticks(0.001, 1, 25e6), 25000u);
  EXPECT_EQ(rtk3741_it_period_ticks(0.001, 4, 25e6), 6250u);
  EXPECT_EQ(rtk3741_it_period_ticks(1e-12, 1, 25e6), 1u);  // below one tick: at least one
  EXPECT_EQ(rtk3741_it_period_ticks(0.001, 0, 25e6), 0u);  // no reload: nothing to re-arm
  EXPECT_EQ(rtk3741_it_period_ticks(0.0, 1, 25e6), 0u);
  EXPECT_EQ(rtk3741_it_period_ticks(1e9, 1, 25e6), 0xFFFFFFFFu);
}

}  // namespace
