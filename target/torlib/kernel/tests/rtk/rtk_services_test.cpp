// Kernel services: the binding tables (positions, interrupt descriptors, sub-services),
// rate divisors and the rate scheduler, entry flags and modes, software triggers, the
// handler installed per family and mode, downsampling through the timers on the stepped
// clock, and idle mode with a task bound to timer A. Cases that need a kernel whose
// timer services are still unbound run in a fresh board process each.
#include <cmath>

#include "ktest_child.hpp"
#include "rtk_harness.hpp"
#include "ser3626.h"
#include "tmr3626.h"
#include "vtser.h"

namespace {

using namespace rtktest;

int idle_calls;
}  // namespace

// The application frame's idle function.
extern "C" void rtk_idle_function(void) { ++idle_calls; }

namespace {

class Services : public Kernel {
 protected:
  static int init_result;
  static int failing_init(int, int, double) { return init_result; }
};
int Services::init_result = 0;

constexpr int kTestVector = 21;

TEST_F(Services, BindingGrowsBlocksInServiceOrderAndKeepsDescriptorsAndParentsRight) {
  const int a = rtk_get_new_service(), b = rtk_get_new_service(), c = rtk_get_new_service();
  ASSERT_EQ(rtk_define_service(b, kTestVector, nullptr, nullptr, nullptr, nullptr), 1);
  rtk_task_struct* tb = task("B", 7);
  ASSERT_EQ(rtk_bind_interrupt(b, 1, tb, 0.001, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(c, 0, nullptr, 0.0, 1, -1, nullptr), 0);
  const int b_pos = rtk_get_mapping_pos(b, 1);
  // The sub-service c hangs under b's entry 1.
  rtk_get_mapping_table_entry(b, 1)->linked_service = c;
  rtk_handler_descriptor_table[c].parent_pos = b_pos;

  // Binding sub-entry 5 of a, which has no entries, creates 0 to 4 bound to the dummy
  // task and moves the blocks of b and c up by six.
  rtk_task_struct* ta = task("A", 7);
  ASSERT_EQ(rtk_bind_interrupt(a, 5, ta, 0.001, 1, -1, nullptr), 0);
  EXPECT_EQ(rtk_handler_descriptor_table[a].map_count, 6);
  for (int i = 0; i < 5; ++i) {
    const rtk_task_mapping_struct* e = rtk_get_mapping_table_entry(a, i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->task, rtk_dummy_task);
    EXPECT_EQ(e->flags, 0);
    EXPECT_EQ(e->reload, 1);
    EXPECT_EQ(e->step_counter, 1);
    EXPECT_EQ(e->service, a);
  }
  EXPECT_EQ(rtk_get_mapping_pos(b, 1), b_pos + 6);
  EXPECT_EQ(rtk_get_mapping_table_entry(b, 1)->task, tb);
  EXPECT_EQ(rtk_interrupt_descriptor_table[kTestVector].first_pos, rtk_handler_descriptor_table[b].map_pos);
  EXPECT_EQ(rtk_interrupt_descriptor_table[kTestVector].service, b);
  EXPECT_EQ(rtk_handler_descriptor_table[c].parent_pos, b_pos + 6);
  EXPECT_EQ(rtk_handler_descriptor_table[c].map_pos,
            rtk_handler_descriptor_table[b].map_pos + rtk_handler_descriptor_table[b].map_count);
  EXPECT_EQ(rtk_get_hook_service(b, 1), c);

  // Out of range and unbound.
  EXPECT_EQ(rtk_get_mapping_pos(a, 6), -1);
  EXPECT_EQ(rtk_get_mapping_pos(rtk_num_services, 0), -1);
  EXPECT_EQ(rtk_get_mapping_table_entry(a, -1), nullptr);
  EXPECT_EQ(rtk_define_subint_mode(a, 2, 3), RTK_BAD_ENTRY);  // exists, not bound
  EXPECT_EQ(rtk_step_counter_set(a, 6, -1, 1), RTK_BAD_ENTRY);
  EXPECT_EQ(rtk_bind_interrupt(-1, 0, ta, 0.001, 1, -1, nullptr), RTK_BIND_NO_SERVICE);

  // Unbound entries release nothing, even when triggered.
  rtk_service_enable_fcn(rtk_get_mapping_pos(a, 2), a);
  EXPECT_EQ(rtk_trigger_interrupt(a, 2), 0);
  EXPECT_EQ(rtk_register_task(rtk_dummy_task), nullptr);
  EXPECT_EQ(rtk_dummy_task->state, RTK_SUSPENDED);
  EXPECT_TRUE(trace.empty());
}

TEST_F(Services, EntryFlagsModesAndSubServices) {
  const int parent = rtk_get_new_service(), child = rtk_get_new_service();
  rtk_task_struct* t = task("T", 7);
  ASSERT_EQ(rtk_bind_interrupt(parent, 0, t, 0.001, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(child, 0, nullptr, 0.0, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(child, 1, nullptr, 0.0, 1, -1, nullptr), 0);
  rtk_task_mapping_struct* p = rtk_get_mapping_table_entry(parent, 0);
  EXPECT_EQ(p->flags, RTK_F_BOUND | RTK_F_REALTIME);  // real-time only after a bind
  p->linked_service = child;

  // The status bits: set sets, clear clears, both reach a sub-service's entry.
  EXPECT_EQ(rtk_int_status_bit_set(parent, 0, -1, RTK_F_INITIALISED), 0);
  EXPECT_EQ(p->flags & RTK_F_INITIALISED, RTK_F_INITIALISED);
  EXPECT_EQ(rtk_int_status_bit_clear(parent, 0, -1, RTK_F_INITIALISED), 0);
  EXPECT_EQ(p->flags & RTK_F_INITIALISED, 0);
  EXPECT_EQ(rtk_int_status_bit_set(parent, 0, 1, RTK_F_ENABLED), 0);
  EXPECT_NE(rtk_get_mapping_table_entry(child, 1)->flags & RTK_F_ENABLED, 0);
  EXPECT_EQ(rtk_int_status_bit_set(parent, 0, 9, 1), RTK_BAD_ENTRY);

  // A child's activity reaches the parent; the parent's bit goes only with the last.
  ASSERT_EQ(rtk_define_subint_mode_si(parent, 0, 0, 2), 0);  // child 0: idle only
  EXPECT_EQ(p->flags & (RTK_F_REALTIME | RTK_F_IDLE), RTK_F_REALTIME | RTK_F_IDLE);
  ASSERT_EQ(rtk_define_subint_mode_si(parent, 0, 1, 0), 0);  // child 1: neither
  EXPECT_EQ(p->flags & RTK_F_IDLE, RTK_F_IDLE);              // child 0 still has it
  EXPECT_EQ(p->flags & RTK_F_REALTIME, 0);                   // no child has it any more
  ASSERT_EQ(rtk_define_subint_mode_si(parent, 0, 0, 0), 0);
  EXPECT_EQ(p->flags & RTK_F_IDLE, 0);
  EXPECT_EQ(rtk_define_subint_mode_si(parent, 0, 5, 1), RTK_BAD_ENTRY);

  // Policy, step counter and task pointer through the sub-sub-entry.
  EXPECT_EQ(rtk_task_scheduling_policy_set(parent, 0, -1, 1), 0);
  int policy = -1, steps = -1;
  EXPECT_EQ(rtk_task_scheduling_policy_get(parent, 0, -1, &policy), 0);
  EXPECT_EQ(policy, 1);
  EXPECT_EQ(rtk_step_counter_set(parent, 0, 1, 7), 0);
  EXPECT_EQ(rtk_step_counter_get(parent, 0, 1, &steps), 0);
  EXPECT_EQ(steps, 7);
  EXPECT_EQ(rtk_get_task_pointer(parent, 0, -1), t);
  EXPECT_EQ(rtk_get_task_pointer(parent, 0, 0), rtk_dummy_task);

  // Idle definitions move the idle bit.
  rtk_idle_data_struct saved = rtk_idle_data;
  ASSERT_EQ(rtk_define_idle_service(child, 0), 0);
  EXPECT_EQ(rtk_get_mapping_table_entry(child, 0)->flags & (RTK_F_REALTIME | RTK_F_IDLE), RTK_F_REALTIME | RTK_F_IDLE);
  ASSERT_EQ(rtk_define_idle_service(child, 1), 0);
  EXPECT_EQ(rtk_get_mapping_table_entry(child, 0)->flags & RTK_F_IDLE, 0);
  EXPECT_NE(rtk_get_mapping_table_entry(child, 1)->flags & RTK_F_IDLE, 0);
  EXPECT_EQ(rtk_idle_data.service, child);
  EXPECT_EQ(rtk_idle_data.subentry, 1);
  EXPECT_EQ(rtk_define_idle_interrupt(child, 9, -1), RTK_BAD_ENTRY);
  rtk_get_mapping_table_entry(child, 1)->flags &= ~RTK_F_IDLE;
  rtk_idle_data = saved;
}

TEST_F(Services, SubEntriesOfTheBusAddressSlotsAndStrip) {
  struct Case {
    uint32_t address;
    int number, expected;
  };
  const Case cases[] = {
      {0x11000000u + 3 * 64, 2, 26},  // slot 3, slave interrupt 2
      {0x08000000u + 5 * 0x800000u, 6, 6 + 40},
      {0x00000040u, 1, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(rtk_get_subentry(RTK_SERVICE_XPB, c.address, c.number), c.expected);
  EXPECT_EQ(rtk_get_subentry(RTK_SERVICE_HOST, 0x11000000u, 3), 3);
  int sub = 0x1A5;
  EXPECT_EQ(*rtk_strip_subentry(RTK_SERVICE_XPB, &sub), 0x25);
  sub = 0x1A5;
  EXPECT_EQ(*rtk_strip_subentry(RTK_SERVICE_UART, &sub), 0x1A5);
}

TEST_F(Services, RateDivisorsRoundHalvesUpAndIgnoreHookOnlyBindings) {
  for (auto [value, rounded] : {std::pair{2.5, 3.0}, {2.49, 2.0}, {3.4, 3.0}, {0.5, 1.0}, {4.0, 4.0}})
    EXPECT_EQ(rtk_round_double(value), rounded) << value;

  const int s = rtk_get_new_service();
  // A hook-only binding with sample time 0 first: later tasks still get divisors.
  ASSERT_EQ(rtk_bind_interrupt(s, 0, nullptr, 0.0, 1, -1, [](int) {}), 0);
  rtk_task_struct* slow = task("S", 6);
  rtk_task_struct* fast = task("F", 5);
  rtk_task_struct* odd = task("O", 7);
  ASSERT_EQ(rtk_bind_interrupt(s, 1, slow, 0.002, 1, -1, nullptr), 0);
  EXPECT_EQ(slow->rate_divisor, 1);
  ASSERT_EQ(rtk_bind_interrupt(s, 2, fast, 0.001, 1, -1, nullptr), 0);  // half: the first gets 2
  EXPECT_EQ(slow->rate_divisor, 2);
  EXPECT_EQ(fast->rate_divisor, 1);
  ASSERT_EQ(rtk_bind_interrupt(s, 3, odd, 0.0025, 1, -1, nullptr), 0);
  EXPECT_EQ(odd->rate_divisor, 3);
  EXPECT_DOUBLE_EQ(rtk_handler_descriptor_table[s].min_sample_time, 0.001);

  // The rate scheduler releases each task every divisor-th call, in priority order.
  line_action[19] = [s] { rtk_rate_scheduler(s, 0); };
  for (int i = 0; i < 6; ++i) fire(19);
  EXPECT_EQ(fast->task_calls, 6.0);
  EXPECT_EQ(slow->task_calls, 3.0);
  EXPECT_EQ(odd->task_calls, 2.0);
  EXPECT_EQ(joined().substr(0, 23), "+F -F +F -F +S -S +F -F");
}

TEST_F(Services, SoftwareTriggersRunEnabledEntriesAndHooksReplaceTheTask) {
  rtk_task_struct* t = task("T", 4);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_SOFT12, 0, t, 0.001, 1, -1, nullptr), 0);
  static int hooked = -1;
  rtk_task_struct* h = task("H", 4);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_SOFT12, 1, h, 0.001, 1, -1, [](int pos) { hooked = pos; }), 0);
  EXPECT_EQ(rtk_trigger_interrupt(RTK_SERVICE_SOFT12, 0), 0);  // not enabled yet
  EXPECT_TRUE(trace.empty());
  rtk_enable_services();
  EXPECT_EQ(rtk_trigger_interrupt(RTK_SERVICE_SOFT12, 0), 0);
  EXPECT_EQ(rtk_trigger_interrupt(RTK_SERVICE_SOFT12, 1), 0);
  EXPECT_EQ(joined(), "+T -T");
  EXPECT_EQ(hooked, rtk_get_mapping_pos(RTK_SERVICE_SOFT12, 1));
  EXPECT_EQ(h->task_calls, 0.0);
  EXPECT_EQ(rtk_trigger_interrupt(RTK_SERVICE_SOFT12, 9), RTK_BAD_ENTRY);

  // A downsampling factor of 3 releases every third trigger.
  ASSERT_EQ(rtk_set_task_type(RTK_SERVICE_SOFT12, 0, -1, 0, nullptr, 0.0, 3), 0);
  for (int i = 0; i < 9; ++i) rtk_trigger_interrupt(RTK_SERVICE_SOFT12, 0);
  EXPECT_EQ(t->task_calls, 4.0);
  EXPECT_EQ(t->task_type, 0);
  rtk_disable_services();
  EXPECT_EQ(rtk_get_mapping_table_entry(RTK_SERVICE_SOFT12, 0)->flags & RTK_F_ENABLED, 0);
  rtk_trigger_interrupt(RTK_SERVICE_SOFT12, 0);
  EXPECT_EQ(t->task_calls, 4.0);
}

TEST_F(Services, AFailingSourceInitLeavesTheServiceUnboundWithoutAHandler) {
  const int s = rtk_get_new_service();
  ASSERT_EQ(rtk_define_service(s, 22, nullptr, nullptr, nullptr, failing_init), 1);
  init_result = 5;
  rtk_task_struct* t = task("T", 4);
  EXPECT_EQ(rtk_bind_interrupt(s, 0, t, 0.001, 1, -1, nullptr), RTK_BIND_INIT_FAILED);
  EXPECT_EQ(rtk_handler_descriptor_table[s].bound, 0);
  EXPECT_NE(rtk_get_mapping_table_entry(s, 0)->flags & RTK_F_BOUND, 0);
  init_result = 0;
}

// ---- in fresh board processes ---------------------------------------------------------------

struct FamilyCase {
  int service;
  vt3626_int_handler local, general, idle;
  double sample_time;
};

vt3626_int_handler installed(int service) {
  if (service == RTK_SERVICE_UART)
    return reinterpret_cast<vt3626_int_handler>(vtser_lookup_table[VTSER_ONBOARD]->user_handler);
  return rtk_get_service_vector(service);
}

TEST(ServicesFresh, DISABLED_FamilyHandlers) {
  boot();
  const FamilyCase cases[] = {
      {RTK_SERVICE_TIMER_A, rtk_timer1_handler_local, rtk_timer1_handler_general, rtk_timer1_handler_idle, 0.001},
      {RTK_SERVICE_TIMER_D, rtk_timerD_handler_local, rtk_timerD_handler_general, rtk_timerD_handler_idle, 0.001},
      {RTK_SERVICE_WATCHDOG, rtk_wd_handler_local, rtk_wd_handler_general, rtk_wd_handler_idle, 1.0},
      {RTK_SERVICE_HOST, rtk_host_handler_local, rtk_host_handler_general, rtk_host_handler_idle, 0.0},
      {RTK_SERVICE_UART, reinterpret_cast<vt3626_int_handler>(rtk_uart_callback_local),
       reinterpret_cast<vt3626_int_handler>(rtk_uart_callback_general),
       reinterpret_cast<vt3626_int_handler>(rtk_uart_callback_idle), 0.0},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(rtk_handler_descriptor_table[c.service].idle_handler, c.idle);
    rtk_task_struct* t = task("T", 3);
    ASSERT_EQ(rtk_bind_interrupt(c.service, 0, t, c.sample_time, 1, -1, nullptr), 0);
    EXPECT_EQ(installed(c.service), c.local);
    EXPECT_NE(rtk_get_mapping_table_entry(c.service, 0)->flags & RTK_F_INITIALISED, 0);
    ASSERT_EQ(rtk_bind_interrupt(c.service, 1, nullptr, 0.0, 2, 3, nullptr), 0);  // forwards: mode 3 in all
    EXPECT_EQ(installed(c.service), c.general);
    EXPECT_EQ(rtk_handler_descriptor_table[c.service].mode, 3);
  }
  // The programmed sources: timer A and D at 1 ms, the watchdog's second, the channel.
  EXPECT_EQ(sim_reg_read32(VT3626_TIMER_A_PERIOD), 49999u);
  EXPECT_EQ(sim_reg_read32(VT3626_TIMER_D_PERIOD), 49999u);
  EXPECT_NE(sim_reg_read32(VT3626_TIMER_CTRL) & (VT3626_CTRL_TIMER_A | VT3626_CTRL_TIMER_D), 0u);
  EXPECT_EQ(sim_reg_read32(0x10000048u), 0x7FFFu);  // 1 s is beyond the watchdog's range
  EXPECT_NE(vtser_handle_get(0, 0), nullptr);
  // Services without a family get no handler.
  const int plain = rtk_get_new_service();
  ASSERT_EQ(rtk_define_service(plain, 20, nullptr, nullptr, nullptr, nullptr), 1);
  const vt3626_int_handler before = rtk_get_service_vector(plain);
  ASSERT_EQ(rtk_bind_interrupt(plain, 3, nullptr, 0.0, 1, -1, nullptr), 0);
  EXPECT_EQ(rtk_get_service_vector(plain), before);
}

// Timer A at 1 ms with the model's timer task; idle mode and back, counted on the
// stepped clock.
TEST(ServicesFresh, DISABLED_TimerATaskThroughIdleMode) {
  boot();
  install_lines();
  idle_calls = 0;
  rtk_task_struct* timer = task("Timer", 1, 0, {}, RTK_OVC_CALL, rtk_default_overrun_fcn, 1);
  ASSERT_NE(timer, nullptr);
  rtk_task_name_set(timer, "Timer Task 1");
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_TIMER_A, 0, timer, 0.001, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_set_task_type(RTK_SERVICE_TIMER_A, 0, -1, 0, nullptr, 0.0, 1), 0);
  ASSERT_EQ(rtk_define_idle_interrupt(RTK_SERVICE_TIMER_A, 0, -1), 0);
  EXPECT_EQ(rtk_get_service_vector(RTK_SERVICE_TIMER_A), rtk_timer1_handler_local);
  // A host-interrupt entry active only in real-time mode, enabled from the start.
  rtk_task_struct* host = task("Host", 2);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_HOST, 0, host, 0.0, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_HOST, 0, -1), 0);
  const rtk_task_mapping_struct* timer_entry = rtk_get_mapping_table_entry(RTK_SERVICE_TIMER_A, 0);
  const rtk_task_mapping_struct* host_entry = rtk_get_mapping_table_entry(RTK_SERVICE_HOST, 0);
  EXPECT_EQ(timer_entry->flags, RTK_F_BOUND | RTK_F_REALTIME | RTK_F_IDLE | RTK_F_INITIALISED);

  rtk_enter_idle_mode();
  EXPECT_EQ(*rtk_status, 1);
  EXPECT_EQ(rtk_get_service_vector(RTK_SERVICE_TIMER_A), rtk_timer1_handler_idle);
  EXPECT_NE(timer_entry->flags & RTK_F_ENABLED, 0);  // active in idle mode: enabled
  EXPECT_EQ(host_entry->flags & RTK_F_ENABLED, 0);   // not: disabled
  EXPECT_NE(vt3626_interrupt_mask & (1u << (VT3626_INT_HOST - 1)), 0u);
  sim_clock_advance(10 * 1000000);
  EXPECT_EQ(idle_calls, 10);
  EXPECT_EQ(timer->task_calls, 0.0);

  rtk_leave_idle_mode();
  EXPECT_EQ(*rtk_status, 0);
  EXPECT_EQ(rtk_get_service_vector(RTK_SERVICE_TIMER_A), rtk_timer1_handler_local);
  EXPECT_NE(host_entry->flags & RTK_F_ENABLED, 0);
  sim_clock_advance(10 * 1000000);
  EXPECT_EQ(timer->task_calls, 10.0);
  EXPECT_EQ(idle_calls, 10);
  EXPECT_NEAR(ts_time_calculate(&timer->absolute_time), 0.009, 1e-9);  // the tenth step's model time
  EXPECT_EQ(timer->ovc_counter, 0);
  EXPECT_GE(timer->turnaround_time, 0.0);

  // Idle again, with the idle source counting every second interrupt: the factor also
  // programs the timer for half the period.
  rtk_enter_idle_mode();
  EXPECT_EQ(timer->idle_calls, 10.0);
  rtk_leave_idle_mode();
  // The source's init masks its line again: the frame sets the type before it enables.
  ASSERT_EQ(rtk_subint_disable(RTK_SERVICE_TIMER_A, 0, -1), 0);
  ASSERT_EQ(rtk_set_task_type(RTK_SERVICE_TIMER_A, 0, -1, 0, nullptr, 0.0, 2), 0);
  EXPECT_EQ(sim_reg_read32(VT3626_TIMER_A_PERIOD), 24999u);
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_TIMER_A, 0, -1), 0);
  rtk_enter_idle_mode();
  sim_clock_advance(10 * 1000000);
  EXPECT_EQ(idle_calls, 20);
  rtk_leave_idle_mode();
  sim_clock_advance(10 * 1000000);
  EXPECT_EQ(timer->task_calls, 20.0);

  // An overrun of the timer task: the kernel's overrun function takes the board idle.
  rtk_task_struct* slow = task("Slow", 0, 0, [](rtk_task_struct*) { sim_clock_advance(2 * 1000000); });
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_SOFT13, 0, slow, 0.0, 1, -1, nullptr), 0);
  timer->task_fcn = [](rtk_task_struct*) { rtk_trigger_interrupt(RTK_SERVICE_SOFT13, 0); };
  rtk_enable_services();
  sim_clock_advance(1000000);
  EXPECT_EQ(rtk_overrun_flag_get(), 1);
  EXPECT_EQ(*rtk_status, 1);
  EXPECT_GE(timer->ovc_counter, 1);
}

TEST(ServicesFresh, FamilyHandlersFollowTheModeOfTheBindings) {
  ktest::ChildResult r = ktest::run_disabled_test("ServicesFresh.DISABLED_FamilyHandlers");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[  PASSED  ] 1 test"), std::string::npos) << r.err;
}

TEST(ServicesFresh, ATimerATaskRunsInRealTimeModeAndTheIdleFunctionInIdleMode) {
  ktest::ChildResult r = ktest::run_disabled_test("ServicesFresh.DISABLED_TimerATaskThroughIdleMode");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[  PASSED  ] 1 test"), std::string::npos) << r.err;
}

}  // namespace
