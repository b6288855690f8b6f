// The kernel built for the VT3615 on the board's decrementer and interrupt entry: tasks
// bound to the decrementer service run at their rates in priority order through the
// kernel's scheduler, idle mode hands the idle source to the frame's idle function and
// back, and the kernel's registry entries sit under the board's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtk3615.h"
#include "vt3615.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

constexpr uint64_t kTscPerTb = 40;  // 1 GHz counter, 25 MHz time base at a 100 MHz bus
std::vector<std::string> trace;
int idle_calls;

void record(rtk_task_struct *t) { trace.push_back(rtk_task_task_name_get(t)); }

}  // namespace

extern "C" void rtk_idle_function(void) { ++idle_calls; }

namespace {

class Rtk3615 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_irq_disable();
    vt3615_clocks_init();
    vtmem_init();
    vcm_module_register(4354, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
    msg_init();
    ts_init(0, 0.0);
    ASSERT_EQ(rtk_initialize(), 1);
  }

  // One decrementer period on the stepped clock, then the interrupt taken.
  static void tick() {
    sim_clock_advance(uint64_t(vt3615_dec_period_reg + 1) * kTscPerTb);
    sim_irq_enable();
    sim_irq_disable();
  }

  static rtk_task_struct *task(const char *name, int priority) {
    rtk_task_struct *t = rtk_create_task(record, priority, RTK_OVC_COUNT, nullptr, 0, 0);
    EXPECT_NE(t, nullptr);
    rtk_task_name_set(t, name);
    return t;
  }

  static int count(const std::string &name) {
    int n = 0;
    for (const auto &s : trace) n += s == name;
    return n;
  }
};

// One test body: the bindings stay in the board's tables across the cases, as in an image.
TEST_F(Rtk3615, DecrementerTasksIdleModeAndRegistry) {
  // The slower, more urgent task bound first; the faster one's binding reprograms the
  // decrementer and the first keeps its rate.
  rtk_task_struct *slow = task("slow", 1), *fast = task("fast", 5);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_DEC, 0, slow, 0.002, RTK_MODE_LOCAL, 0, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_DEC, 1, fast, 0.001, RTK_MODE_LOCAL, 0, nullptr), 0);
  EXPECT_DOUBLE_EQ(rtk_dec_period, 0.001);
  EXPECT_EQ(vt3615_dec_period_reg, 24999);
  rtk_enable_services();
  EXPECT_EQ(VT3615_Dec_Int_Enable_Flag, 1);

  trace.clear();
  for (int t = 0; t < 20; ++t) tick();
  EXPECT_EQ(count("slow"), 10);
  EXPECT_EQ(count("fast"), 20);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "fast");
  EXPECT_EQ(trace[1], "slow");  // a tick releasing both runs the more urgent first
  EXPECT_EQ(trace[2], "fast");
  EXPECT_EQ(rtk_task_task_calls_get(fast), 20.0);
  EXPECT_EQ(rtk_task_list_check(), RTK_LIST_OK);
  EXPECT_EQ(rtk_current_task, nullptr);

  // Idle mode: the idle source's ticks go to the idle function, no task runs. Disabling
  // any entry stops the decrementer, so the other entry is kept active in idle mode too.
  ASSERT_EQ(rtk_define_idle_service(RTK_SERVICE_DEC, 1), 0);
  ASSERT_EQ(rtk_define_subint_mode(RTK_SERVICE_DEC, 0, 3), 0);
  rtk_enter_idle_mode();
  EXPECT_EQ(*rtk_status, 1);
  trace.clear();
  idle_calls = 0;
  for (int t = 0; t < 6; ++t) tick();
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(idle_calls, 6);

  rtk_leave_idle_mode();
  EXPECT_EQ(*rtk_status, 0);
  trace.clear();
  idle_calls = 0;
  for (int t = 0; t < 4; ++t) tick();
  EXPECT_EQ(count("fast"), 4);
  EXPECT_EQ(count("slow"), 2);
  EXPECT_EQ(idle_calls, 0);

  // Disabled services leave the decrementer's line off.
  rtk_disable_services();
  EXPECT_EQ(VT3615_Dec_Int_Enable_Flag, 0);
  trace.clear();
  for (int t = 0; t < 3; ++t) tick();
  EXPECT_TRUE(trace.empty());

  vcm_module_descriptor_struct *board = vcm_module_find(8200, nullptr);
  ASSERT_NE(board, nullptr);
  EXPECT_STREQ(const_cast<const char *>(board->name), "RTK3615");
  EXPECT_EQ(board->status, 1u);
  vcm_module_descriptor_struct *kernel = vcm_module_find(8192, nullptr);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->status, 1u);
  EXPECT_EQ(rtk_initialize(), 1);  // once
}

}  // namespace
