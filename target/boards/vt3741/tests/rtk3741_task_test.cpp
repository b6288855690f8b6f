// Task management on the unit kernel: the scheduler's list in priority order, names kept
// terminated, counters reset before a new run, the task type of a bound entry (with its
// source set up again for the downsampled step) and the default overrun handling into
// idle mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtk3741.h"
#include "rtk3741_bind.h"
#include "rtk3741_mode.h"
#include "rtk3741_modsvc.h"
#include "rtk3741_svc.h"
#include "rtk_dec.h"
#include "rtk_dec_board.h"
#include "rtk_entry.h"
#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

extern "C" int rtk_set_task_type(int service, int subentry, int subsubentry, int task_type,
                                 rtk_task_struct *reference, double start_offset, int downsampling);

namespace {

unsigned runs;
void count_run(rtk_task_struct *) { ++runs; }

// Runs over a span of the stepped clock, in steps of a millisecond whatever the
// decrementer's period.
unsigned runs_in_ms(int ms) {
  const unsigned before = runs;
  for (int i = 0; i < ms; ++i) {
    sim_clock_advance(sim_tsc_hz() / 1000u);
    sim_irq_enable();
    sim_irq_disable();
  }
  return runs - before;
}

class Rtk3741Task : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    rtk3741_services_reset();  // the kernel's start-up redefines services but keeps their entries
    ASSERT_EQ(rtk_initialize(), 1);
    runs = 0;
    rtk_overrun_flag_clear();
  }
  void TearDown() override { sim_irq_enable(); }
};

TEST_F(Rtk3741Task, TasksJoinTheListMostUrgentFirstAndInCreationOrderWithinAPriority) {
  rtk_task_struct *a = rtk_create_task(count_run, 3, RTK_OVC_COUNT, nullptr, 0, 0);
  rtk_task_struct *b = rtk_create_task(count_run, 1, RTK_OVC_COUNT, nullptr, 0, 0);
  rtk_task_struct *c = rtk_create_task(count_run, 2, RTK_OVC_COUNT, nullptr, 0, 0);
  rtk_task_struct *d = rtk_create_task(count_run, 1, RTK_OVC_COUNT, nullptr, 0, 0);
  ASSERT_TRUE(a && b && c && d);
  std::vector<rtk_task_struct *> order;
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next) {
    if (t->next) {
      EXPECT_EQ(t->next->prev, t);
    }
    order.push_back(t);
  }
  EXPECT_EQ(order, (std::vector<rtk_task_struct *>{b, d, c, a}));
  EXPECT_EQ(rtk_task_list->prev, nullptr);
  EXPECT_EQ(rtk_create_task(count_run, -1, RTK_OVC_COUNT, nullptr, 0, 0), nullptr);
  EXPECT_EQ(rtk_create_task(count_run, RTK_PRIORITIES, RTK_OVC_COUNT, nullptr, 0, 0), nullptr);
  // A name past the field is cut, and the field stays terminated.
  EXPECT_EQ(std::string(rtk_task_task_name_get(a)), "Task " + std::to_string(a->task_id));
  rtk_task_name_set(a, std::string(40, 'n').c_str());
  EXPECT_EQ(std::string(rtk_task_task_name_get(a)), std::string(RTK_TASK_NAME_SIZE - 1, 'n'));
}

TEST_F(Rtk3741Task, AReleasedTaskRunsAndAResetClearsItsCounters) {
  rtk_task_struct *t = rtk_create_task(count_run, 1, RTK_OVC_CALL, nullptr, 1, 1);
  ASSERT_NE(t, nullptr);
  double calls = -1.0;
  t->task_calls_ptr = &calls;
  rtk_scheduler(t);
  rtk_scheduler(t);
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(rtk_task_task_calls_get(t), 2.0);
  EXPECT_EQ(calls, 2.0);
  EXPECT_EQ(t->state, RTK_IDLE);
  t->ovc_counter = 5;
  rtk_reset_tasks();
  EXPECT_EQ(rtk_task_task_calls_get(t), 0.0);
  EXPECT_EQ(calls, 0.0);
  EXPECT_EQ(t->ovc_counter, 0);
  EXPECT_EQ(t->ovc_repeat, 1);
  rtk_scheduler(t);
  EXPECT_EQ(runs, 3u);
}

TEST_F(Rtk3741Task, TheTaskTypeGoesToTheBoundEntryOnly) {
  rtk_task_struct *t = rtk_create_task(count_run, 1, RTK_OVC_CALL, nullptr, 1, 1);
  rtk_task_struct *ref = rtk_create_task(count_run, 2, RTK_OVC_CALL, nullptr, 1, 1);
  ASSERT_TRUE(t && ref);
  EXPECT_EQ(rtk_set_task_type(RTK_SERVICE_DEC, 0, -1, 0, nullptr, 0.0, 1), RTK_BAD_ENTRY) << "nothing bound yet";
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_DEC, 0, t, 0.001, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_set_task_type(RTK_SERVICE_DEC, 0, -1, 0, ref, 0.25, 1), 0);
  EXPECT_EQ(t->task_type, 0);
  EXPECT_EQ(t->reference_task, ref);
  EXPECT_EQ(t->start_offset, 0.25);
  const rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(RTK_SERVICE_DEC, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reload, 1);
  EXPECT_EQ(e->step_counter, 1);
  EXPECT_EQ(rtk_set_task_type(RTK_SERVICE_DEC, 5, -1, 0, nullptr, 0.0, 1), RTK_BAD_ENTRY);
  EXPECT_EQ(rtk_set_task_type(-1, 0, -1, 0, nullptr, 0.0, 1), RTK_BAD_ENTRY);
}

// The decrementer is set up again for the task's step divided by the factor, and the
// reload counts the finer ticks, so the task keeps its rate; an entry whose source was
// never set up only takes the reload.
TEST_F(Rtk3741Task, ATaskTypeSetsTheDecrementerUpAgainForItsDownsampling) {
  struct Row {
    double bound;
    int factor;
    bool initialised;
    double period;
    unsigned runs_in_20_ms;
  };
  for (const Row &r : {Row{0.002, 2, true, 0.001, 10}, Row{0.001, 1, true, 0.001, 20}, Row{0.004, 4, true, 0.001, 5},
                       Row{0.002, 2, false, 0.002, 5}}) {
    SCOPED_TRACE(std::to_string(r.bound) + " by " + std::to_string(r.factor) + (r.initialised ? "" : ", not set up"));
    SetUp();
    rtk_dec_period = 0.0;
    rtk_task_struct *t = rtk_create_task(count_run, 1, RTK_OVC_COUNT, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_DEC, 0, t, r.bound, 1, -1, nullptr), 0);
    rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(RTK_SERVICE_DEC, 0);
    if (!r.initialised) e->flags &= ~RTK_F_INITIALISED;
    ASSERT_EQ(rtk_set_task_type(RTK_SERVICE_DEC, 0, -1, 0, nullptr, 0.0, r.factor), 0);
    e = rtk_get_mapping_table_entry(RTK_SERVICE_DEC, 0);
    EXPECT_DOUBLE_EQ(rtk_dec_period, r.period);
    EXPECT_EQ(vt3741_dec_period_reg, uint32_t(r.period * vt3741_decr_frq) - 1u);
    EXPECT_EQ(e->reload, r.factor);
    EXPECT_EQ(e->step_counter, 1);
    e->flags |= RTK_F_INITIALISED;  // so that the enable turns the line on
    rtk_enable_services();
    EXPECT_EQ(runs_in_ms(20), r.runs_in_20_ms);
    VT3741_Dec_Int_Enable_Flag = 0;
    vt3741_decrementer_set(0x7FFFFFFFu);
    sim_ppc_dec_take();
  }
}

TEST_F(Rtk3741Task, TheDefaultOverrunHandlingSetsTheFlagAndEntersIdleMode) {
  rtk_task_struct *t = rtk_create_task(count_run, 1, RTK_OVC_CALL, rtk_default_overrun_fcn, 1, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_DEC, 0, t, 0.001, 1, -1, nullptr), 0);
  rtk_enable_services();
  EXPECT_EQ(rtk_overrun_flag_get(), 0);
  rtk_default_overrun_fcn(t);
  EXPECT_EQ(rtk_overrun_flag_get(), 1);
  EXPECT_EQ(*rtk_status, 1) << "idle mode";
  rtk_leave_idle_mode();
  EXPECT_EQ(*rtk_status, 0);
}

}  // namespace
