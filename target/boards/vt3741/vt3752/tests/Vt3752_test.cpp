// The VT3752 layer on the FPGA module model running the extended I/O application in slot 5
// (line 9): the converter model at + 0x2000 and the digital I/O model at + 0x4000 behind the
// module's cells. Slot 6 holds the same module without an interrupt line, slot 3 an ADC
// module. The exit is taken back; the stepped clock moves on reads of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adcconv.h"
#include "rtk3741_bind.h"
#include "rtk3741_fam.h"
#include "rtk3741_modsvc.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vt3752.h"
#include "vtser.h"
#include "vtmsg.h"
#include "vtsint.h"
#include "zpr_sim.h"
#include "zpr_sim_adc3741.h"
#include "zpr_sim_dio3741.h"
#include "zpr_sim_fpga3741.h"
#include "zpr_sim_modwin3741.h"
#include "../../tests/msg_tap.hpp"

namespace {

constexpr unsigned kSlot = 5, kLine = 9, kNoLineSlot = 6, kAdcSlot = 3;
// Stays -1 until the exit hook runs, so a test can tell "not ended" from an exit status of 0.
int exited = -1;
// Counted up by the task that kernel_with_one_task sets up, and set to 0 there.
int runs = 0;

// Value initialisation zeroes the remaining fields, so two descriptions differ just in the
// application id.
sim_fpga3741_desc application(uint32_t id_high, uint32_t id_low) {
  sim_fpga3741_desc d{};
  d.id_high = id_high;
  d.id_low = id_low;
  return d;
}

// Packs each captured message into one integer, module times 1000 plus number: message 4 of module
// 15 becomes 15004. Order of arrival is kept, so comparing vectors also checks which layer
// reported first.
std::vector<int> numbers() {
  std::vector<int> n;
  for (const msg_tap_message &m : msg_tap_messages()) n.push_back(m.module * 1000 + m.number);
  return n;
}

// Accesses through the windows to a slot since the last clear: (read/write, offset).
std::vector<std::pair<int, uint32_t>> accesses(uint32_t module) {
  // The log is copied into a buffer of 4096 entries and then cut to the count returned, so unused
  // entries are not taken for accesses.
  std::vector<sim_vt3741_access> log(4096);
  log.resize(sim_vt3741_access_log(log.data(), 4096));
  std::vector<std::pair<int, uint32_t>> a;
  // Entries of the BAT kind are skipped, and the 64 KiB range covers the id registers as well as
  // the blocks at 0x2000 and 0x4000.
  for (const sim_vt3741_access &e : log)
    if (e.kind != SIM_VT3741_LOG_BAT && e.address >= module && e.address < module + 0x10000u)
      a.emplace_back(e.kind, e.address - module);
  return a;
}

}  // namespace

extern "C" {
// Definitions without behaviour for the idle function and the serial and CAN services: they return
// null or 0 and keep no state.
void rtk_idle_function(void) {}
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *, vtser_handler_fn) { return nullptr; }
int vtser_subint_enable(vtser_channel_struct *, uint8_t) { return 0; }
int vtser_subint_disable(vtser_channel_struct *, uint8_t) { return 0; }
vtser_channel_struct *vtser_init(uint32_t, uint32_t, uint32_t) { return nullptr; }
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t, can_tp1_subint_handler) { return nullptr; }

// Faults the module itself cannot raise: the receiver's memory runs out, or the look-up of the
// module's line fails after its class was set (linked with --wrap).
int fail_receiver = 0, fail_line = 0;
// With --wrap the linker sends calls of the plain name to __wrap_ and resolves __real_ to the
// genuine function.
vtsint_receiver_struct *__real_vtsint_define_int_receiver_fcn(uint32_t, uint32_t, uint32_t, uint32_t, void *,
                                                               uint32_t, vtsint_write_fcn, vtsint_read_fcn, int);
// The layer itself calls vtsint_define_int_receiver_function; a null from here is expected to
// reach it through that function and lead to message 5.
vtsint_receiver_struct *__wrap_vtsint_define_int_receiver_fcn(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                               uint32_t trigger_base, void *user, uint32_t width,
                                                               vtsint_write_fcn write, vtsint_read_fcn read,
                                                               int mode) {
  if (fail_receiver) return nullptr;
  return __real_vtsint_define_int_receiver_fcn(count, flag_base, ack_base, trigger_base, user, width, write, read,
                                               mode);
}
int __real_vt3741_get_hw_interrupt_by_index(uint32_t, unsigned, uint16_t *);
// The layer compares the result with 0, so any nonzero value would produce message 6.
int __wrap_vt3741_get_hw_interrupt_by_index(uint32_t module, unsigned n, uint16_t *line) {
  return fail_line ? 5 : __real_vt3741_get_hw_interrupt_by_index(module, n, line);
}
}

namespace {

// Shared set-up puts the right application into slots 5 and 6, but leaves the module itself
// uninitialised. Tests of the start-up failures call the init functions themselves; the others go
// through init().
class Vt3752 : public ::testing::Test {
 protected:
  void SetUp() override {
    exited = -1;
    // Records the first status and returns. Code after vt3741_exit therefore keeps running in
    // these tests, which is why the layer's functions need their own returns, and a later second
    // exit cannot hide the first status.
    vt3741_exit = [](int status) {
      if (exited < 0) exited = status;
    };
    // Interrupts stay off while descriptors and modules are changed; tests that need them switch
    // them on after binding a task.
    sim_irq_disable();
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    module = vt3741_slot_module_address(kSlot);
    const sim_fpga3741_desc d = application(VT3752_APPL_ID_HIGH, VT3752_APPL_ID_LOW);
    ASSERT_EQ(sim_fpga3741_set(kSlot, &d), 0);
    ASSERT_EQ(sim_fpga3741_set(kNoLineSlot, &d), 0);
    // These flags outlive a test. With the module's flag still set, vt_3752_init would return at
    // once and skip the checks under test.
    for (int s = 0; s < 16; ++s) Vt3752InitDone[s] = FpgaAdcTp1InitDone[s] = FpgaDioTp1InitDone[s] = 0;
    msg_tap_start();
    // Cleared last, so the log starts without the accesses of the set-up above.
    sim_vt3741_access_log_clear();
  }
  // Interrupts and the line are shut off before the services and modules go, so no handler runs
  // against something half removed.
  void TearDown() override {
    sim_irq_disable();
    vt3741_disable_hardware_int(kLine);
    vt3741_set_interrupt_vector(kLine, nullptr, 1);
    rtk3741_services_reset();
    sim_fpga3741_remove(kSlot);
    sim_fpga3741_remove(kNoLineSlot);
    // The converter quiet again (no timer left armed), and nothing left plugged in.
    sim_adc3741_set(kSlot, VT3752_ADC_OFFSET, nullptr);
    sim_vt3741_module_attach(kSlot, nullptr, nullptr);
    sim_dio3741_remove(kSlot);
    msg_tap_stop();
    // Puts the C library's exit back, since the hook is a global that outlasts the fixture.
    vt3741_exit = exit;
  }
  // The module comes first because both block inits check its done flag. The assertion ends this
  // helper alone, not the calling test. Clearing the tap means numbers() afterwards shows just
  // what the test itself provokes.
  void init() {
    vt_3752_init(module);
    adc_3752_tp1_init(module);
    dio_3752_tp1_init(module);
    ASSERT_EQ(exited, -1);
    msg_tap_clear();
  }
  // The unit's kernel with its predefined services and one task counting its runs.
  rtk_task_struct *kernel_with_one_task() {
    rtk3741_services_reset();
    rtk3741_families_set();
    EXPECT_EQ(rtk_init_predefined_services(), 1);
    // Task list, ready queues, current task and registered task are globals that may still point
    // at the task of an earlier test, so they are emptied before a new one is linked in.
    rtk_task_list = nullptr;
    for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
    rtk_current_task = nullptr;
    rtk_hp_registered_task = nullptr;
    // Static because the kernel keeps the pointer after this function returns; the assignment
    // below gives each call a fresh task regardless.
    static rtk_task_struct t;
    t = rtk_task_struct{};
    t.task_id = 1;
    t.priority = 3;
    t.task_fcn = [](rtk_task_struct *) { runs++; };
    rtk_task_list = &t;
    runs = 0;
    return &t;
  }
  uint32_t module = 0;
};

// Walks the checks of vt_3752_init in turn: wrong application id, no suitable module, no interrupt
// line, and a line whose descriptor has the wrong type. Every case must report one message and
// exit with status 1.
TEST_F(Vt3752, TheModuleCheckAndItsFailures) {
  // Another application: nothing read but its id.
  const sim_fpga3741_desc other = application(VT3752_APPL_ID_HIGH, 0x1234);
  ASSERT_EQ(sim_fpga3741_set(kSlot, &other), 0);
  // Cleared after the module is exchanged, so the count below covers vt_3752_init alone.
  sim_vt3741_access_log_clear();
  vt_3752_init(module);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{15001});
  // Reading the id takes four accesses, and the loop checks that they are reads between 0x700 and
  // 0x718.
  EXPECT_EQ(accesses(module).size(), 4u);
  for (const auto &[kind, off] : accesses(module)) {
    EXPECT_EQ(kind, SIM_VT3741_LOG_READ);
    EXPECT_TRUE(off >= 0x700 && off <= 0x718) << std::hex << off;
  }
  EXPECT_EQ(Vt3752InitDone[kSlot], 0);

  struct Case {
    const char *what;
    uint32_t address;
    int message;
  };
  // Address 5 has no bit of 0x6000000 set, so it fails the window test, and the ADC module fails
  // the type test. Slot 6 carries the right application, so it passes the id check and fails when
  // the class is set.
  const Case cases[] = {
      {"an ADC module's slot", vt3741_slot_module_address(kAdcSlot), 15007},
      {"outside the windows", 5, 15007},
      {"no interrupt line", vt3741_slot_module_address(kNoLineSlot), 15002},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    exited = -1;
    msg_tap_clear();
    sim_vt3741_access_log_clear();
    vt_3752_init(c.address);
    EXPECT_EQ(exited, 1);
    EXPECT_EQ(numbers(), std::vector<int>{c.message});
    // Masking the low 21 bits gives the base the access filter needs; address 5 becomes 0. The
    // check is limited to message 7 because the slot without a line is refused after its id has
    // been read.
    if (c.message == 15007) { EXPECT_TRUE(accesses(c.address & ~0x1FFFFFu).empty()); }
  }

  // The line's descriptor names another module: message 3.
  const sim_fpga3741_desc right = application(VT3752_APPL_ID_HIGH, VT3752_APPL_ID_LOW);
  ASSERT_EQ(sim_fpga3741_set(kSlot, &right), 0);
  // A type other than the FPGA module's makes the class call return 7, which the layer reports as
  // message 3.
  vt3741_get_int_descriptor_ptr(kLine)->module_type = 64;
  exited = -1;
  msg_tap_clear();
  vt_3752_init(module);
  EXPECT_EQ(numbers(), std::vector<int>{15003});
  EXPECT_EQ(exited, 1);
}

// The texts host tools match, byte for byte, misspellings included.
TEST_F(Vt3752, InitFailureTextsAsHostToolsMatchThem) {
  // The receiver and line members are copied into fail_receiver and fail_line, so one row can
  // provoke one fault.
  struct Case {
    const char *what;
    uint32_t id_low;
    int receiver, line;
    int number;
    const char *text;
  };
  const Case cases[] = {
      {"another application", 0x1234, 0, 0, 1,
       "The required extended IO firmware is not intalled on the FPGA Type 1 module."},
      {"no memory for the receiver", VT3752_APPL_ID_LOW, 1, 0, 5,
       "Failed to execute receiver_init function because of a sub-interrupt receiverallocation error."},
      {"no line of index 1", VT3752_APPL_ID_LOW, 0, 1, 6,
       "Failed to execute receiver_init function, hardware interrupt line 1 notfound."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const sim_fpga3741_desc d = application(VT3752_APPL_ID_HIGH, c.id_low);
    ASSERT_EQ(sim_fpga3741_set(kSlot, &d), 0);
    // Setting the class happens before the receiver and line steps, so a case failing there leaves
    // its class in the descriptor. Rebuilding gives the next case the same start.
    vt3741_init_int_descriptor();
    exited = -1;
    msg_tap_clear();
    fail_receiver = c.receiver, fail_line = c.line;
    vt_3752_init(module);
    // Reset before the checks, so a failing assertion cannot leave a fault switched on for later
    // tests.
    fail_receiver = fail_line = 0;
    EXPECT_EQ(exited, 1);
    // The done flag is the last thing vt_3752_init writes, so a failure at any step leaves it 0
    // and the block inits keep refusing.
    EXPECT_EQ(Vt3752InitDone[kSlot], 0);
    const std::vector<msg_tap_message> &log = msg_tap_messages();
    // An assertion rather than an expectation, because the lines below index the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message_class, MSG_CLASS_ERROR);
    EXPECT_EQ(log[0].module, VT3752_MSG_MODULE);
    EXPECT_EQ(log[0].number, c.number);
    EXPECT_EQ(log[0].text, c.text);
  }
}

TEST_F(Vt3752, InitSetsTheClassAndTheReceiver) {
  // Emptied first, so a non-null receiver afterwards must have come from vt_3752_init.
  vt3741_get_int_descriptor_ptr(kLine)->receiver = nullptr;
  vt_3752_init(module);
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(Vt3752InitDone[kSlot], 1);
  const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(kLine);
  EXPECT_EQ(d->module_type, VT3752_CLASS);
  EXPECT_NE(d->receiver, nullptr);
  EXPECT_EQ(adc_3752_tp1_addr_offset_get(module), 0x2000u);
  EXPECT_EQ(dio_3752_tp1_addr_offset_get(module), 0x4000u);
}

// The module's one flag word as its receiver takes it: the converter's and the digital
// block's events set their bits, the FPGA acknowledge clears what it read in the module and
// the receiver gives each source once; a second event before that is the same one.
TEST_F(Vt3752, TheReceiverTakesEachEventOnceThroughTheFpgaAcknowledge) {
  init();
  auto *r = static_cast<vtsint_receiver_struct *>(vt3741_get_int_descriptor_ptr(kLine)->receiver);
  ASSERT_NE(r, nullptr);
  // The same module address, as a pointer, that vt_3752_init hands the receiver as its user
  // argument, so flags() reads the word the receiver reads.
  void *const at = reinterpret_cast<void *>(uintptr_t{module});
  auto flags = [&] { return vt3741_dpm_read_fcn(at, VT3752_SUBINT_FLAG_WORD, 0); };
  ASSERT_EQ(adc_3752_tp1_data_ready_int_enable(module, 1), 0);
  // The second round shows that a source can be raised again once it has been acknowledged and
  // decoded.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sim_adc3741_event(kSlot, 1, 1);
    sim_adc3741_event(kSlot, 1, 1);
    // Data ready is sub-interrupt 1, so its flag is 1 << 1 = 0x2, and two events still make one
    // bit.
    EXPECT_EQ(flags() & 0xFFu, 0x2u);
    vtsint_acknowledge(r);
    EXPECT_EQ(flags() & 0xFFu, 0u) << "the acknowledge clears what it read";
    EXPECT_EQ(vtsint_decode(r), 1);
    // The second decode returns -1: the receiver gave the source once and has nothing left.
    EXPECT_EQ(vtsint_decode(r), -1);
    // Acknowledges the event in the converter block too, which is separate from the module's flag
    // word.
    adc_3752_tp1_data_ready_int_ack(module);
  }
}

// SetUp cleared the done flag and vt_3752_init is not called, so ready() stops the call. The
// driver's flag staying 0 shows that the early return was taken although the exit hook returned.
TEST_F(Vt3752, AdcInitFirstNeedsTheModuleInit) {
  adc_3752_tp1_init(module);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{15004});
  EXPECT_EQ(FpgaAdcTp1InitDone[kSlot], 0);
}

// Reads the converter's cells back to show that slot and channel arrive at the right block, then
// provokes a refused channel.
TEST_F(Vt3752, AdcOperationsReachTheSlotsBlock) {
  init();
  EXPECT_EQ(Adc3752Tp1StartAddress[kSlot], module + 0x2000u);
  EXPECT_EQ(Adc3752Tp1Params[kSlot].channels, 8);
  EXPECT_EQ(FpgaAdcTp1Params[kSlot], &Adc3752Tp1Params[kSlot]);
  const uint32_t block = module + 0x2000u;
  adc_3752_tp1_single_init(module, 3, 2, 1e-3);
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_CONTROL)), 0x10200u);
  // The period arrives as ticks: 1e-3 s gives 100000, that is 100 ticks per microsecond, and 2e-3
  // s below gives 200000.
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_TIMER)), 100000u);
  adc_3752_tp1_conversion_trigger_source_set(module, 3, 4);
  // Going from source 2 to source 4 changes 0x10200 to 0x10400; the upper bit from the single init
  // has to survive.
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_CONTROL)), 0x10400u);
  adc_3752_tp1_timer_period_set(module, 3, 2e-3);
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_TIMER)), 200000u);
  EXPECT_EQ(adc_3752_tp1_data_lost_int_enable(module, 2), 0);
  // Channel 2 is mask 0x2, and the block's enable cell and the slot's record must agree on it.
  EXPECT_EQ(adcconv_rd(block, adcconv_int_enable(2)), 0x2u);
  EXPECT_EQ(Adc3752Tp1Params[kSlot].irq[2].enabled, 0x2);
  EXPECT_EQ(adc_3752_tp1_channel_control(module, 0x4, ADC_TP_CH_STOP), 0);
  EXPECT_EQ(adcconv_rd(block, ADCCONV_ENABLE) & 0x4u, 0u);
  EXPECT_EQ(exited, -1);

  // Channel 9 of 8: the block's message, then the layer's, and the end.
  adc_3752_tp1_single_init(module, 9, 2, 1e-3);
  EXPECT_EQ(numbers(), (std::vector<int>{5105, 15201}));
  EXPECT_EQ(exited, 1);
}

TEST_F(Vt3752, ATaskOnDataReadyOfTheBlockRunsWhenTheModelConverts) {
  init();
  rtk_task_struct *t = kernel_with_one_task();
  const int service = rtk_service_number_table[0][kLine];
  int h = -1;
  // Sub-interrupt 1 is data ready and 4 is the converter channel, the one set up further down.
  ASSERT_EQ(rtk3741_bind_hooked(service, 1, 4, t, 1e-4, RTK_MODE_LOCAL, &h), 0);
  const int board = rtk_handler_descriptor_table[service].map_pos + 1;
  // Two levels must be enabled: the sub-interrupt at map_pos + 1, then the channel below it.
  // Channels count from 0 in the map, so channel 4 is map_pos + 3.
  rtk_handler_descriptor_table[service].enable_fcn(board, service);
  rtk_handler_descriptor_table[h].enable_fcn(rtk_handler_descriptor_table[h].map_pos + 3, h);
  adc_3752_tp1_single_init(module, 4, 2, 1e-4);
  sim_irq_enable();
  // The bound of 50 rounds makes a broken path fail the test instead of hanging it.
  for (int k = 0; k < 50 && runs < 3; ++k) {
    sim_clock_advance(100000);
    double v;
    // The value is not checked, and the null pointer leaves out the ready bit.
    adc_3752_tp1_single_current_read(module, 4, nullptr, &v);
  }
  sim_irq_disable();
  EXPECT_GE(runs, 3);
  EXPECT_EQ(exited, -1);
}

// The counterpart of the converter test: message 4 comes from the check inside dio_3752_tp1_init,
// and the driver's init must not have run.
TEST_F(Vt3752, DioInitFirstNeedsTheModuleInit) {
  dio_3752_tp1_init(module);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{15004});
  EXPECT_EQ(FpgaDioTp1InitDone[kSlot], 0);
}

// Gives each channel one function and reads the results from the slot's record and from the
// block's cells.
TEST_F(Vt3752, DioSetUpsReachPortOneOfTheSlotsBlock) {
  init();
  EXPECT_EQ(Dio3752Tp1StartAddress[kSlot], module + 0x4000u);
  EXPECT_EQ(FpgaDioTp1Params[kSlot], &Dio3752Tp1Params[kSlot]);
  EXPECT_EQ(Dio3752Tp1Params[kSlot].channels, 16);
  EXPECT_EQ(Dio3752Tp1Params[kSlot].ports, 1);
  // The masks choose one channel each: 0x1 is channel 1, 0x2 is channel 2, and so on up to 0x20
  // for channel 6.
  dio_3752_tp1_digin_init(module, 0x1);
  dio_3752_tp1_pwm2d_init(module, 0x2, 2, 1);
  dio_3752_tp1_f2d_init(module, 0x4, 3);
  dio_3752_tp1_digout_init(module, 0x8, 1, 0);
  dio_3752_tp1_pwm_init(module, 0x10, 0, 1, 1, 1);
  dio_3752_tp1_freq_init(module, 0x20, 1, 1, 1, 0);
  dio_3752_tp1_int_mode_set(module, 1, DIO_TP_SIDE_INPUT, 3);
  dio_3752_tp1_digout_mode_set(module, 2);
  EXPECT_EQ(exited, -1);
  EXPECT_TRUE(numbers().empty());
  const dio_tp_params_struct &r = Dio3752Tp1Params[kSlot];
  // Record arrays count from 0, so mask 0x2 shows up in element 1 and mask 0x20 in element 5.
  EXPECT_EQ(r.in_function[0], DIO_TP_DIGIN);
  EXPECT_EQ(r.in_function[1], DIO_TP_PWM_IN);
  EXPECT_EQ(r.in_function[2], DIO_TP_FREQ_IN);
  EXPECT_EQ(r.out_function[3], DIO_TP_DIGOUT);
  EXPECT_EQ(r.out_function[4], DIO_TP_PWM_OUT);
  EXPECT_EQ(r.out_function[5], DIO_TP_FREQ_OUT);
  EXPECT_EQ(r.in_int_mode[0], 3);
  const uint32_t block = module + 0x4000u;
  // The cell index also counts from 0: index 1 is channel 2 of the duty measurement, and index 4
  // below is channel 5 of the PWM output.
  EXPECT_EQ(sim_reg_read16(block + DIO3741_MEASURE_SETUP(1)), 0x11u);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_GEN_SETUP(4)), 0x10u);
  EXPECT_EQ(sim_reg_read16(block + DIO3741_OUT_MODE), 2u);
}

// Each pass-through touches its block's cell of port 1 (offsets from the module address).
TEST_F(Vt3752, DioPassThroughsUsePortOne) {
  init();
  // The measuring and generating channels get their functions first, since the reads and updates
  // in the table work on these channels.
  dio_3752_tp1_pwm2d_init(module, 0x2, 1, 0);
  dio_3752_tp1_f2d_init(module, 0x4, 1);
  dio_3752_tp1_pwm_init(module, 0x8, 1, 0, 1, 1);
  dio_3752_tp1_freq_init(module, 0x10, 1, 0, 1, 1);
  ASSERT_EQ(exited, -1);
  double f = 0, d = 0;
  struct Case {
    const char *what;
    std::function<void()> call;
    int kind;
    uint32_t cell;
  };
  const uint32_t x = VT3752_DIO_OFFSET;
  // Channels 9 and 16 are expected in interrupt mode cell 1, and channels 2 and 1 in cell 0, so
  // both halves of the port are covered.
  const Case cases[] = {
      {"digin_read", [&] { dio_3752_tp1_digin_read(module, 0xFF); }, SIM_VT3741_LOG_READ, x + DIO3741_IN_LEVELS(1)},
      {"digin_read16", [&] { dio_3752_tp1_digin_read16(module); }, SIM_VT3741_LOG_READ, x + DIO3741_IN_LEVELS(1)},
      {"pwm2d_read", [&] { dio_3752_tp1_pwm2d_read(module, 2, &f, &d); }, SIM_VT3741_LOG_READ, x + DIO3741_RESULT(1)},
      {"f2d_read", [&] { dio_3752_tp1_f2d_read(module, 3); }, SIM_VT3741_LOG_READ, x + DIO3741_RESULT(2)},
      {"digout_write", [&] { dio_3752_tp1_digout_write(module, 1, 1); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_OUT_LEVELS(1)},
      {"digout_write16", [&] { dio_3752_tp1_digout_write16(module, 1); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_OUT_LEVELS(1)},
      {"pwm_update", [&] { dio_3752_tp1_pwm_update(module, 4, 1e-3, 0.5); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_GENERATOR(3)},
      {"freq_update", [&] { dio_3752_tp1_freq_update(module, 5, 1e3); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_GENERATOR(4)},
      {"input_int_enable", [&] { dio_3752_tp1_input_int_enable(module, 9); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_IN_INT_MODE(1)},
      {"input_int_disable", [&] { dio_3752_tp1_input_int_disable(module, 2); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_IN_INT_MODE(0)},
      {"input_int_ack", [&] { dio_3752_tp1_input_int_ack(module); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_IN_INT_STATUS(1)},
      {"output_int_enable", [&] { dio_3752_tp1_output_int_enable(module, 16); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_OUT_INT_MODE(1)},
      {"output_int_disable", [&] { dio_3752_tp1_output_int_disable(module, 1); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_OUT_INT_MODE(0)},
      {"output_int_ack", [&] { dio_3752_tp1_output_int_ack(module); }, SIM_VT3741_LOG_WRITE,
       x + DIO3741_OUT_INT_STATUS(1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case, so an access of the previous call cannot satisfy this one.
    sim_vt3741_access_log_clear();
    c.call();
    const auto a = accesses(module);
    ASSERT_FALSE(a.empty());
    // Compares just the last access, so a call may read or write other cells first. The assertion
    // above keeps back() off an empty vector.
    EXPECT_EQ(a.back(), std::make_pair(c.kind, c.cell));
  }
  EXPECT_EQ(exited, -1);
}

TEST_F(Vt3752, TheDescriptionWiresAnOutputToAnInput) {
  init();
  dio_3752_tp1_digout_init(module, 0x1, 1, 0);
  dio_3752_tp1_digin_init(module, 0x8000);
  // Reading 0 before the write proves that the level seen afterwards comes from output 1. Mask
  // 0x8000 is 1 << 15, channel 16.
  EXPECT_EQ(dio_3752_tp1_digin_read(module, 0x8000), 0u);
  dio_3752_tp1_digout_write(module, 0x1, 0x1);
  EXPECT_EQ(dio_3752_tp1_digin_read(module, 0x8000), 0x8000u);
  EXPECT_EQ(exited, -1);
}

TEST_F(Vt3752, DioChannel17EndsTheApplication) {
  // The same channel given in both forms: number 17, and bit 16 of a mask.
  const std::function<void(uint32_t)> calls[] = {
      [](uint32_t m) { dio_3752_tp1_int_mode_set(m, 17, DIO_TP_SIDE_INPUT, 1); },
      [](uint32_t m) { dio_3752_tp1_digin_init(m, 1u << 16); },
  };
  for (const auto &call : calls) {
    // init() asserts that nothing has exited, so the status of the previous round must go first.
    // In the second round vt_3752_init returns at once because the slot is done, while the two
    // block inits run again.
    exited = -1;
    init();
    call(module);
    // The first message is raised below the layer, while the driver refuses the channel; 15401
    // follows from checked.
    EXPECT_EQ(numbers(), (std::vector<int>{15004, 15401}));
    EXPECT_EQ(exited, 1);
  }
}

TEST_F(Vt3752, ATaskOnADigitalInputEdgeRuns) {
  init();
  dio_3752_tp1_digin_init(module, 0x4);
  // Mode 1 is the rising edge, as the steps below show. Mask 0x4 above and channel 3 here name the
  // same input.
  dio_3752_tp1_int_mode_set(module, 3, DIO_TP_SIDE_INPUT, 1);
  rtk_task_struct *t = kernel_with_one_task();
  const int service = rtk_service_number_table[0][kLine];
  int h = -1;
  // Sub-interrupt 4 belongs to the digital inputs and 3 is the channel. The enables below follow
  // the same counting: map_pos + 4 for the source, map_pos + 2 for channel 3.
  ASSERT_EQ(rtk3741_bind_hooked(service, 4, 3, t, 1e-4, RTK_MODE_LOCAL, &h), 0);
  const int board = rtk_handler_descriptor_table[service].map_pos + 4;
  rtk_handler_descriptor_table[service].enable_fcn(board, service);
  rtk_handler_descriptor_table[h].enable_fcn(rtk_handler_descriptor_table[h].map_pos + 2, h);
  ASSERT_EQ(exited, -1);
  // A rising edge on channel 3 only: channel 2 has no interrupt mode.
  sim_irq_enable();
  sim_dio_input high{};
  high.kind = SIM_DIO_LEVEL, high.a = 1;
  // The model counts inputs from 0, so 1 is channel 2 and 2 is channel 3.
  ASSERT_EQ(sim_dio3741_input(kSlot, 1, &high), 0);
  ASSERT_EQ(sim_dio3741_input(kSlot, 2, &high), 0);
  // The reads are what move the simulated clock, giving the interrupt a chance to be taken. The
  // limit of 1000 ends the loop if it never is.
  for (int k = 0; k < 1000 && runs < 1; ++k) dio_3752_tp1_digin_read16(module);
  EXPECT_EQ(runs, 1);
  // Falling: nothing; rising again: one more.
  sim_dio_input low{};
  ASSERT_EQ(sim_dio3741_input(kSlot, 2, &low), 0);
  ASSERT_EQ(sim_dio3741_input(kSlot, 2, &high), 0);
  for (int k = 0; k < 1000 && runs < 2; ++k) dio_3752_tp1_digin_read16(module);
  sim_irq_disable();
  EXPECT_EQ(runs, 2);
  // Both inputs are high again at the end: channel 2 is 0x2 and channel 3 is 0x4, together 0x6.
  EXPECT_EQ(dio_3752_tp1_digin_read16(module), 0x6u);
  EXPECT_EQ(exited, -1);
}

}  // namespace
