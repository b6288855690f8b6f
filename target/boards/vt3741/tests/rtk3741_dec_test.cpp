// The kernel's decrementer tick service as the unit kernel's service 2: bound through the
// kernel's bind path, its handler in line 0 of the vector table behind the enable flag,
// tasks run by the unit's scheduler on the stepped clock: binding orders, reload
// rescaling, reloads, the event records of each tick.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "elog_tap.hpp"
#include "rtk3741_bind.h"
#include "rtk3741_modsvc.h"
#include "rtk_dec.h"
#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

// The CAN module's and the serial layer's installs, which the kernel's handler installation
// reaches for their services; no test here binds those.
extern "C" {
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t, can_tp1_subint_handler) { return nullptr; }
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *, vtser_handler_fn) { return nullptr; }
int vtser_subint_enable(vtser_channel_struct *, uint8_t) { return 0; }
int vtser_subint_disable(vtser_channel_struct *, uint8_t) { return 0; }
vtser_channel_struct *vtser_init(uint32_t, uint32_t, uint32_t) { return nullptr; }
}

namespace {

constexpr int kBindings = 3;
constexpr int kDec = RTK_SERVICE_DEC;

rtk_task_struct tasks[kBindings];
std::vector<int> released;  // task ids in run order
void task_fcn(rtk_task_struct *t) { released.push_back(t->task_id); }

class RtkDec3741 : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    rtk3741_services_reset();
    rtk3741_families_set();
    rtk3741_uart_family_set();
    ASSERT_EQ(rtk_init_predefined_services(), 1);
    rtk_task_list = nullptr;
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
    for (int i = 0; i < kBindings; ++i) {
      tasks[i] = rtk_task_struct{};
      tasks[i].task_id = i;
      tasks[i].task_fcn = task_fcn;
      tasks[i].priority = i + 1;
    }
    rtk_dec_period = 0;
    released.clear();
    VT3741_Dec_Int_Enable_Flag = 0;
  }
  void TearDown() override {
    VT3741_Dec_Int_Enable_Flag = 0;
    vt3741_set_interrupt_vector(0, default_int_handler, 1);
    vt3741_decrementer_set(0x7FFFFFFFu);
    sim_ppc_dec_take();
    elog_category_write(0);
    rtk3741_services_reset();
  }

  static rtk_task_mapping_struct &entry(int sub) { return *rtk_get_mapping_table_entry(kDec, sub); }

  // The kernel's bind, then the entry enabled as the kernel's enable of its services does.
  static void bind(int sub, double period) {
    ASSERT_EQ(rtk_bind_interrupt(kDec, sub, &tasks[sub], period, RTK_MODE_LOCAL, -1, nullptr), 0);
    const rtk_handler_descriptor_struct &d = rtk_handler_descriptor_table[kDec];
    d.enable_fcn(d.map_pos + sub, kDec);
  }

  // One decrementer period on the stepped clock, then the interrupt taken.
  static void tick() {
    const double seconds = double(vt3741_dec_period_reg + 1u) * vt3741_decr_prd;
    sim_clock_advance(uint64_t(std::ceil(seconds * double(sim_tsc_hz()))));
    sim_irq_enable();
    sim_irq_disable();
  }

  static std::vector<int> releases_over(int ticks) {
    released.clear();
    for (int t = 0; t < ticks; ++t) tick();
    std::vector<int> counts(kBindings);
    for (int id : released) ++counts[id];
    return counts;
  }
};

TEST_F(RtkDec3741, BindingOrdersLeaveEachTaskAtItsRateOver20Ticks) {
  struct Row {
    double first, second;
  };
  for (const Row &r : {Row{0.001, 0.002}, Row{0.002, 0.001}}) {
    SCOPED_TRACE(std::to_string(r.first) + " then " + std::to_string(r.second));
    SetUp();
    bind(0, r.first);
    bind(1, r.second);
    EXPECT_DOUBLE_EQ(rtk_dec_period, 0.001);
    EXPECT_EQ(vt3741_dec_period_reg, uint32_t(0.001 * vt3741_decr_frq) - 1u);
    EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 1);
    EXPECT_EQ(vt3741_get_interrupt_vector(0), rtk_dec_handler_local) << "mode 1 installs the local handler";
    const auto counts = releases_over(20);
    EXPECT_EQ(counts[0], r.first == 0.001 ? 20 : 10);
    EXPECT_EQ(counts[1], r.second == 0.001 ? 20 : 10);
  }
}

TEST_F(RtkDec3741, AShorterBindingRescalesTheReloadsBeforeIt) {
  bind(0, 0.004);
  bind(1, 0.002);
  EXPECT_EQ(entry(0).reload, 2);
  EXPECT_EQ(entry(1).reload, 1);
  bind(2, 0.001);
  EXPECT_EQ(entry(0).reload, 4);
  EXPECT_EQ(entry(1).reload, 2);
  EXPECT_EQ(entry(2).reload, 1);
  EXPECT_EQ(releases_over(20), (std::vector<int>{5, 10, 20}));
}

TEST_F(RtkDec3741, ReloadsBelowOneReleaseAtEveryTick) {
  struct Row {
    int reload, releases;
  };
  for (const Row &r : {Row{4, 5}, Row{1, 20}, Row{0, 20}, Row{-3, 20}}) {
    SCOPED_TRACE(r.reload);
    SetUp();
    bind(0, 0.001);
    entry(0).reload = r.reload;  // as the kernel's task type sets a downsampling factor
    entry(0).step_counter = 1;
    EXPECT_EQ(releases_over(20)[0], r.releases);
  }
  SetUp();
  bind(0, 0.0);  // a binding without a rate: reload 1, the decrementer left alone
  EXPECT_EQ(entry(0).reload, 1);
  EXPECT_DOUBLE_EQ(rtk_dec_period, 0.0);
}

TEST_F(RtkDec3741, DisableClearsTheEnableFlagAndTheEntryCallsNothing) {
  bind(0, 0.001);
  rtk_dec_disable_fcn(rtk_handler_descriptor_table[kDec].map_pos, kDec);
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 0);
  EXPECT_EQ(releases_over(3)[0], 0);
  rtk_dec_enable_fcn(rtk_handler_descriptor_table[kDec].map_pos, kDec);
  EXPECT_EQ(releases_over(3)[0], 3);
}

TEST_F(RtkDec3741, EachTickIsLoggedWithLineZeroAroundItsRelease) {
  bind(0, 0.001);
  elog_category_write(0xFFFFFFFFu);
  elog_tap_clear();
  releases_over(1);
  elog_tap_event e[ELOG_TAP_EVENTS];
  const unsigned n = elog_tap_read(e, ELOG_TAP_EVENTS);
  std::vector<uint32_t> codes;
  for (unsigned i = 0; i < n; ++i) codes.push_back(e[i].code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{RTK_EV_INT_START, RTK_EV_TASK_RELEASED, RTK_EV_TASK_START, RTK_EV_TASK_END,
                                          RTK_EV_INT_END}));
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(e[0].task_id, 0u) << "the source is the decrementer's line";
  EXPECT_EQ(e[4].task_id, 0u);
}

}  // namespace
