// The USB flight recorder's processor side on the unit's common modules: initialisation
// and its registry entry, the variable table, value, time and lost-values records in the
// data FIFO (on a test clock), the fixed-size FIFO's bounds and the message service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vt3741.h"
#include "vt_usb_flrec.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

// What one call of the message hook brought. The text is copied into a string, so a test can
// compare it after the call that reported it has returned; the dialog argument is dropped.
struct Report {
  int message_class, module, number;
  std::string text;
};
std::vector<Report> reports;
int capture(int message_class, int, int module, int number, const char* text) {
  reports.push_back({message_class, module, number, text});
  return 1;
}

// -1 stands for "exit was not called". Unlike the real exit, take_exit comes back, so the caller
// runs on after it.
int exited = -1;
void take_exit(int status) { exited = status; }

// Seconds on the clock the recorder reads through vtflrec_usb_time. Recorded times count from its
// value at initialisation: started at 10.0, a value written at 11.0 carries t24(1.0).
double now = 0.0;
double test_clock() { return now; }

// One eight-byte element of the data FIFO. For a value, w0 holds its 32 bits and w1 the id in the
// top byte above a 24-bit time. Top bytes 0xFC and 0xFE mark lost-values and time records instead.
struct Record {
  uint32_t w0, w1;
  bool operator==(const Record& o) const { return w0 == o.w0 && w1 == o.w1; }
};
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << std::hex << "{" << r.w0 << "," << r.w1 << "}" << std::dec;
}

// Takes every record the controller would see, as the controller does.
std::vector<Record> drain() {
  // Sized by what is available, then cut to what the read really returned, so a short read leaves
  // no zero records at the end.
  std::vector<Record> out(vtflrec_usb_fifo_available(gVtFlRecUsb.fifo));
  out.resize(vtflrec_usb_fifo_read(gVtFlRecUsb.fifo, static_cast<uint32_t>(out.size()), out.data()));
  return out;
}

// The expected time field for a moment given in seconds since initialisation. It goes through the
// recorder's own conversion, so that rounding cannot make the two differ; the high word is left
// out, as value records do not carry it.
uint32_t t24(double seconds) {
  uint32_t high, low;
  vtflrec_usb_ticks(seconds, &high, &low);
  return zpr_usbflrec_t24(low);
}

uint32_t bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// Leaves exactly `room` free slots in the data FIFO, as a controller that stopped taking.
void leave_room(uint32_t room) {
  auto* f = gVtFlRecUsb.fifo;
  // What is held is write_count minus read_count, so moving read_count alone makes the FIFO look
  // filled: room 1 leaves capacity - 1 held. The slots thus claimed were not written by the test,
  // which is why the tests throw away the first drain after this.
  __atomic_store_n(&f->read_count, f->write_count - (f->capacity - room), __ATOMIC_RELEASE);
}

class UsbFlrec : public ::testing::Test {
 protected:
  // Runs once for all tests here, so the module registry is not emptied between them and gathers
  // an entry from each initialisation.
  static void SetUpTestSuite() {
    sim_irq_disable();
    vt3741_clocks_init();
    vtmem_init();
    vcm_init();
    msg_init();
    msg_echo_set(0);
  }
  void SetUp() override {
    // Every test starts from a recorder that is not initialised; a second initialise without this
    // reset would return 2.
    vtflrec_usb_reset();
    reports.clear();
    msg_debug_hook_set(capture);
    exited = -1;
    vt3741_exit = take_exit;
    vtflrec_usb_time = test_clock;
    now = 10.0;
    // Kept because a test lowers them to play older hardware; TearDown puts them back for the
    // tests that follow.
    version = vt3741_cfg_section->version;
    revision = vt3741_cfg_section->revision;
  }
  void TearDown() override {
    vt3741_exit = exit;
    vt3741_cfg_section->version = version;
    vt3741_cfg_section->revision = revision;
    msg_debug_hook_set(nullptr);
  }
  // Enters a variable that must be accepted and returns its id. Ids are given from 1 upwards in
  // the order of entry.
  static uint16_t add(const char* name, uint16_t type = 1) {
    uint16_t id = 0;
    EXPECT_EQ(vtflrec_usb_add_variable(name, type, &id), 0) << name;
    return id;
  }
  uint32_t version = 0, revision = 0;
};

TEST_F(UsbFlrec, OlderHardwareReportsMessage1000AndStops) {
  vt3741_cfg_section->version = 1;
  vt3741_cfg_section->revision = 19;
  // The result is not looked at: with the real exit this call would not return.
  vtflrec_usb_initialize(0, 3);
  EXPECT_EQ(exited, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message_class, MSG_CLASS_ERROR);
  EXPECT_EQ(reports[0].module, 5);
  EXPECT_EQ(reports[0].number, 1000);
  EXPECT_EQ(reports[0].text, "The hardware version does not support remote in");
  EXPECT_EQ(gUsbFlightRecorderActive, 0);
}

TEST_F(UsbFlrec, InitialisationArguments) {
  struct {
    uint16_t mode, number;
    int result;
  } cases[] = {{2, 3, 6}, {0, 0, 7}, {1, 257, 7}, {1, 256, 0}, {0, 3, 2}};
  // The order of the cases matters. The first three are refused and leave the recorder
  // uninitialised, 256 is the largest number accepted, and the last pair, valid in itself, gets 2
  // only because the fourth has already succeeded.
  for (auto& c : cases) EXPECT_EQ(vtflrec_usb_initialize(c.mode, c.number), c.result) << c.mode << " " << c.number;
  EXPECT_EQ(gUsbFlightRecorderActive, 1);
}

TEST_F(UsbFlrec, AdminRecordIsTheDataBlockOfEntry0x1210) {
  ASSERT_EQ(vtflrec_usb_initialize(1, 3), 0);
  const auto* table = static_cast<const uint32_t*>(sim_board_to_ptr(ZPR_USBFLREC_TABLE));
  // A fresh table is all ones; a variable's entry then overwrites part of it.
  for (uint32_t i = 0; i < ZPR_USBFLREC_TABLE_SIZE / 4; ++i) ASSERT_EQ(table[i], 0xFFFFFFFFu) << i;
  const vcm_module_descriptor_struct* e = vcm_module_find(ZPR_USBFLREC_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  while (const auto* later = vcm_module_find(ZPR_USBFLREC_VCM_ID, e)) e = later;  // this case's entry
  EXPECT_STREQ(const_cast<const char*>(e->name), "USB Flight Recorder");
  EXPECT_EQ(e->version_word, 0x0100000Fu);
  ASSERT_EQ(e->data_size, 24u);
  uint32_t block[6];
  std::memcpy(block, vcm_memory_ptr_get(e), 24);
  EXPECT_EQ(block[0], 1u);
  EXPECT_EQ(block[1], 3u);
  EXPECT_EQ(block[2], 0x03680000u);
  EXPECT_EQ(block[3], 0x03688000u);
  EXPECT_EQ(block[5] >> 24, 0xFBu);
  EXPECT_EQ(std::memcmp(block, &vtflrec_usb_admin, 24), 0);
  // The area less a 16-byte header, in records of 8 bytes: (1540096 - 16) / 8 = 192510.
  EXPECT_EQ(gVtFlRecUsb.fifo->capacity, (0x178000u - 16) / 8);
  EXPECT_EQ(gVtFlRecUsb.fifo->element_size, 8u);
}

TEST_F(UsbFlrec, NamesAreCutAt121CharactersAndEnteredOnce) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 10), 0);
  const std::string n121(121, 'a'), n130 = std::string(121, 'b') + "123456789";
  EXPECT_EQ(add(n121.c_str(), 0x12), 1);
  EXPECT_EQ(add(n130.c_str()), 2);
  uint16_t id = 0;
  EXPECT_EQ(vtflrec_usb_add_variable(n121.c_str(), 1, &id), 3);
  EXPECT_EQ(vtflrec_usb_add_variable((std::string(121, 'b') + "x").c_str(), 1, &id), 3);  // the same once cut
  const auto* e = static_cast<const uint8_t*>(sim_board_to_ptr(ZPR_USBFLREC_TABLE));
  uint16_t type_id;
  std::memcpy(&type_id, e + 4, 2);
  // The type is in the high byte and the id in the low one: type 0x12 with id 1 gives 0x1201.
  EXPECT_EQ(type_id, 0x1201u);
  for (int k = 0; k < 61; ++k) {
    uint16_t w;
    std::memcpy(&w, e + 6 + 2 * k, 2);
    EXPECT_EQ(w, k < 60 ? 0x6161u : 0x6100u) << k;  // first character in the high byte, 0 last
  }
  // The 61 name words start at offset 6 and end at 6 + 122 = 128. The four bytes from there must
  // still hold the fill, so neither the first name nor the second variable's entry may write them.
  uint32_t untouched;
  std::memcpy(&untouched, e + 128, 4);
  EXPECT_EQ(untouched, 0xFFFFFFFFu);
}

TEST_F(UsbFlrec, At250VariablesTheTableIsFull) {
  // Room for 256 is asked for, yet 250 is the limit: the id shares its byte with the record marks,
  // such as 0xFC and 0xFE.
  ASSERT_EQ(vtflrec_usb_initialize(0, 256), 0);
  for (int i = 1; i <= 250; ++i) ASSERT_EQ(add(("v" + std::to_string(i)).c_str()), i);
  uint16_t id = 0;
  EXPECT_EQ(vtflrec_usb_add_variable("one more", 1, &id), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message_class, MSG_CLASS_INFO);
  EXPECT_EQ(reports[0].number, 0);
  EXPECT_EQ(reports[0].text, "The maximum number of flight recorder variables has been exceeded!");
}

TEST_F(UsbFlrec, Ids0And251) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 3), 0);
  now = 11.0;
  EXPECT_EQ(vtflrec_usb_write_int32(251, 7), 5);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "The index = 251 of the variable is invalid, has to be between 0 and 250!");
  // No variable has been entered, and ids 0 and 250 are still taken: a write checks the id against
  // the fixed limit, not against the table.
  EXPECT_EQ(vtflrec_usb_write_int32(0, -2), 0);
  EXPECT_EQ(vtflrec_usb_write_float32(250, 1.5f), 0);
  EXPECT_EQ(drain(), (std::vector<Record>{{0xFFFFFFFEu, t24(1.0)}, {bits(1.5f), 250u << 24 | t24(1.0)}}));
}

TEST_F(UsbFlrec, TimeRecordsAtTheHalfAndTheHighWord) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 3), 0);
  const double start = now;
  // A time record precedes the value when the tick count has entered another half of its low 32
  // bits, about every 171.8 s. Its w0 is the high word and bit 23 of w1 the half. At 343.7 s the
  // low word has wrapped once, giving {1, 0xFE000000}; 859.2 s is two wraps and a second half,
  // giving {2, 0xFE800000}.
  struct {
    double at;
    std::vector<Record> records;
  } steps[] = {
      {1.0, {{1u, 1u << 24 | t24(1.0)}}},  // under 2^31 ticks: no time record
      {171.7, {{2u, 1u << 24 | t24(171.7)}}},
      {171.9, {{0u, 0xFE800000u}, {3u, 1u << 24 | t24(171.9)}}},
      {300.0, {{4u, 1u << 24 | t24(300.0)}}},
      {343.7, {{1u, 0xFE000000u}, {5u, 1u << 24 | t24(343.7)}}},
      {515.5, {{1u, 0xFE800000u}, {6u, 1u << 24 | t24(515.5)}}},
      // Silent for more than 2^32 ticks, back in the same half: the high word still moves.
      {859.2, {{2u, 0xFE800000u}, {7u, 1u << 24 | t24(859.2)}}},
  };
  uint32_t value = 0;
  for (auto& s : steps) {
    now = start + s.at;
    ASSERT_EQ(vtflrec_usb_write_int32(1, static_cast<int32_t>(++value)), 0);
    EXPECT_EQ(drain(), s.records) << s.at;
  }
}

TEST_F(UsbFlrec, ThreeFailedWritesThenALostValuesRecordWith2) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 3), 0);
  now = 12.0;
  leave_room(0);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(vtflrec_usb_write_int32(1, k), 4);
  leave_room(1);  // a value alone fits, not the lost-values record before it
  EXPECT_EQ(vtflrec_usb_write_int32(1, 2), 4);
  // All three refusals are counted here, while the lost-values record below carries 2; the two
  // numbers are not interchangeable.
  EXPECT_EQ(gVtFlRecUsb.failed_writes, 3u);
  drain();
  EXPECT_EQ(vtflrec_usb_write_int32(1, 9), 0);
  EXPECT_EQ(drain(), (std::vector<Record>{{2u, 0xFC000000u | t24(2.0)}, {9u, 1u << 24 | t24(2.0)}}));
  // The lost-values record is written once; the next value goes out alone.
  EXPECT_EQ(vtflrec_usb_write_int32(1, 10), 0);
  EXPECT_EQ(drain(), (std::vector<Record>{{10u, 1u << 24 | t24(2.0)}}));
}

TEST_F(UsbFlrec, AFullFifoWithATimeRecordDueKeepsTheTime) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 3), 0);
  const double start = now;
  now = start + 172.0;  // the time record is due
  leave_room(1);        // room for the value, not for the time record before it
  EXPECT_EQ(vtflrec_usb_write_int32(1, 1), 4);
  drain();
  now = start + 172.5;
  EXPECT_EQ(vtflrec_usb_write_int32(1, 2), 0);
  // The refused write must not use up the time record that was due. It comes first, since the
  // records after it are read against it, and the lost-values record bears the time of the write
  // that got through, not of the loss.
  EXPECT_EQ(drain(),
            (std::vector<Record>{{0u, 0xFE800000u}, {1u, 0xFC000000u | t24(172.5)}, {2u, 1u << 24 | t24(172.5)}}));
}

TEST_F(UsbFlrec, FixedSizeFifoBounds) {
  alignas(8) static uint8_t area[16 + 3 * 8];
  // 23 bytes leave 7 after the 16-byte header, less than one element, so there is no FIFO; 24
  // bytes hold exactly one.
  EXPECT_EQ(vt_fixedsize_fifo_init(8 + 15, area, 8), nullptr);
  vt_fixedsize_fifo* f = vt_fixedsize_fifo_init(8 + 16, area, 8);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->capacity, 1u);
  EXPECT_TRUE(vt_fixedsize_fifo_is_initialized(24, area, 8));
  EXPECT_FALSE(vt_fixedsize_fifo_is_initialized(32, area, 8));  // another capacity
  EXPECT_FALSE(vt_fixedsize_fifo_is_initialized(24, area, 4));
  f = vt_fixedsize_fifo_init(sizeof area, area, 8);
  const uint64_t in[4] = {1, 2, 3, 4};
  // A write that does not fit whole is cut, not refused: three of the four elements go in.
  EXPECT_EQ(vt_fixedsize_fifo_write(f, 4, in), 3u);
  EXPECT_EQ(vt_fixedsize_fifo_free(f), 0u);
  uint64_t out[4] = {};
  EXPECT_EQ(vt_fixedsize_fifo_read(f, 2, out), 2u);
  EXPECT_EQ(vt_fixedsize_fifo_write(f, 1, in + 3), 1u);  // slot 0 again
  EXPECT_EQ(vt_fixedsize_fifo_read(f, 4, out), 2u);
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(out[1], 4u);
  f->write_count = f->read_count + 4;  // more held than the capacity: a damaged header
  EXPECT_EQ(vt_fixedsize_fifo_read(f, 4, out), 0u);
  EXPECT_EQ(vt_fixedsize_fifo_available(f), 0u);
  EXPECT_FALSE(vt_fixedsize_fifo_is_initialized(sizeof area, area, 8));
  uint32_t words[4] = {1, 1, 1, 1};
  // 7 / 4 gives one whole word, so the second word must stay as it was.
  memset32(words, 0xA5A5A5A5u, 7);  // byte count / 4 words
  EXPECT_EQ(words[0], 0xA5A5A5A5u);
  EXPECT_EQ(words[1], 1u);
}

TEST_F(UsbFlrec, MessageFifoHolds68AndTheBackgroundTakesThreeAPass) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 3), 0);
  ASSERT_EQ(vt_usb_flrec_msg_init(1), 0);
  EXPECT_EQ(pMsgFifo->capacity, 68u);
  // Classes run 1, 2, 3, 4 in turn, so the first pass shows information, warning and error, and
  // the second starts with class 4.
  for (int k = 0; k < 68; ++k) ASSERT_EQ(vt_usb_flrec_msg_send(1 + k % 4, 100 + k, "message %d", k), 0) << k;
  EXPECT_EQ(vt_usb_flrec_msg_send(1, 999, "no room"), -1);
  vt_usb_flrec_msg_background();
  ASSERT_EQ(reports.size(), 3u);
  const int classes[] = {MSG_CLASS_INFO, MSG_CLASS_WARNING, MSG_CLASS_ERROR};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(reports[k].message_class, classes[k]);
    EXPECT_EQ(reports[k].module, 5);
    EXPECT_EQ(reports[k].number, 100 + k);
    EXPECT_EQ(reports[k].text, "message " + std::to_string(k));
  }
  vt_usb_flrec_msg_background();
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[3].message_class, MSG_CLASS_INFO);  // class 4: information
  // Attaching again keeps what is held.
  ASSERT_EQ(vt_usb_flrec_msg_init(0), 0);
  // Two passes took six of the 68.
  EXPECT_EQ(vt_fixedsize_fifo_available(pMsgFifo), 62u);
}

TEST_F(UsbFlrec, MessageTextsAreTakenWithinTheirFieldVerbatim) {
  ASSERT_EQ(vtflrec_usb_initialize(0, 3), 0);
  vt_usb_flrec_msg_init(1);
  ASSERT_EQ(vt_usb_flrec_msg_send(2, 7, "%s", std::string(150, 'x').c_str()), 0);
  struct zpr_usbflrec_msg m;
  // The text field is 112 bytes with no zero in it, so the reader has to stop at the field's end
  // by itself. Texts sent from this side are cut earlier, at 109 characters.
  std::memset(&m, 'y', sizeof m);  // a controller that leaves no terminator
  m.message_class = 3;
  m.number = 8;
  ASSERT_EQ(vt_fixedsize_fifo_write(pMsgFifo, 1, &m), 1u);
  // Formatting once leaves "100% %s done". Were the stored text used as a format again on its way
  // out, the remaining %s would read an argument that is not there.
  ASSERT_EQ(vt_usb_flrec_msg_send(1, 9, "100%% %%s %s", "done"), 0);
  vt_usb_flrec_msg_background();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].text, std::string(109, 'x'));
  EXPECT_EQ(reports[1].text, std::string(112, 'y'));
  EXPECT_EQ(reports[2].text, "100% %s done");
}

TEST_F(UsbFlrec, InactiveRecorderLeavesTheMessageFifoAlone) {
  // SetUp has only reset the recorder, so this pass must return without attaching to a message
  // FIFO.
  vt_usb_flrec_msg_background();
  EXPECT_EQ(pMsgFifo, nullptr);
  EXPECT_EQ(vtflrec_usb_write_int32(1, 1), VTFLREC_USB_NOT_INITIALIZED);
}

}  // namespace
