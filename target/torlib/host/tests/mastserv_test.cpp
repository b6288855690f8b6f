// The master-command server: every command id on preset memory, the ring and its
// checks, program loading and removal with their chains, and the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hsvc_test.hpp"
#include "torlib_cfg.h"
#include "vtmsg.h"
#include "zpr_sim.h"

namespace {

using hsvctest::ack;
using hsvctest::board;
using hsvctest::Capture;
using hsvctest::drain;
using hsvctest::push_command;

// Gives a test a 256-byte target filled with 0x7F, a source of known bytes and zeroed acknowledge
// words. The command queue is not reset here, so a test has to leave it drained and with its
// routing restored, or the next one starts on leftovers.
class Server : public ::testing::Test {
 protected:
  // Runs for this suite and again for the derived one; the boot's static flag turns the second
  // call into a no-op, so both suites share one booted state.
  static void SetUpTestSuite() { hsvc_test_boot(); }
  void SetUp() override {
    mem_ = static_cast<uint8_t*>(malloc(256));
    std::memset(mem_, 0x7F, 256);
    // The source runs from 0x10 to 0x4F, so a byte tells its own offset (src_[5] is 0x15) and none
    // can be mistaken for the 0x7F fill.
    for (uint32_t i = 0; i < 64; ++i) src_[i] = static_cast<uint8_t>(0x10 + i);
    // Cleared so that an acknowledge left by an earlier test cannot satisfy an expectation in this
    // one.
    std::memset(const_cast<uint32_t*>(vtcmd_ack), 0, VTCMD_ACK_WORDS * 4);
  }
  void TearDown() override { free(mem_); }
  // Copies the word out, so the offset need not be aligned.
  uint32_t word_at(size_t off) const {
    uint32_t v;
    std::memcpy(&v, mem_ + off, 4);
    return v;
  }
  uint8_t* mem_ = nullptr;
  // googletest creates the fixture with new, so this member lies on the heap and its address can
  // be given to the server like that of mem_.
  alignas(8) uint8_t src_[64];
};

// One table over the command ids: the command, and the bytes and acknowledge it leaves.
TEST_F(Server, EveryCommandOnPresetMemory) {
  const uint32_t M = board(mem_), S = board(src_);
  // Pointer variables for the indirect forms: one to the source, one to the target.
  uint32_t* var = static_cast<uint32_t*>(malloc(8));
  var[0] = S;
  var[1] = M;
  // These are the addresses of the variables, not their contents. The server fetches the pointer
  // and then adds the offset word: command 8 with PM and 12 writes at mem_ + 12.
  const uint32_t PS = board(&var[0]), PM = board(&var[1]);
  double* dsrc = static_cast<double*>(malloc(3 * sizeof(double)));  // board memory, unlike the stack
  dsrc[0] = 1.5;
  dsrc[1] = -2.25;
  dsrc[2] = 1e300;

  // Bytes that must stand at an offset of mem_ after the command. Many rows add a 0x7F before or
  // after the written range to show that the write stopped there.
  struct Expect {
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // The six words are in push_command's order: id, route, address, offset, value, extra. An
  // ack_index of -1 means that no acknowledge is compared.
  struct Case {
    const char* name;
    uint32_t w[6];
    std::vector<Expect> mem;
    int ack_index;
    uint32_t ack_value;
  };
  auto w32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  auto from_src = [&](size_t n, size_t skip = 0) { return std::vector<uint8_t>(src_ + skip, src_ + skip + n); };
  auto dbytes = [&](size_t n) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(dsrc), reinterpret_cast<const uint8_t*>(dsrc) + 8 * n);
  };
  // The offset word belongs to whichever side is the pointer: {16, PS, 4, M, 6} reads src_[4] to
  // src_[9], while {23, S, 32, PM, 5} writes at mem_ + 32. Narrow writes take the low part of the
  // value, so 0xFFFFBEEF leaves EF BE. A refusal has its code in the high half and the acknowledge
  // index in the low half, as in 0xFFFC0005 for index 5.
  const std::vector<Case> cases = {
      {"acknowledge", {2, 0, 17, 0, 0, 0}, {}, 17, 17},
      {"write 32", {7, 0, M + 8, 0, 0xA1B2C3D4, 0}, {{8, w32(0xA1B2C3D4)}}, -1, 0},
      {"write 32 by pointer", {8, 0, PM, 12, 0x01020304, 0}, {{12, w32(0x01020304)}}, -1, 0},
      {"write 64", {9, 0, M, 0, 0x11111111, 0x22222222}, {{0, w32(0x11111111)}, {4, w32(0x22222222)}}, -1, 0},
      {"write 64 by pointer",
       {10, 0, PM, 16, 0x33333333, 0x44444444},
       {{16, w32(0x33333333)}, {20, w32(0x44444444)}},
       -1,
       0},
      {"copy 7 bytes", {15, 0, S, 0, M + 1, 7}, {{0, {0x7F}}, {1, from_src(7)}, {8, {0x7F}}}, -1, 0},
      {"copy from pointer", {16, 0, PS, 4, M, 6}, {{0, from_src(6, 4)}, {6, {0x7F}}}, -1, 0},
      {"load into unserved slot", {17, 0, S, 16, 5, 9}, {}, 5, 0xFFFC0005},
      {"remove from empty slot", {18, 0, 0, 0, 6, 9}, {}, 6, 0xFFFF0006},
      {"write 16", {19, 0, M + 2, 0, 0xFFFFBEEF, 0}, {{0, {0x7F, 0x7F, 0xEF, 0xBE, 0x7F}}}, -1, 0},
      {"write 16 by pointer", {20, 0, PM, 6, 0xCAFE, 0}, {{6, {0xFE, 0xCA, 0x7F}}}, -1, 0},
      {"write 8", {21, 0, M + 3, 0, 0x1234, 0}, {{2, {0x7F, 0x34, 0x7F}}}, -1, 0},
      {"write 8 by pointer", {22, 0, PM, 9, 0x56, 0}, {{8, {0x7F, 0x56, 0x7F}}}, -1, 0},
      {"copy to pointer", {23, 0, S, 32, PM, 5}, {{32, from_src(5)}, {37, {0x7F}}}, -1, 0},
      {"word-safe copy unaligned",
       {24, 0, S + 1, 0, M + 3, 9},
       {{2, {0x7F}}, {3, from_src(9, 1)}, {12, {0x7F}}},
       -1,
       0},
      {"word-safe copy from pointer", {25, 0, PS, 2, M + 1, 3}, {{0, {0x7F}}, {1, from_src(3, 2)}, {4, {0x7F}}}, -1, 0},
      {"word-safe copy to pointer", {26, 0, S, 40, PM, 4}, {{40, from_src(4)}}, -1, 0},
      {"copy doubles", {27, 0, board(dsrc), 0, M + 8, 3}, {{8, dbytes(3)}, {32, {0x7F}}}, -1, 0},
      {"copy doubles from pointer", {28, 0, PS, 0, M, 2}, {{0, from_src(16)}}, -1, 0},
      {"copy doubles to pointer", {29, 0, board(dsrc), 64, PM, 1}, {{64, dbytes(1)}, {72, {0x7F}}}, -1, 0},
      {"remove all of a bad slot", {30, 0, 0, 0, 7, 40}, {}, 7, 0xFFFF0007},
      {"remove all of an empty slot", {30, 0, 0, 0, 8, 3}, {}, 8, 8},
      {"trigger acknowledge", {31, 0, 0, 1, 0, 0}, {{0, std::vector<uint8_t>(256, 0x7F)}}, -1, 0},
      {"FlexRay record",
       {33, 0, 0, 0, M + 4, 0},
       {{0, w32(0x7F7F7F7F)}, {4, std::vector<uint8_t>(36, 0)}, {40, {0x7F}}},
       -1,
       0},
      {"bus diagnostics", {35, 0, 3, 0, 9, 0}, {}, 9, 9},
  };
  // Ids expected to leave memory alone. They get a valid target address and a value of all ones,
  // so an id wrongly treated as a write to M would alter the first word.
  for (uint32_t id : {0u, 1u, 3u, 4u, 5u, 6u, 11u, 12u, 13u, 14u}) {
    push_command(id, 0, M, 0, 0xFFFFFFFF, 64);
    drain();
    EXPECT_EQ(word_at(0), 0x7F7F7F7Fu) << id;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share mem_, so the fill is renewed or the guard bytes would show the previous row's
    // writes.
    std::memset(mem_, 0x7F, 256);
    push_command(c.w[0], c.w[1], c.w[2], c.w[3], c.w[4], c.w[5]);
    drain();
    for (const Expect& e : c.mem)
      EXPECT_EQ(std::vector<uint8_t>(mem_ + e.offset, mem_ + e.offset + e.bytes.size()), e.bytes);
    if (c.ack_index >= 0) { EXPECT_EQ(ack(c.ack_index), c.ack_value); }
  }
  free(var);
  free(dsrc);
}

TEST_F(Server, TimeStampAndMessageControl) {
  ts_timestamp_struct* out = static_cast<ts_timestamp_struct*>(malloc(sizeof(ts_timestamp_struct)));
  std::memset(out, 0x7F, sizeof *out);
  const ts_timestamp_struct given{5, 0};
  // Slot 2 is used just to record the stamp: the soft time becomes 5 s and the hard time the
  // board's time now, the pair command 32 computes from.
  hsvc_service_interpreter(2, &given);  // soft 5 s against the board time now
  push_command(32, 0, 0, 0, board(out), 0);
  drain();
  ts_timestamp_struct now;
  ts_timestamp_read(&now);
  EXPECT_EQ(out->macro, 5u) << "soft + (now - hard) within the same second";
  EXPECT_LE(ts_timestamp_interval(&hsvc_ts_hsvc_hard_time, &now), 1.0);
  free(out);

  Capture cap;
  push_command(34, 0, 1, 0, 3, 0);
  drain();
  EXPECT_EQ(msg_ring()->mode, static_cast<uint32_t>(MSG_MODE_BLOCKING));
  EXPECT_TRUE(cap.has(MSG_CLASS_INFO, 5, "Message module set to BLOCKING mode."));
  push_command(34, 0, 2, 0, 4, 0);
  // Mode 9 is neither of the two modes set before. It leaves OVERWRITE in place and is still
  // acknowledged, so the host is not kept waiting.
  push_command(34, 0, 9, 0, 5, 0);
  drain();
  EXPECT_EQ(msg_ring()->mode, static_cast<uint32_t>(MSG_MODE_OVERWRITE));
  EXPECT_TRUE(cap.has(MSG_CLASS_INFO, 5, "Message module set to OVERWRITE mode."));
  EXPECT_EQ(ack(3), 3u);
  EXPECT_EQ(ack(4), 4u);
  EXPECT_EQ(ack(5), 5u);
}

TEST_F(Server, RingWrapsAndOutOfProtocolCommandsAreDropped) {
  // Equal indices mean an empty ring. Starting both at 63 makes the next push publish (63 + 1) %
  // 64 = 0, so one command exercises the wrap on both sides.
  vtcmd_queue->read_index = 63;
  vtcmd_queue->write_index = 63;
  push_command(2, 0, 1, 0, 0, 0);
  EXPECT_EQ(vtcmd_queue->write_index, 0u);
  master_cmd_server();
  EXPECT_EQ(vtcmd_queue->read_index, 0u);
  EXPECT_EQ(ack(1), 1u);
  master_cmd_server();  // empty: nothing happens
  EXPECT_EQ(vtcmd_queue->read_index, 0u);

  Capture cap;
  uint32_t* behind = const_cast<uint32_t*>(vtcmd_ack) + VTCMD_ACK_WORDS;
  // The word behind the array is not the test's, so its value is saved and compared rather than
  // preset.
  const uint32_t guard = *behind;
  // Five commands, of which four must warn. The valid one, 35, comes right after the unknown id
  // and must be acknowledged with a plain 2: a bad id neither stops the queue nor fails the next
  // acknowledge.
  push_command(36, 0, 0, 0, 0, 0);
  push_command(35, 0, 0, 0, 2, 0);
  push_command(2, 0, 51, 0, 0, 0);  // acknowledge index outside the array
  push_command(17, 0, board(src_), 4, 0xFFFFFFFF, 1);
  push_command(7, 1, board(mem_), 0, 1, 0);  // route of a processor this board lacks
  drain();
  EXPECT_EQ(vtcmd_queue->read_index, vtcmd_queue->write_index);
  EXPECT_TRUE(cap.has(MSG_CLASS_WARNING, 5, "vtserver: Invalid command: 36"));
  EXPECT_EQ(ack(2), 2u);
  EXPECT_EQ(*behind, guard);
  EXPECT_EQ(cap.count(MSG_CLASS_WARNING), 4u);
  EXPECT_EQ(word_at(0), 0x7F7F7F7Fu);
  // The load into slot 1 named an impossible acknowledge index, so it must not have left an
  // instance behind.
  EXPECT_EQ(HostServiceStruct.instance_count[1], 0u);
}

TEST_F(Server, BadAddressesAreWarnedAndFailTheNextAcknowledge) {
  Capture cap;
  struct Case {
    uint32_t w[6];
  };
  uint32_t* var = static_cast<uint32_t*>(malloc(4));
  *var = 0x10;  // a pointer variable that points nowhere
  // Besides plain bad pointers, the rows hold ranges that cross 0x08000000 and sizes that overflow
  // 32 bits: 0x20000000 doubles are 0x100000000 bytes, which truncates to 0, and 0xFFFFFFF0 + 16
  // wraps to 0 as well. A check on the truncated end alone would let these through.
  for (Case c :
       {Case{{7, 0, 0x10, 0, 1, 0}}, Case{{8, 0, board(var), 0, 1, 0}}, Case{{9, 0, 0x07FFFFFC, 0, 1, 2}},
        Case{{15, 0, board(src_), 0, 0x08000000 - 4, 8}}, Case{{15, 0, board(src_), 0, board(mem_), 0xFFFFFFFF}},
        Case{{27, 0, board(src_), 0, board(mem_), 0x20000000}}, Case{{32, 0, 0, 0, 0x40000000, 0}},
        Case{{33, 0, 0, 0, 0x07FFFFF0, 0}}, Case{{24, 0, 0xFFFFFFF0, 0, board(mem_), 16}}}) {
    SCOPED_TRACE(testing::Message() << "command " << c.w[0]);
    cap.clear();
    push_command(c.w[0], c.w[1], c.w[2], c.w[3], c.w[4], c.w[5]);
    // The bad command has no acknowledge of its own. The failure shows in the next one, as 0xFFFB
    // over index 10.
    push_command(2, 0, 10, 0, 0, 0);
    drain();
    EXPECT_EQ(cap.count(MSG_CLASS_WARNING), 1u);
    EXPECT_EQ(ack(10), 0xFFFB000Au);
    // Cleared so that the next row cannot pass on this row's answer.
    const_cast<uint32_t*>(vtcmd_ack)[10] = 0;
  }
  push_command(2, 0, 10, 0, 0, 0);
  drain();
  EXPECT_EQ(ack(10), 10u);  // the failure is reported once
  free(var);
}

TEST_F(Server, RoutedCommandsWaitForAFreeMailbox) {
  // Zeroed because a first word of 0 marks the mailbox as free.
  uint32_t* mailbox = static_cast<uint32_t*>(calloc(6, 4));
  ASSERT_EQ(master_cmd_add_svc_entry(1, board(mailbox), 77, 4), 0);
  EXPECT_EQ(ServiceTableRoute[0], 0);
  EXPECT_EQ(ServiceTable[0].mailbox_words, 6u);
  EXPECT_EQ(ServiceTable[0].length2, 4u);
  push_command(7, 0, 1, 2, 3, 4);
  push_command(9, 0, 5, 6, 7, 8);
  master_cmd_server();
  EXPECT_EQ(std::vector<uint32_t>(mailbox, mailbox + 6), (std::vector<uint32_t>{7, 0, 1, 2, 3, 4}));
  master_cmd_server();  // busy: the second command stays queued
  EXPECT_EQ(vtcmd_queue->write_index - vtcmd_queue->read_index, 1u);
  // The test plays the receiving processor here: clearing the command id hands the mailbox back,
  // and the next server step can deliver the waiting command.
  mailbox[0] = 0;
  master_cmd_server();
  EXPECT_EQ(std::vector<uint32_t>(mailbox, mailbox + 6), (std::vector<uint32_t>{9, 0, 5, 6, 7, 8}));
  EXPECT_EQ(vtcmd_queue->read_index, vtcmd_queue->write_index);
  // Without this, route 0 would stay bound to the mailbox freed below, and later tests' commands
  // would be delivered there instead of executed.
  ServiceTableRoute[0] = -1;  // back to local execution for the other tests
  ServiceEntryCount = 0;
  free(mailbox);
}

// ---- programs and the interpreter ---------------------------------------------------------

std::vector<uint32_t> ran;
// Stands in for a host-service function: it notes the marker in word 2 and moves the position past
// its three words. The interpreter relies on that advance to find the next entry.
void record_entry(uint32_t** pos, const ts_timestamp_struct*) {
  ran.push_back((*pos)[2]);
  *pos += 3;
}
constexpr uint32_t kRecord = 77;

// One entry {77, 3, marker}, the end word and a descriptor whose words 9 and 10 name an
// output area of `out_words`.
std::vector<uint32_t> program(uint32_t marker, uint32_t* out = nullptr, uint32_t out_words = 0) {
  // The result is 15 words: the entry at 0 to 2, the end word at 3 and the descriptor at 4 to 14,
  // filled with 0xD0 to 0xDA before words 9 and 10 are replaced.
  std::vector<uint32_t> p = {kRecord, 3, marker, 0};
  for (uint32_t i = 0; i < 11; ++i) p.push_back(0xD0 + i);
  p[4 + 9] = out ? board(out) : 0;
  p[4 + 10] = out_words;
  return p;
}

class Programs : public Server {
 protected:
  void SetUp() override {
    Server::SetUp();
    hsvc_function_table[kRecord] = record_entry;
    // Bit n lets slot n be served; without it a load is answered with 0xFFFC. The tests here set
    // bits 0, 1 and 7 and do not clear them, so a test of an unserved slot needs another number,
    // such as 4 or 5.
    HostServiceStruct.flags = HostServiceStruct.flags | 1u << 1;
    ran.clear();
  }
  void TearDown() override {
    // Programs go first, then the function table is rebuilt, which also drops the handlers the
    // tests installed.
    master_RemoveAllServiceTables(-1);
    hsvc_init_function_table();
    Server::TearDown();
  }
  // Loads through command 17, as the host does; returns the acknowledge word.
  uint32_t load(uint32_t slot, const std::vector<uint32_t>& words, uint32_t index = 3) {
    uint32_t* block = static_cast<uint32_t*>(malloc(words.size() * 4));
    std::memcpy(block, words.data(), words.size() * 4);
    const_cast<uint32_t*>(vtcmd_ack)[index] = 0;
    // For a load the offset word is the size in bytes, the value word the acknowledge index and
    // the extra word the slot.
    push_command(17, 0, board(block), static_cast<uint32_t>(words.size() * 4), index, slot);
    drain();
    // Released before the program is ever run, so the server must have taken its own copy during
    // the drain.
    free(block);
    return ack(index);
  }
  uint32_t remove(uint32_t slot, uint32_t instance, uint32_t index = 4) {
    const_cast<uint32_t*>(vtcmd_ack)[index] = 0;
    push_command(18, 0, instance, 0, index, slot);
    drain();
    return ack(index);
  }
  std::vector<int32_t> chain(uint32_t slot) {
    std::vector<int32_t> c;
    // Follows the links until a negative index. The limit of nine is one more than a slot's eight
    // records, so a chain that loops ends and shows as a mismatch.
    for (int32_t i = HostServiceStruct.first_instance[slot]; i >= 0 && c.size() < 9;
         i = hsvc_instance(slot, i)->next_instance)
      c.push_back(i);
    return c;
  }
};

TEST_F(Programs, LoadAnswersAndChainOrder) {
  EXPECT_EQ(load(1, program(10), 5), 0x00000005u);  // instance 0 in an empty slot
  EXPECT_EQ(hsvc_instance(1, 0)->host_id, 5);
  EXPECT_EQ(remove(1, 0), 4u);
  EXPECT_EQ(hsvc_instance(1, 0)->program, 0u);
  EXPECT_EQ(hsvc_instance(1, 0)->host_id, 0);
  EXPECT_EQ(load(1, program(10), 5), 0x00000005u);  // record 0 again
  // The answer is the instance in the high half over the acknowledge index: instance 3 with index
  // 6 gives 0x00030006.
  for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(load(1, program(10 + i), 6), (i << 16) + 6u);
  EXPECT_EQ(HostServiceStruct.instance_count[1], 8u);
  // The refusals differ in their high half: 0xFFFE for a full slot, 0xFFFF for a slot number out
  // of range, 0xFFFC for a slot that is not served.
  EXPECT_EQ(load(1, program(99), 5), 0xFFFE0005u);  // a ninth
  EXPECT_EQ(load(32, program(99), 5), 0xFFFF0005u);
  EXPECT_EQ(load(4, program(99), 5), 0xFFFC0005u);  // never served
  EXPECT_EQ(chain(1), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  EXPECT_EQ(remove(1, 3), 4u);
  EXPECT_EQ(remove(1, 3), 0xFFFE0004u);  // no longer in the chain
  EXPECT_EQ(remove(1, 9), 0xFFFE0004u);
  EXPECT_EQ(chain(1), (std::vector<int32_t>{0, 1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(load(1, program(13), 7), (3u << 16) + 7u);  // lowest free record, at the chain's end
  EXPECT_EQ(chain(1), (std::vector<int32_t>{0, 1, 2, 4, 5, 6, 7, 3}));
  hsvc_service_interpreter(1, nullptr);
  // Execution follows the chain and not the record numbers: marker 13 sits in record 3 again but
  // runs last.
  EXPECT_EQ(ran, (std::vector<uint32_t>{10, 11, 12, 14, 15, 16, 17, 13}));
  EXPECT_EQ(remove(2, 0), 0xFFFF0004u);  // slot 2 holds nothing
}

TEST_F(Programs, RemoveAllByWordAndByCommand) {
  HostServiceStruct.flags = HostServiceStruct.flags | 1u << 0 | 1u << 7;
  for (uint32_t s : {0u, 1u, 7u})
    for (int i = 0; i < 3; ++i) load(s, program(s));
  *torlib_cfg_word(VTCMD_CFG_REMOVE_ALL) = 1;
  // No command is queued: the server step itself notices the configuration word, empties the slots
  // and resets the word to 0.
  master_cmd_server();
  EXPECT_EQ(*torlib_cfg_word(VTCMD_CFG_REMOVE_ALL), 0u);
  for (uint32_t s : {0u, 1u, 7u}) {
    EXPECT_EQ(HostServiceStruct.instance_count[s], 0u);
    EXPECT_EQ(HostServiceStruct.first_instance[s], -1);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(hsvc_instance(s, i)->program, 0u);
  }
  for (int i = 0; i < 8; ++i) load(1, program(1));
  load(7, program(7));
  push_command(30, 0, 0, 0, 9, 1);
  drain();
  EXPECT_EQ(ack(9), 9u);
  EXPECT_EQ(HostServiceStruct.instance_count[1], 0u);
  EXPECT_EQ(HostServiceStruct.instance_count[7], 1u);
  // As a signed slot this is -1, which stands for all slots; -2 and 32 are refused below.
  push_command(30, 0, 0, 0, 9, 0xFFFFFFFF);
  drain();
  EXPECT_EQ(HostServiceStruct.instance_count[7], 0u);
  EXPECT_EQ(master_RemoveAllServiceTables(32), -1);
  EXPECT_EQ(master_RemoveAllServiceTables(-2), -1);
  // Every program went back to the service-table heap: it can be filled again.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(load(1, program(1)) & 0xFFFF0000u, static_cast<uint32_t>(i) << 16);
}

TEST_F(Programs, InterpreterRunsChainsSkipsMarkersAndCopiesTheDescriptor) {
  hsvc_service_interpreter(1, nullptr);  // nothing loaded: returns at once
  EXPECT_TRUE(ran.empty());

  uint32_t* out = static_cast<uint32_t*>(calloc(16, 4));
  load(1, program(1, out, 11));
  auto skipped = program(2);
  skipped.insert(skipped.begin(), 0xFFFFFFFFu);  // -1, 77, 4 (distance), marker ...
  // The distance counts from the -1 word, so it grows from 3 to 4 to reach the end word. The
  // handler is still given the position of the 77, one word further on.
  skipped[2] = 4;
  load(1, skipped);
  load(1, program(3));
  hsvc_service_interpreter(0x10001, nullptr);  // the low half names the slot
  EXPECT_EQ(ran, (std::vector<uint32_t>{1, 2, 3}));
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], 0xD0 + i);
  EXPECT_EQ(out[9], board(out));
  EXPECT_EQ(out[10], 11u);
  // The area has 16 words and the descriptor asks for 11, so word 11 shows that the copy stopped
  // in time.
  EXPECT_EQ(out[11], 0u);

  // The middle one removed, the others run in order.
  ran.clear();
  remove(1, 1);
  hsvc_service_interpreter(1, nullptr);
  EXPECT_EQ(ran, (std::vector<uint32_t>{1, 3}));

  // Time stamps: recorded with a stamp, kept without.
  const ts_timestamp_struct given{7, 1234};
  hsvc_service_interpreter(1, &given);
  EXPECT_EQ(hsvc_ts_hsvc_soft_time.macro, 7u);
  EXPECT_EQ(hsvc_ts_hsvc_soft_time.micro, 1234u);
  // Taken by value, because the next run must be compared with the stamp as it was before.
  const ts_timestamp_struct hard = hsvc_ts_hsvc_hard_time;
  hsvc_service_interpreter(1, nullptr);
  EXPECT_EQ(hsvc_ts_hsvc_soft_time.micro, 1234u);
  EXPECT_EQ(hsvc_ts_hsvc_hard_time.micro, hard.micro);
  free(out);
}

// Programs are the host's: one that names a missing function, never advances, or points
// its output outside board memory ends its own run and nothing else.
TEST_F(Programs, MalformedProgramsEndTheirOwnRun) {
  load(1, {200, 0, 0});  // no such function
  load(1, {5, 1, 0});    // a function this image lacks
  // The entry itself is sound, so marker 4 still appears in the run; just the copy to the bad
  // output address is refused.
  load(1, program(4, reinterpret_cast<uint32_t*>(0x10), 11));
  auto long_count = program(5);
  long_count[4 + 9] = board(mem_);
  // The program has 15 words, so a copy of 1000 would read past its end. It is dropped whole,
  // which the untouched mem_ confirms.
  long_count[4 + 10] = 1000;  // beyond the program
  load(1, long_count);
  hsvc_function_table[76] = [](uint32_t**, const ts_timestamp_struct*) {};  // does not advance
  load(1, {76, 1, 0});
  // Loaded last, so that its marker proves the chain went on past the five bad programs before it.
  load(1, program(6));
  hsvc_service_interpreter(1, nullptr);
  EXPECT_EQ(ran, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(word_at(0), 0x7F7F7F7Fu);
}

}  // namespace
