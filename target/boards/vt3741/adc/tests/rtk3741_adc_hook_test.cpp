// The hook packages of module interrupt sources on the unit's kernel: the ADC module's four
// over its driver and the converter model (slot 3, line 7), the VT3752's six over recording
// stand-ins of its layer's operations (slot 5, line 9); bound through the kernel's hooked
// bind path, released by the board entry's hook, and a task bound to the ADC module's data
// ready running when the model converts.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../../tests/elog_tap.hpp"
#include "adc3741.h"
#include "adcconv.h"
#include "rtk3741_bind.h"
#include "rtk3741_fam.h"
#include "rtk3741_hook.h"
#include "rtk3741_modsvc.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vt3752_int.h"
#include "vtser.h"
#include "zpr_sim.h"
#include "zpr_sim_adc3741.h"
#include "zpr_vt3741_abi.h"

namespace {

std::vector<std::string> calls;
std::map<std::string, std::deque<int>> pending_channels;
int idle_calls = 0;

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

}  // namespace

extern "C" {
// Counts calls only, so a test can tell how many interrupts reached the idle function.
void rtk_idle_function(void) { idle_calls++; }

// The serial layer the kernel's serial services reach (none on this unit's slots).
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
// The null and zero results let the kernel's serial services link and return without a channel
// behind them.
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *, vtser_handler_fn) { return nullptr; }
int vtser_subint_enable(vtser_channel_struct *, uint8_t) { return 0; }
int vtser_subint_disable(vtser_channel_struct *, uint8_t) { return 0; }
vtser_channel_struct *vtser_init(uint32_t, uint32_t, uint32_t) { return nullptr; }
// No CAN module fitted: the kernel's install reaches no driver.
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t, can_tp1_subint_handler) { return nullptr; }

// The VT3752 layer's interrupt operations, recorded with the module they were given.
#define STAND_IN(stem)                                                     \
  int stem##_int_enable(uint32_t m, int c) {                               \
    calls.push_back(#stem " enable " + std::to_string(c) + " " + hex(m));  \
    return 0;                                                              \
  }                                                                        \
  int stem##_int_disable(uint32_t m, int c) {                              \
    calls.push_back(#stem " disable " + std::to_string(c) + " " + hex(m)); \
    return 0;                                                              \
  }                                                                        \
  int stem##_int_ack(uint32_t m) {                                         \
    calls.push_back(#stem " ack " + hex(m));                               \
    return 0;                                                              \
  }                                                                        \
  int stem##_int_pending(uint32_t) {                                       \
    auto &q = pending_channels[#stem];                                     \
    if (q.empty()) return 0;                                               \
    const int c = q.front();                                               \
    q.pop_front();                                                         \
    return c;                                                              \
  }
// Enable, disable and acknowledge leave a line in the log, while pending leaves none: it takes the
// front channel of its stem's queue, or gives 0 once the queue is empty. With {2, 3} queued, three
// calls give 2, 3 and 0.
STAND_IN(adc_3752_tp1_burst_start)
STAND_IN(adc_3752_tp1_data_ready)
STAND_IN(adc_3752_tp1_data_lost)
STAND_IN(adc_3752_tp1_conv_trigger_ovfl)
STAND_IN(dio_3752_tp1_input)
STAND_IN(dio_3752_tp1_output)
}

namespace {

// The slot selects the module address and the line selects the kernel service. Both pairs differ,
// so mixing up the two modules or a slot with a line shows in the results.
constexpr unsigned kAdcSlot = 3, kAdcLine = 7, kIoSlot = 5, kIoLine = 9;

class ModuleHooks : public ::testing::Test {
 protected:
  rtk_task_struct tasks[4]{};
  int runs[4]{};
  // The kernel calls a plain function with nothing but the task, so the running fixture is reached
  // through this pointer. It must be set before a task can run.
  static ModuleHooks *self;
  // The task id is the index into runs, so ids must stay within 0 to 3.
  static void task_fcn(rtk_task_struct *t) { self->runs[t->task_id]++; }

  // Interrupts go off first, so nothing is served while the module, services and task lists are
  // being rebuilt. Module addresses must be set up before the slots' addresses are read, and the
  // services must exist before their numbers are looked up by line.
  void SetUp() override {
    self = this;
    for (int &r : runs) r = 0;
    sim_irq_disable();
    // A driver's fatal exit would otherwise end the whole test process; teardown puts the real
    // exit back.
    vt3741_exit = [](int) {};
    sim_clock_set_read_increment(2000);
    ASSERT_EQ(sim_adc3741_set(kAdcSlot, 0, nullptr), 0);
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    adc = vt3741_slot_module_address(kAdcSlot);
    io = vt3741_slot_module_address(kIoSlot);
    ASSERT_EQ(vt3741_virtual_class_set(io, 368, 1), 0);
    // Cleared beforehand, so the check after the init call proves that this call set it and not an
    // earlier test.
    InitDone[kAdcSlot] = 0;
    adc_tp4_init(adc);
    ASSERT_EQ(InitDone[kAdcSlot], 1);
    rtk3741_services_reset();
    rtk3741_families_set();
    ASSERT_EQ(rtk_init_predefined_services(), 1);
    adc_service = rtk_service_number_table[0][kAdcLine];
    io_service = rtk_service_number_table[0][kIoLine];
    ASSERT_GT(adc_service, 0);
    ASSERT_GT(io_service, 0);
    // The kernel's task list and ready queues are globals that may still point at the previous
    // fixture's tasks, which no longer exist.
    rtk_task_list = nullptr;
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
    elog_category_write(0xFFFFFFFFu);
    // Emptied after the categories are switched on, so a test reads only the events of its own
    // steps.
    elog_tap_clear();
    rtk_idle_data = {0, 0, nullptr, -1, nullptr};
    calls.clear();
    pending_channels.clear();
    idle_calls = 0;
  }
  // Lines are disabled before their vectors are removed, so no interrupt can arrive at a line
  // without a handler. The task list is dropped because its tasks live in the fixture about to be
  // destroyed.
  void TearDown() override {
    sim_irq_disable();
    for (unsigned l = 1; l <= 16; ++l) vt3741_disable_hardware_int(l);
    for (unsigned l : {kAdcLine, kIoLine}) vt3741_set_interrupt_vector(l, nullptr, 1);
    elog_category_write(0);
    rtk3741_services_reset();
    rtk_task_list = nullptr;
    sim_adc3741_set(kAdcSlot, 0, nullptr);
    vt3741_exit = exit;
  }
  // Resets the task and links it into the kernel's list in ascending priority number, the smaller
  // being the more urgent; equal priorities keep their order of arrival. Priority 5 followed by
  // priority 3 gives the list 3, 5. An id may be used only once per setup, since the reset also
  // wipes the links of a task already listed.
  rtk_task_struct *task(int id, int priority) {
    rtk_task_struct &t = tasks[id];
    t = rtk_task_struct{};
    t.task_id = id;
    t.task_fcn = task_fcn;
    t.priority = priority;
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
    return &t;
  }
  // Binds a task to a channel of a source; the hooked service.
  int bind(int service, int type, int channel, int id, int priority) {
    // Starts at -1, so a bind that fails without writing a handle does not look like handle 0.
    int h = -1;
    EXPECT_EQ(rtk3741_bind_hooked(service, type, channel, task(id, priority), 0.001, RTK_MODE_LOCAL, &h), 0);
    return h;
  }
  // Channels count from 1 and map entries from 0: channel 2 of a handler mapped at position p is
  // entry p + 1.
  static int entry(int h, int channel) { return rtk_handler_descriptor_table[h].map_pos + channel - 1; }
  static void enable(int h, int channel) { rtk_handler_descriptor_table[h].enable_fcn(entry(h, channel), h); }
  // The board entry's hook as the line's handler runs it.
  static void fire(int service, int type, unsigned line) {
    // The board service has one entry per source type, counted from 0, so the type is added
    // without the minus one used for channels.
    const int m = rtk_handler_descriptor_table[service].map_pos + type;
    // The hook finds its module through the last interrupt line, so this must be set before the
    // hook runs.
    vt3741_last_int_vector = line;
    ASSERT_NE(rtk_task_mapping_table[m].hook, nullptr);
    rtk_task_mapping_table[m].hook(m);
  }
  // Turns the tapped events into one string, such as "TR1 TS1 TE1", so that order and number are
  // compared together. Events other than release, start and end are left out.
  static std::string events() {
    elog_tap_event e[ELOG_TAP_EVENTS];
    const unsigned n = elog_tap_read(e, ELOG_TAP_EVENTS);
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      switch (e[i].code) {
        case RTK_EV_TASK_RELEASED: s += " TR" + std::to_string(e[i].task_id); break;
        case RTK_EV_TASK_START: s += " TS" + std::to_string(e[i].task_id); break;
        case RTK_EV_TASK_END: s += " TE" + std::to_string(e[i].task_id); break;
        default: break;
      }
    }
    // Each event is written with a leading space, which is cut here; substr(1) on an empty string
    // would throw.
    return s.empty() ? s : s.substr(1);
  }
  uint32_t adc = 0, io = 0;
  int adc_service = 0, io_service = 0;
};
ModuleHooks *ModuleHooks::self = nullptr;

TEST_F(ModuleHooks, EachSourceAcknowledgesItsModuleAndReleasesTheRightEntries) {
  struct Case {
    int io;  // 0: the ADC module
    int type;
    const char *stem;  // the VT3752 layer's operations
  };
  // Types 4, 5 and 6 are three separate kernel sources that share the one digital input stem, so
  // the same operations are expected for them.
  const Case cases[] = {
      {0, 0, nullptr},
      {0, 1, nullptr},
      {0, 2, nullptr},
      {0, 3, nullptr},
      {1, 0, "adc_3752_tp1_burst_start"},
      {1, 1, "adc_3752_tp1_data_ready"},
      {1, 2, "adc_3752_tp1_data_lost"},
      {1, 3, "adc_3752_tp1_conv_trigger_ovfl"},
      {1, 4, "dio_3752_tp1_input"},
      {1, 5, "dio_3752_tp1_input"},
      {1, 6, "dio_3752_tp1_input"},
      {1, 7, "dio_3752_tp1_output"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.io ? "VT3752" : "ADC tp4") << " type " << c.type);
    // The framework sets the fixture up once per test, so each case restarts it by hand to begin
    // with no bindings.
    TearDown();
    SetUp();
    const int service = c.io ? io_service : adc_service;
    const unsigned line = c.io ? kIoLine : kAdcLine;
    const std::string stem = c.stem ? c.stem : "", module = hex(io);
    // Channel 2 and 3 bound (3 the more urgent), channel 1 left unbound.
    const int h = bind(service, c.type, 2, 1, 5);
    // A second channel of the same source must join the handler made by the first bind, hence the
    // same handle.
    ASSERT_EQ(bind(service, c.type, 3, 2, 3), h);
    if (c.io) {
      // Binding leaves a channel disabled and its old interrupt acknowledged, so nothing stale is
      // served once it is enabled.
      EXPECT_EQ(calls, (std::vector<std::string>{stem + " disable 2 " + module, stem + " ack " + module,
                                                 stem + " disable 3 " + module, stem + " ack " + module}));
    }
    enable(h, 2);
    enable(h, 3);
    if (c.io) {
      // Four calls come from the two binds and six from the two enables.
      EXPECT_EQ(calls.size(), 10u);
      EXPECT_EQ(calls.back(), stem + " enable 3 " + module);
    } else {
      // Channel n is bit n - 1: channels 2 and 3 give 0x2 + 0x4 = 0x6. The driver's own copy must
      // agree with the register.
      EXPECT_EQ(adcconv_rd(adc, adcconv_int_enable(static_cast<unsigned>(c.type))), 0x6u);
      EXPECT_EQ(AdcTp4pp[kAdcSlot]->irq[c.type].enabled, 0x6);
    }
    calls.clear();
    elog_tap_clear();
    if (c.io) {
      // The less urgent channel is queued first, so the order of release differs from the order of
      // running.
      pending_channels[stem] = {2, 3};
    } else {
      // Channel 1 is raised too although no task is bound to it; its status must be cleared with
      // the others.
      for (unsigned ch : {1u, 2u, 3u}) sim_adc3741_event(kAdcSlot, static_cast<unsigned>(c.type), ch);
    }
    fire(service, c.type, line);
    EXPECT_EQ(runs[1], 1);
    // Task 1 is released first, through channel 2, yet task 2 starts first because its priority 3
    // precedes 5.
    EXPECT_EQ(runs[2], 1);
    // Two registrations, one scheduler pass from the more urgent.
    EXPECT_EQ(events(), "TR1 TR2 TS2 TE2 TS1 TE1");
    if (c.io) {
      // One acknowledge serves the whole interrupt, however many channels were pending.
      EXPECT_EQ(calls, std::vector<std::string>{stem + " ack " + module});
    } else {
      EXPECT_EQ(adcconv_rd(adc, adcconv_int_status(static_cast<unsigned>(c.type))), 0u);
    }
  }
}

TEST_F(ModuleHooks, ChannelsNobodyCanTakeAreAcknowledgedAndSkipped) {
  const int h = bind(io_service, 4, 1, 1, 5);
  bind(io_service, 4, 2, 2, 3);
  enable(h, 1);
  enable(h, 2);
  // Channel 2's entry not bound for release in real time: its counter stays.
  rtk_task_mapping_table[entry(h, 2)].mode = 0;
  rtk_task_mapping_table[entry(h, 2)].reload = 2;
  rtk_task_mapping_table[entry(h, 2)].step_counter = 2;
  // The valid channel comes last, so it is reached only if the hook carries on past the two it
  // cannot release.
  pending_channels["dio_3752_tp1_input"] = {2, 7, 1};  // 7: beyond the two entries
  calls.clear();
  fire(io_service, 4, kIoLine);
  EXPECT_EQ(runs[1], 1);
  EXPECT_EQ(runs[2], 0);
  EXPECT_EQ(rtk_task_mapping_table[entry(h, 2)].step_counter, 2);
  EXPECT_TRUE(pending_channels["dio_3752_tp1_input"].empty()) << "every pending channel taken";
  // Served for a line without a module: nothing asked, nothing released.
  calls.clear();
  pending_channels["dio_3752_tp1_input"] = {1};
  fire(io_service, 4, 12);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(runs[1], 1);
}

TEST_F(ModuleHooks, EnablingAnEntryNeverInitialisedOnlySetsItsFlag) {
  const int h = bind(adc_service, 1, 2, 1, 5);
  rtk_task_mapping_table[entry(h, 2)].flags &= ~RTK_F_INITIALISED;
  enable(h, 2);
  // Masking with both flags checks that enabling set the one without bringing back the other.
  EXPECT_EQ(rtk_task_mapping_table[entry(h, 2)].flags & (RTK_F_ENABLED | RTK_F_INITIALISED), RTK_F_ENABLED);
  EXPECT_EQ(adcconv_rd(adc, adcconv_int_enable(1)), 0u) << "the module's channel stays disabled";
  // Disabling an initialised one turns the module's channel off and clears the flag.
  rtk_task_mapping_table[entry(h, 2)].flags |= RTK_F_INITIALISED;
  enable(h, 2);
  // 0x2 is bit 1, the bit of channel 2.
  EXPECT_EQ(adcconv_rd(adc, adcconv_int_enable(1)), 0x2u);
  rtk_handler_descriptor_table[h].disable_fcn(entry(h, 2), h);
  EXPECT_EQ(adcconv_rd(adc, adcconv_int_enable(1)), 0u);
  EXPECT_EQ(rtk_task_mapping_table[entry(h, 2)].flags & RTK_F_ENABLED, 0);
}

// The idle hook divides interrupts by the entry's reload value: six interrupts at a reload of 3
// give 6 / 3 = 2 calls.
TEST_F(ModuleHooks, TheIdleHookCallsTheIdleFunctionEveryReloadthInterrupt) {
  const int h = bind(io_service, 7, 1, 1, 5);
  enable(h, 1);
  rtk_task_mapping_table[entry(h, 1)].reload = 3;
  rtk_task_mapping_table[entry(h, 1)].step_counter = 3;
  rtk_idle_data.service = io_service;
  rtk_idle_data.subentry = 7;
  // Counted from 0, so this is the entry of channel 1.
  rtk_idle_data.subsubentry = 0;
  const int m = rtk_handler_descriptor_table[io_service].map_pos + 7;
  for (int k = 0; k < 6; ++k) {
    // The hook takes the channel from the queue, so each round needs a new one.
    pending_channels["dio_3752_tp1_output"] = {1};
    vt3741_last_int_vector = kIoLine;
    // The hook is found under the bound handler but is given the board service's entry, as the
    // release hook is.
    rtk3741_service_ext_table[h].idle_hook(m);
  }
  EXPECT_EQ(idle_calls, 2);
  EXPECT_EQ(runs[1], 0) << "the idle source releases no task";
}

TEST_F(ModuleHooks, ATaskOnDataReadyOfChannel2RunsWhenTheModelConverts) {
  ASSERT_EQ(vt3741_get_int_descriptor_ptr(kAdcLine)->module_address, adc);
  const int h = bind(adc_service, 1, 2, 1, 5);
  // The bind itself must have put the kernel's local handler on the line; the test installs none.
  ASSERT_EQ(vt3741_get_interrupt_vector(kAdcLine), (vt3741_int_handler)rtk_generic_handler_local);
  const int board = rtk_handler_descriptor_table[adc_service].map_pos + 1;
  // Two entries must be enabled: the board service's for the source type and the bound handler's
  // for the channel.
  rtk_handler_descriptor_table[adc_service].enable_fcn(board, adc_service);
  enable(h, 2);
  adc_tp4_single_init(adc, 2, 2, 1e-4);
  sim_irq_enable();
  // The limit of 50 rounds ends the test with a failed check instead of a hang if no interrupt
  // arrives.
  for (int k = 0; k < 50 && runs[1] < 3; ++k) {
    sim_clock_advance(100000);
    double v;
    adc_tp4_single_current_read(adc, 2, nullptr, &v);  // takes the value: the next one is ready again
  }
  // Interrupts go off before the count is checked and the fixture is torn down.
  sim_irq_disable();
  EXPECT_GE(runs[1], 3);
}

}  // namespace
