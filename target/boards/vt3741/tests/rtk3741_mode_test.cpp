// The unit kernel's idle mode: the interval timer as idle source on the stepped clock
// calling the idle function every reload-th release, a module channel behind a board
// entry's hook as idle source running its package's idle hook, and entries switched by
// their real-time and idle marks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "elog_tap.hpp"
#include "rtk3741_bind.h"
#include "rtk3741_fam.h"
#include "rtk3741_mode.h"
#include "rtk3741_modsvc.h"
#include "rtk_dec.h"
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

// The test supplies the idle function itself, so calls the kernel makes to it show up as a plain
// count; SetUp sets the count back to 0.
unsigned idle_calls;
void rtk_idle_function(void) { ++idle_calls; }
}

namespace {

// One millisecond, used both as the sample time of the timer bindings and as the unit of run_for,
// so a run of n periods spans about n timer releases.
constexpr double kPeriod = 0.001;

rtk_task_struct task;
unsigned runs;
void task_fcn(rtk_task_struct *) { ++runs; }

// Both hooks record the number they are given, the entry's position in the mapping table, so a
// test can check which entry was served as well as how often.
std::vector<int> hook_calls, idle_hook_calls;
void board_hook(int m) { hook_calls.push_back(m); }
void board_idle_hook(int m) { idle_hook_calls.push_back(m); }

class Rtk3741Mode : public ::testing::Test {
 protected:
  // Kernel state is global and outlives a test, so everything is rebuilt with interrupts off: the
  // service tables are emptied first, the module families set next, and only then are the
  // predefined services defined from them.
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
    // An idle source named by an earlier test must not carry over; -1 and null stand for none.
    rtk_idle_data = rtk_idle_data_struct{-1, 0, nullptr, -1, nullptr};
    *rtk_status = 0;
    task = rtk_task_struct{};
    task.task_id = 4;
    task.task_fcn = task_fcn;
    task.priority = 2;
    runs = idle_calls = 0;
    hook_calls.clear();
    idle_hook_calls.clear();
    rtk_dec_period = 0;
    elog_category_write(0xFFFFFFFFu);
    elog_tap_clear();
  }
  // Interrupts go off before anything is taken apart, so no handler can run on half-cleared
  // tables.
  void TearDown() override {
    sim_irq_disable();
    *rtk_status = 0;
    while (rtk_it_p_next_event) rtk_it_event_cancel(rtk_it_handle_of(rtk_it_p_next_event));
    for (unsigned l : {1u, 5u}) {
      vt3741_disable_hardware_int(l);
      vt3741_set_interrupt_vector(l, default_int_handler, 1);
    }
    VT3741_Dec_Int_Enable_Flag = 0;
    elog_category_write(0);
    rtk3741_services_reset();
  }

  // Interrupts are on only while the clock moves, so the checks before and after see a kernel at
  // rest. The period count is turned into clock ticks and rounded up; callers pass a half period
  // extra, as in 14.5, to stop well away from a release.
  static void run_for(double periods) {
    sim_irq_enable();
    sim_clock_advance(static_cast<uint64_t>(std::ceil(periods * kPeriod * double(sim_tsc_hz()))));
    sim_irq_disable();
  }
  // Interrupts the board timer's service took since the log was cleared.
  static unsigned timer_interrupts() {
    // The log is read from its last clearing, so a caller has to clear it just before the run it
    // wants to count.
    static elog_tap_event e[ELOG_TAP_EVENTS];
    const unsigned n = elog_tap_read(e, ELOG_TAP_EVENTS);
    unsigned count = 0;
    for (unsigned i = 0; i < n; ++i) count += e[i].code == RTK_EV_INT_START && e[i].task_id == 1u;
    return count;
  }
};

TEST_F(Rtk3741Mode, IntervalIdleSourceCallsTheIdleFunctionEveryReloadthRelease) {
  constexpr int kSvc = RTK3741_SVC_INTERVAL;
  ASSERT_EQ(rtk_bind_interrupt(kSvc, 0, &task, kPeriod, RTK_MODE_LOCAL, -1, nullptr), 0);
  rtk_task_mapping_struct &e = *rtk_get_mapping_table_entry(kSvc, 0);
  // The counter starts at the full reload value, so the first idle call comes at the third
  // interrupt, not the first. With 14 interrupts the idle function would run 4 times, which is the
  // integer division checked below.
  e.reload = e.step_counter = 3;
  ASSERT_EQ(rtk_define_idle_service(kSvc, 0), 0);
  rtk_enable_services();
  EXPECT_TRUE(e.flags & RTK_F_ENABLED);
  rtk_enter_idle_mode();
  EXPECT_EQ(*rtk_status, 1);
  EXPECT_EQ(vt3741_get_interrupt_vector(1), rtk_interval_handler_idle);
  EXPECT_TRUE(e.flags & RTK_F_ENABLED) << "the idle source stays on in idle mode";
  // Drops the events of enabling and mode switching, so that only interrupts taken in idle mode
  // are counted.
  elog_tap_clear();
  run_for(14.5);
  const unsigned interrupts = timer_interrupts();
  ASSERT_GE(interrupts, 9u);
  EXPECT_EQ(idle_calls, interrupts / 3);
  EXPECT_EQ(runs, 0u) << "no task runs in idle mode";

  rtk_leave_idle_mode();
  EXPECT_EQ(*rtk_status, 0);
  EXPECT_EQ(vt3741_get_interrupt_vector(1), rtk_interval_handler_local);
  // Leaving idle mode hands the timer back to the task: runs must now grow while the idle count
  // stays where it was.
  const unsigned idle_before = idle_calls;
  run_for(6.5);
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(idle_calls, idle_before);
}

TEST_F(Rtk3741Mode, HookedIdleSourceRunsItsPackagesIdleHook) {
  constexpr int kBoard = 3;  // descriptor 5: line 5, a plain line (package 0)
  constexpr unsigned kLine = 5;
  const int h = rtk_get_new_service();
  ASSERT_EQ(rtk3741_define_service(h, -1, nullptr, nullptr, nullptr, nullptr), 1);
  // The links are made by hand here: the module service holds the idle hook and names its parent,
  // and the board entry below points back at the module service. Idle mode needs this path to get
  // from the line to the hook.
  rtk3741_service_ext_table[h].idle_hook = board_idle_hook;
  rtk3741_service_ext_table[h].parent_service = kBoard;
  ASSERT_EQ(rtk_bind_interrupt(kBoard, 0, nullptr, 0.0, RTK_MODE_LOCAL, -1, board_hook), 0);
  const int m = rtk_handler_descriptor_table[kBoard].map_pos;
  rtk_task_mapping_table[m].linked_service = h;
  // The board entry has a hook but no task. The task belongs on the same channel of the linked
  // service, so the call is refused until that channel is bound on the next line, and then
  // succeeds unchanged.
  EXPECT_EQ(rtk_define_idle_interrupt(kBoard, 0, 0), RTK_BAD_ENTRY) << "no task on the channel yet";
  ASSERT_EQ(rtk_bind_interrupt(h, 0, &task, 0.0, RTK_MODE_LOCAL, -1, nullptr), 0);
  ASSERT_EQ(rtk_define_idle_interrupt(kBoard, 0, 0), 0);
  rtk_enable_services();

  // Stands in for the interrupt controller. The handler takes no argument, so the line number is
  // stored first, and the vector is fetched anew at each call so that the handler of the current
  // mode runs.
  auto line_fires = [] {
    vt3741_last_int_vector = kLine;
    vt3741_get_interrupt_vector(kLine)();
  };
  line_fires();
  EXPECT_EQ(hook_calls, std::vector<int>{m});
  rtk_enter_idle_mode();
  EXPECT_EQ(vt3741_get_interrupt_vector(kLine), rtk_extint_handler_idle);
  // Entering idle mode replaces the hook in the entry itself, and leaving it has to put the board
  // hook back, as checked further down.
  EXPECT_EQ(rtk_task_mapping_table[m].hook, board_idle_hook);
  line_fires();
  line_fires();
  EXPECT_EQ(idle_hook_calls, (std::vector<int>{m, m})) << "the idle hook, not the idle function, serves the channel";
  EXPECT_EQ(idle_calls, 0u);
  EXPECT_EQ(hook_calls.size(), 1u);
  rtk_leave_idle_mode();
  EXPECT_EQ(rtk_task_mapping_table[m].hook, board_hook);
  EXPECT_EQ(vt3741_get_interrupt_vector(kLine), rtk_extint_handler_local);
  line_fires();
  EXPECT_EQ(hook_calls.size(), 2u);
}

TEST_F(Rtk3741Mode, EntriesFollowTheirMarksAcrossModes) {
  // The decrementer entry runs in real-time mode only; the board timer's is the idle source.
  rtk_task_struct other{};
  other.task_fcn = task_fcn;
  ASSERT_EQ(rtk_bind_interrupt(RTK3741_SVC_DEC, 0, &other, kPeriod, RTK_MODE_LOCAL, -1, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(RTK3741_SVC_INTERVAL, 0, &task, kPeriod, RTK_MODE_LOCAL, -1, nullptr), 0);
  ASSERT_EQ(rtk_define_idle_service(RTK3741_SVC_INTERVAL, 0), 0);
  rtk_enable_services();
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 1);
  rtk_enter_idle_mode();
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 0);
  EXPECT_FALSE(rtk_get_mapping_table_entry(RTK3741_SVC_DEC, 0)->flags & RTK_F_ENABLED);
  rtk_enter_idle_mode();  // already idle: nothing changes
  EXPECT_EQ(vt3741_get_interrupt_vector(1), rtk_interval_handler_idle);
  rtk_leave_idle_mode();
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 1);
  rtk_disable_services();
  EXPECT_EQ(VT3741_Dec_Int_Enable_Flag, 0);
  EXPECT_FALSE(rtk_get_mapping_table_entry(RTK3741_SVC_INTERVAL, 0)->flags & RTK_F_ENABLED);
  EXPECT_EQ(vt3741_interrupt_mask & 1u, 1u) << "the board timer's line masked";
}

}  // namespace
