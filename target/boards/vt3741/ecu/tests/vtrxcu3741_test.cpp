// The attached units behind the unit's ECU interface modules (slots 3 and 5, the second
// module M2), through the attached-unit and master-slave code built for the unit: a Rendix
// unit's firmware runs on the module's memory (unit word w at module word 2w), answering
// after each access of the unit. Messages are taken from the common message module, the
// exit taken back by a jump.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "ecu3741.h"
#include "sim_rendix.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmsg.h"
#include "vtrxcu.h"
#include "vtsint.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_ecu3741.h"
#include "zpr_vt3741_abi.h"

// The slot each slave-error report was given, seen on its way from the common code.
static std::vector<unsigned> reported_slots;
extern "C" void __real_vtrxcu_slave_error(const vtrxcu3741_unit *unit, uint16_t code);
extern "C" void __wrap_vtrxcu_slave_error(const vtrxcu3741_unit *unit, uint16_t code) {
  reported_slots.push_back(unit ? unit->slot : 0xFFFFu);
  __real_vtrxcu_slave_error(unit, code);
}

namespace {

struct Report {
  int message_class, module, number;
  std::string text;
};
std::vector<Report> reports;
int capture(int message_class, int, int module, int number, const char *text) {
  reports.push_back({message_class, module, number, text ? text : ""});
  return 1;
}

std::jmp_buf exit_jump;
int exited = -1;
void jump_exit(int status) {
  exited = status;
  std::longjmp(exit_jump, 1);
}

namespace rendix {
sim_rendix unit;
unsigned slot;
uint32_t rd(void *, uint32_t w) { return w < 0x4000u ? sim_ecu3741_dpm(slot)[2 * w] : 0u; }
void wr(void *, uint32_t w, uint32_t v) {
  if (w < 0x4000u) sim_ecu3741_dpm(slot)[2 * w] = (uint16_t)v;
}
const sim_ecuslave_ops ops = {rd, wr};
void serve(void *, unsigned s, uint32_t, int) {
  if (s == slot) sim_rendix_serve(&unit);
}
}  // namespace rendix

class AttachedUnit : public ::testing::Test {
 protected:
  static constexpr unsigned kFirst = 3, kSlot = 5;
  void SetUp() override {
    exited = -1;
    reports.clear();
    reported_slots.clear();
    vt3741_exit = jump_exit;
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    first = vt3741_slot_module_address(kFirst);
    address = vt3741_slot_module_address(kSlot);
    for (unsigned s : {kFirst, kSlot}) {
      ASSERT_EQ(sim_ecu3741_set(s), 0);
      ecu_tp1_slot_forget(vt3741_slot_module_address(s));
    }
    vtrxcu_reset_tables();
    msg_debug_hook_set(capture);
  }
  void TearDown() override {
    sim_ecu3741_observe(nullptr, nullptr);
    msg_debug_hook_set(nullptr);
    vt3741_exit = exit;
    sim_irq_disable();
  }
  // The unit's firmware behind the module in kSlot; the ECU side shows the connection.
  void attach(const char *description) {
    sim_rendix_desc d;
    ASSERT_EQ(sim_rendix_desc_parse(&d, description), 0);
    rendix::slot = kSlot;
    sim_rendix_init(&rendix::unit, &rendix::ops, nullptr, &d);
    sim_ecu3741_dpm(kSlot)[ECU_TP1_STATUS] = 1;
    sim_ecu3741_observe(rendix::serve, nullptr);
  }
  const Report *find(int number) const {
    for (const auto &r : reports)
      if (r.number == number) return &r;
    return nullptr;
  }
  std::string all() const {
    std::string s;
    for (const auto &r : reports) s += std::to_string(r.number) + ": " + r.text + "\n";
    return s;
  }
  uint32_t first = 0, address = 0;
};

TEST_F(AttachedUnit, InitialisedThroughTheEcuModule) {
  attach("topology 0x12 clock 40000000");
  VtRxcuHandle *h = nullptr;
  if (setjmp(exit_jump) == 0) vtrxcu_init(&h, address, 1, 0x12);
  ASSERT_EQ(exited, -1) << all();
  ASSERT_NE(h, nullptr);
  // The second module of its kind: board number 1, unit index 2, on channel 1.
  EXPECT_EQ(h->boardNumber, 1u);
  EXPECT_EQ(vtrxcu_unit_index(h), 2u);
  EXPECT_EQ(VtRxcuInitFlag[2], 1u);
  EXPECT_EQ(h->channel->context, address);
  // The unit was started and told that the initialisation is complete, on its own words.
  EXPECT_EQ(rendix::rd(nullptr, VTRXCU_DPM_COMMAND), VTRXCU_CMD_INIT_DONE);
  EXPECT_GE(rendix::unit.restarts[SIM_RENDIX_APPLICATION], 1u);
  // The unit's sub-interrupts come in on the module's line through its receiver, whose
  // flag and acknowledge words are the unit's 0x3FE0 and 0x3FE8.
  uint16_t line = 0;
  ASSERT_EQ(vt3741_get_hw_interrupt(address, ECU_TP1_MODULE_TYPE, 1, &line), 0);
  auto *r = static_cast<vtsint_receiver_struct *>(vt3741_get_int_descriptor_ptr(line)->receiver);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flag_base, 0x7FC0u);
  EXPECT_EQ(r->ack_base, 0x7FD0u);
  // The unit's registry tree, named from its module.
  const vcm_module_descriptor_struct *top = vcm_module_find(0x1500, nullptr);
  ASSERT_NE(top, nullptr);
  char name[32] = {};
  std::memcpy(name, (const void *)top->name, sizeof name - 1);
  EXPECT_STREQ(name, "Rendix at 2. ECU Module");
  ASSERT_NE(vcm_module_find(24576, nullptr), nullptr);  // the master-slave module's entry
  // The initialisation commands close with the unit's verdict: accepted.
  if (setjmp(exit_jump) == 0) vtrxcu_init_cmd_finished(h);
  EXPECT_EQ(exited, -1) << all();
  EXPECT_TRUE(reported_slots.empty());
  // A second init of the unit hands back the first handle.
  VtRxcuHandle *again = nullptr;
  if (setjmp(exit_jump) == 0) vtrxcu_init(&again, address, 1, 0x12);
  EXPECT_EQ(again, h);
}

// The slave's code reaches the unit's report with the module's slot, through the
// initialisation commands' verdict (fatal) and through the error the unit leaves pending
// at exit.
TEST_F(AttachedUnit, SlaveErrorReachesTheReportWithTheModulesSlot) {
  struct Case {
    const char *description;
    bool at_exit;
  };
  const Case cases[] = {
      {"topology 0x12 clock 40000000 verdict 0xF80C", false},
      {"topology 0x12 clock 40000000 error 0xF80C", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    vtrxcu_reset_tables();
    for (unsigned s : {kFirst, kSlot}) {
      ASSERT_EQ(sim_ecu3741_set(s), 0);
      ecu_tp1_slot_forget(vt3741_slot_module_address(s));
    }
    attach(c.description);
    VtRxcuHandle *h = nullptr;
    exited = -1;
    if (setjmp(exit_jump) == 0) vtrxcu_init(&h, address, 1, 0);
    ASSERT_EQ(exited, -1) << all();
    reports.clear();
    reported_slots.clear();
    if (setjmp(exit_jump) == 0) {
      if (c.at_exit) vtrxcu_board_reset();
      else vtrxcu_init_cmd_finished(h);
    }
    EXPECT_EQ(exited, c.at_exit ? -1 : 1);
    ASSERT_EQ(reported_slots.size(), 1u) << all();
    EXPECT_EQ(reported_slots[0], kSlot);
    const Report *m = find(0xF80C);
    ASSERT_NE(m, nullptr) << all();
    EXPECT_EQ(m->module, 22);
    EXPECT_EQ(m->message_class, MSG_CLASS_ERROR);
    EXPECT_EQ(m->text, "M2 Slave Init: failure during registration of firmware version");
    EXPECT_EQ(VtRxcuSlotNoInfo, 2u);
    sim_ecu3741_observe(nullptr, nullptr);
  }
}

// An application image block: the ELF file's length, then a big-endian ELF32 file with one
// loadable segment.
std::vector<uint8_t> image(uint32_t vaddr, const std::vector<uint8_t> &data) {
  const size_t ph = 52, at = ph + 32, size = at + data.size();
  std::vector<uint8_t> v(4 + size, 0);
  auto put32 = [&](size_t i, uint32_t x) {
    for (int k = 0; k < 4; ++k) v[i + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
  };
  put32(0, static_cast<uint32_t>(size));
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  std::memcpy(&v[4], ident, sizeof ident);
  put32(4 + 0x1C, ph);
  v[4 + 0x2B] = 32;
  v[4 + 0x2D] = 1;
  put32(4 + ph, 1);
  put32(4 + ph + 4, static_cast<uint32_t>(at));
  put32(4 + ph + 8, vaddr);
  put32(4 + ph + 16, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), v.begin() + static_cast<long>(4 + at));
  return v;
}

// A burn through the module: blocks into the unit's flash store and the unit running again;
// without the ECU's connection, the unit's own number and text.
TEST_F(AttachedUnit, ApplicationBurnThroughTheModule) {
  attach("topology 0x12 clock 40000000");
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(3 + 7 * i);
  const std::vector<uint8_t> held = image(0x10000, data);
  const auto at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(held.data()));
  if (setjmp(exit_jump) == 0) vtrxcu_appl_burn(address, 1, at);
  ASSERT_EQ(exited, -1) << all();
  const Report *done = find(14338);
  ASSERT_NE(done, nullptr) << all();
  EXPECT_EQ(done->text, "M2 Appl burn: application update finished");
  EXPECT_EQ(rendix::unit.block_count, 2u);
  EXPECT_EQ(std::vector<uint8_t>(rendix::unit.flash, rendix::unit.flash + data.size()), data);
  EXPECT_EQ(rendix::unit.mode, SIM_RENDIX_APPLICATION);
  // The ECU side gone: the burn gives up after its first wait.
  reports.clear();
  sim_clock_set_read_increment(100000);
  sim_ecu3741_dpm(kSlot)[ECU_TP1_STATUS] = 0;
  if (setjmp(exit_jump) == 0) vtrxcu_appl_burn(address, 1, at);
  EXPECT_EQ(exited, -1);
  const Report *lost = find(30742);
  ASSERT_NE(lost, nullptr) << all();
  EXPECT_EQ(lost->text, "M2 Burn: No ECU connection");
  EXPECT_EQ(lost->message_class, MSG_CLASS_INFO);
}

TEST_F(AttachedUnit, AddressCheckAndErrorTexts) {
  if (setjmp(exit_jump) == 0) vtrxcu_board_init(address);
  EXPECT_EQ(exited, -1);
  if (setjmp(exit_jump) == 0) vtrxcu_board_init(vt3741_slot_module_address(2));  // a CAN module
  EXPECT_EQ(exited, 1);
  ASSERT_NE(find(30721), nullptr) << all();
  // A unit that is no ECU module's: the common code's own refusal, named by the number.
  exited = -1;
  VtRxcuHandle *h = nullptr;
  if (setjmp(exit_jump) == 0) vtrxcu_init(&h, vt3741_slot_module_address(2), 1, 0);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(h, nullptr);
  ASSERT_NE(find(30724), nullptr) << all();
  // Channel 2 does not exist behind a module.
  exited = -1;
  if (setjmp(exit_jump) == 0) vtrxcu_init(&h, address, 2, 0);
  EXPECT_EQ(exited, 1);
  ASSERT_NE(find(30723), nullptr) << all();
  EXPECT_EQ(find(30723)->text, "M2 Init: illegal ECU channel number specified");
  struct Case {
    uint16_t code;
    int number;
    const char *text;
  };
  const Case cases[] = {
      {0xF80C, 0xF80C, "M1 Slave Init: failure during registration of firmware version"},
      {0xF40A, 0xF40A, "M1 Slave Config IM Init: inventory mangament is invalid"},
      {0xF716, 0xF716, "M1 Slave ADDIO Serial-IO: receiver error"},
      {0xF301, 0xF301, "M1 The Rendix slave application generates an error"},
      {0xFE13, 0xFE13, "M1 The Rendix slave application generates an error"},
      {0xF81B, 30989, "M1 MSC: unknown error code: 0xf81b"},
      {0x1234, 30989, "M1 MSC: unknown error code: 0x1234"},
  };
  const vtrxcu3741_unit unit{kFirst};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    reports.clear();
    vtrxcu_slave_error(&unit, c.code);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].module, 22);
    EXPECT_EQ(reports[0].number, c.number);
    EXPECT_EQ(reports[0].text, c.text);
  }
  // Every code of the three lists has its number: own texts and the generic one keep the code.
  int own = 0, generic = 0, unknown = 0;
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    int number = 0;
    const std::string t = vtrxcu_slave_error_text((uint16_t)code, &number);
    if (number == 30989) ++unknown;
    else if (t == "M%d The Rendix slave application generates an error") ++generic;
    else ++own;
  }
  EXPECT_EQ(own, 84);
  EXPECT_EQ(generic + own + unknown, 65536);
  EXPECT_GT(generic, 60);
}

}  // namespace
