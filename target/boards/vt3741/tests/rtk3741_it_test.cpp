// The interval timer's enable function on the board timer model, over a recording
// stand-in of the interval timer's event queue: late events re-armed on the counter's
// circle (also across its wrap), deadlines linked again, other entries' events left alone,
// nothing re-armed without a period.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "rtk3741_fam.h"
#include "rtk_it.h"
#include "vt3741.h"
#include "zpr_sim.h"

namespace {

struct Registration {
  int service, subentry, position;
  uint32_t base_ticks, due;
  int deadline;
};
std::vector<Registration> registrations;
std::vector<rtk_it_event_struct *> cancelled;
std::deque<rtk_it_event_struct> pool;

rtk_it_event_struct *queue_event(int service, int subentry, uint32_t due, int flags) {
  pool.push_back(rtk_it_event_struct{});
  rtk_it_event_struct *ev = &pool.back();
  ev->service = service;
  ev->subentry = subentry;
  ev->timer_value = due;
  ev->flags = flags | RTK_IT_QUEUED;
  ev->next = rtk_it_p_next_event;
  rtk_it_p_next_event = ev;
  return ev;
}

}  // namespace

extern "C" {
rtk_it_event_struct *volatile rtk_it_p_next_event;
double rtk_it_tics_per_second = 100000.0;
rtk_it_handle rtk_it_handle_of(rtk_it_event_struct *ev) { return rtk_it_handle{ev, ev ? ev->reuse : 0}; }
rtk_it_handle rtk_it_task_register_tics_abs(int service, int subentry, int position, const ts_timestamp_struct *,
                                            uint32_t base_ticks, uint32_t due_ticks, int deadline) {
  registrations.push_back({service, subentry, position, base_ticks, due_ticks, deadline});
  return rtk_it_handle_of(queue_event(service, subentry, due_ticks, deadline ? RTK_IT_DEADLINE : 0));
}
void rtk_it_event_cancel(rtk_it_handle h) { cancelled.push_back(h.event); }
}

namespace {

class Rtk3741It : public ::testing::Test {
 protected:
  rtk_task_struct task{};
  int a = 0;
  void SetUp() override {
    sim_irq_disable();
    registrations.clear();
    cancelled.clear();
    pool.clear();
    rtk_it_p_next_event = nullptr;
    rtk3741_services_reset();
    ASSERT_EQ(rtk3741_define_service(RTK3741_SVC_INTERVAL, 1, nullptr, rtk_interval_enable_fcn, nullptr, nullptr), 1);
    ASSERT_EQ(rtk3741_service_entries(RTK3741_SVC_INTERVAL, 2), 1);
    a = rtk_handler_descriptor_table[RTK3741_SVC_INTERVAL].map_pos;
    task.sample_time = 0.001;  // 100 ticks at 100 kHz
    rtk_task_mapping_table[a].task = &task;
    vt3741_timer_stop();
  }
  void TearDown() override {
    vt3741_disable_hardware_int(1);
    rtk3741_services_reset();
    rtk_it_p_next_event = nullptr;
  }
  static void counter_set(uint32_t v) {
    sim_reg_write16(VT3741_TMR_LOW, static_cast<uint16_t>(v));
    sim_reg_write16(VT3741_TMR_HIGH, static_cast<uint16_t>(v >> 16));
  }
  static bool line_unmasked() { return (vt3741_interrupt_mask & 1u) == 0; }
};

TEST_F(Rtk3741It, LateEventsComeBackOnTheCountersCircle) {
  for (uint32_t now : {0x00100000u, 0xFFFFFF80u, 0x00000040u}) {
    SCOPED_TRACE(testing::Message() << std::hex << "counter 0x" << now);
    SetUp();
    counter_set(now);
    rtk_it_event_struct *late = queue_event(RTK3741_SVC_INTERVAL, 0, now - 550, 0);
    late->deadline_event = queue_event(RTK3741_SVC_INTERVAL, 0, now - 500, RTK_IT_DEADLINE);
    rtk_it_event_struct *other = queue_event(RTK3741_SVC_INTERVAL, 1, now - 900, 0);
    rtk_handler_descriptor_table[RTK3741_SVC_INTERVAL].enable_fcn(a, RTK3741_SVC_INTERVAL);
    ASSERT_EQ(registrations.size(), 2u);
    const Registration &r = registrations[0], &d = registrations[1];
    EXPECT_EQ(r.position, a);
    EXPECT_EQ(r.deadline, 0);
    EXPECT_EQ(d.deadline, 1);
    EXPECT_GE(static_cast<int32_t>(r.due - (now - 550)), 200);
    EXPECT_GE(static_cast<int32_t>(r.due - now), 0);
    EXPECT_EQ((r.due - (now - 550)) % 100, 0u);
    EXPECT_GE(static_cast<int32_t>(d.due - now), 0);
    EXPECT_EQ(cancelled, std::vector<rtk_it_event_struct *>{late});
    const rtk_it_event_struct *renewed = nullptr;
    for (const auto &ev : pool)
      if (ev.timer_value == r.due && !(ev.flags & RTK_IT_DEADLINE) && &ev != late) renewed = &ev;
    ASSERT_NE(renewed, nullptr);
    ASSERT_NE(renewed->deadline_event, nullptr);
    EXPECT_EQ(renewed->deadline_event->timer_value, d.due);
    EXPECT_EQ(other->flags & RTK_IT_QUEUED, RTK_IT_QUEUED);
    EXPECT_TRUE(line_unmasked());
    TearDown();
  }
}

TEST_F(Rtk3741It, NoPeriodMeansNothingToReArm) {
  counter_set(5000);
  queue_event(RTK3741_SVC_INTERVAL, 0, 100, 0);
  task.sample_time = 0.0;
  rtk_interval_enable_fcn(a, RTK3741_SVC_INTERVAL);
  EXPECT_TRUE(registrations.empty());
  rtk_task_mapping_table[a].flags &= ~RTK_F_ENABLED;
  task.sample_time = 0.001;
  rtk_task_mapping_table[a].reload = 0;  // a reload of 0 would divide by zero
  rtk_interval_enable_fcn(a, RTK3741_SVC_INTERVAL);
  EXPECT_TRUE(registrations.empty());
  // An enabled entry returns at once and is counted once.
  rtk_interval_enable_fcn(a, RTK3741_SVC_INTERVAL);
  EXPECT_EQ(rtk_handler_descriptor_table[RTK3741_SVC_INTERVAL].enabled_count, 2);
}

}  // namespace
