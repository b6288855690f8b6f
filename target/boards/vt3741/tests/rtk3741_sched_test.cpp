// The unit's scheduler over hand-made task lists: overrun types and their limits, the
// scheduling policy at equal priority, preemption by a release inside a running task as the
// event log shows it, suspended tasks, start-time modes and the background hooks. Releases
// are made as an interrupt handler makes them, with external interrupts off.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "elog_tap.hpp"
#include "rtk3741.h"
#include "vt3741.h"
#include "zpr_sim.h"

namespace {

class Rtk3741Sched : public ::testing::Test {
 protected:
  static constexpr int N = 6;
  rtk_task_struct t[N]{};
  std::function<void(rtk_task_struct *)> body[N];
  int ovc_calls[N]{};
  static Rtk3741Sched *self;

  static void task_fcn(rtk_task_struct *task) {
    if (self->body[task->task_id]) self->body[task->task_id](task);
  }
  static void ovc_fcn(rtk_task_struct *task) { self->ovc_calls[task->task_id]++; }

  void SetUp() override {
    self = this;
    sim_irq_disable();
    for (int i = 0; i < N; ++i) {
      t[i] = rtk_task_struct{};
      body[i] = nullptr;
      ovc_calls[i] = 0;
      t[i].task_id = i;
      t[i].task_fcn = task_fcn;
      t[i].ovc_fcn = ovc_fcn;
      t[i].ovc_type = RTK_OVC_COUNT;
    }
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_task_list = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
    elog_category_write(0xFFFFFFFFu);
    elog_buffer_mode_set(0);
    elog_tap_clear();
  }
  void TearDown() override {
    elog_category_write(0);
    rtk_background_enter_hook_fcn_pointer = nullptr;
    rtk_background_leave_hook_fcn_pointer = nullptr;
    rtk_task_list = nullptr;
    self = nullptr;
  }
  // Tasks in priority order, as the kernel's list keeps them.
  void list(std::initializer_list<std::pair<int, int>> id_priority) {
    rtk_task_struct *prev = nullptr;
    for (auto [id, prio] : id_priority) {
      t[id].priority = prio;
      t[id].prev = prev;
      t[id].next = nullptr;
      if (prev) prev->next = &t[id];
      else rtk_task_list = &t[id];
      prev = &t[id];
    }
  }
  // A handler's release from inside a task: interrupts off around the scheduler call.
  static void release_from_task(rtk_task_struct *task) {
    sim_irq_disable();
    rtk_scheduler(task);
    sim_irq_enable();
  }
  static std::string events() {
    elog_tap_event e[ELOG_TAP_EVENTS];
    unsigned n = elog_tap_read(e, ELOG_TAP_EVENTS);
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      const char *name = e[i].code == RTK_EV_TASK_START      ? "TS"
                         : e[i].code == RTK_EV_TASK_END      ? "TE"
                         : e[i].code == RTK_EV_TASK_RELEASED ? "TR"
                         : e[i].code == RTK_EV_OVERRUN       ? "OD"
                                                             : "??";
      s += std::string(s.empty() ? "" : " ") + name + "(" + static_cast<char>('A' + e[i].task_id) + ")";
    }
    return s;
  }
};
Rtk3741Sched *Rtk3741Sched::self = nullptr;

TEST_F(Rtk3741Sched, OverrunTypesAndTheirLimits) {
  struct Case {
    int type, max;
    int runs, calls, counted;
  };
  const Case cases[] = {
      {-1, 0, 1, 0, 0}, {-1, 1, 1, 0, 0}, {0, 0, 1, 0, 2}, {0, 1, 1, 0, 2}, {1, 0, 1, 2, 2},
      {1, 1, 1, 2, 2},  {2, 0, 3, 2, 2},  {2, 1, 3, 1, 2}, {7, 0, 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " max " << c.max);
    SetUp();
    list({{0, 3}});
    t[0].ovc_type = c.type;
    t[0].ovc_max = c.max;
    int runs = 0;
    body[0] = [&](rtk_task_struct *task) {
      if (runs++ == 0) {
        release_from_task(task);  // two releases during the first run
        release_from_task(task);
      }
    };
    rtk_scheduler(&t[0]);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(ovc_calls[0], c.calls);
    EXPECT_EQ(t[0].ovc_counter, c.counted);
    EXPECT_EQ(t[0].task_calls, static_cast<double>(c.runs));  // the step counter grew by the runs
    EXPECT_EQ(t[0].state, RTK_IDLE);
    EXPECT_EQ(rtk_current_task, nullptr);
    EXPECT_EQ(rtk_end_of_ready_queue[3], nullptr);
  }
}

TEST_F(Rtk3741Sched, EqualPriorityWaitsUnderPolicyZeroAndPreemptsOtherwise) {
  for (int policy : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "policy " << policy);
    SetUp();
    list({{0, 5}, {1, 5}});
    t[1].scheduling_policy = policy;
    body[0] = [&](rtk_task_struct *) { release_from_task(&t[1]); };
    rtk_scheduler(&t[0]);
    EXPECT_EQ(events(), policy == 0 ? "TR(A) TS(A) TR(B) TE(A) TS(B) TE(B)" : "TR(A) TS(A) TR(B) TS(B) TE(B) TE(A)");
    EXPECT_EQ(t[0].state, RTK_IDLE);
    EXPECT_EQ(t[1].state, RTK_IDLE);
    EXPECT_EQ(rtk_end_of_ready_queue[5], nullptr);
    EXPECT_EQ(rtk_current_task, nullptr);
  }
}

TEST_F(Rtk3741Sched, AnUrgentReleaseInsideARunningTaskPreemptsAndReturnsToIt) {
  list({{1, 1}, {0, 5}});
  rtk_task_struct *during_b = nullptr, *after_b = nullptr;
  body[1] = [&](rtk_task_struct *) { during_b = rtk_current_task; };
  body[0] = [&](rtk_task_struct *) {
    release_from_task(&t[1]);
    after_b = rtk_current_task;
  };
  rtk_scheduler(&t[0]);
  elog_tap_event e[16];
  ASSERT_EQ(elog_tap_read(e, 16), 6u);
  EXPECT_EQ(events(), "TR(A) TS(A) TR(B) TS(B) TE(B) TE(A)");
  EXPECT_EQ(during_b, &t[1]);
  EXPECT_EQ(after_b, &t[0]);
  EXPECT_EQ(e[1].step, 1u);  // the step counter of the run, truncated
  EXPECT_EQ(t[1].release_task, &t[0]);
  EXPECT_GE(t[0].turnaround_time, t[1].turnaround_time);
}

TEST_F(Rtk3741Sched, ASuspendedTaskStaysSuspendedWhileLowerOnesRun) {
  list({{0, 2}, {1, 4}, {2, 7}});
  t[1].state = RTK_SUSPENDED;
  t[2].state = RTK_READY;  // waiting since an earlier release
  t[2].ovc_repeat = 1;
  rtk_end_of_ready_queue[7] = &t[2];
  int lower_runs = 0, suspended_runs = 0;
  body[1] = [&](rtk_task_struct *) { suspended_runs++; };
  body[2] = [&](rtk_task_struct *) { lower_runs++; };
  rtk_scheduler(&t[1]);
  EXPECT_EQ(t[1].state, RTK_SUSPENDED);
  EXPECT_EQ(suspended_runs, 0);
  EXPECT_EQ(lower_runs, 1);
  EXPECT_EQ(t[1].task_calls, 0.0);

  // A suspend request turns into suspension at the next release and leaves the ready block.
  t[1].state = RTK_SUSPEND_REQUESTED;
  rtk_end_of_ready_queue[4] = &t[1];
  rtk_scheduler(&t[1]);
  EXPECT_EQ(t[1].state, RTK_SUSPENDED);
  EXPECT_EQ(rtk_end_of_ready_queue[4], nullptr);
  EXPECT_EQ(suspended_runs, 0);
}

TEST_F(Rtk3741Sched, StartTimeModes) {
  list({{0, 1}, {1, 2}, {2, 3}});
  // Mode 1 with a reference at step 0: zero.
  t[1].task_type = 1;
  t[1].reference_task = &t[0];
  t[1].absolute_time = {7, 7};
  rtk_scheduler(&t[1]);
  EXPECT_EQ(t[1].absolute_time.macro, 0u);
  EXPECT_EQ(t[1].absolute_time.micro, 0u);
  // Mode 1 without a reference: the release's time stamp.
  t[1].reference_task = nullptr;
  rtk_task_struct *seen = nullptr;
  body[1] = [&](rtk_task_struct *task) { seen = task; };
  rtk_scheduler(&t[1]);
  EXPECT_EQ(seen, &t[1]);
  EXPECT_EQ(t[1].absolute_time.macro, t[1].trigger_time.macro);
  EXPECT_EQ(t[1].absolute_time.micro, t[1].trigger_time.micro);
  // Mode 0: (step - 1) x sample time + offset, on the time base.
  t[2].task_type = 0;
  t[2].sample_time = 0.001;
  t[2].start_offset = 0.0005;
  t[2].task_calls = 9;  // the release makes it step 10
  ts_timestamp_struct expect;
  rtk3741_ts_calculate(9 * 0.001 + 0.0005, &expect);
  rtk_scheduler(&t[2]);
  EXPECT_EQ(t[2].absolute_time.macro, expect.macro);
  EXPECT_EQ(t[2].absolute_time.micro, expect.micro);
  const ts_timestamp_struct zero{0, 0};
  EXPECT_NEAR(rtk3741_ts_interval(&zero, &expect), 0.0095, 1e-7);
}

int leaves = 0, enters = 0;
void leave_hook() { leaves++; }
void enter_hook() { enters++; }

TEST_F(Rtk3741Sched, RegisteredTaskFromTheBackgroundRunsBetweenTheHooks) {
  list({{0, 1}, {1, 2}});
  leaves = enters = 0;
  rtk_background_leave_hook_fcn_pointer = leave_hook;
  rtk_background_enter_hook_fcn_pointer = enter_hook;
  // As the kernel's registration leaves it: released already, named as the most urgent.
  t[1].state = RTK_READY;
  t[1].ovc_repeat = 1;
  rtk_end_of_ready_queue[2] = &t[1];
  rtk_hp_registered_task = &t[1];
  int hooks_at_run = -1;
  body[1] = [&](rtk_task_struct *) { hooks_at_run = leaves * 10 + enters; };
  rtk_scheduler(&t[1]);
  EXPECT_EQ(hooks_at_run, 10);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(rtk_hp_registered_task, nullptr);
  EXPECT_EQ(events(), "TS(B) TE(B)");  // no second release
  EXPECT_EQ(rtk_dispatch_int(99), 0);
  int sub = 37;
  EXPECT_EQ(rtk_strip_subentry(12, &sub), 12);
  EXPECT_EQ(sub, 37);
  EXPECT_EQ(rtk_get_subentry(12, 0x16000006u, 37), 37);
}

}  // namespace
