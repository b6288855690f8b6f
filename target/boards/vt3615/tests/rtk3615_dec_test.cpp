// The decrementer tick service on the VT3615's decrementer and interrupt entry, over a
// stand-in of the kernel's service tables, scheduler, event log and link interrupts (the
// board's kernel is not built for this board yet; the stand-in raise here is linked in place
// of the link module's): binding orders, reloads, forwarding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtk_dec.h"
#include "vt3615.h"
#include "vtelog.h"
#include "vtvl3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

// Drives the decrementer service tick by tick and reads the outcome as a list of strings. The
// tables and functions the service links against are defined here, so a release, a forwarded
// interrupt, an event or an idle call appends to trace and does no further work. bind sets up an
// entry, tick advances the stepped clock by one period and opens interrupts briefly, and the
// checks compare trace or counts drawn from it. Tests that need fresh tables for each row call
// SetUp again inside their loop.
constexpr int kBindings = 4;
constexpr uint64_t kTscPerTb = 40;  // 1 GHz counter, 25 MHz time base at a 100 MHz bus

// Service numbers index this table directly, so it has to reach up to and including
// RTK_SERVICE_DEC.
rtk_handler_descriptor_struct descriptors[RTK_SERVICE_DEC + 1];
rtk_task_mapping_struct mapping[kBindings];
rtk_task_struct tasks[kBindings];
// What happened, in order: "r<task>" releases, "i<port>:<number>" raises, "e<code>" events,
// "idle" the idle hook.
std::vector<std::string> trace;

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
volatile uint32_t elog_categories;

rtk_task_mapping_struct *rtk_get_mapping_table_entry(int service, int subentry) {
  const rtk_handler_descriptor_struct &d = rtk_handler_descriptor_table[service];
  // A subentry counts from the service's own map_pos; one outside its map_count gives null, not a
  // neighbour's entry.
  return subentry >= 0 && subentry < d.map_count ? &rtk_task_mapping_table[d.map_pos + subentry] : nullptr;
}
void rtk_scheduler(rtk_task_struct *task) { trace.push_back("r" + std::to_string(task->task_id)); }
void rtk_idle_function(void) { trace.push_back("idle"); }
void elog_event(uint32_t code, uint32_t data1, uint32_t data2) {
  EXPECT_EQ(data1, 0u);
  EXPECT_EQ(data2, 0u);
  // The category mask is tested against the bits of the event code itself, so one event can belong
  // to several categories.
  if (elog_categories & code) trace.push_back("e" + std::to_string(code));
}
void vt3615_ipi_interrupt(unsigned port, unsigned number) {
  trace.push_back("i" + std::to_string(port) + ":" + std::to_string(number));
}
}

namespace {

class RtkDec : public ::testing::Test {
 protected:
  void SetUp() override {
    // Interrupts go off before the tables are cleared, so that no tick can meet half-reset
    // entries.
    sim_irq_disable();
    vt3615_clocks_init();
    for (auto &d : descriptors) d = {};
    descriptors[RTK_SERVICE_DEC].map_count = kBindings;
    for (int i = 0; i < kBindings; ++i) {
      mapping[i] = {};
      tasks[i] = {};
      tasks[i].task_id = i;
    }
    rtk_dec_period = 0;
    rtk_idle_data = {0, 0, nullptr, -1, nullptr};
    elog_categories = 0;
    trace.clear();
    VT3615_Dec_Int_Enable_Flag = 0;
  }
  void TearDown() override {
    VT3615_Dec_Int_Enable_Flag = 0;
    // The decrementer interrupts when it passes below zero; the largest positive value puts the
    // next expiry far away from the following test.
    sim_ppc_dec_write(0x7FFFFFFF);
    sim_ppc_dec_take();
  }

  // The kernel's bind of a task to the decrementer: the entry, then the service's
  // initialisation, the handler for the service's mode, and the entry enabled.
  static void bind(int sub, double period, int mode, int ipi = 0) {
    rtk_task_mapping_struct &e = mapping[sub];
    e.task = &tasks[sub];
    e.mode = mode;
    e.ipi_number = ipi;
    e.flags = RTK_F_BOUND;
    e.service = RTK_SERVICE_DEC;
    tasks[sub].sample_time = period;
    rtk_handler_descriptor_struct &d = descriptors[RTK_SERVICE_DEC];
    // The service's mode is the union over its bindings, so a later binding can change which
    // handler is installed for the earlier ones.
    d.mode |= mode;
    // A failed assertion here returns from bind only; the calling test goes on with the entry not
    // enabled.
    ASSERT_EQ(rtk_init_dec_int(RTK_SERVICE_DEC, sub, period), 0);
    rtk_dec_install_handler(d.mode);
    d.bound = 1;
    rtk_dec_enable_fcn(sub, RTK_SERVICE_DEC);
  }

  // One decrementer period on the stepped clock, then the interrupt taken.
  static void tick() {
    // The register holds the period less one: 24999 stands for 25000 time base ticks, times 40
    // that is 1,000,000 counter ticks, or 1 ms.
    sim_clock_advance(uint64_t(vt3615_dec_period_reg + 1) * kTscPerTb);
    // The pending interrupt is taken in this short window; closing it again keeps trace still
    // while the test reads it.
    sim_irq_enable();
    sim_irq_disable();
  }

  static std::vector<int> releases_over(int ticks) {
    trace.clear();
    for (int t = 0; t < ticks; ++t) tick();
    std::vector<int> counts(kBindings);
    for (const auto &s : trace)
      if (s[0] == 'r') ++counts[std::stoi(s.substr(1))];
    return counts;
  }
};

TEST_F(RtkDec, BindingOrdersLeaveEachTaskAtItsRate) {
  struct Row {
    double first, second;
  };
  // With the slower task first, the second binding shortens the decrementer period, and the first
  // task must then skip every other tick to stay at 2 ms.
  for (const Row &r : {Row{0.001, 0.002}, Row{0.002, 0.001}}) {
    SCOPED_TRACE(std::to_string(r.first) + " then " + std::to_string(r.second));
    SetUp();
    bind(0, r.first, RTK_MODE_LOCAL);
    bind(1, r.second, RTK_MODE_LOCAL);
    EXPECT_DOUBLE_EQ(rtk_dec_period, 0.001);
    // 0.001 s at 25 MHz is 25000 ticks, less one.
    EXPECT_EQ(vt3615_dec_period_reg, 24999);
    EXPECT_EQ(VT3615_Dec_Int_Enable_Flag, 1);
    const auto counts = releases_over(20);
    EXPECT_EQ(counts[0], r.first == 0.001 ? 20 : 10);
    EXPECT_EQ(counts[1], r.second == 0.001 ? 20 : 10);
  }
}

TEST_F(RtkDec, ReloadsCountTicks) {
  struct Row {
    int reload, releases;
  };
  // Reloads of 0 and below behave like 1, a release on every tick.
  for (const Row &r : {Row{4, 5}, Row{1, 20}, Row{0, 20}, Row{-3, 20}}) {
    SCOPED_TRACE(r.reload);
    SetUp();
    bind(0, 0.001, RTK_MODE_LOCAL);
    mapping[0].reload = r.reload;  // as the kernel's task type sets a downsampling factor
    // A counter of 1 runs out on the very next tick, so with reload 4 the releases fall on ticks
    // 1, 5, 9, 13 and 17.
    mapping[0].step_counter = 1;
    std::vector<int> at;
    for (int t = 1; t <= 20; ++t) {
      trace.clear();
      tick();
      if (!trace.empty()) at.push_back(t);
    }
    EXPECT_EQ(int(at.size()), r.releases);
    if (r.reload == 4) { EXPECT_EQ(at, (std::vector<int>{1, 5, 9, 13, 17})); }
  }
}

TEST_F(RtkDec, NoLocalBitAndNoHookReleasesNothing) {
  elog_categories = 0x800;
  bind(0, 0.001, 0);
  tick();
  // Both events appear, so the handler did run and merely found nothing to release.
  EXPECT_EQ(trace, (std::vector<std::string>{"e2052", "e2053"}));
}

TEST_F(RtkDec, HookTakesThePlaceOfTheRelease) {
  // Static because a lambda without captures can still reach it; cleared because it would survive
  // a repeated run.
  static std::vector<int> positions;
  positions.clear();
  bind(0, 0.001, RTK_MODE_LOCAL);
  mapping[0].hook = [](int position) { positions.push_back(position); };
  tick();
  tick();
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(positions, (std::vector<int>{0, 0}));
}

TEST_F(RtkDec, ForwardsOnFlaggedPortsBeforeAnyRelease) {
  bind(0, 0.001, RTK_MODE_LOCAL | 0x2 | 0x10, 7);  // ports 0 and 3
  bind(1, 0.001, RTK_MODE_LOCAL | 0x8, 9);         // port 2
  trace.clear();
  tick();
  // Bit p + 1 of an entry's mode selects port p. Forwarding for both entries comes before the
  // first release, not entry by entry.
  EXPECT_EQ(trace, (std::vector<std::string>{"i0:7", "i3:7", "i2:9", "r0", "r1"}));
}

TEST_F(RtkDec, LocalHandlerForwardsNothing) {
  bind(0, 0.001, RTK_MODE_LOCAL);
  // Only the entry changes; the service's mode, from which bind chose the handler, stays at 1.
  mapping[0].mode |= 0x1E;  // the local handler stays installed for a mode-1 service
  trace.clear();
  tick();
  EXPECT_EQ(trace, (std::vector<std::string>{"r0"}));
}

TEST_F(RtkDec, IdleHandlerForwardsAndCountsOnlyTheIdleSource) {
  bind(0, 0.001, RTK_MODE_LOCAL | 0x4, 3);
  bind(1, 0.002, RTK_MODE_LOCAL);
  mapping[0].hook = [](int) { trace.push_back("hook"); };
  rtk_idle_data.service = RTK_SERVICE_DEC;
  rtk_idle_data.subentry = 1;
  mapping[1].reload = 2;
  mapping[1].step_counter = 2;
  // This has to follow the bind calls, because each of them installs a handler of its own.
  vt3615_set_interrupt_vector(
      RTK_DEC_SLOT, [](unsigned) { rtk_dec_handler_idle(); }, 1);
  trace.clear();
  for (int t = 0; t < 4; ++t) tick();
  // Entry 1 starts at 2 and reloads 2, so idle comes on ticks 2 and 4. Neither the hook nor a
  // release may show up.
  EXPECT_EQ(trace, (std::vector<std::string>{"i1:3", "i1:3", "idle", "i1:3", "i1:3", "idle"}));
}

TEST_F(RtkDec, EventsByCategory) {
  bind(0, 0.001, RTK_MODE_LOCAL);
  struct Row {
    uint32_t category;
    std::vector<std::string> seen;
  };
  // 2052 is 0x804 and 2053 is 0x805: bit 0x1 is only in the second, 0x4 and 0x800 are in both, 0x2
  // is in neither.
  const Row rows[] = {{0, {"r0"}},
                      {0x1, {"r0", "e2053"}},
                      {0x4, {"e2052", "r0", "e2053"}},
                      {0x800, {"e2052", "r0", "e2053"}},
                      {0x2, {"r0"}}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.category);
    elog_categories = r.category;
    trace.clear();
    tick();
    EXPECT_EQ(trace, r.seen);
  }
}

TEST_F(RtkDec, DisableStopsTheTicksAndEnableStartsThemAgain) {
  bind(0, 0.001, RTK_MODE_LOCAL);
  // Disabling this one entry turns the decrementer's interrupt off as well as clearing the entry's
  // own flag.
  rtk_dec_disable_fcn(0, RTK_SERVICE_DEC);
  EXPECT_EQ(VT3615_Dec_Int_Enable_Flag, 0);
  EXPECT_EQ(mapping[0].flags & RTK_F_ENABLED, 0);
  EXPECT_EQ(releases_over(3)[0], 0);
  rtk_dec_enable_fcn(0, RTK_SERVICE_DEC);
  EXPECT_EQ(releases_over(3)[0], 3);
}

TEST_F(RtkDec, BindingWithoutPeriodLeavesTheDecrementerAlone) {
  bind(0, 0.0, RTK_MODE_LOCAL);  // a hook-only binding without a rate
  EXPECT_DOUBLE_EQ(rtk_dec_period, 0.0);
  EXPECT_EQ(mapping[0].reload, 1);
  bind(1, 0.002, RTK_MODE_LOCAL);
  EXPECT_DOUBLE_EQ(rtk_dec_period, 0.002);
  // 0.002 s is 50000 ticks, less one; the binding without a rate did not count as a shorter
  // period.
  EXPECT_EQ(vt3615_dec_period_reg, 49999);
  // The first subentry past the end is refused with 1, and its shorter period must not reach
  // rtk_dec_period.
  EXPECT_EQ(rtk_init_dec_int(RTK_SERVICE_DEC, RTK_DEC_BINDINGS, 0.001), 1);
  EXPECT_DOUBLE_EQ(rtk_dec_period, 0.002);
}

}  // namespace
