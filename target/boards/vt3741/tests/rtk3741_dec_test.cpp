// The kernel's decrementer tick service built for the VT3741, on the unit's decrementer
// entry (line 0 of the vector table, behind the enable flag), over a stand-in of the
// kernel's tables, scheduler and event log: binding orders, reload rescaling, reloads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rtk_dec.h"
#include "vt3741.h"
#include "vtelog.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

constexpr int kBindings = 3;

rtk_handler_descriptor_struct descriptors[RTK_SERVICE_DEC + 1];
rtk_task_mapping_struct mapping[kBindings];
rtk_task_struct tasks[kBindings];
std::vector<int> released;  // task ids in release order

}  // namespace

extern "C" {
rtk_handler_descriptor_struct *volatile rtk_handler_descriptor_table = descriptors;
volatile int rtk_num_services = RTK_SERVICE_DEC + 1;
rtk_task_mapping_struct *volatile rtk_task_mapping_table = mapping;
volatile int rtk_mapping_count = kBindings;
rtk_interrupt_descriptor_struct *volatile rtk_interrupt_descriptor_table = nullptr;
volatile int rtk_num_int_vectors = 0;
rtk_idle_data_struct rtk_idle_data = {0, 0, nullptr, -1, nullptr};
volatile int *rtk_status = nullptr;
int rtk_new_service = RTK_SERVICE_DEC + 1;

rtk_task_mapping_struct *rtk_get_mapping_table_entry(int service, int subentry) {
  const rtk_handler_descriptor_struct &d = rtk_handler_descriptor_table[service];
  return subentry >= 0 && subentry < d.map_count ? &rtk_task_mapping_table[d.map_pos + subentry] : nullptr;
}
void rtk_scheduler(rtk_task_struct *task) { released.push_back(task->task_id); }
void rtk_idle_function(void) {}
void elog_event(uint32_t, uint32_t, uint32_t) {}
}

namespace {

class RtkDec3741 : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    for (auto &d : descriptors) d = {};
    descriptors[RTK_SERVICE_DEC].map_count = kBindings;
    for (int i = 0; i < kBindings; ++i) {
      mapping[i] = {};
      tasks[i] = {};
      tasks[i].task_id = i;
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
  }

  // The kernel's bind: the entry, the service's initialisation, the handler for the
  // service's mode, the entry enabled.
  static void bind(int sub, double period) {
    rtk_task_mapping_struct &e = mapping[sub];
    e.task = &tasks[sub];
    e.mode = RTK_MODE_LOCAL;
    e.flags = RTK_F_BOUND;
    e.service = RTK_SERVICE_DEC;
    tasks[sub].sample_time = period;
    descriptors[RTK_SERVICE_DEC].mode |= RTK_MODE_LOCAL;
    ASSERT_EQ(rtk_init_dec_int(RTK_SERVICE_DEC, sub, period), 0);
    rtk_dec_install_handler(RTK_MODE_LOCAL);
    descriptors[RTK_SERVICE_DEC].bound = 1;
    rtk_dec_enable_fcn(sub, RTK_SERVICE_DEC);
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
  EXPECT_EQ(mapping[0].reload, 2);
  EXPECT_EQ(mapping[1].reload, 1);
  bind(2, 0.001);
  EXPECT_EQ(mapping[0].reload, 4);
  EXPECT_EQ(mapping[1].reload, 2);
  EXPECT_EQ(mapping[2].reload, 1);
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
    mapping[0].reload = r.reload;  // as the kernel's task type sets a downsampling factor
    mapping[0].step_counter = 1;
    EXPECT_EQ(releases_over(20)[0], r.releases);
  }
  SetUp();
  bind(0, 0.0);  // a binding without a rate: reload 1, the decrementer left alone
  EXPECT_EQ(mapping[0].reload, 1);
  EXPECT_DOUBLE_EQ(rtk_dec_period, 0.0);
}

TEST_F(RtkDec3741, DisableClearsTheEnableFlagAndTheEntryCallsNothing) {
  bind(0, 0.001);
  rtk_dec_disable_fcn(0, RTK_SERVICE_DEC);
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 0);
  EXPECT_EQ(releases_over(3)[0], 0);
  rtk_dec_enable_fcn(0, RTK_SERVICE_DEC);
  EXPECT_EQ(releases_over(3)[0], 3);
}

}  // namespace
