// The bus link board: error state (ports named, the read FIFO overflow bits, several boards
// at one address, the interval), the order of the port information, boards behind a link
// board, querying again, and the processor board revisions that draw the warning. The
// board's fast window is a register map of the test.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vt583.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

namespace {

using ktest::MessageCapture;

// Slot of the link board in every case; its offset is slot times 16, which is the 0x30 in the
// expected messages.
constexpr unsigned kLink = 3;

struct FastWindow {
  std::map<uint32_t, uint32_t> regs;
  unsigned reads = 0;
};
FastWindow window;
uint32_t fast_read(void* ctx, uint32_t off, unsigned) {
  auto* w = static_cast<FastWindow*>(ctx);
  ++w->reads;
  // find rather than operator[] keeps a read from adding entries. A register the case did not set
  // reads 0, so cases list just the registers that matter.
  auto it = w->regs.find(off);
  return it == w->regs.end() ? 0 : it->second;
}
void fast_write(void* ctx, uint32_t off, uint32_t v, unsigned) { static_cast<FastWindow*>(ctx)->regs[off] = v; }
const sim_device_ops fast_ops = {fast_read, fast_write};

// Offset of the id word for one address behind one port, both counted from 0: port 2, address 5
// gives 0x101000 + 4 * 37 = 0x101094. The driver's messages count ports from 1, so port 2 here is
// "port 3" there.
uint32_t port_id(unsigned port, unsigned address) { return 0x101000u + 4u * (16u * port + address); }

class LinkBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    // The simulated slots outlive a case, so all sixteen are emptied before the link board is
    // plugged in; a case that needs more boards adds them itself.
    for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    sim_xpb_slot_set(kLink, 0xED100203u, XPB_VT583);
    // Assigning a fresh value empties the map and the counter while the object keeps its address,
    // which is the context pointer handed to the model on the next line.
    window = FastWindow{};
    sim_xpb_model_set(kLink, nullptr, &fast_ops, &window);
    set_error_byte(0);
    vt583_ioboard_cache_reset();
  }
  // Detaches the handlers and the context pointer, so that later tests in this executable do not
  // reach this file's window.
  void TearDown() override { sim_xpb_model_set(kLink, nullptr, nullptr, nullptr); }
  // The summary error byte sits at offset 0x20 of the slot-form address, not in the fast window.
  // The byte says which kinds of error exist; the window registers say which ports they concern.
  static void set_error_byte(uint32_t v) { sim_reg_write32(xpb_slot_form_base(kLink) + 0x20, v); }
};

TEST_F(LinkBoard, ErrorsAreReportedPerPortAndKind) {
  struct Case {
    const char* what;
    uint32_t byte;
    std::map<uint32_t, uint32_t> regs;
    std::vector<std::string> errors;
  };
  // Port masks use bit n for port n + 1: 0x12 has bits 1 and 4 set, so ports 2 and 5 are named.
  // The QLNET word holds one mask per byte, 0x00040201 giving CRC at port 1, event CRC at port 2
  // and decode at port 3. Register 0x1000CC serves two kinds: its low byte is "already connected",
  // its top byte the FIFO overflow. In the last case bit 5 stands for address 5, reported as
  // offset 0x50, and both boards share one message.
  const Case cases[] = {
      {"lost links",
       0x01,
       {{0x1000B8, 0x12}},
       {"vt583_check_error_state(0x30): lost active link of port 2!",
        "vt583_check_error_state(0x30): lost active link of port 5!"}},
      {"master too and already connected",
       0x0A,
       {{0x1000BC, 0x01}, {0x1000CC, 0x80}},
       {"vt583_check_error_state(0x30): the VT583 board connected to port 1 is configured as master too!",
        "vt583_check_error_state(0x30): the VT583 board connected to port 8 is already connected to a master VT583!"}},
      {"QLNET errors, the FIFO overflow from the connected-to-master register",
       0xF0,
       {{0x1000C4, 0x00040201}, {0x1000CC, 0x04000000}},
       {"vt583_check_error_state(0x30): QLNET data CRC error detected at port 1!",
        "vt583_check_error_state(0x30): QLNET event CRC error detected at port 2!",
        "vt583_check_error_state(0x30): QLNET 8b/10b decode error detected at port 3!",
        "vt583_check_error_state(0x30): QLNET FIFO overflow detected at port 3!"}},
      {"several boards at one address",
       0x04,
       {{0x1000C0, 1u << 5},
        {0x100060, 0x05},
        {0x100040, 1u << 5},
        {0x100048, 1u << 5},
        {port_id(0, 5), 0x10000000u},
        {port_id(2, 5), 0xE1000000u}},
       {"vt583_check_error_state(0x30): the XPB offset address 0x50 is used by VT6411 board at port 1, VT6501 board "
        "at port 3."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole map, so no register of the previous case can add a message to this one.
    window.regs = c.regs;
    set_error_byte(c.byte);
    MessageCapture m;
    // An interval of 0.0 lets every case through, although the cases follow each other at once.
    // The return value is the error byte itself.
    EXPECT_EQ(vt583_check_error_state(xpb_fast_form_base(kLink), 0.0, 0), static_cast<int>(c.byte));
    // Must be an ASSERT: the loop below indexes the captured messages by the expected count and
    // would run past the end if fewer had arrived.
    ASSERT_EQ(m.messages().size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(m.messages()[i].text, c.errors[i]);
      EXPECT_EQ(m.messages()[i].message_class, MSG_CLASS_ERROR);
    }
  }
}

TEST_F(LinkBoard, ASecondCheckWithinItsIntervalReadsNothing) {
  set_error_byte(0x01);
  window.regs[0x1000B8] = 0x01;
  MessageCapture m;
  EXPECT_EQ(vt583_check_error_state(xpb_fast_form_base(kLink), 0.0, 0), 1);
  unsigned reads = window.reads;
  // The window's counter cannot see the error byte, which is read through the slot-form address,
  // so the bus log is checked as well.
  sim_xpb_log_start();
  // The error byte still holds 0x01, yet the result is 0: within the interval, 0 means "not looked
  // at" and not "no error".
  EXPECT_EQ(vt583_check_error_state(xpb_fast_form_base(kLink), 10.0, 0), 0);
  std::vector<sim_xpb_access> log(8);
  EXPECT_EQ(sim_xpb_log_take(log.data(), 8), 0u);
  sim_xpb_log_stop();
  EXPECT_EQ(window.reads, reads);
  EXPECT_EQ(m.messages().size(), 1u);
}

TEST_F(LinkBoard, PortInformationIsOrderedByPortKeepingTheTablesOrder) {
  // Addresses 0, 1, 2 behind ports 3, 1, 3 (port numbers from 1).
  window.regs[0x100064] = 0x12u | 0x10u << 8 | 0x12u << 16;
  window.regs[port_id(2, 0)] = 0x10000000u;
  window.regs[port_id(0, 1)] = 0x20000000u;
  window.regs[port_id(2, 2)] = 0xE1000000u;
  uint32_t info[VT583_PORT_INFO_WORDS] = {};
  vt583_get_port_info(xpb_fast_form_base(kLink), info);
  // Word 0 is the number of boards. Each word after it packs the port from bit 0, the address from
  // bit 3 and the board type from bit 7. Port 0 comes first although its board has address 1; the
  // two boards of port 2 keep their address order, 0 before 2.
  ASSERT_EQ(info[0], 3u);
  EXPECT_EQ(info[1], 1u << 3 | 0 | XPB_VT6201 << 7);
  EXPECT_EQ(info[2], 0u << 3 | 2 | XPB_VT6411 << 7);
  EXPECT_EQ(info[3], 2u << 3 | 2 | XPB_VT6501 << 7);
}

TEST_F(LinkBoard, BoardsBehindALinkBoardAreKnownByTheirSlot) {
  sim_xpb_slot_set(1, 0x20000000u, XPB_VT6201);  // behind port 1
  sim_xpb_slot_set(2, 0x10000000u, XPB_VT6411);  // the link board saw another type there
  sim_xpb_slot_set(5, 0x10000000u, XPB_VT6411);  // on the processor board's own bus
  // The order matters: the slots are changed first, then the scanner's record is refreshed, and
  // the base table is built last.
  sim_xpb_scanner_refresh();
  xpb_write_custom_entry(0, 0, 0, 0, 0);
  xpb_build_basetbl();
  window.regs[0x100064] = 0x10u << 8 | 0x12u << 16;
  window.regs[port_id(0, 1)] = 0x20000000u;
  window.regs[port_id(2, 2)] = 0xE1000000u;
  // A board counts as behind the link board when the type in its slot agrees with the one the link
  // board's id word gives. The result is the port information word with the link board's slot from
  // bit 28, here 3 << 28. Slot 2 fails on the type, slot 5 has no table entry, and 0 is the answer
  // for both.
  EXPECT_EQ(vt583_ioboard_is_slave(xpb_slot_form_base(1)), (1u << 3 | 0 | XPB_VT6201 << 7) | kLink << 28);
  EXPECT_EQ(vt583_ioboard_is_slave(xpb_slot_form_base(2)), 0u);
  EXPECT_EQ(vt583_ioboard_is_slave(xpb_slot_form_base(5)), 0u);
  EXPECT_EQ(vt583_ioboard_is_slave(0x11000044u), 0u);
  // The bit for slot 1 marks it as a virtual board, which turns the match above into 0. The mask
  // is global and is cleared again for the cases that follow.
  xpb_virtual_boards = 1u << 1;
  EXPECT_EQ(vt583_ioboard_is_slave(xpb_slot_form_base(1)), 0u);
  xpb_virtual_boards = 0;
  // Preset to a non-zero value so that the 0 written by the query can be told from a register
  // nobody touched.
  window.regs[0x10008C] = 0xFF;
  EXPECT_EQ(vt583_requery_all(), 1);
  EXPECT_EQ(window.regs[0x10008C], 0u);
}

TEST_F(LinkBoard, InitialisationFollowsTheDriverProtocol) {
  sim_xpb_scanner_refresh();
  xpb_write_custom_entry(0, 0, 0, 0, 0);
  xpb_build_basetbl();
  // Without this the failing initialisations below would exit the test process; with it they
  // return their code and set xpb_exit_val to 1.
  xpb_avoid_exit = 1;
  xpb_exit_val = 0;
  xpb_peripheral_init = 0;
  set_error_byte(0x01);
  window.regs[0x1000B8] = 0x04;
  MessageCapture m;
  EXPECT_EQ(vt583_init(xpb_fast_form_base(kLink)), 1);  // an error at initialisation stops
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 5, 0, "vt583_check_error_state(0x30): lost active link of port 3!"));
  // A stopped initialisation must leave the slot bit clear, or the retry below would return -1
  // instead of 0.
  EXPECT_EQ(xpb_peripheral_init, 0u);
  set_error_byte(0);
  xpb_exit_val = 0;
  EXPECT_EQ(vt583_init(xpb_fast_form_base(kLink)), 0);
  EXPECT_EQ(xpb_peripheral_init, 1u << kLink);
  int entries = 0;  // the stopped initialisation's entry is the one that went through
  // Passing the last entry found continues the search behind it, so the loop counts all entries
  // with this id.
  for (auto* f = vcm_module_find(12328, nullptr); f; f = vcm_module_find(12328, f)) ++entries;
  EXPECT_EQ(entries, 1);
  auto* e = vcm_module_find(12328, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(e->user_word, xpb_fast_form_base(kLink));
  EXPECT_EQ(vt583_init(xpb_fast_form_base(kLink)), -1);
  EXPECT_EQ(vt583_init(xpb_slot_form_base(5)), -55);
  // xpb_exit_val was cleared before the successful call, so this 1 stems from a later one: the
  // empty slot 5 stops with -55, while -1 is a plain return.
  EXPECT_EQ(xpb_exit_val, 1);
  // The slot bits and owners are global; left set, they would make the link board look initialised
  // or owned to later cases.
  xpb_peripheral_init = 0;
  for (unsigned s = 0; s < 16; ++s) xpb_slot_owner[s] = 0;
}

TEST_F(LinkBoard, RevisionsComeFromTheIdAndFpgaRegisters) {
  struct Case {
    uint32_t id, fpga;
    long major, minor, a, b, c;
  };
  // Major and minor are bits 9-15 and 1-8 of the id, so the minor number crosses a byte boundary:
  // 0xA5C5 >> 1 is 0x52E2, giving 82 and 226. The FPGA numbers are plain bytes, 0xAB12CD giving
  // 0xAB, 0x12 and 0xCD.
  const Case cases[] = {
      {0xED100203u, 0x00010203u, 1, 1, 1, 2, 3},
      {0xED10A5C5u, 0xFFAB12CDu, 82, 226, 0xAB, 0x12, 0xCD},  // bit 0 and the FPGA word's top byte unused
      {0xED10FFFEu, 0x00FF00FFu, 127, 255, 255, 0, 255},
      {0xED100001u, 0u, 0, 0, 0, 0, 0},
  };
  const uint32_t base = xpb_fast_form_base(kLink);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << c.fpga);
    sim_xpb_slot_set(kLink, c.id, XPB_VT583);
    sim_reg_write32(xpb_slot_form_base(kLink) + 0x38, c.fpga);
    // Starting at -1 shows that the outputs are really written, since the last case expects zeros.
    // The third FPGA number goes to d because c is the case.
    long major = -1, minor = -1, a = -1, b = -1, d = -1;
    EXPECT_EQ(vt583_get_board_rev(base, &major, &minor), c.minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(vt583_get_fpga_rev(base, &a, &b, &d), c.c);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(d, c.c);
  }
}

TEST_F(LinkBoard, TheStatePrintShowsPortsErrorsAndBoards) {
  sim_xpb_scanner_refresh();
  xpb_write_custom_entry(0, 0, 0, 0, 0);
  xpb_build_basetbl();
  sim_reg_write32(xpb_slot_form_base(kLink) + 0x38, 0x00010203u);
  // 0x81 combines lost links (bit 0) and FIFO overflow (bit 7); the masks below put them at ports
  // 2 and 1.
  set_error_byte(0x81);
  window.regs = {{0x1000B0, 4711},
                 {0x10007C, 0x00020160u},
                 {0x100060, 0x00030303u},
                 {0x100064, 0x12u | 0x18u << 8},
                 {0x100074, 0x0000000Au << 4},
                 {0x1000B8, 0x02},
                 {0x1000CC, 0x01000000u},
                 {port_id(2, 0), 0x10000000u},
                 {port_id(0, 1), 0xED000000u}};
  MessageCapture m;
  vt583_print_board_state_all();
  std::string all;
  // The message class is put in front of each text, so the expected strings check class and
  // wording together. They are searched for one by one, which leaves their order unchecked.
  for (const auto& msg : m.messages()) all += std::to_string(msg.message_class) + " " + msg.text + "\n";
  for (const char* want : {
           "1 State of VT583 board at XPB offset 0x30:\n",
           "1   Board Revision:       1.1.\n",
           "1   FPGA Revision:        1.2.3\n",
           "1   Serial Number:        4711\n",
           "1   Board Mode:           master \n",
           "1   Global Errors:        0x00000081\n",
           "1   XPB VCC Line Driver : enabled\n",
           "1   XPB IOERR Line:       no error\n",
           "1   Link Table:           0x00000000 0x00000000 0x00000000 0x00001812\n",
           "1   Link State:-----|--------|--------|--------|--------|--------|--------|--------|-------\n",
           "2     Linked        |  YES   |  YES   |   no   |   no   |   no   |   no   |   no   |   no   \n",
           "2     Lost Links    |   no   |  YES   |   no   |   no   |   no   |   no   |   no   |   no   \n",
           "2     FIFO          |  YES   |   no   |   no   |   no   |   no   |   no   |   no   |   no   \n",
           "1     INT Line      |   no   |   no   |   1    |   no   |   no   |   no   |   no   |   no   \n",
           "1                   |VT6230  |        |VT6411  |        |        |        |        |        \n",
           "1                   | 0x10 ++ |        | 0x00    |        |        |        |        |        \n",
       })
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
}

TEST_F(LinkBoard, OldProcessorBoardsAreWarnedOf) {
  sim_xpb_scanner_refresh();
  xpb_write_custom_entry(0, 0, 0, 0, 0);
  xpb_build_basetbl();
  // The firmware check reads the version from this registry entry. One is registered if the boot
  // left none, and the loop then overwrites its version fields in place.
  vcm_module_descriptor_struct* board = vcm_module_find(XPB_BOARD_VCM_ID, nullptr);
  if (!board) board = vcm_module_register(XPB_BOARD_VCM_ID, nullptr, "VT3626", 3, 3, 12, 15, 0, 0, 0, 0);
  ASSERT_NE(board, nullptr);
  struct Case {
    unsigned major, minor, sub;
    bool warned;
  };
  const Case cases[] = {{2, 9, 99, true}, {3, 3, 11, true}, {3, 3, 12, false}, {3, 4, 0, true}, {4, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.sub));
    board->version_major = static_cast<uint8_t>(c.major);
    board->version_minor = static_cast<uint8_t>(c.minor);
    board->version_sub = static_cast<uint8_t>(c.sub);
    MessageCapture m;
    vt583_check_vt36xx_fw_revision();
    std::string text = "Detected a VT583 XPB Multi Link Board. The VT3626-" + std::to_string(c.major) + "." +
                       std::to_string(c.minor) + "." + std::to_string(c.sub) +
                       " processor board doesn't support XPB interrupts of VT583 slave systems!";
    EXPECT_EQ(m.contains(MSG_CLASS_WARNING, 5, 0, text), c.warned);
    // A warning comes as two messages, of which only the one with the version is compared.
    EXPECT_EQ(m.messages().size(), c.warned ? 2u : 0u);
  }
  sim_xpb_slot_set(kLink, SIM_XPB_EMPTY_ID, -1);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  // Version 2 drew the warning above, so silence here can only come from the missing link board.
  board->version_major = 2;
  MessageCapture m;
  vt583_check_vt36xx_fw_revision();  // no link board: nothing to say
  EXPECT_TRUE(m.messages().empty());
}

}  // namespace
