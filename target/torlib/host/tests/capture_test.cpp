// Capture buffers run through the interpreter: where records land in linear, ring and
// stream buffers and when each buffer stops, the byte layout of a record, downsampling
// and the descriptor load, with descriptors and operands the host may get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "hostsvc.h"
#include "hsvc_capture.h"
#include "hsvc_test.hpp"
#include "zpr_sim.h"

namespace {

using Words = std::vector<uint32_t>;
constexpr uint32_t kDescWords = sizeof(hsvc_buffer_struct) / 4;

uint32_t board(const void* p) { return sim_ptr_to_board(p); }

// Eight-byte alignment matters because the tests place doubles and 8-byte records at offset 0;
// every SetUp paints the whole array with 0xEE.
alignas(8) uint8_t buffer[256];
alignas(8) uint64_t counter;  // the captured signal: the run's number

// A program under construction: entries whose word 1 is filled in with the distance to
// the descriptor once the program is complete.
struct Program {
  // Holds the program without terminator or descriptor, so more entries can still be appended;
  // load works on a copy and leaves it unchanged.
  Words words;
  std::vector<size_t> entries;
  void entry(Words e) {
    entries.push_back(words.size());
    words.insert(words.end(), e.begin(), e.end());
  }
  // Loads it into slot 1; returns the board's copy of the descriptor.
  hsvc_buffer_struct* load(const hsvc_buffer_struct& desc, uint32_t extra_words = 0) {
    // A zero word ends the entries and the descriptor follows directly, at word index d. Each link
    // counts from the entry's own word 1: with a 2-word entry at 0 and an 11-word entry at 2, the
    // terminator is word 13, d is 14, and the links become 14 - 1 = 13 and 14 - 3 = 11.
    Words w = words;
    w.push_back(0);
    const size_t d = w.size();
    for (size_t e : entries) w[e + 1] = static_cast<uint32_t>(d - (e + 1));
    // The resize zero-fills, so extra_words become zero words between the descriptor's end and the
    // program's end.
    w.resize(d + kDescWords + extra_words);
    std::memcpy(&w[d], &desc, sizeof desc);
    uint32_t* source = static_cast<uint32_t*>(malloc(w.size() * 4));
    std::memcpy(source, w.data(), w.size() * 4);
    uint32_t instance = 99;
    EXPECT_EQ(hsvc_program_add(1, board(source), static_cast<uint32_t>(w.size() * 4), 1, &instance), 0);
    free(source);
    // The source block is already freed here; the tests watch the descriptor inside the instance's
    // own program, whose address is looked up from the instance number. The returned pointer
    // belongs to that instance, so it must not be used after the slot is cleared.
    program = static_cast<uint32_t*>(sim_board_to_ptr(hsvc_instance(1, instance)->program));
    return reinterpret_cast<hsvc_buffer_struct*>(program + d);
  }
  uint32_t* program = nullptr;
};

// Tests with tables call SetUp and TearDown themselves around each row, so both must stand being
// run several times within one test; gtest's own calls then come on top.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    hsvc_test_boot();
    static const ts_timestamp_struct first{0, 0};
    hsvc_serve_slot(1, &first);  // the slot accepts programs once served
    hsvc_slot_clear(1);
    // 0xEE marks bytes that were never written, and counter restarts at 0 so that the first step
    // of a row is number 1.
    std::memset(buffer, 0xEE, sizeof buffer);
    counter = 0;
  }
  void TearDown() override { hsvc_slot_clear(1); }
  // One model step: the signal takes the step's number, then the slot is served.
  void step(const ts_timestamp_struct* ts = nullptr) {
    // The signal changes before the slot is served, so a record's value names the step that
    // captured it.
    ++counter;
    hsvc_serve_slot(1, ts);
  }
};

// The value-initialised struct leaves mode, finished and sample_count at 0, which the tests take
// as their starting point. The arguments are absolute board addresses, not offsets.
hsvc_buffer_struct descriptor(uint32_t start, uint32_t end, uint32_t w, uint32_t r, uint32_t size) {
  hsvc_buffer_struct d{};
  d.buffer_start = start;
  d.buffer_end = end;
  d.write_position = w;
  d.read_position = r;
  d.sample_size = size;
  return d;
}

// Copies the bytes out instead of casting, so any offset works whatever its alignment.
uint64_t at(uint32_t offset) {
  uint64_t v;
  std::memcpy(&v, buffer + offset, 8);
  return v;
}

// One run: the descriptor's starting state, the number of 8-byte signals in a record, and the
// state expected after the steps. Because origin is subtracted again before comparing, w_after is
// an offset like w.
struct BufferCase {
  const char* what;
  uint32_t kind;             // 1 linear, 2 ring, 3 stream
  int64_t start, end, w, r;  // offsets into the buffer; a negative start is an absolute 16
  uint32_t size, doubles, steps;
  uint32_t finished, w_after;
  std::vector<std::pair<uint32_t, uint64_t>> records;  // offset, step number; nothing else written
};

TEST_F(Capture, BuffersFillWrapAndStop) {
  // Worked rows: a 40-byte ring takes 16-byte records at 0 and 16; a third at 32 would end at 48,
  // so it goes to 0 and w ends at 16. In a stream w = r means empty, so with r = 48 the writer
  // halts at 32, since a further record would make w equal r. With w = 32 and r = 24 the record
  // wraps to 0, and the next one, ending at 32, would pass r. The undersized rows expect the real
  // record length to count, not sample_size.
  const std::vector<BufferCase> cases = {
      {"linear takes exactly n", 1, 0, 32, 0, 0, 8, 1, 5, 1, 32, {{0, 1}, {8, 2}, {16, 3}, {24, 4}}},
      {"linear already full", 1, 0, 32, 32, 0, 8, 1, 1, 1, 32, {}},
      {"ring wraps 8 bytes short", 2, 0, 40, 0, 0, 16, 2, 3, 0, 16, {{0, 3}, {16, 2}}},
      {"ring that fits exactly wraps after", 2, 0, 48, 0, 0, 16, 2, 4, 0, 16, {{0, 4}, {16, 2}, {32, 3}}},
      {"stream runs on at w = r", 3, 0, 64, 0, 0, 16, 2, 3, 0, 48, {{0, 1}, {16, 2}, {32, 3}}},
      {"stream reader keeps up in the middle", 3, 0, 64, 32, 32, 16, 2, 2, 0, 64, {{32, 1}, {48, 2}}},
      {"stream stops one record short of r", 3, 0, 64, 0, 48, 16, 2, 4, 1, 32, {{0, 1}, {16, 2}}},
      {"stream wrap onto r = start", 3, 0, 40, 0, 0, 16, 2, 3, 1, 32, {{0, 1}, {16, 2}}},
      {"stream wraps with the reader behind, then meets it", 3, 0, 40, 32, 24, 16, 2, 3, 1, 16, {{0, 1}}},
      {"stream with the reader at the end keeps the start", 3, 0, 40, 32, 40, 16, 2, 1, 1, 32, {}},
      {"record larger than its sample size", 1, 0, 64, 0, 0, 8, 2, 1, 1, 0, {}},
      {"ring record of a too-small size at the end", 2, 0, 40, 32, 0, 4, 2, 1, 1, 32, {}},
      {"write position before the buffer", 1, 16, 64, 0, 0, 16, 2, 1, 1, 0, {}},
      {"buffer outside board memory", 1, -1, 64, 0, 0, 8, 1, 1, 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const uint32_t base = board(buffer);
    const uint32_t start = c.start < 0 ? 16u : base + static_cast<uint32_t>(c.start);
    const uint32_t end = c.start < 0 ? 16u + static_cast<uint32_t>(c.end) : base + static_cast<uint32_t>(c.end);
    // Positions are counted from base, not from start, which lets one row put w at 0 while the
    // buffer begins at 16.
    const uint32_t origin = c.start < 0 ? 16u : base;
    Program p;
    p.entry({c.kind, 0});
    // Words 2 to 9 are the counts of the eight operand groups; only the first group, doubles read
    // directly, is used, and its addresses follow the counts.
    Words capture = {16, 0, c.doubles, 0, 0, 0, 0, 0, 0, 0};
    // The same signal fills each double of a record, so a record of two shows the step number
    // twice and a torn record would be noticed.
    for (uint32_t i = 0; i < c.doubles; ++i) capture.push_back(board(&counter));
    p.entry(capture);
    hsvc_buffer_struct* d = p.load(
        descriptor(start, end, origin + static_cast<uint32_t>(c.w), origin + static_cast<uint32_t>(c.r), c.size));
    for (uint32_t s = 0; s < c.steps; ++s) step();
    EXPECT_EQ(d->finished, c.finished);
    EXPECT_EQ(d->write_position - origin, c.w_after);
    std::vector<uint8_t> want(sizeof buffer, 0xEE);
    for (const auto& [offset, value] : c.records)
      for (uint32_t i = 0; i < c.doubles; ++i) std::memcpy(&want[offset + 8 * i], &value, 8);
    // Comparing all 256 bytes also catches a write past buffer_end or into the gap a wrap leaves
    // behind.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer), want);
    TearDown();
  }
}

// Signals of every width, read directly and through pointers.
struct Signals {
  // b1_next must directly follow b1, since the layout test expects it in the captured record. The
  // p fields hold 32-bit board addresses, not host pointers.
  double d1, d2;
  uint32_t u1, u2;
  uint16_t h1, h2;
  uint8_t b1, b1_next, b2, pad;
  uint32_t pd, pu, ph, pb, null_pointer;
} sig;

TEST_F(Capture, RecordLayoutIsByteExact) {
  sig = {};
  sig.d1 = 1.5;
  sig.d2 = -2.25;
  sig.u1 = 0x11223344;
  sig.u2 = 0xA1B2C3D4;
  sig.h1 = 0x5566;
  sig.h2 = 0x7788;
  sig.b1 = 0x12;
  sig.b1_next = 0x34;
  sig.b2 = 0x80;
  sig.pd = board(&sig.d2) - 8;  // the byte offset is added to the pointer's value
  sig.pu = board(&sig.u2);
  sig.ph = board(&sig.h2);
  sig.pb = board(&sig.b2);
  const ts_timestamp_struct stamp{0x01020304, 0x05060708};
  struct Row {
    const char* what;
    uint32_t function;
    const ts_timestamp_struct* ts;
  };
  // The three rows share one set of signals; just the function word and the stamp passed to the
  // step differ.
  for (const Row& row : {Row{"plain", 16, &stamp}, Row{"stamped", 71, &stamp}, Row{"stamped, no stamp", 71, nullptr}}) {
    SCOPED_TRACE(row.what);
    SetUp();
    Program p;
    p.entry({1, 0});
    // All eight counts are 1. Operands go by width from 8 bytes down to 1, a direct address first
    // and then a pointer's address followed by its byte offset.
    p.entry({row.function,
             0,
             1,
             1,
             1,
             1,
             1,
             1,
             1,
             1,
             board(&sig.d1),
             board(&sig.pd),
             8,
             board(&sig.u1),
             board(&sig.pu),
             0,
             board(&sig.h1),
             board(&sig.ph),
             0,
             board(&sig.b1),
             board(&sig.pb),
             0});
    // Sample size 40 covers the longer, stamped record: 8 bytes of stamp and 32 of values. The
    // plain record needs just 32.
    hsvc_buffer_struct* d = p.load(descriptor(board(buffer), board(buffer) + 64, board(buffer), 0, 40));
    step(row.ts);
    std::vector<uint8_t> want;
    auto put = [&](const void* v, size_t n) {
      const uint8_t* b = static_cast<const uint8_t*>(v);
      want.insert(want.end(), b, b + n);
    };
    if (row.function == 71) {
      // A stamped record served without a stamp carries all ones in both words.
      const uint32_t t[2] = {row.ts ? row.ts->macro : 0xFFFFFFFFu, row.ts ? row.ts->micro : 0xFFFFFFFFu};
      put(t, 8);
    }
    // Byte signals take two bytes each in the record. The direct one is read as a 16-bit word, b1
    // = 0x12 and its neighbour 0x34 giving 0x3412; the one behind a pointer is sign-extended, 0x80
    // giving 0xFF80.
    const uint16_t group7 = 0x3412, group8 = 0xFF80;
    put(&sig.d1, 8);
    put(&sig.d2, 8);
    put(&sig.u1, 4);
    put(&sig.u2, 4);
    put(&sig.h1, 2);
    put(&sig.h2, 2);
    put(&group7, 2);
    put(&group8, 2);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + want.size()), want);
    // The byte after the record must still be paint, so nothing is appended to it.
    EXPECT_EQ(buffer[want.size()], 0xEE);
    EXPECT_EQ(d->write_position - board(buffer), want.size());
    // Function 71 counts its records in sample_count; function 16 leaves the field alone.
    EXPECT_EQ(d->sample_count, row.function == 71 ? 1u : 0u);
    TearDown();
  }
}

TEST_F(Capture, RecordsAdvanceToEightAndBadOperandsReadZero) {
  sig = {};
  sig.d1 = 3.0;
  sig.h1 = 0xBEEF;
  Program p;
  p.entry({2, 0});
  // Three doubles (one at an address outside board memory, one through a null pointer)
  // and one 16-bit value: 26 bytes.
  p.entry({16, 0, 2, 1, 0, 0, 1, 0, 0, 0, board(&sig.d1), 0x20, board(&sig.null_pointer), 0, board(&sig.h1)});
  hsvc_buffer_struct* d = p.load(descriptor(board(buffer), board(buffer) + 64, board(buffer), 0, 32));
  step();
  // The record holds 3 * 8 + 2 = 26 bytes, and the position moves on to the next multiple of 8,
  // 32, so the next record's doubles stay aligned.
  EXPECT_EQ(d->write_position, board(buffer) + 32);
  // This is the bit pattern of the double 3.0; the two unreadable operands after it give zeros
  // without ending the run or shifting later values.
  EXPECT_EQ(at(0), 0x4008000000000000ull);
  EXPECT_EQ(at(8), 0u);
  EXPECT_EQ(at(16), 0u);
  EXPECT_EQ(buffer[24] | buffer[25] << 8, 0xBEEF);
  // The six padding bytes, 26 to 31, are skipped rather than cleared, so they keep their old
  // content.
  for (int i = 26; i < 40; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

TEST_F(Capture, DownsamplingKeepsOneOfF) {
  struct Row {
    const char* what;
    uint32_t factor, countdown;
    std::vector<uint64_t> captured;  // step numbers, ten steps
  };
  // The countdown is the number of the first captured step and the factor the distance between
  // captures: f = 3, c = 2 gives 2, 5, 8. With f = 0 each step is captured even though c is 5.
  const std::vector<Row> rows = {
      {"f = 3, c = 1", 3, 1, {1, 4, 7, 10}},
      {"f = 3, c = 2", 3, 2, {2, 5, 8}},
      {"f = 1", 1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"f = 0 acts as 1", 0, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"c = 0 acts as 1", 4, 0, {1, 5, 9}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    Program p;
    p.entry({1, 0});
    // The downsampling entry stands before the capture entry because it decides whether the
    // capture behind it runs in this step.
    p.entry({17, 0, row.factor, row.countdown});
    p.entry({16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&counter)});
    // 128 bytes hold sixteen 8-byte records, more than ten steps can write, so the buffer's end
    // never interferes with the count.
    hsvc_buffer_struct desc = descriptor(board(buffer), board(buffer) + 128, board(buffer), 0, 8);
    desc.mode = 0xFFFF0000u;
    hsvc_buffer_struct* d = p.load(desc);
    std::vector<uint64_t> got;
    for (int s = 0; s < 10; ++s) {
      // A moved write position is the sign of a capture, and the old position is where that record
      // begins.
      const uint32_t before = d->write_position;
      step();
      if (d->write_position != before) got.push_back(at(before - board(buffer)));
      // Bit 1 is clear exactly while the next served sample is captured.
      const bool next_captured = std::find(row.captured.begin(), row.captured.end(), counter + 1) != row.captured.end();
      // The tenth step is left out because the table says nothing about step 11.
      if (s < 9) { EXPECT_EQ((d->mode & HSVC_MODE_SKIP) == 0, next_captured) << "after step " << counter; }
    }
    EXPECT_EQ(got, row.captured);
    EXPECT_EQ(d->mode >> 16, 0u);  // the bit is cleared through a 16-bit mask
    TearDown();
  }
}

TEST_F(Capture, DescriptorLoadStaysInsideItsProgram) {
  static uint32_t source = 0xCAFE;
  struct Row {
    const char* what;
    uint32_t index;
    bool written;
  };
  // With two extra words the program ends 16 words after the descriptor's start, so 15 is the last
  // index inside and 16 the first outside. Index 0x80000000 times 4 is 0 in 32-bit arithmetic, so
  // a check made on the byte offset would take it for word 0.
  for (const Row& row : {Row{"mode word", 8, true}, Row{"host word behind the descriptor", 15, true},
                         Row{"outside the program", 16, false}, Row{"far outside", 0x80000000u, false}}) {
    SCOPED_TRACE(row.what);
    SetUp();
    Program p;
    p.entry({1, 0});
    p.entry({70, 0, row.index, board(&source)});
    p.entry({16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&counter)});
    hsvc_buffer_struct* d = p.load(descriptor(board(buffer), board(buffer) + 64, board(buffer), 0, 8), 2);
    uint32_t* words = reinterpret_cast<uint32_t*>(d);
    // The snapshot covers the entries as well as the descriptor, so a stray store before the
    // descriptor shows too.
    const Words before(p.program, words + 16);
    step();
    EXPECT_EQ(d->write_position, board(buffer) + 8);  // the run went on
    if (row.written) {
      EXPECT_EQ(words[row.index], 0xCAFEu);
    } else {
      Words after(p.program, words + 16);
      const size_t moved = static_cast<size_t>(words - p.program) + 2;  // write_position
      // The capture itself moves write_position, so that word is put back before the comparison;
      // the rest must be unchanged.
      after[moved] = before[moved];
      EXPECT_EQ(after, before);
    }
    TearDown();
  }
}

}  // namespace
