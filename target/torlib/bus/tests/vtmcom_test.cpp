// Master/slave channels against the slave stand-in through a CAN board's dual-port
// memory in a bus slot: command ring space and write order, the registration handshake on
// the board's clock, result drains, the word FIFOs and their semaphore, firmware versions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "int3626.h"
#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vt3626_regs.h"
#include "vtmcom_fixture.hpp"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

using namespace vtmcom_test;

namespace {

// The CAN board's channel set.
constexpr uint32_t kA = 0, kC = 7, kN = 512, kD = 1;

// Fixture for the command and data channels. Each test gets freshly opened board memory and a
// channel set over it, so ring positions and entry numbers start over; the tests rely on this when
// they expect the first added entry to be number 1.
class Mcom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    // The memory has to be open before the set is made over it, with the same four layout values,
    // since both sides work out ring and cell positions from them.
    dpm_open(kA, kC, kN, kD);
    set = open_set(kA, kC, kN, kD);
    ASSERT_NE(set, nullptr);
  }
  void TearDown() override {
    // Several tests make the clock advance on every read. Left on, that step would distort the
    // times of whatever runs next in the process.
    sim_clock_set_read_increment(0);
    dpm_close();
  }
  vtmcom_channel_struct& ch(uint32_t i) { return *set[i]; }
  uint32_t word(uint32_t w) { return dpm().at(w); }
  // Registers a new function on a channel and returns the entry number it was given. The -1 passed
  // in asks for a new entry. The check is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value, so after a failure the caller may get -1 back.
  int32_t add_entry(uint32_t channel, uint32_t function, uint32_t receive_len, uint32_t send_len,
                    std::vector<uint32_t> params) {
    int32_t e = -1;
    EXPECT_EQ(vtmcom_register(set, channel, &e, function, receive_len, send_len, params.size(), params.data()), 0);
    return e;
  }
  vtmcom_set set = nullptr;
};

// With 7 channels of 512 words the command rings start at 0, the data rings at 3584, the data read
// cells at 7168, the command read cells at 7175 and the state cells at 7182. The second half fills
// the memory with a pattern first, so that a zero found afterwards must have been written by the
// init.
TEST_F(Mcom, InitLaysOutTheChannelsAndClearsRingsAndCells) {
  // Areas kind by kind: command rings, data rings, then the three cells of all channels.
  for (uint32_t i = 0; i < kC; ++i) {
    EXPECT_EQ(ch(i).cmd_ring, kN * i);
    EXPECT_EQ(ch(i).data_ring, kN * (kC + i));
    EXPECT_EQ(ch(i).data_read_cell, 2 * kN * kC + i);
    EXPECT_EQ(ch(i).cmd_read_cell, (2 * kN + 1) * kC + i);
    EXPECT_EQ(ch(i).state_cell, (2 * kN + 2) * kC + i);
    EXPECT_EQ(ch(i).entry_count, 1u);
    EXPECT_EQ(ch(i).entry_capacity, 8u);
    EXPECT_EQ(ch(i).word_mask, 0xFFFFFFFFu);
  }
  dpm_close();
  dpm_open(kA, kC, kN, kD);
  std::fill_n(dpm().mem, kWords, 0xDEADBEEFu);
  dpm_serving(false);
  ASSERT_EQ(vtmcom_init(&set, kA, port(), kC, kN, 1, kD, master_write, master_read), 0);
  // The range ends at word 7175, just behind the data read cells, so it covers both kinds of ring
  // and the cells the master publishes its read positions in.
  for (uint32_t w = 0; w < (2 * kN + 1) * kC; ++w) ASSERT_EQ(word(w), 0u) << w;
  for (uint32_t i = 0; i < kC; ++i) EXPECT_EQ(word(ch(i).state_cell), 0u);
  EXPECT_EQ(word(ch(0).cmd_read_cell), 0xDEADBEEFu);  // the slave's own
}

// The expected value is (read_cell / divider - write_pos - 1) modulo 512. For {1, 0, 5} that is
// -6, which wraps to 506; for {4, 40, 0} the cell stands for position 10 and 9 words are free.
struct SpaceCase {
  uint32_t divider, read_cell, write_pos, free;
};

// One word is kept free because equal positions mean an empty ring: if the last word could be
// filled too, full and empty would look the same.
TEST_F(Mcom, FreeSpaceLeavesOneWordAndScalesTheSlavesCell) {
  const SpaceCase cases[] = {
      {1, 0, 0, kN - 1},    {1, 10, 10, kN - 1}, {1, 10, 9, 0},     {1, 0, kN - 1, 0},
      {1, 5, 0, 4},         {1, 0, 5, kN - 6},   {4, 40, 0, 9},     {4, 0, 0, kN - 1},
      {4, 4 * 511, 0, 510}, {2, 6, 3, kN - 1},   {2, 7, 3, kN - 1},  // the remainder does not count
  };
  // The slave must not answer here, or it would move the read cell that each case sets by hand.
  dpm_serving(false);
  for (const auto& c : cases) {
    ch(2).divider = c.divider;
    ch(2).cmd_write_pos = c.write_pos;
    dpm().at(ch(2).cmd_read_cell) = c.read_cell;
    EXPECT_EQ(vtmcom_buffer_space(&ch(2)), c.free) << c.divider << " " << c.read_cell << " " << c.write_pos;
    // A word caught changing is read again.
    sim_dpm_transient(kSlot, ch(2).cmd_read_cell, c.read_cell + 3 * c.divider);
    // The transient value lies three positions further on, so a single unconfirmed read would give
    // a free space that is off by three.
    EXPECT_EQ(vtmcom_buffer_space(&ch(2)), c.free);
  }
}

// An empty ring has 511 free words. A plain command of 510 words needs 512 and is refused, one of
// 509 needs exactly 511 and fits. The variable-length form spends one more word on the length, so
// there 509 is already too many.
TEST_F(Mcom, ACommandFitsUpToTheLastFreeWordAndOtherwiseWritesNothing) {
  dpm_serving(false);  // nobody takes the commands
  std::vector<uint32_t> args(kN, 7);
  dpm().logging = true;
  EXPECT_EQ(vtmcom_send(set, 0, 9, kN - 2, args.data()), 4);
  EXPECT_EQ(vtmcom_var_send(set, 0, 9, kN - 3, args.data()), 4);
  EXPECT_TRUE(writes_of(dpm().log).empty());
  EXPECT_EQ(vtmcom_send(set, 0, 9, kN - 3, args.data()), 0);
  // Header at 0, payload at 1 to 509, end mark at 510. The write position stops on the end mark,
  // not behind it, because the next header goes into that word.
  EXPECT_EQ(ch(0).cmd_write_pos, kN - 2);
  EXPECT_EQ(vtmcom_buffer_space(&ch(0)), 1u);
  // Even a command without payload needs two words, and one is left.
  EXPECT_EQ(vtmcom_execute(set, 0, 1), 4);
  // Each form's need: the payload, the end mark and the header.
  struct Need {
    // Selects the call: 0 plain send, 1 variable-length send, 2 execute without data, 3 execute
    // with data. In form 3 the payload length comes from the entry, which is set up below with 6
    // words to send.
    int form;
    uint32_t n, need;
  } const needs[] = {{0, 5, 7}, {1, 5, 8}, {2, 0, 2}, {3, 6, 8}};
  int32_t e = -1;
  ASSERT_EQ(vtmcom_cmdtbl_write(&ch(1), &e, 0, 6), 0);
  for (const auto& n : needs) {
    // Each form is tried one word short of its need and then with exactly enough, so an error of
    // one in either direction shows.
    for (uint32_t free : {n.need - 1, n.need}) {
      ch(1).cmd_write_pos = 0;
      // With the write position at 0, a read cell of free + 1 leaves exactly free words, as one
      // word is held back.
      dpm().at(ch(1).cmd_read_cell) = free + 1;
      dpm().log.clear();
      int rc = n.form == 0   ? vtmcom_send(set, 1, 3, n.n, args.data())
               : n.form == 1 ? vtmcom_var_send(set, 1, 3, n.n, args.data())
               : n.form == 2 ? vtmcom_execute(set, 1, e)
                             : vtmcom_execute_data(set, 1, e, args.data());
      EXPECT_EQ(rc, free < n.need ? 4 : 0) << n.form << " " << free;
      // A refused command must leave no partial record behind, so the log has to be empty of
      // writes exactly when the space was short.
      EXPECT_EQ(writes_of(dpm().log).empty(), free < n.need);
    }
  }
}

// For w0 = 509 and the plain form, the payload goes to 510, 511, 0 and 1, the end mark to 2 and
// the header 0x8005 to 509. The header comes last because it makes the record visible: until then
// a slave polling position 509 finds no new command, and once it does, payload and end mark are in
// place.
TEST_F(Mcom, RecordsWrapToPositionZeroWithTheHeaderWrittenLastAtTheOldPosition) {
  dpm_serving(false);
  const uint32_t args[] = {11, 12, 13, 14};
  const uint32_t len[] = {4, 5};
  for (uint32_t w0 : {kN - 3, kN - 2, kN - 1}) {
    for (int var = 0; var < 2; ++var) {
      ch(3).cmd_write_pos = w0;
      // Equal read and write positions mean an empty ring, which gives room for either form
      // wherever the record starts.
      dpm().at(ch(3).cmd_read_cell) = w0;  // all free
      dpm().log.clear();
      dpm().logging = true;
      ASSERT_EQ(var ? vtmcom_var_send(set, 3, 5, 4, args) : vtmcom_send(set, 3, 5, 4, args), 0);
      dpm().logging = false;
      auto w = writes_of(dpm().log);
      // The two extra writes are the end mark and the header. An exact count also rules out a word
      // being written twice.
      ASSERT_EQ(w.size(), len[var] + 2);
      std::vector<uint32_t> payload(args, args + 4);
      // The variable-length form carries its word count, 4, in front of the payload.
      if (var) payload.insert(payload.begin(), 4);
      for (uint32_t k = 0; k < len[var]; ++k)
        EXPECT_EQ(w[k], (Access{'w', ch(3).cmd_ring + (w0 + 1 + k) % kN, payload[k]}));
      uint32_t end = (w0 + len[var] + 1) % kN;
      EXPECT_EQ(w[len[var]], (Access{'w', ch(3).cmd_ring + end, 0}));
      // Function number 5 together with bit 15.
      EXPECT_EQ(w.back(), (Access{'w', ch(3).cmd_ring + w0, 0x8005u}));
      EXPECT_EQ(ch(3).cmd_write_pos, end);
    }
  }
}

// One answer of the slave to a registration: which state word it gives and how long it waits, and
// what the call must return. The time window is 10 ms wide, which leaves the polling about 100
// clock reads of slack.
struct AckCase {
  const char* what;
  double after_s;
  uint32_t state;  // the slave's answer, 0xFFFFFFFF none
  int result;
  double min_s, max_s;  // board time the call took
};

// The limit lies at one second. An answer after 0.9 s is still accepted, one after 1.2 s comes too
// late and gives the same 7 as silence. A refusal ends the wait at once with its own code.
TEST_F(Mcom, RegistrationWaitsForTheSlavesAnswerOnTheBoardsClock) {
  const AckCase cases[] = {
      {"prompt", 0.0, 12, 0, 0.0, 0.01},          {"late", 0.9, 12, 0, 0.9, 0.91},
      {"silent", 0.0, 0xFFFFFFFFu, 7, 1.0, 1.01}, {"no memory", 0.5, 10, 8, 0.5, 0.51},
      {"overflow", 0.0, 11, 9, 0.0, 0.01},        {"too late", 1.2, 12, 7, 1.0, 1.01},
  };
  // The polling loop moves the clock by reading it, so a one-second time-out takes about 10000
  // reads and does not depend on how fast the host is.
  sim_clock_set_read_increment(100000);  // 100 us per clock read
  int32_t entry = -1;
  for (const auto& c : cases) {
    dpm_script([&](sim_mslave_script& s) { s.ack_after_s = c.after_s; });
    dpm_script([&](sim_mslave_script& s) { s.ack_state = c.state; });
    // A refused registration leaves the slave's code in the cell, so it has to be cleared before
    // the next case.
    dpm().at(ch(0).state_cell) = 0;
    double t0 = board_seconds();
    const uint32_t params[] = {2};
    // The first round passes -1 and gets entry 1. Later rounds pass that 1 back and so reuse the
    // same entry, also after rounds that failed.
    EXPECT_EQ(vtmcom_register(set, 0, &entry, SIM_MSLAVE_FN_COUNTER, 2, 0, 1, params), c.result) << c.what;
    double took = board_seconds() - t0;
    EXPECT_GE(took, c.min_s) << c.what;
    EXPECT_LE(took, c.max_s) << c.what;
    // The master clears the cell after a success. After a time-out it is still 0, as no answer has
    // arrived by then, and after a refusal the code stays for a later error read.
    EXPECT_EQ(word(ch(0).state_cell), c.result == 0 ? 0u : c.result == 7 ? 0u : c.state) << c.what;
  }
  EXPECT_EQ(entry, 1);  // re-registered, not added again
  // The count starts at 1, so one added entry makes 2.
  EXPECT_EQ(ch(0).entry_count, 2u);
  // A channel beyond the set writes nothing and leaves the entry as it is.
  dpm().log.clear();
  dpm().logging = true;
  int32_t fresh = -1;
  EXPECT_EQ(vtmcom_register(set, kC, &fresh, 1, 2, 0, 0, nullptr), 2);
  // The whole log is compared, not just its writes, so the channel number must be checked before
  // the memory is touched.
  EXPECT_TRUE(dpm().log.empty());
  EXPECT_EQ(fresh, -1);
}

// The slave stays silent, so the registration polls for its full second while a timer interrupt
// falls due every 10 ms. If the wait kept interrupts locked, the handler would not get to run and
// the count would stay near zero.
TEST_F(Mcom, TheAcknowledgeWaitLetsInterruptsIn) {
  // Static, because the handler is a plain function pointer and its lambda cannot capture a local.
  // It therefore keeps its value between runs and is set back to 0 here.
  static std::atomic<uint32_t> ticks;
  ticks = 0;
  vt3626_set_interrupt_vector(
      VT3626_INT_TIMER_D,
      [](void) {
        ticks++;
        vt3626_reset_interrupt_flag(VT3626_INT_TIMER_D);
      },
      1);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_D);
  ASSERT_EQ(sim_timer_start(SIM_TIMER_D, 10000000, 1, VT3626_INT_TIMER_D), 0);  // every 10 ms
  uint32_t seen_in_wait = 0;
  // Runs on each access to the board memory, which the polling makes again and again. Sampling the
  // count here shows ticks that arrived during the wait, not ones delivered after the call
  // returned.
  dpm().on_access = [&] {
    sim_clock_advance(0);  // fire what the polling's clock reads made due
    seen_in_wait = ticks.load();
  };
  sim_clock_set_read_increment(100000);
  dpm_script([&](sim_mslave_script& s) { s.ack_state = 0xFFFFFFFFu; });
  int32_t e = -1;
  EXPECT_EQ(vtmcom_register(set, 0, &e, 1, 1, 0, 0, nullptr), 7);
  sim_timer_stop(SIM_TIMER_D);
  vt3626_disable_hardware_int(VT3626_INT_TIMER_D);
  // The hook refers to a local of this test and must be gone before the function returns.
  dpm().on_access = nullptr;
  EXPECT_GE(seen_in_wait, 50u);  // about 100 periods passed during the second
}

// A read first drains the ring into the entry's buffer and then reports how many results had
// arrived: 5 for none, 0 for one, 6 for more than one. The caller's array is filled from the
// buffer, which holds the newest result.
TEST_F(Mcom, ResultsCountNewDataAndOverwrittenData) {
  int32_t e = add_entry(1, SIM_MSLAVE_FN_COUNTER, 3, 0, {3});
  ASSERT_EQ(e, 1);
  uint32_t out[3] = {};
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 5);
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 6);  // two results, the older one overwritten
  EXPECT_EQ(out[0], 1u);                           // the second call
  EXPECT_EQ(out[1], sim_mslave_stream_word(e, 1, 1));
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 5);
  EXPECT_EQ(out[0], 1u);  // the buffer still holds the latest
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 0);
  EXPECT_EQ(out[0], 2u);
  // The slave learns of freed space through this cell, so it has to follow the master's own read
  // position.
  EXPECT_EQ(word(ch(1).data_read_cell), ch(1).data_read_pos);
  // Three results were taken, each a header and three data words.
  EXPECT_EQ(ch(1).data_read_pos, 3 * 4u);
  EXPECT_EQ(vtmcom_data_read(set, 1, 2, out), 3);  // not registered
  EXPECT_EQ(vtmcom_data_read(set, kC, e, out), 2);
}

// A slave that writes only the channel's own cells. A variable-length record whose header
// names no entry is stepped over by its length word: reported once, and the records after
// it arrive. A fixed-length one cannot be parsed past: the channel is refused with a
// message, and every later drain says so again.
TEST_F(Mcom, AnUnknownHeaderIsSteppedOverOrRefusesTheChannel) {
  const uint32_t beyond = (2 * kN + 3) * kC;  // the first word after the channels' cells
  // Marks the words behind the last cell, which are checked again at the end to show that neither
  // side wrote past the channel area.
  for (uint32_t w = beyond; w < beyond + kC; ++w) dpm().at(w) = 0x5EEDu;
  int32_t v = add_entry(2, SIM_MSLAVE_FN_ECHO, 4, 3, {3, 4});
  uint32_t out[4];
  // The setting spoils one record, not every later one: of the two sent below, the first carries
  // the unknown header and the second is intact.
  dpm_script([&](sim_mslave_script& s) { s.bad_header = 0x0077; });
  const uint32_t sent[] = {1, 2, 3}, again[] = {4, 5, 6};
  ASSERT_EQ(vtmcom_execute_data(set, 2, v, sent), 0);
  ASSERT_EQ(vtmcom_execute_data(set, 2, v, again), 0);
  EXPECT_EQ(vtmcom_data_read_varlen(set, 2, v, out), 13);
  EXPECT_EQ(vtmcom_data_read_varlen(set, 2, v, out), 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(word(ch(2).data_read_cell), ch(2).data_read_pos);
  // The single-record form steps over it the same way.
  dpm_script([&](sim_mslave_script& s) { s.bad_header = 0x0077; });
  ASSERT_EQ(vtmcom_execute_data(set, 2, v, sent), 0);
  ASSERT_EQ(vtmcom_execute_data(set, 2, v, again), 0);
  int32_t got = 0;
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 2, 4, out, &got), 13);
  // The unknown header itself is handed back in place of an entry number, so that the caller can
  // report it.
  EXPECT_EQ(got, 0x77);
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 2, 4, out, &got), 0);
  EXPECT_EQ(got, v);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{4, 5, 6}));
  // Both records are used up, the unknown one included.
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 2, 4, out, &got), 5);

  ktest::MessageCapture messages;
  int32_t e = add_entry(5, SIM_MSLAVE_FN_COUNTER, 2, 0, {2});
  dpm_script([&](sim_mslave_script& s) { s.bad_header = 0x0077; });
  ASSERT_EQ(vtmcom_execute(set, 5, e), 0);
  ASSERT_EQ(vtmcom_execute(set, 5, e), 0);
  // The position before the first drain. It must not move, since without a length the start of the
  // next record cannot be found.
  const uint32_t at = ch(5).data_read_pos;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(vtmcom_data_read(set, 5, e, out), 13) << k;
  EXPECT_EQ(ch(5).data_read_pos, at);
  // The return code comes back on each of the three drains, but the message is sent once, so a
  // cyclic caller does not flood the log.
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0].module, 5);
  EXPECT_NE(messages.messages()[0].text.find("names no registered entry (header 0x77)"), std::string::npos)
      << messages.messages()[0].text;
  for (uint32_t w = beyond; w < beyond + kC; ++w) EXPECT_EQ(word(w), 0x5EEDu) << w;
}

// The entry's buffer holds 4 words, but the slave answers with 5, 7 and 304. The first 4 must
// arrive and the rest must be dropped while the read position still passes over the whole record,
// or the next round would start in the middle of old data.
TEST_F(Mcom, AnOversizedRecordFillsTheBufferAndNothingBeyond) {
  int32_t v = add_entry(3, SIM_MSLAVE_FN_ECHO, 4, 4, {4, 4});
  // One guard word in front, 4 words of buffer, 5 guard words behind. The entry is pointed at the
  // second word, so index 0 and indexes 5 to 9 must keep their pattern.
  uint32_t guarded[4 + 2 + 4];
  for (auto& g : guarded) g = 0x6A6A6A6Au;
  // Kept so that the entry can get its own buffer back at the end; the guarded array lives on this
  // function's stack.
  uint32_t* own = ch(3).entries[v]->data;
  ch(3).entries[v]->data = guarded + 1;
  for (uint32_t extra : {1u, 3u, 300u}) {
    dpm_script([&](sim_mslave_script& s) { s.oversize = extra; });
    const uint32_t sent[] = {21, 22, 23, 24};
    ASSERT_EQ(vtmcom_execute_data(set, 3, v, sent), 0);
    // One word longer than the entry's receive length, to catch a copy to the caller that uses the
    // record's length.
    uint32_t out[4 + 1] = {0, 0, 0, 0, 0x5A5A5A5Au};
    EXPECT_EQ(vtmcom_data_read_varlen(set, 3, v, out), 0);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{21, 22, 23, 24}));
    EXPECT_EQ(out[4], 0x5A5A5A5Au);
    EXPECT_EQ(guarded[0], 0x6A6A6A6Au);
    for (uint32_t k = 5; k < 10; ++k) EXPECT_EQ(guarded[k], 0x6A6A6A6Au) << k;
    EXPECT_EQ(ch(3).data_read_pos, word(ch(3).data_read_cell));
    EXPECT_LT(ch(3).data_read_pos, kN);
  }
  ch(3).entries[v]->data = own;
}

// This form bypasses the entry's buffer: the entry is registered with 2 words, yet records of 5
// and 8 words arrive whole. The size the caller passes is the one that limits the copy.
TEST_F(Mcom, OneVariableRecordGoesStraightToTheCaller) {
  int32_t v = add_entry(4, SIM_MSLAVE_FN_ECHO, 2, 5, {5, 8});
  for (uint32_t n : {0u, 1u, 5u}) {
    dpm_script([&](sim_mslave_script& s) {
      s.oversize = n == 5 ? 3 : 0;
    });  // records longer than the entry's buffer come whole
    uint32_t len = n == 5 ? 8 : 5;
    std::vector<uint32_t> sent = {n, n + 1, n + 2, n + 3, n + 4};
    ASSERT_EQ(vtmcom_execute_data(set, 4, v, sent.data()), 0);
    std::vector<uint32_t> out(len + 1, 0xEEEEEEEEu);
    int32_t got = -1;
    uint32_t before = ch(4).data_read_pos;
    // One word too few gives 14 and leaves the record in the ring, so the caller can try again
    // with a larger array. The entry number is already filled in at this point.
    EXPECT_EQ(vtmcom_get_entry_varlen(set, 4, len - 1, out.data(), &got), 14);
    EXPECT_EQ(got, v);
    EXPECT_EQ(ch(4).data_read_pos, before);
    EXPECT_EQ(vtmcom_get_entry_varlen(set, 4, len, out.data(), &got), 0);
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(out[k], sent[k]);
    EXPECT_EQ(out[len], 0xEEEEEEEEu);
    // Header, length word and payload: 7 words for a record of 5, 10 for one of 8.
    EXPECT_EQ(ch(4).data_read_pos, (before + len + 2) % kN);
    EXPECT_EQ(word(ch(4).data_read_cell), ch(4).data_read_pos);
    EXPECT_EQ(ch(4).entries[v]->new_data, 0u);  // the entry is not touched
    EXPECT_EQ(vtmcom_get_entry_varlen(set, 4, len, out.data(), &got), 5);
  }
}

// The codes are not a plain offset from the states: 13 gives 12, while 14 and 1 share 11. State
// 12, which a registration takes as its success, reads as 10 here.
TEST_F(Mcom, SlaveStatesTranslate) {
  const std::pair<uint32_t, int> table[] = {{0, 0}, {10, 8}, {11, 9}, {12, 10}, {13, 12}, {14, 11}, {1, 11}};
  dpm_serving(false);
  for (auto [state, code] : table) {
    dpm().at(ch(5).state_cell) = state;
    int got = -1;
    vtmcom_slave_error_read(set, 5, &got);
    EXPECT_EQ(got, code) << state;
  }
  vtmcom_slave_error_clear(set, 5);
  EXPECT_EQ(word(ch(5).state_cell), 0u);
}

// Entry 0 is taken from the start, so the first 8 slots have room for entries 1 to 7. Entry 8
// brings the table to 16 slots and entry 16 to 24, which is enough for entry 20.
TEST_F(Mcom, EntryTableGrowsByEight) {
  dpm_serving(false);
  for (int k = 1; k <= 20; ++k) {
    int32_t e = -1;
    ASSERT_EQ(vtmcom_cmdtbl_write(&ch(6), &e, k % 3, 1), 0);
    EXPECT_EQ(e, k);
  }
  EXPECT_EQ(ch(6).entry_capacity, 24u);
  int32_t e = 20;
  // Pretends that results are waiting. Writing the entry again must discard them, as they belong
  // to the old receive length.
  ch(6).entries[20]->new_data = 3;
  ASSERT_EQ(vtmcom_cmdtbl_write(&ch(6), &e, 6, 2), 0);
  EXPECT_EQ(ch(6).entries[20]->receive_len, 6u);
  EXPECT_EQ(ch(6).entries[20]->new_data, 0u);
  // Neither 0 nor 21 names an added entry, although 21 would be the next one: new entries come
  // from passing -1, not from guessing the number.
  for (int32_t bad : {0, 21, 1000}) {
    e = bad;
    EXPECT_EQ(vtmcom_cmdtbl_write(&ch(6), &e, 1, 1), 3);
  }
}

// ---- FIFOs ------------------------------------------------------------------------------------

class Fifo : public ::testing::Test {
 protected:
  static constexpr uint32_t kBase = 7296, kCount = 2, kLen = 16;
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    dpm_open(0, 1, 16, 1);
    dpm_fifos(kBase, kCount, kLen);
    ASSERT_EQ(vtmcom_fifo_init(&table, kBase, port(), kCount, kLen, 1, 1, master_write, master_read), 0);
    dpm_reset();
  }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    dpm_close();
  }
  vtmcom_fifo_struct* table = nullptr;
};

// The slave sends back what it receives. Six rounds of 3, 5, 7, 9, 11 and 13 values add up to 48
// words, three times the ring length, so both rings wrap several times.
TEST_F(Fifo, ValuesComeBackAcrossTheRingsEnd) {
  // The four rings take 64 words, so the cells start at 7360, two words for each kind. The
  // semaphores are the seventh kind, which puts that of FIFO 1 at 7360 + 12 + 1 = 7373.
  EXPECT_EQ(table[1].cell[VTMCOM_FIFO_SEMAPHORE], kBase + 1 + kCount * (2 * kLen + 6));
  EXPECT_EQ(table[1].rx_ring, kBase + kLen * (kCount + 1));
  uint16_t next = 1;
  uint16_t expect = 1;
  for (int round = 0; round < 6; ++round) {
    uint32_t n = 3 + round * 2;  // 3 .. 13 values, past the end of the 16-word rings
    // Everything written so far has been taken, and one word stays free as in the command rings.
    EXPECT_EQ(vtmcom_fifo_transmit_space_get(table, 1), kLen - 1);
    std::vector<uint16_t> values(n);
    for (auto& v : values) v = next++ * 0x0101u;
    ASSERT_EQ(vtmcom_fifo_write(table, 1, n, values.data()), 0);
    ASSERT_EQ(vtmcom_fifo_receive_count_get(table, 1), n);
    std::vector<uint16_t> got(n);
    ASSERT_EQ(vtmcom_fifo_read(table, 1, n, got.data()), 0);
    for (auto g : got) EXPECT_EQ(g, static_cast<uint16_t>(expect++ * 0x0101u));
    EXPECT_EQ(vtmcom_fifo_receive_count_get(table, 1), 0u);
  }
  EXPECT_EQ(vtmcom_fifo_receive_count_get(table, 0), 0u);
  ASSERT_EQ(vtmcom_fifo_clear(table, 1), 0);
  EXPECT_EQ(table[1].tx_write_pos, 0u);
  EXPECT_EQ(vtmcom_fifo_write(table, kCount, 1, &next), 2);
}

// What the master reads is the slave's error word XOR the acknowledge word. With errors 5 and
// acknowledge 0 it sees 5; clearing bit 0 makes the acknowledge word 1 and leaves 4. Clearing
// flips bits instead of setting them, so it should be given bits that currently read as set.
TEST_F(Fifo, ErrorBitsAreAcknowledgedByToggling) {
  uint32_t bits = 0;
  dpm_script([&](sim_mslave_script& s) { s.fifo_error = 0x0005; });
  vtmcom_fifo_error_read(table, &bits);
  EXPECT_EQ(bits, 0x5u);
  vtmcom_fifo_error_clear(table, 0x1);
  vtmcom_fifo_error_read(table, &bits);
  EXPECT_EQ(bits, 0x4u);
  EXPECT_EQ(dpm().at(table[0].cell[VTMCOM_FIFO_ERROR_ACK]), 0x1u);
  dpm_script([&](sim_mslave_script& s) { s.fifo_error = 0x0004; });  // the slave withdrew bit 0: it reads as new again
  vtmcom_fifo_error_read(table, &bits);
  EXPECT_EQ(bits, 0x5u);
  // The acknowledge word goes from 1 to 4, which equals the slave's word, so nothing is left. Bit
  // 16 must not get into it.
  vtmcom_fifo_error_clear(table, 0x10005);  // only 16 bits count
  vtmcom_fifo_error_read(table, &bits);
  EXPECT_EQ(bits, 0x0u);
}

// Clearing a semaphore that is not held gives 200. Taking one that the slave keeps polls for 1000
// s of board time before it gives up with 7, and interrupts must be served during all that time.
TEST_F(Fifo, SemaphoreHeldBySlaveTimesOutWhileInterruptsRun) {
  static std::atomic<uint32_t> ticks;
  ticks = 0;
  EXPECT_EQ(vtmcom_fifo_semaphore_clear(table, 0), 200);
  EXPECT_EQ(vtmcom_fifo_semaphore_set(table, 0), 0);
  EXPECT_EQ(dpm().at(table[0].cell[VTMCOM_FIFO_SEMAPHORE]), 1u);
  EXPECT_EQ(vtmcom_fifo_semaphore_clear(table, 0), 0);
  EXPECT_EQ(vtmcom_fifo_semaphore_clear(table, 0), 200);

  vt3626_set_interrupt_vector(
      VT3626_INT_TIMER_D,
      [](void) {
        ticks++;
        vt3626_reset_interrupt_flag(VT3626_INT_TIMER_D);
      },
      1);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_D);
  ASSERT_EQ(sim_timer_start(SIM_TIMER_D, 10000000000ull, 1, VT3626_INT_TIMER_D), 0);  // every 10 s
  uint32_t seen_in_wait = 0;
  dpm().on_access = [&] {
    sim_clock_advance(0);
    seen_in_wait = ticks.load();
  };
  dpm_script([&](sim_mslave_script& s) { s.hold_semaphore = 1; });
  // At this step the 1000 s take about 100000 clock reads. The upper limit of 1000.1 s checked
  // below allows ten reads beyond the time-out.
  sim_clock_set_read_increment(10000000);  // 10 ms per clock read
  double t0 = board_seconds();
  EXPECT_EQ(vtmcom_fifo_semaphore_set(table, 1), 7);
  double took = board_seconds() - t0;
  sim_timer_stop(SIM_TIMER_D);
  vt3626_disable_hardware_int(VT3626_INT_TIMER_D);
  dpm().on_access = nullptr;
  EXPECT_GT(took, 1000.0);
  EXPECT_LT(took, 1000.1);
  EXPECT_GE(seen_in_wait, 90u);
  // Not the 1 that marks a semaphore taken by the master, so the failed attempt did not claim it.
  EXPECT_EQ(dpm().at(table[1].cell[VTMCOM_FIFO_SEMAPHORE]), 2u);
  dpm_script([&](sim_mslave_script& s) { s.hold_semaphore = 0; });
  sim_clock_set_read_increment(1000);
  EXPECT_EQ(vtmcom_fifo_semaphore_set(table, 1), 0);
}

// ---- the same tables against the slave process ---------------------------------------------

// This executable again, as a board whose slot 4 has the slave's own process: the tests
// above run there with the real hand-over between the two processes.
TEST(McomLaunched, TablesHoldAgainstTheSlaveProcess) {
  // The launched copy is this same executable, so without the skip it could start a board of its
  // own in turn.
  if (dpm_launched()) GTEST_SKIP() << "already on the launched board";
  // The dot in the filter is literal, so this test's own suite, McomLaunched, is not matched.
  Launched r = launch_board("Mcom.*:Fifo.*");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto [ran, passed] = ran_and_passed(r.out);
  // Twelve Mcom tests and three Fifo tests. The lower bound matters because a filter that matches
  // nothing also ends with exit code 0.
  EXPECT_GE(ran, 15) << r.out;  // every Mcom and Fifo table
  EXPECT_EQ(passed, ran) << r.out;
}

// ---- firmware versions -------------------------------------------------------------------------

TEST(McomVersion, WordsPrintAndRegister) {
  ktest_boot();
  struct Case {
    uint32_t word;
    const char* text;
    int user;
    unsigned major, minor, sub, type, type_number;
  } const cases[] = {
      {0x1000, "2.0", 1, 2, 0, 0, 15, 0},    {0x1008, "2.0.1", 1, 2, 0, 1, 15, 0},
      {0x1302, "2.6.b0", 1, 2, 6, 0, 11, 0}, {0x1001, "2.0", 0, 2, 0, 0, 15, 0},
      {0x130C, "2.6.a1", 1, 2, 6, 0, 10, 1}, {0xFFFF, "31.15.15", 0, 31, 15, 15, 15, 0},
      {0x0806, "1.0.0", 1, 1, 0, 0, 15, 0},  // kind 3 is a release
  };
  // Counted up for each case, so every version gets a module entry of its own and the lookup
  // cannot find an earlier one.
  int32_t id = 0x7A00;
  for (const auto& c : cases) {
    char buf[32];
    EXPECT_EQ(vtmcom_fw_version_print(buf, c.word), c.user) << std::hex << c.word;
    EXPECT_STREQ(buf, c.text);
    ASSERT_EQ(vtmcom_fw_register_vcm(c.word, ++id, "CAN slave", 1, 2, 3, 4, 5, 6, 77, 88), 0);
    auto* e = vcm_module_find(id, nullptr);
    ASSERT_NE(e, nullptr);
    vcm_version_struct v = vcm_version_get(e);
    // 2.6.b0 becomes 0x0206000B. The types 10 and 11 are the letters a and b read as hex digits,
    // and 15 stands for a release.
    EXPECT_EQ(v.version_word, c.major << 24 | c.minor << 16 | c.sub << 8 | c.type) << c.text;
    EXPECT_EQ(v.version_word2, c.type_number << 16);
    EXPECT_EQ(vcm_module_status_get(e), 1u);
    auto* block = static_cast<uint32_t*>(vcm_memory_ptr_get(e));
    ASSERT_NE(block, nullptr);
    // The numbers 1 to 4 are packed as bytes into one word, 5 and 6 as half-words into the next.
    EXPECT_EQ(std::vector<uint32_t>(block, block + 5), (std::vector<uint32_t>{1, 77, 88, 0x01020304u, 0x00050006u}));
  }
  // User firmware has its own version, 3.4.5, besides the word of the firmware it is built on. The
  // block starts with 0 here, where the plain registration has 1.
  ASSERT_EQ(vtmcom_user_fw_register_vcm(0x1302, 0x7B00, "user CAN", 3, 4, 5, 9, 8, 7, 6, 1, 2, 10, 20), 0);
  auto* user = vcm_module_find(0x7B00, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(vcm_version_get(user).version_word, 3u << 24 | 4u << 16 | 5u << 8 | 0u);
  auto* block = static_cast<uint32_t*>(vcm_memory_ptr_get(user));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(block, block + 5), (std::vector<uint32_t>{0, 10, 20, 0x09080706u, 0x00010002u}));
  // The base firmware has an entry too, with 0x1302 decoded to 2.6 beta, so both versions can be
  // looked up.
  auto* base = vcm_module_find(13311, nullptr);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(vcm_version_get(base).version_word, 2u << 24 | 6u << 16 | 0u << 8 | 11u);
  EXPECT_EQ(vcm_module_status_get(base), 1u);
  EXPECT_EQ(vcm_module_status_get(user), 1u);
}

}  // namespace
