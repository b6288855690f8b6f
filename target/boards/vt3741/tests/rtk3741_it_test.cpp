// The kernel's interval timer as the unit kernel's service 1 on the board timer, on the
// stepped clock: bound through the kernel's bind path, its real-time handler on line 1,
// periodic releases run by the unit's scheduler; the enable function re-arming events
// that fell behind while the entry was disabled (also across the counter's wrap), their
// deadlines linked again, nothing re-armed without a period; the idle handler calling
// the idle hook every reload-th release.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "elog_tap.hpp"
#include "rtk3741_bind.h"
#include "rtk3741_modsvc.h"
#include "rtk_it.h"
#include "vt3741.h"
#include "zpr_sim.h"

// The CAN module's and the serial layer's installs, which the kernel's handler installation
// reaches for their services; no test here binds those.
extern "C" {
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t, can_tp1_subint_handler) { return nullptr; }
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *, vtser_handler_fn) { return nullptr; }
int vtser_subint_enable(vtser_channel_struct *, uint8_t) { return 0; }
int vtser_subint_disable(vtser_channel_struct *, uint8_t) { return 0; }
vtser_channel_struct *vtser_init(uint32_t, uint32_t, uint32_t) { return nullptr; }

unsigned idle_calls;
void rtk_idle_function(void) { ++idle_calls; }
}

namespace {

constexpr int kIt = RTK3741_SVC_INTERVAL;
constexpr double kPeriod = 0.001;

rtk_task_struct task;
std::vector<uint32_t> runs;  // the counter at each run
void task_fcn(rtk_task_struct *) { runs.push_back(rtk_it_timer_get()); }

class Rtk3741It : public ::testing::Test {
 protected:
  uint32_t period = 0;  // in counter ticks

  void SetUp() override {
    sim_irq_disable();
    rtk3741_services_reset();
    rtk3741_families_set();
    rtk3741_uart_family_set();
    ASSERT_EQ(rtk_init_predefined_services(), 1);
    ASSERT_EQ(rtk_it_initialize(), 0);
    rtk_task_list = nullptr;
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
    rtk_idle_data = rtk_idle_data_struct{-1, 0, nullptr, -1, nullptr};
    task = rtk_task_struct{};
    task.task_id = 7;
    task.task_fcn = task_fcn;
    task.priority = 3;
    runs.clear();
    idle_calls = 0;
    period = static_cast<uint32_t>(kPeriod * rtk_it_tics_per_second);
  }
  void TearDown() override {
    sim_irq_disable();
    while (rtk_it_p_next_event) rtk_it_event_cancel(rtk_it_handle_of(rtk_it_p_next_event));
    vt3741_disable_hardware_int(1);
    vt3741_set_interrupt_vector(1, default_int_handler, 1);
    rtk3741_services_reset();
  }

  static int pos() { return rtk_handler_descriptor_table[kIt].map_pos; }
  static rtk_task_mapping_struct &entry() { return rtk_task_mapping_table[pos()]; }
  static void counter_set(uint32_t v) {
    vt3741_timer_stop();
    sim_reg_write16(VT3741_TMR_LOW, static_cast<uint16_t>(v));
    sim_reg_write16(VT3741_TMR_HIGH, static_cast<uint16_t>(v >> 16));
  }

  // The kernel's bind (its init starts the counter and queues the first release), then the
  // entry enabled as the kernel's enable of its services does.
  static void bind(double sample_time, int mode = RTK_MODE_LOCAL) {
    ASSERT_EQ(rtk_bind_interrupt(kIt, 0, &task, sample_time, mode, -1, nullptr), 0);
    rtk_handler_descriptor_table[kIt].enable_fcn(pos(), kIt);
  }

  // Periods of the stepped clock with interrupts taken as they fall due.
  static void run_for(double periods) {
    sim_irq_enable();
    sim_clock_advance(static_cast<uint64_t>(std::ceil(periods * kPeriod * double(sim_tsc_hz()))));
    sim_irq_disable();
  }

  // The entry's queued releases (not deadlines).
  static std::vector<rtk_it_event_struct *> releases() {
    std::vector<rtk_it_event_struct *> out;
    for (rtk_it_event_struct *ev = rtk_it_p_next_event; ev; ev = ev->next)
      if (!(ev->flags & RTK_IT_DEADLINE) && ev->service == kIt && ev->subentry == 0) out.push_back(ev);
    return out;
  }
};

TEST_F(Rtk3741It, PeriodicReleasesComeFromTheBoardTimerOnLineOne) {
  bind(kPeriod);
  EXPECT_EQ(vt3741_get_interrupt_vector(1), rtk_interval_handler_local) << "mode 1 installs the real-time handler";
  EXPECT_EQ(vt3741_interrupt_mask & 1u, 0u) << "line 1 unmasked with an event queued";
  run_for(12.5);
  ASSERT_GE(runs.size(), 9u);
  EXPECT_LE(runs.size(), 12u);
  for (size_t i = 1; i < runs.size(); ++i) {
    const int32_t gap = static_cast<int32_t>(runs[i] - runs[i - 1]);
    EXPECT_NEAR(gap, static_cast<int32_t>(period), static_cast<int32_t>(period / 50)) << "run " << i;
  }
  EXPECT_EQ(task.task_calls, static_cast<double>(runs.size()));
}

// Events several periods late, with and without their deadline, on the counter's circle and
// across its wrap: at least two periods after their old due time, on their grid, not behind
// the counter; the deadline keeps its place in the period.
TEST_F(Rtk3741It, LateEventsComeBackOnTheirGridNotBehindTheCounter) {
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "across the wrap" : "mid-circle");
    SetUp();
    counter_set(wrap ? 0u - 3 * period : 0x00100000u);
    bind(0.0);
    task.sample_time = kPeriod;
    rtk_it_handle first = rtk_it_task_register_rel(kIt, 0, -1, kPeriod, 1.5 * kPeriod, kPeriod, nullptr);
    ASSERT_NE(first.event, nullptr);
    const uint32_t old_due = first.event->timer_value;
    ASSERT_NE(first.event->deadline_event, nullptr);
    const uint32_t old_deadline = first.event->deadline_event->timer_value;
    rtk_it_tt_struct table{};
    first.event->time_table = &table;  // the user word goes with the re-armed event
    rtk_interval_disable_fcn(pos(), kIt);
    run_for(5.5);
    EXPECT_TRUE(runs.empty()) << "a disabled entry releases nothing";
    rtk_interval_enable_fcn(pos(), kIt);
    const uint32_t now = rtk_it_timer_get();
    EXPECT_EQ(rtk_it_event_status(first), 0.0) << "the late event is cancelled";
    const auto renewed = releases();
    ASSERT_EQ(renewed.size(), 1u);
    const uint32_t due = renewed[0]->timer_value;
    EXPECT_EQ(renewed[0]->time_table, &table);
    EXPECT_GE(static_cast<int32_t>(due - old_due), static_cast<int32_t>(2 * period));
    EXPECT_EQ((due - old_due) % period, 0u);
    EXPECT_GE(static_cast<int32_t>(due - now), 0);
    EXPECT_LE(static_cast<int32_t>(due - now), static_cast<int32_t>(2 * period));
    ASSERT_NE(renewed[0]->deadline_event, nullptr);
    EXPECT_EQ(renewed[0]->deadline_event->timer_value - due, old_deadline - old_due);
    EXPECT_EQ(vt3741_interrupt_mask & 1u, 0u);
    run_for(4.2);
    EXPECT_GE(runs.size(), 3u) << "releases go on from the re-armed event";
    EXPECT_EQ(task.dlv_counter, 0) << "each run ends before its deadline";
    TearDown();
  }
}

TEST_F(Rtk3741It, NoPeriodMeansNothingToReArm) {
  bind(0.0);
  rtk_it_handle once = rtk_it_task_register_rel(kIt, 0, -1, 5 * kPeriod, 0.0, 0.0, nullptr);
  ASSERT_NE(once.event, nullptr);
  const uint32_t due = once.event->timer_value;
  struct Row {
    double sample_time;
    int reload;  // a reload of 0 would divide by zero
  };
  for (const Row &r : {Row{0.0, 1}, Row{kPeriod, 0}}) {
    SCOPED_TRACE(r.reload);
    entry().flags &= ~RTK_F_ENABLED;
    task.sample_time = r.sample_time;
    entry().reload = r.reload;
    rtk_interval_enable_fcn(pos(), kIt);
    EXPECT_NE(rtk_it_event_status(once), 0.0) << "the event is the one registered";
    EXPECT_EQ(once.event->timer_value, due);
  }
  // An enabled entry returns at once and is counted once.
  const int count = rtk_handler_descriptor_table[kIt].enabled_count;
  rtk_interval_enable_fcn(pos(), kIt);
  EXPECT_EQ(rtk_handler_descriptor_table[kIt].enabled_count, count);
}

TEST_F(Rtk3741It, DeadlineViolationIsCountedAndLogged) {
  bind(0.0);
  task.sample_time = 0.0;
  elog_category_write(0xFFFFFFFFu);
  elog_tap_clear();
  // A one-shot whose deadline falls while the task is still pending behind a busy one.
  rtk_it_handle h = rtk_it_task_register_rel(kIt, 0, -1, kPeriod, 1.5 * kPeriod, 0.0, nullptr);
  ASSERT_NE(h.event, nullptr);
  rtk_task_struct busy{};
  busy.priority = 1;
  rtk_current_task = &busy;  // a higher-priority task runs: the release stays pending
  run_for(2.0);
  rtk_current_task = nullptr;
  EXPECT_EQ(task.dlv_counter, 1);
  elog_tap_event e[ELOG_TAP_EVENTS];
  const unsigned n = elog_tap_read(e, ELOG_TAP_EVENTS);
  bool logged = false;
  for (unsigned i = 0; i < n; ++i) logged |= e[i].code == RTK_EV_DEADLINE && e[i].task_id == 7u;
  EXPECT_TRUE(logged);
  elog_category_write(0);
}

}  // namespace
