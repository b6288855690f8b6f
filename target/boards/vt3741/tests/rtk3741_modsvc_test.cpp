// The unit kernel's board initialisation, handler installation, hook package choice and the
// CAN module's serial services, with recording stand-ins of the version registry, the
// interval timer, the module sources' hook package getters, the CAN module driver's handler
// install and the serial layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtk3741_bind.h"
#include "rtk3741_hook.h"
#include "rtk3741_modsvc.h"
#include "rtk_dec.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

std::vector<std::string> calls;
can_tp1_subint_handler can_installed = nullptr;
vtser_channel_struct channels[2];
vtser_handler_fn user_handlers[2];
bool init_fails = false;

}  // namespace

extern "C" {
// Only the addresses of these two matter: they let the wrapped registry calls tell whether the
// unit was registered below the kernel's entry and whether the status went to the entry just
// registered.
vcm_module_descriptor_struct kernel_entry, board_entry;
vcm_module_descriptor_struct *rtk_version_ptr = &kernel_entry;
// SetUp does not reset this flag or the timer result below, so a test that changes either must put
// it back before it ends.
bool register_fails = false;
int it_result = 0;
// The registry's two calls, wrapped at link time: the rest of the registry stays the common one.
vcm_module_descriptor_struct *__wrap_vcm_module_register(int32_t id, vcm_module_descriptor_struct *parent,
                                                         const char *name, unsigned major, unsigned minor, unsigned sub,
                                                         unsigned type, unsigned, unsigned, uint32_t, uint32_t) {
  calls.push_back("register " + std::to_string(id) + " " + name + " " + std::to_string(major) + "." +
                  std::to_string(minor) + "." + std::to_string(sub) + " type " + std::to_string(type) +
                  (parent == &kernel_entry ? " below the kernel" : " elsewhere"));
  return register_fails ? nullptr : &board_entry;
}
int __wrap_vcm_module_status_set(vcm_module_descriptor_struct *entry, uint32_t status) {
  calls.push_back(std::string(entry == &board_entry ? "status " : "status of another ") + std::to_string(status));
  return 0;
}
// The kernel's interval timer, wrapped at link time so that a test can make it fail.
int __real_rtk_it_initialize(void);
int __wrap_rtk_it_initialize(void) {
  calls.push_back("interval timer");
  // A nonzero result is returned at once, without setting up the real timer; with 0 the call goes
  // through and the timer is really initialised. The call is logged either way.
  return it_result ? it_result : __real_rtk_it_initialize();
}
void package_hook(int m) { calls.push_back("hook " + std::to_string(m)); }
void package_idle_hook(int) {}
int package_enable(int, int) { return 0; }
int package_disable(int, int) { return 0; }
// The module is found through the parent service: it must be linked before this runs.
int package_init(int h, int k, double) {
  // The parent is read at the moment of the call, so a link made too late would show up as a wrong
  // parent number in the log.
  calls.push_back("init " + std::to_string(h) + " " + std::to_string(k) + " parent " +
                  std::to_string(rtk3741_service_ext_table[h].parent_service));
  return 0;
}
// All getters fill in the same package, so only the logged name tells which one was chosen.
#define GETTER(name)                                                                                       \
  void name(rtk_hook_package *p) {                                                                         \
    calls.push_back(#name);                                                                                \
    *p = rtk_hook_package{package_hook, package_idle_hook, package_enable, package_disable, package_init}; \
  }
GETTER(rtk3741_adc_tp4_burst_start_int_hook_package_get)
GETTER(rtk3741_adc_tp4_data_ready_int_hook_package_get)
GETTER(rtk3741_adc_tp4_data_lost_int_hook_package_get)
GETTER(rtk3741_adc_tp4_conv_trigger_ovfl_int_hook_package_get)
GETTER(rtk3752_adc_tp1_burst_start_int_hook_package_get)
GETTER(rtk3752_adc_tp1_data_ready_int_hook_package_get)
GETTER(rtk3752_adc_tp1_data_lost_int_hook_package_get)
GETTER(rtk3752_adc_tp1_conv_trigger_ovfl_int_hook_package_get)
GETTER(rtk3752_dio_tp1_input_int_hook_package_get)
GETTER(rtk3752_dio_tp1_output_int_hook_package_get)
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t address, can_tp1_subint_handler handler) {
  calls.push_back("can " + std::to_string(address));
  // Like the serial install below, this returns the handler it replaces.
  can_tp1_subint_handler old = can_installed;
  can_installed = handler;
  return old;
}
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *h, vtser_handler_fn handler) {
  const int c = static_cast<int>(h - channels);
  calls.push_back("inst " + std::to_string(c));
  vtser_handler_fn old = user_handlers[c];
  user_handlers[c] = handler;
  return old;
}
int vtser_subint_enable(vtser_channel_struct *h, uint8_t mask) {
  calls.push_back("enable " + std::to_string(h - channels) + " " + std::to_string(mask));
  return 0;
}
int vtser_subint_disable(vtser_channel_struct *h, uint8_t mask) {
  calls.push_back("disable " + std::to_string(h - channels) + " " + std::to_string(mask));
  return 0;
}
vtser_channel_struct *vtser_init(uint32_t base, uint32_t channel, uint32_t fifo_size) {
  calls.push_back("init " + std::to_string(base) + " " + std::to_string(channel) + " " + std::to_string(fifo_size));
  // The channel number indexes the array directly, so it has to be 0 or 1.
  return init_fails ? nullptr : &channels[channel];
}
}

namespace {

constexpr unsigned kSlot = 3, kLine = 6;
int runs[8];
void task_fcn(rtk_task_struct *t) { runs[t->task_id]++; }

class Rtk3741ModSvc : public ::testing::Test {
 protected:
  rtk_task_struct tasks[8]{};
  void SetUp() override {
    sim_irq_disable();
    calls.clear();
    can_installed = nullptr;
    init_fails = false;
    std::memset(runs, 0, sizeof runs);
    std::memset(user_handlers, 0, sizeof user_handlers);
    // The configuration entries are 16 bits wide, hence two bytes per element.
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + kSlot] = 64;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + kSlot] = 1;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_ACCESS + kSlot] = 2;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_LO + kSlot] = 1u << (kLine - 1);
    // The addresses and line descriptors are derived from the configuration section, so both calls
    // have to follow the writes above; the channels below then take their base address from the
    // slot.
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    vt3741_module_descriptor_table[kSlot] = kLine;
    for (int c = 0; c < 2; ++c) {
      channels[c] = vtser_channel_struct{};
      channels[c].base_address = vt3741_slot_module_address(kSlot);
      channels[c].channel = static_cast<uint32_t>(c);
    }
    // The reset comes before the families are set, and the families before the predefined
    // services, since the CAN and UART services get their functions from them.
    rtk3741_services_reset();
    rtk3741_families_set();
    rtk3741_uart_family_set();
    ASSERT_EQ(rtk_init_predefined_services(), 1);
    rtk_task_list = nullptr;
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
  }
  void TearDown() override {
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    vt3741_init_int_descriptor();
    vt3741_module_descriptor_table[kSlot] = 0;
    for (auto &h : vtser_lookup_table) h = nullptr;
    vt3741_set_interrupt_vector(kLine, nullptr, 1);
    rtk3741_services_reset();
    rtk_task_list = nullptr;
  }
  // Entries for a service, each with a task (priority = its entry number + 1).
  int entries(int s, int count) {
    EXPECT_EQ(rtk3741_service_entries(s, count), 1);
    const int m = rtk_handler_descriptor_table[s].map_pos;
    rtk_task_struct *prev = nullptr;
    // Links the tasks in ascending priority, the order the scheduler's list needs, and writes them
    // straight into the mapping table. No binding call is made, so no handler is installed and no
    // entry is enabled; a test does that itself. The fixture has eight tasks, which is the limit
    // for count, and a second call would reuse the same ones.
    for (int k = 0; k < count; ++k) {
      rtk_task_struct &t = tasks[k];
      t = rtk_task_struct{};
      t.task_id = k;
      t.task_fcn = task_fcn;
      t.priority = k + 1;
      t.prev = prev;
      if (prev) prev->next = &t;
      else rtk_task_list = &t;
      prev = &t;
      rtk_task_mapping_table[m + k].task = &t;
      rtk_task_mapping_table[m + k].mode = RTK_MODE_LOCAL;
    }
    return m;
  }
};

TEST_F(Rtk3741ModSvc, UartSubEntriesSelectChannelAndBit) {
  struct Case {
    int e;
    unsigned channel, bit;
  };
  for (const Case c : {Case{0, 0, 0}, Case{3, 0, 3}, Case{4, 1, 0}, Case{5, 1, 1}, Case{7, 1, 3}}) {
    // Both start at 9, which no case expects, so an output left unwritten fails the check.
    unsigned channel = 9, bit = 9;
    rtk3741_uart_subentry(c.e, &channel, &bit);
    EXPECT_EQ(channel, c.channel) << c.e;
    EXPECT_EQ(bit, c.bit) << c.e;
  }
  const int s = 40 + kLine, m = entries(s, 8);
  // The lookup table has four places per slot, so channel 1 of slot 3 is at index 13. Sub-entry 5
  // is channel 1, bit 1, and reaches the serial layer as mask 2.
  vtser_lookup_table[kSlot * 4 + 1] = &channels[1];
  rtk_handler_descriptor_table[s].enable_fcn(m + 5, s);
  rtk_handler_descriptor_table[s].disable_fcn(m + 5, s);
  EXPECT_EQ(calls, (std::vector<std::string>{"enable 1 2", "disable 1 2"}));
}

TEST_F(Rtk3741ModSvc, UartInitOpensAMissingChannelAtTheSlotsAddress) {
  const int s = 40 + kLine;
  entries(s, 8);
  // With no open channel in the lookup table, the init function has to open one itself. Sub-entry
  // 6 belongs to channel 1, and slot 3 lies at 0x16000006 + 3 x 0x200000 = 0x16600006. When
  // opening fails it returns 1 and the entry must not be marked initialised; once the table holds
  // the channel, the same call succeeds.
  init_fails = true;
  EXPECT_EQ(rtk_handler_descriptor_table[s].init_fcn(s, 6, 0.01), 1);
  EXPECT_EQ(calls, std::vector<std::string>{"init " + std::to_string(0x16000006u + kSlot * 0x200000u) + " 1 64"});
  EXPECT_EQ(rtk_get_mapping_table_entry(s, 6)->flags & RTK_F_INITIALISED, 0);
  vtser_lookup_table[kSlot * 4 + 1] = &channels[1];
  EXPECT_EQ(rtk_handler_descriptor_table[s].init_fcn(s, 6, 0.01), 0);
  EXPECT_EQ(rtk_get_mapping_table_entry(s, 6)->flags & RTK_F_INITIALISED, RTK_F_INITIALISED);
}

TEST_F(Rtk3741ModSvc, HandlersGoWhereTheServicesInterruptsArrive) {
  // Neither module service takes over the line's vector here: the CAN handler is installed once by
  // module address, the UART handler once for each open channel of the slot.
  rtk_install_proper_int_handler(20 + kLine, 1);
  EXPECT_EQ(can_installed, &rtk_can_tp1_callback_fcn_local);
  vtser_lookup_table[kSlot * 4] = &channels[0];
  vtser_lookup_table[kSlot * 4 + 1] = &channels[1];
  rtk_install_proper_int_handler(40 + kLine, 1);
  EXPECT_EQ(user_handlers[0], &rtk_uart_tp1_callback_fcn_local);
  EXPECT_EQ(user_handlers[1], &rtk_uart_tp1_callback_fcn_local);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"can " + std::to_string(0x16000006u + kSlot * 0x200000u), "inst 0", "inst 1"}));
  rtk_install_proper_int_handler(40 + kLine, 0);  // another mode installs nothing
  EXPECT_EQ(calls.size(), 3u);

  // A board service on a plain line: the vector, and the line belongs to it.
  ASSERT_EQ(rtk3741_define_service(5, 7, nullptr, nullptr, nullptr, nullptr), 1);
  // Package 0 makes this a plain line, so the external interrupt handler goes directly on the
  // vector. The descriptor then has to name the owning service and its first entry, because that
  // is how the line leads to its tasks.
  rtk3741_service_ext_table[5].package = 0;
  entries(5, 1);
  rtk_install_proper_int_handler(5, 1);
  EXPECT_EQ(vt3741_get_interrupt_vector(7), &rtk_extint_handler_local);
  EXPECT_EQ(rtk_interrupt_descriptor_table[7].service, 5);
  EXPECT_EQ(rtk_interrupt_descriptor_table[7].first_pos, rtk_handler_descriptor_table[5].map_pos);
  vt3741_set_interrupt_vector(7, nullptr, 1);

  ASSERT_EQ(rtk3741_define_service(24, -1, nullptr, nullptr, nullptr, nullptr), 1);
  // A service with vector -1 has no line to install on, so nothing is replaced and null comes
  // back.
  EXPECT_EQ(rtk_install_service_vector(24, rtk_extint_handler_local), nullptr);
}

TEST_F(Rtk3741ModSvc, UartCallbackIgnoresNumbersOutsideItsEntries) {
  const int s = 40 + kLine, m = entries(s, 6);  // channel 1 has sub-entries 4 and 5 only
  (void)m;
  // On channel 1, number 2 would be entry 4 + 2 = 6, just past the six that exist; 4 and 32 are
  // beyond a channel's four bits, and -2 must not reach back into channel 0's entries.
  for (int k : {2, 4, 32, -2}) rtk_uart_tp1_callback_fcn_local(&channels[1], k);
  rtk_uart_tp1_callback_fcn_local(&channels[1], -1);
  EXPECT_EQ(std::vector<int>(runs, runs + 6), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  // Number 1 on channel 1 is entry 5 and number 3 on channel 0 is entry 3, so just these two tasks
  // run. The counts are read only after the closing -1, so the test does not settle at which of
  // the calls the tasks run.
  rtk_uart_tp1_callback_fcn_local(&channels[1], 1);
  rtk_uart_tp1_callback_fcn_local(&channels[0], 3);
  rtk_uart_tp1_callback_fcn_local(&channels[1], -1);
  EXPECT_EQ(std::vector<int>(runs, runs + 6), (std::vector<int>{0, 0, 0, 1, 0, 1}));
}

TEST_F(Rtk3741ModSvc, SoftwareTriggerReleasesOnlyAnEnabledEntryInRange) {
  ASSERT_EQ(rtk3741_define_service(24, -1, nullptr, nullptr, nullptr, nullptr), 1);
  const int m = entries(24, 2);
  // The entry has a task but is not enabled yet, so this trigger is dropped and not kept for
  // later: the count is still 1 after the enabled trigger.
  rtk_trigger_interrupt(24, 0);
  EXPECT_EQ(runs[0], 0);
  rtk_handler_descriptor_table[24].enable_fcn(m, 24);
  rtk_trigger_interrupt(24, 0);
  // With two entries, 2 is the first index past the end and -1 lies before the start; neither may
  // release anything.
  rtk_trigger_interrupt(24, 2);
  rtk_trigger_interrupt(24, -1);
  EXPECT_EQ(runs[0], 1);
  EXPECT_EQ(runs[1], 0);
  // SetUp turned interrupts off, and the trigger must leave them that way.
  EXPECT_EQ(sim_irq_enabled(), 0);
}

TEST_F(Rtk3741ModSvc, BoardInitRegistersTheUnitsEntryThenTheIntervalTimer) {
  calls.clear();
  EXPECT_EQ(rtk_board_init(), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"register 8198 RTK3741 4.1.0 type 15 below the kernel", "status 1",
                                             "interval timer"}));
  // A failing timer makes the whole board initialisation return 0.
  it_result = 1;
  EXPECT_EQ(rtk_board_init(), 0);
  it_result = 0;
  register_fails = true;
  calls.clear();
  EXPECT_EQ(rtk_board_init(), 0);
  // When registration fails, the log holds that one call: no status is set and the timer is not
  // started.
  EXPECT_EQ(calls.size(), 1u);
  register_fails = false;
}

TEST_F(Rtk3741ModSvc, KernelInitialisationDefinesTheSoftwareAndLineServices) {
  // Starts from empty tables, so the services checked below come from the kernel's own
  // initialisation and not from SetUp.
  rtk3741_services_reset();
  calls.clear();
  ASSERT_EQ(rtk_initialize(), 1);
  EXPECT_EQ(calls.back(), "interval timer") << "the board's part first";
  for (int s : {0, 24, 65}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(rtk_handler_descriptor_table[s].vector, -1);
    EXPECT_EQ(rtk_handler_descriptor_table[s].enable_fcn, rtk_default_enable_fcn);
    EXPECT_EQ(rtk_handler_descriptor_table[s].init_fcn, nullptr);
  }
  EXPECT_EQ(rtk_handler_descriptor_table[RTK3741_SVC_DEC].vector, 0);
  EXPECT_EQ(rtk_handler_descriptor_table[RTK3741_SVC_DEC].init_fcn, rtk_init_dec_int) << "the tick service";
  EXPECT_EQ(rtk_handler_descriptor_table[RTK3741_SVC_INTERVAL].vector, 1);
  EXPECT_EQ(rtk_handler_descriptor_table[20 + kLine].enable_fcn, rtk_can_tp1_enable_fcn) << "the CAN module's";
  EXPECT_EQ(rtk_handler_descriptor_table[40 + kLine].init_fcn, rtk_uart_tp1_init_fcn);
  // The last services exist only on newer hardware, so the test compares the two conditions
  // instead of expecting a fixed count.
  EXPECT_EQ(rtk_num_services > RTK3741_SVC_BYP_ETH, vt3741_is_newer_hw() != 0);
  EXPECT_EQ(rtk_idle_data.subsubentry, -1);

  it_result = 1;  // the interval timer fails: so does the kernel
  rtk3741_services_reset();
  EXPECT_EQ(rtk_initialize(), 0);
  it_result = 0;
}

TEST_F(Rtk3741ModSvc, HookPackagesByModuleOnTheLineAndType) {
  // ADC tp4 in slot 1 on line 8, an FPGA module in slot 2 on line 9 serving as a VT3752.
  auto fit = [](unsigned slot, uint16_t type, uint16_t variant, unsigned line) {
    vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] = type;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] = variant;
    const uint32_t bits = 1u << (line - 1);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_LO + slot] = static_cast<uint16_t>(bits & 0xFFu);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_MID + slot] = static_cast<uint16_t>(bits >> 8);
  };
  fit(1, 16, 4, 8);
  fit(2, 112, 1, 9);
  vt3741_init_int_descriptor();
  // The virtual class makes the module in slot 2 count as another type. It is set before the
  // services are defined again, so that they are built on the final module layout.
  ASSERT_EQ(vt3741_virtual_class_set(VT3741_MODULE_ADDRESS(2, 2), 368, 1), 0);
  rtk3741_services_reset();
  ASSERT_EQ(rtk_init_predefined_services(), 1);
  struct Case {
    int service, type;
    const char *getter;
  };
  const Case cases[] = {
      {6, 0, "rtk3741_adc_tp4_burst_start_int_hook_package_get"},
      {6, 3, "rtk3741_adc_tp4_conv_trigger_ovfl_int_hook_package_get"},
      {6, 4, nullptr},
      {6, -1, nullptr},
      {7, 2, "rtk3752_adc_tp1_data_lost_int_hook_package_get"},
      {7, 5, "rtk3752_dio_tp1_input_int_hook_package_get"},
      {7, 7, "rtk3752_dio_tp1_output_int_hook_package_get"},
      {7, 8, nullptr},
      {4, 0, nullptr},   // the CAN module's line has no board service
      {26, 0, nullptr},  // not a board service
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "service " << c.service << " type " << c.type);
    calls.clear();
    rtk_hook_package p{};
    EXPECT_EQ(rtk_hook_package_find(&p, c.service, c.type), c.getter ? 1 : 0);
    EXPECT_EQ(calls, c.getter ? std::vector<std::string>{c.getter} : std::vector<std::string>{});
  }
  ASSERT_EQ(rtk3741_define_service(30 + 80, -1, nullptr, nullptr, nullptr, nullptr), 1);
  entries(6, 1);
  // The link is written in both directions: the board entry names the module service, and the
  // module service names its parent.
  rtk3741_hook_link(rtk_handler_descriptor_table[6].map_pos, 110, 6);
  EXPECT_EQ(rtk_task_mapping_table[rtk_handler_descriptor_table[6].map_pos].linked_service, 110);
  EXPECT_EQ(rtk3741_service_ext_table[110].parent_service, 6);
}

TEST_F(Rtk3741ModSvc, AHookedBindingLinksTheBoardEntryAndTheChannelsService) {
  // ADC tp4 in slot 1 on line 8: board service 6, package 1.
  vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + 1] = 16;
  vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + 1] = 4;
  vt3741_IO_cfg_section[ZPR_VT3741_IO_ACCESS + 1] = 2;
  vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_LO + 1] = 1u << 7;
  vt3741_init_module_address();
  vt3741_init_int_descriptor();
  rtk3741_services_reset();
  rtk3741_families_set();
  rtk3741_uart_family_set();
  ASSERT_EQ(rtk_init_predefined_services(), 1);

  calls.clear();
  int h = -1;
  // Channels count from 1 while entries count from 0, so channel 2 of interrupt type 1 becomes
  // entry 1 of the new service. The type selects the entry of the board service, here also 1.
  ASSERT_EQ(rtk3741_bind_hooked(6, 1, 2, &tasks[0], 0.001, RTK_MODE_LOCAL, &h), 0);
  // Hooked services are numbered after the fixed ones, so the new number cannot collide with a
  // predefined service.
  EXPECT_GE(h, int(RTK3741_SERVICES));
  EXPECT_EQ(calls, (std::vector<std::string>{"rtk3741_adc_tp4_data_ready_int_hook_package_get",
                                             "init " + std::to_string(h) + " 1 parent 6"}));
  const rtk_task_mapping_struct *board = rtk_get_mapping_table_entry(6, 1);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->hook, package_hook);
  EXPECT_EQ(board->linked_service, h);
  EXPECT_TRUE(board->flags & RTK_F_INITIALISED) << "the board service's package init ran for it";
  EXPECT_EQ(rtk3741_service_ext_table[h].parent_service, 6);
  EXPECT_EQ(rtk3741_service_ext_table[h].idle_hook, package_idle_hook);
  // A line with a hook package gets the generic handler, unlike the plain line of package 0.
  EXPECT_EQ(vt3741_get_interrupt_vector(8), (vt3741_int_handler)rtk_generic_handler_local);
  EXPECT_EQ(rtk_interrupt_descriptor_table[8].service, 6);
  // The task sits on the module service's entry; the board entry carries only the hook and the
  // link.
  EXPECT_EQ(rtk_get_mapping_table_entry(h, 1)->task, &tasks[0]);
  EXPECT_EQ(rtk_handler_descriptor_table[h].enable_fcn, package_enable);

  // The next channel of the same source joins the same hooked service.
  calls.clear();
  int again = -1;
  // The package is looked up again, but the link already on the board entry leads back to the same
  // service. Channel 1 becomes entry 0, below the one bound first, and must not disturb it.
  ASSERT_EQ(rtk3741_bind_hooked(6, 1, 1, &tasks[1], 0.001, RTK_MODE_LOCAL, &again), 0);
  EXPECT_EQ(again, h);
  EXPECT_EQ(calls, (std::vector<std::string>{"rtk3741_adc_tp4_data_ready_int_hook_package_get",
                                             "init " + std::to_string(h) + " 0 parent 6"}));
  EXPECT_EQ(rtk_get_mapping_table_entry(h, 0)->task, &tasks[1]);
  EXPECT_EQ(rtk_get_mapping_table_entry(h, 1)->task, &tasks[0]);

  // No package for the type, no channel 0, no board service.
  EXPECT_EQ(rtk3741_bind_hooked(6, 4, 1, &tasks[2], 0.001, RTK_MODE_LOCAL, nullptr), RTK_BIND_NO_SERVICE);
  EXPECT_EQ(rtk3741_bind_hooked(6, 0, 0, &tasks[2], 0.001, RTK_MODE_LOCAL, nullptr), RTK_BIND_NO_SERVICE);
  EXPECT_EQ(rtk3741_bind_hooked(26, 0, 1, &tasks[2], 0.001, RTK_MODE_LOCAL, nullptr), RTK_BIND_NO_SERVICE);
  vt3741_set_interrupt_vector(8, nullptr, 1);
}

TEST_F(Rtk3741ModSvc, GrowingAServiceMovesTheEntriesAboveItAndTheirLine) {
  ASSERT_EQ(rtk_bind_interrupt(6, 0, &tasks[0], 0.001, RTK_MODE_LOCAL, -1, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(7, 0, &tasks[1], 0.001, RTK_MODE_LOCAL, -1, nullptr), 0);
  // Entries of all services share one table, with service 7 placed above service 6, so growing
  // service 6 has to push these entries up.
  const int before = rtk_handler_descriptor_table[7].map_pos;
  EXPECT_EQ(rtk_interrupt_descriptor_table[9].first_pos, before);
  ASSERT_EQ(rtk_bind_interrupt(6, 2, &tasks[2], 0.002, RTK_MODE_LOCAL, -1, nullptr), 0);
  EXPECT_EQ(rtk_handler_descriptor_table[6].map_count, 3);
  EXPECT_EQ(rtk_handler_descriptor_table[7].map_pos, before + 2);
  EXPECT_EQ(rtk_interrupt_descriptor_table[9].first_pos, before + 2) << "the line's owner follows its entries";
  EXPECT_EQ(rtk_get_mapping_table_entry(7, 0)->task, &tasks[1]);
  EXPECT_EQ(rtk_get_mapping_table_entry(6, 0)->task, &tasks[0]);
  EXPECT_EQ(rtk_get_mapping_table_entry(6, 1)->flags, 0) << "the entry between is unbound";
  EXPECT_EQ(rtk_get_mapping_table_entry(6, 2)->task, &tasks[2]);
  // The service keeps the smallest sample time bound to it: 0.002 does not replace 0.001.
  EXPECT_DOUBLE_EQ(rtk_handler_descriptor_table[6].min_sample_time, 0.001);
  // A software service made by its first bind; a negative sub-entry or service is refused.
  ASSERT_EQ(rtk_bind_interrupt(200, 1, &tasks[3], 0.0, 0, -1, nullptr), 0);
  EXPECT_EQ(rtk_handler_descriptor_table[200].vector, -1);
  EXPECT_EQ(rtk_bind_interrupt(6, -1, &tasks[3], 0.0, 0, -1, nullptr), RTK_BIND_NO_MEMORY);
  EXPECT_EQ(rtk_bind_interrupt(-1, 0, &tasks[3], 0.0, 0, -1, nullptr), RTK_BIND_NO_SERVICE);
  vt3741_set_interrupt_vector(8, nullptr, 1);
  vt3741_set_interrupt_vector(9, nullptr, 1);
}

}  // namespace
