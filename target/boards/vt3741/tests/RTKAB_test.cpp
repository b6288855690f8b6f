// The unit's interrupt source families with a module model behind a window: shared-line
// counting of packages 1 and 3, a toggle-bit receiver on the module's dual-port memory
// delivering through the controller's line and entry, the board timer's compare, idle-mode
// downsampling and the CAN callback's range.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "elog_tap.hpp"
#include "rtk3741_fam.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtsint.h"
#include "zpr_sim.h"
#include "zpr_sim_modwin3741.h"

namespace {

// Counts calls of rtk_idle_function; it is global because that hook takes no argument through
// which a fixture could be reached.
int idle_calls = 0;

struct DpmModel {
  std::map<uint32_t, uint16_t> words;
  static uint32_t read(void *ctx, uint32_t off, unsigned) {
    auto &w = static_cast<DpmModel *>(ctx)->words;
    auto it = w.find(off);
    return it == w.end() ? 0u : it->second;
  }
  static void write(void *ctx, uint32_t off, uint32_t value, unsigned) {
    static_cast<DpmModel *>(ctx)->words[off] = static_cast<uint16_t>(value);
  }
};
const sim_vt3741_module_ops dpm_ops = {DpmModel::read, DpmModel::write};

}  // namespace

// Defined outside the unnamed namespace with C linkage, so that the driver's reference to this
// name links to it.
extern "C" void rtk_idle_function(void) { idle_calls++; }

namespace {

constexpr unsigned kSlot = 7;
const uint32_t kModule = VT3741_MODULE_ADDRESS(2, kSlot);
// Carries the 32-bit board address in a pointer; the cast through uintptr_t widens it to the
// host's pointer size first.
void *module_ptr() { return reinterpret_cast<void *>(static_cast<uintptr_t>(kModule)); }

class Rtk3741Fam : public ::testing::Test {
 protected:
  rtk_task_struct tasks[4]{};
  int runs[4]{};
  // Task functions are plain pointers that receive only their task, so they find the running
  // fixture here and count under the task's number.
  static Rtk3741Fam *self;
  static void task_fcn(rtk_task_struct *t) { self->runs[t->task_id]++; }

  void SetUp() override {
    self = this;
    sim_irq_disable();
    rtk3741_services_reset();
    ASSERT_EQ(rtk_init_service_packages(), 1);
    // The task list and ready queues are globals that could still point into an earlier fixture's
    // tasks, so they are emptied before each test.
    rtk_task_list = nullptr;
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
    // The categories are opened before the tap is cleared; the clear saves them and writes them
    // back if it has to set up the log for the first time.
    elog_category_write(0xFFFFFFFFu);
    elog_tap_clear();
    idle_calls = 0;
    rtk_idle_data = {0, 0, nullptr, -1, nullptr};
  }
  void TearDown() override {
    sim_irq_disable();
    for (unsigned l = 1; l <= 16; ++l) vt3741_disable_hardware_int(l);
    elog_category_write(0);
    rtk3741_services_reset();
    rtk_task_list = nullptr;
    // The model is a local of the test body and no longer exists here, so the window must drop its
    // pointer to it.
    sim_vt3741_module_attach(kSlot, nullptr, nullptr);
    vt3741_set_interrupt_vector(6, nullptr, 1);
  }
  // A package service on a line with count bound entries, tasks in priority order.
  int package_service(int s, unsigned line, int package, int count) {
    // Defines the service first, then sets its package, entries and line owner. The result is the
    // service's first index in the task mapping table, so entry k is at that index plus k.
    const rtk_service_package_struct &p = rtk_service_package[package];
    EXPECT_EQ(
        rtk3741_define_service(s, static_cast<int>(line), p.idle_handler, p.enable_fcn, p.disable_fcn, p.init_fcn), 1);
    rtk3741_service_ext_table[s].package = package;
    EXPECT_EQ(rtk3741_service_entries(s, count), 1);
    rtk3741_line_owner_set(line, s);
    return rtk_handler_descriptor_table[s].map_pos;
  }
  void bind(int m, int task, int priority) {
    rtk_task_struct &t = tasks[task];
    t = rtk_task_struct{};
    t.task_id = task;
    t.task_fcn = task_fcn;
    t.priority = priority;
    // Walks the links themselves, so inserting at the head needs no special case. Lower numbers
    // come first and equal ones keep their order of arrival: priorities 4, 6, 2 end up as 2, 4, 6.
    rtk_task_struct **at = &rtk_task_list;
    rtk_task_struct *prev = nullptr;
    while (*at && (*at)->priority <= priority) {
      prev = *at;
      at = &(*at)->next;
    }
    t.next = *at;
    t.prev = prev;
    if (*at) (*at)->prev = &t;
    *at = &t;
    rtk_task_mapping_table[m].task = &t;
    rtk_task_mapping_table[m].mode = RTK_MODE_LOCAL;
  }
  // Looks at the shadow mask, where line n is bit n - 1 and a 0 bit means open.
  static bool unmasked(unsigned line) { return (vt3741_interrupt_mask & (1u << (line - 1))) == 0; }
  // Turns the events since the last clear into a short text such as "IS TR2 IE". Reading does not
  // clear them, so a test with several stages clears the tap between stages.
  static std::string events() {
    elog_tap_event e[ELOG_TAP_EVENTS];
    unsigned n = elog_tap_read(e, ELOG_TAP_EVENTS);
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      switch (e[i].code) {
        case RTK_EV_INT_START: s += " IS"; break;
        case RTK_EV_INT_END: s += " IE"; break;
        case RTK_EV_TASK_RELEASED: s += " TR" + std::to_string(e[i].task_id); break;
        case RTK_EV_TASK_START: s += " TS" + std::to_string(e[i].task_id); break;
        case RTK_EV_TASK_END: s += " TE" + std::to_string(e[i].task_id); break;
        default: s += " ?"; break;
      }
    }
    // Drops the leading space; the empty case is kept apart because substr(1) on an empty string
    // throws.
    return s.empty() ? s : s.substr(1);
  }
};
Rtk3741Fam *Rtk3741Fam::self = nullptr;

TEST_F(Rtk3741Fam, SharedLinesMaskAgainAfterTheLastDisable) {
  struct Case {
    int package;
    unsigned line;
  };
  for (const Case c : {Case{1, 6}, Case{2, 7}, Case{3, 8}}) {
    SCOPED_TRACE(testing::Message() << "package " << c.package);
    const int s = 3 + c.package;
    const int m = package_service(s, c.line, c.package, 2);
    const auto &d = rtk_handler_descriptor_table[s];
    for (int k = 0; k < 2; ++k) ASSERT_EQ(d.init_fcn(s, k, 0.001), 0);
    // The enabled count goes 1, 1, 2 over the three enables and 1, 1, 0 over the three disables.
    // Counting a repeated disable would mask the line while the second entry still needs it.
    d.enable_fcn(m, s);
    EXPECT_TRUE(unmasked(c.line));
    d.enable_fcn(m, s);  // again: counted once
    d.enable_fcn(m + 1, s);
    EXPECT_EQ(rtk_handler_descriptor_table[s].enabled_count, 2);
    d.disable_fcn(m, s);
    EXPECT_TRUE(unmasked(c.line));
    d.disable_fcn(m, s);  // already disabled: not counted
    EXPECT_TRUE(unmasked(c.line));
    d.disable_fcn(m + 1, s);
    EXPECT_FALSE(unmasked(c.line));
    EXPECT_EQ(rtk_handler_descriptor_table[s].enabled_count, 0);
    EXPECT_EQ(rtk_task_mapping_table[m].flags & RTK_F_ENABLED, 0);
  }
}

TEST_F(Rtk3741Fam, AReceiverReleasesOnlyEnabledEntriesAndDispatchesOnceFromTheMostUrgent) {
  DpmModel model;
  ASSERT_EQ(sim_vt3741_module_attach(kSlot, &dpm_ops, &model), 0);
  // Flags at words 0-1, acknowledges at 2-3, trigger word 4, as a module lays them out.
  vtsint_receiver_struct *r = vtsint_define_int_receiver_fcn(20, 0, 2, 4, module_ptr(), 16, vt3741_dpm_write_fcn,
                                                             vt3741_dpm_read_fcn, VTSINT_MODE_CLEAR);
  // The sender uses the same words of the same module as the receiver, so it plays the module's
  // side and its toggles are what the receiver finds.
  vtsint_sender_struct *snd = vtsint_define_int_sender_fcn(20, 0, 2, 4, module_ptr(), 16, vt3741_dpm_write_fcn,
                                                           vt3741_dpm_read_fcn, VTSINT_MODE_KEEP);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(snd, nullptr);
  // All 20 subinterrupts are open in the receiver, so an arrival that releases no task was held
  // back by its mapping entry not being enabled.
  for (uint32_t n = 0; n < 20; ++n) vtsint_subint_enable(r, n);
  const unsigned line = 6;
  const int s = 3, m = package_service(s, line, 1, 3);
  rtk3741_service_ext_table[s].receiver = r;
  // The most urgent task, number 2, sits on the last entry, so entry order and priority order
  // differ and the event text can tell them apart.
  bind(m + 0, 0, 4);
  bind(m + 1, 1, 6);
  bind(m + 2, 2, 2);
  for (int k = 0; k < 3; ++k) rtk_generic_init_fcn(s, k, 0.001);
  vt3741_set_interrupt_vector(line, rtk_generic_handler_local, 1);
  rtk_generic_enable_fcn(m + 2, s);

  // 0 and 2 arrive; only 2 is enabled.
  ASSERT_EQ(vtsint_interrupt(snd, 0), VTSINT_OK);
  ASSERT_EQ(vtsint_interrupt(snd, 2), VTSINT_OK);
  sim_intc_raise(line);
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(runs[0], 0);
  EXPECT_EQ(runs[2], 1);
  EXPECT_EQ(events(), "IS TR2 TS2 TE2 IE");

  // 1 and 2 in one interrupt: both registered, one pass from the more urgent.
  elog_tap_clear();
  rtk_generic_enable_fcn(m + 1, s);
  ASSERT_EQ(vtsint_interrupt(snd, 1), VTSINT_OK);
  ASSERT_EQ(vtsint_interrupt(snd, 2), VTSINT_OK);
  // Number 25 is outside the 20 subinterrupts; the sender refuses it and no event may come from
  // it.
  ASSERT_EQ(vtsint_interrupt(snd, 25), VTSINT_OUT_OF_RANGE);
  sim_intc_raise(line);
  sim_irq_enable();
  sim_irq_disable();
  // Releases follow the subinterrupt numbers, 1 then 2, but the tasks start by priority, 2 then 1.
  // Both releases come before the first start, which shows a single dispatch for the interrupt.
  EXPECT_EQ(events(), "IS TR1 TR2 TS2 TE2 TS1 TE1 IE");
  EXPECT_EQ(rtk_hp_registered_task, nullptr);
  EXPECT_EQ(rtk_current_task, nullptr);
}

TEST_F(Rtk3741Fam, IdleSubEntryCallsTheIdleHookEveryReloadthInterrupt) {
  const unsigned line = 9;
  const int s = 7, m = package_service(s, line, 0, 1);
  bind(m, 0, 3);
  rtk_task_mapping_table[m].reload = 3;
  rtk_task_mapping_table[m].step_counter = 3;
  rtk_idle_data.service = s;
  rtk_idle_data.subentry = 0;
  // The handlers are called directly, without the external entry, so the vector number they work
  // from has to be set by hand.
  vt3741_last_int_vector = line;
  for (int i = 0; i < 7; ++i) rtk_extint_handler_idle();
  // With a reload of 3, seven interrupts reach the hook at the third and the sixth; the task
  // itself must not run in idle mode.
  EXPECT_EQ(idle_calls, 2);
  EXPECT_EQ(runs[0], 0);
  // In real-time mode the same entry releases its task every third interrupt.
  for (int i = 0; i < 3; ++i) rtk_extint_handler_local();
  EXPECT_EQ(runs[0], 1);
  // A hook replaces the countdown.
  static int hooked;
  // A lambda without captures can become the plain hook pointer, so its counter is static and is
  // zeroed here in case the test is repeated in one process.
  hooked = 0;
  rtk_task_mapping_table[m].hook = [](int) { hooked++; };
  for (int i = 0; i < 4; ++i) rtk_extint_handler_local();
  // Four interrupts give four hook calls and no task run, although a countdown from 3 would have
  // expired once among them.
  EXPECT_EQ(hooked, 4);
  EXPECT_EQ(runs[0], 1);
}

TEST_F(Rtk3741Fam, TheBoardTimerReloadsItsCompareOnEveryInterrupt) {
  ASSERT_EQ(rtk3741_define_service(RTK3741_SVC_INTERVAL, 1, rtk_timer_handler_idle, rtk_timer_enable_fcn,
                                   rtk_timer_disable_fcn, rtk_timer_init_fcn),
            1);
  ASSERT_EQ(rtk3741_service_entries(RTK3741_SVC_INTERVAL, 1), 1);
  const int m = rtk_handler_descriptor_table[RTK3741_SVC_INTERVAL].map_pos;
  bind(m, 0, 1);
  ASSERT_EQ(rtk_timer_init_fcn(RTK3741_SVC_INTERVAL, 0, 0.001), 0);
  EXPECT_EQ(rtk_handler_descriptor_table[RTK3741_SVC_INTERVAL].timer_b_period, 0.001);
  auto compare = [] {
    // The compare value is split over two 16-bit registers; the high half is widened before the
    // shift.
    return static_cast<uint32_t>(sim_reg_read16(VT3741_TMR_CMP_HIGH)) << 16 | sim_reg_read16(VT3741_TMR_CMP_LOW);
  };
  const uint32_t period = static_cast<uint32_t>(0.001 * vt3741_tmr_frq);
  for (int i = 0; i < 3; ++i) {
    // Zeroed before each round, so that a value other than 0 afterwards must have been written by
    // the handler.
    sim_reg_write16(VT3741_TMR_CMP_LOW, 0);
    sim_reg_write16(VT3741_TMR_CMP_HIGH, 0);
    rtk_timer_handler_local();
    const uint32_t now = rtk_it_timer_get();
    // The counter is read after the handler and may have moved on, so compare may lie from half a
    // period behind it to one period ahead. The unsigned difference survives a counter wrap, and a
    // compare further behind turns into a huge number and fails.
    EXPECT_LE(compare() - (now - period / 2), period + period / 2) << "compare one period past the counter";
    EXPECT_GT(compare(), 0u);
  }
  EXPECT_EQ(runs[0], 3);
  // The enabled timer would otherwise outlive this test, since TearDown does not stop it.
  vt3741_timer_stop();
}

TEST_F(Rtk3741Fam, CanCallbackIgnoresNumbersBeyondItsEntries) {
  const unsigned line = 6;
  vt3741_module_descriptor_table[kSlot] = line;
  // The callback is given only a module address, so the slot's line must be in the table and the
  // service number must be 20 plus that line, here 26.
  const int s = 20 + static_cast<int>(line);
  ASSERT_EQ(rtk3741_define_service(s, static_cast<int>(line), nullptr, rtk_can_tp1_enable_fcn, rtk_can_tp1_disable_fcn,
                                   rtk_can_tp1_init_fcn),
            1);
  ASSERT_EQ(rtk3741_service_entries(s, 2), 1);
  const int m = rtk_handler_descriptor_table[s].map_pos;
  bind(m, 0, 3);
  bind(m + 1, 1, 1);
  rtk_can_tp1_enable_fcn(m, s);
  rtk_can_tp1_enable_fcn(m + 1, s);
  // Number 2 is the first beyond the two entries, while 32 and 40 also lie past the bits of a
  // 32-bit word; none may register a task.
  for (int k : {2, 32, 40}) rtk_can_tp1_callback_fcn_local(kModule, k);
  EXPECT_EQ(rtk_hp_registered_task, nullptr);
  rtk_can_tp1_callback_fcn_local(kModule, 0);
  rtk_can_tp1_callback_fcn_local(kModule, 1);
  EXPECT_EQ(runs[0] + runs[1], 0);
  // Numbers 0 and 1 only register their tasks; the call with -1 closes the batch and dispatches
  // both.
  rtk_can_tp1_callback_fcn_local(kModule, -1);
  EXPECT_EQ(runs[0], 1);
  EXPECT_EQ(runs[1], 1);
  // The dispatch must leave interrupts off, as they were when the callback was called.
  EXPECT_EQ(sim_irq_enabled(), 0);
  vt3741_module_descriptor_table[kSlot] = 0;
}

}  // namespace
