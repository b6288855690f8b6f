// Tasks and the scheduler, driven by real interrupt lines on the synchronous raise path:
// run order and preemption for both policies, overruns, nested releases, suspension,
// absolute times, names and priorities, and the list's invariants under a randomised
// sequence of releases, nested interrupts and suspensions.
#include <cstring>
#include <random>

#include "msg_capture.hpp"
#include "rtk_harness.hpp"
#include "vtelog.h"

namespace {

using namespace rtktest;

class Scheduler : public Kernel {};

TEST_F(Scheduler, ReleasesOfOneInterruptRunByPriorityThenByPolicy) {
  struct Case {
    int policy;
    const char* expected;
  };
  for (Case c : {Case{0, "+B -B +A -A +C -C"}, Case{1, "+B -B +C -C +A -A"}}) {
    SCOPED_TRACE(c.policy);
    trace.clear();
    rtk_task_struct* a = task("A", 5, c.policy);
    rtk_task_struct* b = task("B", 3, c.policy);
    rtk_task_struct* cc = task("C", 5, c.policy);
    on_line(19, {a, b, cc});
    fire(19);
    EXPECT_EQ(joined(), c.expected);
    for (auto* t : {a, b, cc}) {
      EXPECT_EQ(t->state, RTK_IDLE);
      EXPECT_EQ(t->task_calls, 1.0);
      EXPECT_EQ(t->release_task, nullptr);  // released from the background
    }
  }
}

// The scheduler is given a less urgent task than one already released in the same
// interrupt: the pass still starts at the most urgent release, also when it decides
// whether to preempt the running task.
TEST_F(Scheduler, APassStartsAtTheMostUrgentReleaseOfItsInterrupt) {
  rtk_task_struct* urgent = task("U", 1);
  rtk_task_struct* late = task("L", 6);
  on_line(19, {urgent}, late);
  fire(19);
  EXPECT_EQ(joined(), "+U -U +L -L");

  trace.clear();
  rtk_task_struct* running = task("R", 3, 0, [](rtk_task_struct*) { fire(20); });
  on_line(20, {urgent}, late);
  on_line(19, {running});
  fire(19);
  EXPECT_EQ(joined(), "+R +U -U -R +L -L");
}

TEST_F(Scheduler, AReleaseOfEqualPriorityPreemptsOnlyUnderTheNewestFirstPolicy) {
  struct Case {
    int priority, policy;
    const char* expected;
  };
  const Case cases[] = {
      {2, 0, "+R +N -N -R"},  // more urgent: preempts
      {3, 0, "+R -R +N -N"},  // equal, first released first: waits
      {3, 1, "+R +N -N -R"},  // equal, newest first: preempts
      {4, 1, "+R -R +N -N"},  // less urgent: waits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.priority << "/" << c.policy);
    trace.clear();
    rtk_task_struct* nested = task("N", c.priority, c.policy);
    rtk_task_struct* running = task("R", 3, 0, [](rtk_task_struct*) { fire(20); });
    on_line(20, {nested});
    on_line(19, {running});
    fire(19);
    EXPECT_EQ(joined(), c.expected);
  }
}

// During L, one interrupt releases two more urgent tasks and one less urgent one: the
// nested pass runs the urgent ones and returns into L, the outer walk goes on to Q and
// then to the late release.
TEST_F(Scheduler, NestedPassesReturnIntoThePreemptedTaskAndTheOuterWalkContinues) {
  rtk_task_struct* h = task("H", 1);
  rtk_task_struct* m = task("M", 5);
  rtk_task_struct* p = task("P", 20);
  rtk_task_struct* l = task("L", 10, 0, [&](rtk_task_struct*) {
    fire(20);
    trace.push_back(rtk_current_task == l ? "inL" : "lost");
  });
  rtk_task_struct* q = task("Q", 11);
  on_line(20, {p, m, h});
  on_line(19, {l, q});
  fire(19);
  EXPECT_EQ(joined(), "+L +H -H +M -M inL -L +Q -Q +P -P");
  EXPECT_EQ(h->release_task, l);
  EXPECT_EQ(l->release_task, nullptr);
}

TEST_F(Scheduler, CurrentTaskAccessorsSeeTheRunningTaskAndNothingOutsideOne) {
  struct Seen {
    int priority = -1, id = -1, ovc_type = -1, ovc_max = -1, repeat = -1;
    double calls = -1;
    std::string name;
    const ts_timestamp_struct* trigger = nullptr;
  } seen;
  rtk_task_struct* t = task(
      "Acc", 6, 0,
      [&](rtk_task_struct*) {
        seen.priority = rtk_current_task_priority_get();
        seen.id = rtk_current_task_task_id_get();
        seen.ovc_type = rtk_current_task_ovc_type_get();
        seen.ovc_max = rtk_current_task_ovc_max_get();
        seen.repeat = rtk_current_task_ovc_repeat_get();
        seen.calls = rtk_current_task_task_calls_get();
        seen.name = rtk_current_task_task_name_get();
        seen.trigger = rtk_current_task_trigger_time_ptr_get();
      },
      RTK_OVC_QUEUE, nullptr, 5);
  rtk_task_name_set(t, "accessors");
  rtk_task_user_data_set(t, rtk_task_user_data_get(t));  // the behaviour's index stays
  on_line(19, {t});
  fire(19);
  EXPECT_EQ(seen.priority, 6);
  EXPECT_EQ(seen.id, t->task_id);
  EXPECT_EQ(seen.ovc_type, RTK_OVC_QUEUE);
  EXPECT_EQ(seen.ovc_max, 5);
  EXPECT_EQ(seen.repeat, 1);
  EXPECT_EQ(seen.calls, 1.0);
  EXPECT_EQ(seen.name, "accessors");
  EXPECT_EQ(seen.trigger, &t->trigger_time);
  EXPECT_EQ(rtk_current_task_priority_get(), 0);
  EXPECT_EQ(rtk_current_task_task_name_get(), nullptr);
  EXPECT_EQ(rtk_current_task_absolute_time_ptr_get(), nullptr);
  EXPECT_EQ(rtk_current_task_turnaround_time_get(), 0.0);
  EXPECT_EQ(rtk_task_task_calls_get(t), 1.0);
  rtk_task_ovc_type_set(t, RTK_OVC_CALL);
  EXPECT_EQ(rtk_task_ovc_type_get(t), RTK_OVC_CALL);
}

// Releases and runs leave their events in the event log, each with the run count and
// the task's id.
TEST_F(Scheduler, ReleasesAndRunsAreLoggedAsEvents) {
  elog_init();
  elog_category_write(0xFFFFFFFFu);
  rtk_task_struct* t = task("Log", 6);
  on_line(19, {t});
  fire(19);
  elog_service();  // copies the local buffer while the category is on
  elog_category_write(0);
  const elog_info_struct* info = elog_info();
  ASSERT_NE(info, nullptr);
  const auto* records = static_cast<const elog_event_struct*>(sim_board_to_ptr(info->host_buffer0));
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < ELOG_RECORDS; ++i)
    if (records[i].sequence_end != 0xFFFFFFFFu && records[i].data2 == static_cast<uint32_t>(t->task_id) &&
        records[i].data1 == 1)
      codes.push_back(static_cast<uint32_t>(records[i].event_code));
  EXPECT_EQ(codes, (std::vector<uint32_t>{RTK_EV_TASK_RELEASED, RTK_EV_TASK_START, RTK_EV_TASK_END}));
}

std::vector<std::string> hooks;
TEST_F(Scheduler, BackgroundHooksMarkLeavingAndReenteringTheBackground) {
  hooks.clear();
  rtk_background_leave_hook_fcn_set([] { hooks.push_back("leave"); });
  rtk_background_enter_hook_fcn_set([] { hooks.push_back("enter"); });
  rtk_task_struct* inner = task("I", 2);
  rtk_task_struct* outer = task("O", 4, 0, [](rtk_task_struct*) { fire(20); });
  on_line(20, {inner});
  on_line(19, {outer});
  fire(19);
  rtk_background_leave_hook_fcn_set(nullptr);
  rtk_background_enter_hook_fcn_set(nullptr);
  EXPECT_EQ(joined(), "+O +I -I -O");
  EXPECT_EQ(hooks, (std::vector<std::string>{"leave", "enter"}));  // the nested pass left no background
}

int overrun_calls;
void count_overrun(rtk_task_struct*) { ++overrun_calls; }

TEST_F(Scheduler, OverrunsAreCountedCalledOrQueuedByType) {
  struct Case {
    int type, max, releases_during_run;
    int runs, counter, calls;
  };
  const Case cases[] = {
      {RTK_OVC_COUNT, 0, 2, 1, 2, 0},
      {RTK_OVC_CALL, 0, 2, 1, 2, 2},
      {RTK_OVC_QUEUE, 1, 1, 2, 1, 0},  // the first queued run: no call
      {RTK_OVC_QUEUE, 1, 2, 3, 2, 1},  // the second calls and still queues
      {7, 0, 2, 1, 0, 0},              // an unknown type does nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " releases " << c.releases_during_run);
    trace.clear();
    overrun_calls = 0;
    std::vector<double> calls_seen;
    rtk_task_struct* t = nullptr;
    t = task(
        "T", 4, 0,
        [&](rtk_task_struct* self) {
          calls_seen.push_back(self->task_calls);
          if (calls_seen.size() == 1)
            for (int i = 0; i < c.releases_during_run; ++i) fire(20);
        },
        c.type, count_overrun, c.max);
    on_line(20, {t});
    on_line(19, {t});
    fire(19);
    EXPECT_EQ(static_cast<int>(calls_seen.size()), c.runs);
    for (size_t i = 0; i < calls_seen.size(); ++i) EXPECT_EQ(calls_seen[i], static_cast<double>(i + 1));
    EXPECT_EQ(t->task_calls, static_cast<double>(c.runs));
    EXPECT_EQ(t->ovc_counter, c.counter);
    EXPECT_EQ(overrun_calls, c.calls);
    EXPECT_EQ(t->state, RTK_IDLE);
  }
}

TEST_F(Scheduler, TheKernelsOverrunFunctionSetsTheFlagAndEntersIdleMode) {
  rtk_overrun_flag_clear();
  rtk_task_struct* t = task(
      "T", 4, 0, [](rtk_task_struct*) { fire(20); }, RTK_OVC_CALL, rtk_default_overrun_fcn);
  on_line(20, {t});
  on_line(19, {t});
  fire(19);
  EXPECT_EQ(rtk_overrun_flag_get(), 1);
  EXPECT_EQ(*rtk_status, 1);
  rtk_leave_idle_mode();
  rtk_overrun_flag_clear();
  EXPECT_EQ(rtk_overrun_flag_get(), 0);
  EXPECT_EQ(*rtk_status, 0);
}

TEST_F(Scheduler, SuspensionRequestedWhileReadyTakesEffectAtTheNextRelease) {
  int service = rtk_get_new_service();
  rtk_task_struct* low = task("Low", 9);
  ASSERT_EQ(rtk_bind_interrupt(service, 0, low, 0.001, 1, -1, nullptr), 0);
  bool hold = true;
  rtk_task_struct* high = task("High", 2, 0, [&](rtk_task_struct*) {
    if (!hold) return;
    rtk_register_task(low);  // ready behind the running task
    EXPECT_EQ(rtk_suspend_task(service, 0), 1);
    EXPECT_EQ(low->state, RTK_SUSPEND_REQUESTED);
  });
  on_line(19, {high});
  fire(19);
  EXPECT_EQ(joined(), "+High -High");  // passed over by the walk
  EXPECT_EQ(low->state, RTK_SUSPEND_REQUESTED);
  EXPECT_EQ(rtk_end_of_ready_queue[9], low);

  on_line(20, {low});
  fire(20);  // its next release suspends it
  EXPECT_EQ(low->state, RTK_SUSPENDED);
  EXPECT_EQ(rtk_end_of_ready_queue[9], nullptr);
  fire(20);  // releases of a suspended task do nothing
  EXPECT_EQ(joined(), "+High -High");
  EXPECT_EQ(rtk_suspend_task(service, 0), 0);
  EXPECT_EQ(rtk_activate_task(service, 0), 1);
  EXPECT_EQ(low->state, RTK_IDLE);
  EXPECT_EQ(rtk_activate_task(service, 0), 0);

  // Activated before its next release: ready again, and run by the next pass over it.
  trace.clear();
  fire(19);
  EXPECT_EQ(low->state, RTK_SUSPEND_REQUESTED);
  EXPECT_EQ(rtk_activate_task(service, 0), 1);
  EXPECT_EQ(low->state, RTK_READY);
  hold = false;
  on_line(20, {high});
  fire(20);
  EXPECT_EQ(joined(), "+High -High +High -High +Low -Low");
  EXPECT_EQ(low->state, RTK_IDLE);
}

TEST_F(Scheduler, AbsoluteTimesFollowTheTaskType) {
  sim_clock_set_read_increment(0);
  rtk_task_struct* periodic = task("P", 4);
  periodic->task_type = 0;
  periodic->sample_time = 0.001;
  periodic->start_offset = 0.5;
  on_line(19, {periodic});
  for (int n = 1; n <= 3; ++n) {
    fire(19);
    EXPECT_NEAR(ts_time_calculate(&periodic->absolute_time), 0.5 + (n - 1) * 0.001, 1e-8) << n;
  }

  // Type 1 without a reference takes its trigger time; with one it follows the
  // reference's time base.
  rtk_task_struct* ref = task("Ref", 5);
  ref->sample_time = 0.002;
  rtk_task_struct* follower = task("F", 6);
  follower->reference_task = ref;
  on_line(20, {follower});
  fire(20);
  EXPECT_EQ(follower->absolute_time.macro, 0u);  // the reference has not run yet
  EXPECT_EQ(follower->absolute_time.micro, 0u);

  on_line(21, {ref});
  fire(21);
  EXPECT_EQ(ref->absolute_time.micro, ref->trigger_time.micro);
  ts_timestamp_struct ref_abs = ref->absolute_time;
  sim_clock_advance(1000);
  fire(20);  // the reference ran since the last idle entry: its time plus the distance
  EXPECT_NEAR(ts_timestamp_interval(&ref_abs, &follower->absolute_time),
              ts_timestamp_interval(&ref->trigger_time, &follower->trigger_time), 1e-8);
  ref->idle_calls = ref->task_calls;  // as an entry into idle mode leaves it
  fire(20);                           // then: its time plus its sample time
  EXPECT_NEAR(ts_timestamp_interval(&ref_abs, &follower->absolute_time), 0.002, 1e-8);

  // Type 2 takes the releasing task's time; from the background its own trigger time.
  rtk_task_struct* inner = task("I", 1);
  inner->task_type = 2;
  rtk_task_struct* outer = task("O", 3, 0, [](rtk_task_struct*) { fire(22); });
  outer->task_type = 0;
  outer->sample_time = 0.01;
  outer->start_offset = 7.0;
  on_line(22, {inner});
  on_line(23, {outer});
  fire(23);
  EXPECT_NEAR(ts_time_calculate(&inner->absolute_time), 7.0, 1e-8);
  fire(22);
  EXPECT_EQ(inner->absolute_time.micro, inner->trigger_time.micro);
}

TEST_F(Scheduler, NamesStayTerminatedAndPrioritiesOutsideTheTableAreRefused) {
  rtk_task_struct* t = task("N", 7);
  EXPECT_STREQ(rtk_task_task_name_get(t), ("Task " + std::to_string(t->task_id)).c_str());
  const std::string longest(40, 'x');
  rtk_task_name_set(t, longest.c_str());
  EXPECT_EQ(std::strlen(t->task_name), 31u);
  rtk_task_name_set(t, "timer");
  EXPECT_STREQ(t->task_name, "timer");
  EXPECT_EQ(t->task_name[31], 0);

  EXPECT_EQ(rtk_create_task(body, -1, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(rtk_create_task(body, 129, 0, nullptr, 0, 0), nullptr);
  rtk_task_struct* last = rtk_create_task(rtk_dummy_task_fcn, 128, 0, nullptr, 0, 0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->next, nullptr);  // behind every task, the first dummy included
}

TEST_F(Scheduler, TheListPrintNamesEveryTaskAndNoneForMissingLinks) {
  ktest::MessageCapture capture;
  int echo = msg_echo_set(0);
  rtk_task_list_print("now");
  msg_echo_set(echo);
  ASSERT_GE(capture.messages().size(), 3u);
  EXPECT_EQ(capture.messages().front().text, "#---- now ------------------------------------------------#");
  const std::string head = capture.messages()[1].text;
  const rtk_task_struct* first = rtk_task_list;
  const rtk_task_struct* end = rtk_end_of_ready_queue[first->priority];
  EXPECT_EQ(head, "task " + std::to_string(first->task_id) + ", ~" + first->task_name + "~ Prio " +
                      std::to_string(first->priority) + ", State " + std::to_string(first->state) + ", EORQ[" +
                      std::to_string(first->priority) + "]: ~" + (end ? end->task_name : "None") + "~, prev: ~None~");
  EXPECT_EQ(
      capture.messages().size(), 2u + [] {
        size_t n = 0;
        for (const rtk_task_struct* t = rtk_task_list; t; t = t->next) ++n;
        return n;
      }());
  EXPECT_EQ(capture.messages().back().text, "#------------------------------------------------------------#");
}

TEST_F(Scheduler, ResetsReturnTasksToTheirStartAndKeepTheBlocksSound) {
  double calls_copy = -1, turnaround_copy = -1;
  rtk_task_struct* a = task("A", 8);
  rtk_task_infopointer_set(a, 2, &calls_copy);
  rtk_task_infopointer_set(a, 1, &turnaround_copy);
  rtk_task_struct* b = task("B", 8);
  rtk_task_struct* holder = task("H", 2, 0, [&](rtk_task_struct*) {
    rtk_register_task(a);
    rtk_register_task(b);
    EXPECT_EQ(rtk_end_of_ready_queue[8], b);
    rtk_reset_tasks();  // a and b were ready: idle now, their blocks empty
    EXPECT_EQ(a->state, RTK_IDLE);
    EXPECT_EQ(rtk_end_of_ready_queue[8], nullptr);
    EXPECT_EQ(rtk_task_list_check(), 0);
  });
  on_line(19, {holder});
  fire(19);
  EXPECT_EQ(joined(), "+H -H");
  EXPECT_EQ(calls_copy, 0.0);
  EXPECT_EQ(turnaround_copy, 0.0);
  EXPECT_EQ(a->task_calls, 0.0);
  EXPECT_EQ(rtk_hp_registered_task, a);  // a reset of the tasks leaves the last release
  rtk_reset_scheduling();

  rtk_task_struct* c = task("C", 8);
  rtk_task_struct* holder2 = task("H2", 2, 0, [&](rtk_task_struct*) {
    rtk_register_task(c);
    rtk_reset_scheduling();
    EXPECT_EQ(c->state, RTK_IDLE);
    EXPECT_EQ(rtk_hp_registered_task, nullptr);
  });
  on_line(19, {holder2});
  fire(19);
  EXPECT_EQ(c->task_calls, 1.0);  // released once, never run
}

// Random releases from five lines, nested interrupts from inside tasks, suspensions and
// activations; the list and its ready blocks are checked at every task start and end and
// after every interrupt.
TEST_F(Scheduler, RandomisedReleasesKeepTheListAndItsReadyBlocksSound) {
  std::mt19937 rng(3626);
  constexpr int kTasks = 24;
  std::vector<rtk_task_struct*> tasks;
  int service = rtk_get_new_service();
  int depth = 0;
  unsigned deepest = 0, suspended_seen = 0;
  auto action = [&](rtk_task_struct*) {
    deepest = std::max(deepest, static_cast<unsigned>(vt3626_int_nesting_level));
    for (rtk_task_struct* t : tasks) suspended_seen += t->state == RTK_SUSPEND_REQUESTED;
    if (depth >= 4) return;
    ++depth;
    int what = static_cast<int>(rng() % 6);
    if (what < 3) {
      fire(kFirstLine + rng() % 5);
    } else if (what == 3) {
      rtk_suspend_task(service, static_cast<int>(rng() % kTasks));
    } else if (what == 4) {
      rtk_activate_task(service, static_cast<int>(rng() % kTasks));
    } else {
      rtk_register_task(tasks[rng() % kTasks]);  // released from task level
    }
    if (rtk_task_list_check() != 0) ++list_faults;
    --depth;
  };
  for (int i = 0; i < kTasks; ++i) {
    std::string name = "R";
    name += std::to_string(i);
    rtk_task_struct* t = task(name, static_cast<int>(rng() % 6), static_cast<int>(rng() % 2), action,
                              static_cast<int>(rng() % 3), nullptr, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(rtk_bind_interrupt(service, i, t, 0.001, 1, -1, nullptr), 0);
    tasks.push_back(t);
  }
  for (unsigned line = kFirstLine; line <= kLastLine; ++line) {
    line_action[line] = [&] {
      int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) rtk_register_task(tasks[rng() % kTasks]);
      if (rtk_task_list_check() != 0) ++list_faults;
      if (rtk_hp_registered_task) rtk_scheduler(tasks[rng() % kTasks]);
      if (rtk_task_list_check() != 0) ++list_faults;
    };
  }
  for (int step = 0; step < 3000; ++step) {
    fire(kFirstLine + rng() % 5);
    ASSERT_EQ(rtk_task_list_check(), 0) << "step " << step;
    ASSERT_EQ(rtk_current_task, nullptr);
    ASSERT_EQ(list_faults, 0) << "step " << step;
  }
  size_t runs = 0;
  for (const auto& e : trace) runs += e[0] == '+';
  EXPECT_GT(runs, 1000u);
  EXPECT_GE(deepest, 3u);  // the sequence did nest
  EXPECT_GT(suspended_seen, 0u);
  for (int i = 0; i < kTasks; ++i) rtk_activate_task(service, i);
  rtk_reset_scheduling();
  for (auto& a : line_action) a = nullptr;
}

}  // namespace
