// The VT3752 layer on an FPGA module in slot 5 (line 9) whose frame answers the application
// id and passes the ADC block's offsets to the converter model at + 0x2000; its sub-interrupt
// words are the block's. Slot 6 holds an FPGA module without an interrupt line, slot 3 an
// ADC module. The exit is taken back; the stepped clock moves on reads of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adcconv.h"
#include "can3741_msg.h"
#include "rtk3741_bind.h"
#include "rtk3741_fam.h"
#include "rtk3741_modsvc.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vt3752.h"
#include "vtser.h"
#include "zpr_sim.h"
#include "zpr_sim_adc3741.h"
#include "zpr_sim_modwin3741.h"

namespace {

// Checks the module layer's start-up failures, its converter calls and its interrupt path against
// a simulated board. Calls go through the slot's window to Frame, and the tests then look at the
// converter's registers, the message log, the access log and the exit status. The exit hook only
// records a status, so code after a failure keeps running. vt_3752_init has to come before
// adc_3752_tp1_init. The done flags, the logs and the hook are globals, which the fixture sets
// again for each test.
constexpr unsigned kSlot = 5, kLine = 9, kNoLineSlot = 6, kAdcSlot = 3;
int exited = -1;
int runs = 0;

struct Frame {
  // The defaults are the id the layer accepts, so a test needs to spoil only one half to be
  // refused.
  uint32_t id_high = VT3752_APPL_ID_HIGH, id_low = VT3752_APPL_ID_LOW;
  const sim_vt3741_module_ops *conv = nullptr;
  void *conv_ctx = nullptr;
  // The application's sub-interrupt words are the converter block's.
  static uint32_t map(uint32_t off) {
    // The header gives these two registers as 32-bit word indexes: 0x302 * 4 = 0xC08 and 0x304 * 4
    // = 0xC10.
    if (off == 0xC08) return VT3752_ADC_OFFSET + ADCCONV_SUBINT_FLAG;
    if (off == 0xC10) return VT3752_ADC_OFFSET + ADCCONV_SUBINT_ACK;
    return off;
  }
  static uint32_t read(void *ctx, uint32_t off, unsigned width) {
    auto *f = static_cast<Frame *>(ctx);
    switch (off) {
      // Each id word is served as two 16-bit halves, low half first: 0x887E8D6B reads as 0x8D6B at
      // 0x700 and 0x887E at 0x708.
      case 0x700: return f->id_high & 0xFFFFu;
      case 0x708: return f->id_high >> 16;
      case 0x710: return f->id_low & 0xFFFFu;
      case 0x718: return f->id_low >> 16;
    }
    off = map(off);
    // The offset is passed on with the 0x2000 still in it. Other offsets below the block, and the
    // whole block when conv is null, read as 0.
    return off >= VT3752_ADC_OFFSET && f->conv ? f->conv->read(f->conv_ctx, off, width) : 0u;
  }
  static void write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
    auto *f = static_cast<Frame *>(ctx);
    off = map(off);
    // Writes below the block are dropped, so the id cannot be changed through the window.
    if (off >= VT3752_ADC_OFFSET && f->conv) f->conv->write(f->conv_ctx, off, value, width);
  }
};
const sim_vt3741_module_ops frame_ops = {Frame::read, Frame::write};

// Folds module and number into one integer, in log order: module 15, message 1 becomes 15001, and
// module 5, message 105 becomes 5105.
std::vector<int> numbers() {
  std::vector<can3741_msg> v(CAN3741_MSG_LOG);
  v.resize(can3741_msg_log(v.data(), CAN3741_MSG_LOG));
  std::vector<int> n;
  for (const can3741_msg &m : v) n.push_back(m.module * 1000 + m.number);
  return n;
}

// Accesses through the windows to a slot since the last clear: (read/write, offset).
std::vector<std::pair<int, uint32_t>> accesses(uint32_t module) {
  std::vector<sim_vt3741_access> log(4096);
  // The call returns how many entries it filled; without the cut, zeroed entries would be taken
  // for accesses.
  log.resize(sim_vt3741_access_log(log.data(), 4096));
  std::vector<std::pair<int, uint32_t>> a;
  for (const sim_vt3741_access &e : log)
    if (e.kind != SIM_VT3741_LOG_BAT && e.address >= module && e.address < module + 0x10000u)
      a.emplace_back(e.kind, e.address - module);
  return a;
}

}  // namespace

extern "C" {
// The FPGA module base's read of the application id, as its registers lay it out here.
void fpga_tp1_get_appl_id(uint32_t module, uint32_t *low, uint32_t *high) {
  *high = sim_reg_read16(module + 0x700) | uint32_t{sim_reg_read16(module + 0x708)} << 16;
  *low = sim_reg_read16(module + 0x710) | uint32_t{sim_reg_read16(module + 0x718)} << 16;
}
void rtk_idle_function(void) {}
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *, vtser_handler_fn) { return nullptr; }
int vtser_subint_enable(vtser_channel_struct *, uint8_t) { return 0; }
int vtser_subint_disable(vtser_channel_struct *, uint8_t) { return 0; }
vtser_channel_struct *vtser_init(uint32_t, uint32_t, uint32_t) { return nullptr; }
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t, can_tp1_subint_handler) { return nullptr; }
// The digital I/O block's sources are not part of these tests.
#define NO_DIO(stem)                                  \
  int stem##_int_enable(uint32_t, int) { return 0; }  \
  int stem##_int_disable(uint32_t, int) { return 0; } \
  int stem##_int_ack(uint32_t) { return 0; }          \
  int stem##_int_pending(uint32_t) { return 0; }
// Each use defines four functions, such as dio_3752_tp1_input_int_enable, all returning 0.
NO_DIO(dio_3752_tp1_input)
NO_DIO(dio_3752_tp1_output)
}

namespace {

class Vt3752 : public ::testing::Test {
 protected:
  void SetUp() override {
    exited = -1;
    // The hook returns to its caller, so a failing call may reach it more than once. Only the
    // first status is kept; -1 means no exit was asked for.
    vt3741_exit = [](int status) {
      if (exited < 0) exited = status;
    };
    sim_irq_disable();
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    module = vt3741_slot_module_address(kSlot);
    ASSERT_EQ(sim_adc3741_set(kSlot, VT3752_ADC_OFFSET, nullptr), 0);
    // The model has to be set up before this, since its operations and context are what the frame
    // forwards to.
    frame.conv = sim_adc3741_ops(kSlot, &frame.conv_ctx);
    ASSERT_NE(frame.conv, nullptr);
    ASSERT_EQ(sim_vt3741_module_attach(kSlot, &frame_ops, &frame), 0);
    // This frame has a valid id but no converter, so the missing interrupt line is what sets the
    // slot apart.
    ASSERT_EQ(sim_vt3741_module_attach(kNoLineSlot, &frame_ops, &lineless), 0);
    // These flags outlive a test; one left at 1 would hide the failure that a missing module init
    // must give.
    for (int s = 0; s < 16; ++s) Vt3752InitDone[s] = FpgaAdcTp1InitDone[s] = 0;
    // The logs are cleared last so that set-up leaves nothing in what a test counts.
    can3741_msg_log_clear();
    sim_vt3741_access_log_clear();
  }
  void TearDown() override {
    // Interrupts go off before the vector and the services are taken away, so none can arrive
    // halfway through.
    sim_irq_disable();
    vt3741_disable_hardware_int(kLine);
    vt3741_set_interrupt_vector(kLine, nullptr, 1);
    rtk3741_services_reset();
    sim_adc3741_set(kSlot, VT3752_ADC_OFFSET, nullptr);
    // The frame is a member of the fixture and dies with it, so the slot must not keep its
    // address.
    sim_vt3741_module_attach(kNoLineSlot, nullptr, nullptr);
    vt3741_exit = exit;
  }
  void init() {
    vt_3752_init(module);
    adc_3752_tp1_init(module);
    // A failed ASSERT here leaves only this helper; the test body still goes on.
    ASSERT_EQ(exited, -1);
    can3741_msg_log_clear();
  }
  Frame frame, lineless;
  uint32_t module = 0;
};

TEST_F(Vt3752, TheModuleCheckAndItsFailures) {
  // Another application: nothing read but its id.
  frame.id_low = 0x1234;
  vt_3752_init(module);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{15001});
  // The four reads are the two halves of each id word, so the id is read exactly once.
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
  const Case cases[] = {
      {"an ADC module's slot", vt3741_slot_module_address(kAdcSlot), 15007},
      {"outside the windows", 5, 15007},
      {"no interrupt line", vt3741_slot_module_address(kNoLineSlot), 15002},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The hook keeps the first status, so without this reset the 1 of the previous case would
    // satisfy the check below.
    exited = -1;
    can3741_msg_log_clear();
    sim_vt3741_access_log_clear();
    vt_3752_init(c.address);
    EXPECT_EQ(exited, 1);
    EXPECT_EQ(numbers(), std::vector<int>{c.message});
    // The mask clears the low 21 bits, so address 5 becomes 0 and the 64 KiB from there must show
    // no access.
    if (c.message == 15007) { EXPECT_TRUE(accesses(c.address & ~0x1FFFFFu).empty()); }
  }

  // The line's descriptor names another module: message 3.
  frame.id_low = VT3752_APPL_ID_LOW;
  vt3741_get_int_descriptor_ptr(kLine)->module_type = 64;
  exited = -1;
  can3741_msg_log_clear();
  vt_3752_init(module);
  EXPECT_EQ(numbers(), std::vector<int>{15003});
  EXPECT_EQ(exited, 1);
}

TEST_F(Vt3752, InitSetsTheClassAndTheReceiver) {
  // Cleared first, so that a receiver found afterwards must have been set by the init.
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

TEST_F(Vt3752, AdcInitFirstNeedsTheModuleInit) {
  adc_3752_tp1_init(module);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(numbers(), std::vector<int>{15004});
  EXPECT_EQ(FpgaAdcTp1InitDone[kSlot], 0);
}

TEST_F(Vt3752, AdcOperationsReachTheSlotsBlock) {
  init();
  EXPECT_EQ(Adc3752Tp1StartAddress[kSlot], module + 0x2000u);
  EXPECT_EQ(Adc3752Tp1Params[kSlot].channels, 8);
  // The lower layer holds a pointer to this layer's parameters, not a copy, so both see the same
  // state.
  EXPECT_EQ(FpgaAdcTp1Params[kSlot], &Adc3752Tp1Params[kSlot]);
  const uint32_t block = module + 0x2000u;
  adc_3752_tp1_single_init(module, 3, 2, 1e-3);
  // The source sits from bit 8 up: 2 gives 0x200, beside the 0x10000 bit.
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_CONTROL)), 0x10200u);
  // One tick is 10 ns: 1e-3 s / 100000.
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_TIMER)), 100000u);
  adc_3752_tp1_conversion_trigger_source_set(module, 3, 4);
  // Only the source field changes, from 0x200 to 0x400; the 0x10000 bit must survive.
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_CONTROL)), 0x10400u);
  adc_3752_tp1_timer_period_set(module, 3, 2e-3);
  EXPECT_EQ(adcconv_rd32(block, adcconv_ch(3, ADCCONV_CH_TIMER)), 200000u);
  EXPECT_EQ(adc_3752_tp1_data_lost_int_enable(module, 2), 0);
  EXPECT_EQ(adcconv_rd(block, adcconv_int_enable(2)), 0x2u);
  // The parameters mirror the enable register, so both must show 0x2.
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
  rtk3741_services_reset();
  rtk3741_families_set();
  ASSERT_EQ(rtk_init_predefined_services(), 1);
  // The scheduler's lists are globals and are emptied so that t is the only task it can find.
  rtk_task_list = nullptr;
  for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
  rtk_current_task = nullptr;
  rtk_hp_registered_task = nullptr;
  // Static because rtk_task_list still points to it after the test returns; the assignment below
  // therefore clears it on each run.
  static rtk_task_struct t;
  t = rtk_task_struct{};
  t.task_id = 1;
  t.priority = 3;
  t.task_fcn = [](rtk_task_struct *) { runs++; };
  rtk_task_list = &t;
  runs = 0;
  const int service = rtk_service_number_table[0][kLine];
  int h = -1;
  ASSERT_EQ(rtk3741_bind_hooked(service, 1, 4, &t, 1e-4, RTK_MODE_LOCAL, &h), 0);
  const int board = rtk_handler_descriptor_table[service].map_pos + 1;
  // The line's own service is enabled first, then the bound one, whose number h came from the bind
  // call.
  rtk_handler_descriptor_table[service].enable_fcn(board, service);
  rtk_handler_descriptor_table[h].enable_fcn(rtk_handler_descriptor_table[h].map_pos + 3, h);
  adc_3752_tp1_single_init(module, 4, 2, 1e-4);
  // Interrupts are let through only once the task is bound, both services are enabled and the
  // channel is running.
  sim_irq_enable();
  // The limit of 50 rounds makes a missing interrupt fail the test instead of hanging it.
  for (int k = 0; k < 50 && runs < 3; ++k) {
    sim_clock_advance(100000);
    double v;
    adc_3752_tp1_single_current_read(module, 4, nullptr, &v);
  }
  sim_irq_disable();
  // One clock step may bring more than one run, so the count can pass 3.
  EXPECT_GE(runs, 3);
  EXPECT_EQ(exited, -1);
}

}  // namespace
