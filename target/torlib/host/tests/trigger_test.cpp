// Triggers run through the interpreter: which crossings fire for every type and edge, how
// pre- and post-trigger entries count the samples around the event, and the entries that
// toggle this processor's trigger word or wait for a source processor's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "hostsvc.h"
#include "hsvc_capture.h"
#include "hsvc_remote.h"
#include "hsvc_routing.h"
#include "hsvc_test.hpp"
#include "hsvc_trigger.h"
#include "zpr_sim.h"

namespace {

using Words = std::vector<uint32_t>;
constexpr uint32_t kDescWords = sizeof(hsvc_buffer_struct) / 4;
uint32_t board(const void* p) { return sim_ptr_to_board(p); }

alignas(8) uint8_t buffer[512];
alignas(8) uint8_t signal[16];  // the watched variable, any type
uint32_t pointer;               // for the p types: signal - 4, offset 4
alignas(8) uint64_t step_no;

struct Loaded {
  uint32_t* program;
  hsvc_buffer_struct* d;
};
// Entries, each with word 1 filled in as the distance to the descriptor behind the end.
Loaded load(const std::vector<Words>& entries, const hsvc_buffer_struct& desc) {
  Words w;
  std::vector<size_t> at;
  for (const auto& e : entries) {
    at.push_back(w.size());
    w.insert(w.end(), e.begin(), e.end());
  }
  w.push_back(0);
  const size_t d = w.size();
  for (size_t e : at) w[e + 1] = static_cast<uint32_t>(d - (e + 1));
  w.resize(d + kDescWords);
  std::memcpy(&w[d], &desc, sizeof desc);
  uint32_t* source = static_cast<uint32_t*>(malloc(w.size() * 4));
  std::memcpy(source, w.data(), w.size() * 4);
  uint32_t instance = 99;
  EXPECT_EQ(hsvc_program_add(1, board(source), static_cast<uint32_t>(w.size() * 4), 1, &instance), 0);
  free(source);
  uint32_t* program = static_cast<uint32_t*>(sim_board_to_ptr(hsvc_instance(1, instance)->program));
  return {program, reinterpret_cast<hsvc_buffer_struct*>(program + d)};
}

hsvc_buffer_struct armed(uint32_t size = 8) {
  hsvc_buffer_struct d{};
  d.buffer_start = board(buffer);
  d.write_position = board(buffer);
  d.buffer_end = board(buffer) + sizeof buffer;
  d.sample_size = size;
  d.trigger_state = 1;
  return d;
}

void reset() {
  hsvc_test_boot();
  static const ts_timestamp_struct first{0, 0};
  hsvc_serve_slot(1, &first);
  hsvc_slot_clear(1);
  std::memset(buffer, 0xEE, sizeof buffer);
  std::memset(signal, 0, sizeof signal);
  pointer = board(signal) - 4;
  step_no = 0;
}

// Types in the order of the interpreter's table, their first function number and size.
enum Type { I32, F32, U32, F64, I16, U16, I8, U8 };
const uint32_t kFirst[16] = {4, 8, 12, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62, 66};
const char* kNames[16] = {"int32",  "flt32",  "uint32",  "flt64",  "int16",  "uint16",  "int8",  "uint8",
                          "pint32", "pflt32", "puint32", "pflt64", "pint16", "puint16", "pint8", "puint8"};
uint32_t words_of(int t) { return t % 8 == F64 ? 2 : 1; }

// A value of the type as it lies in entry words (low bits for 16 and 8 bits) and memory.
Words as_words(int t, double v) {
  switch (t % 8) {
    case F32: {
      float f = static_cast<float>(v);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      return {b};
    }
    case F64: {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      return {static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32)};
    }
    case I32:
    case I16:
    case I8: return {static_cast<uint32_t>(static_cast<int64_t>(v))};
    default: return {static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)))};
  }
}
void put_signal(int t, double v) {
  Words w = as_words(t, v);
  std::memcpy(signal, w.data(), w.size() * 4);  // little-endian: the low bytes first
}

struct Crossing {
  int type;  // 0..15
  bool rising;
  double level, previous, value;
  bool fires;
};

TEST(Trigger, TypedCrossings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Crossing> cases = {
      {I16, false, 100, 101, 100, true},  // int16 falling fires 101 -> 100,
      {I16, false, 100, 100, 99, false},  // not 100 -> 99
      {I16, true, 100, 99, 100, true},        {I16, true, 100, 100, 101, false},
      {I16, true, -5, -6, -5, true},                                            // signed
      {U16, true, 100, 99, 65535, true},      {I16, true, 100, 99, -1, false},  // the same bits, signed
      {U32, true, 10, 5, 4294967295.0, true}, {I32, true, 10, 5, -1, false},
      {I32, false, -10, -9, -10, true},       {U8, true, 200, 100, 250, true},
      {I8, true, 100, -100, -6, false},       {I8, false, -100, -99, -128, true},
      {F32, true, 1.5, 1.25, 1.5, true},      {F32, false, 1.5, 1.5, 1.0, false},
      {F64, true, 0.5, 0.25, 0.75, true},     {F64, true, 0.5, 0.0, nan, false},  // a NaN never triggers
      {F64, true, 0.5, nan, 1.0, false},      {F64, false, 0.5, nan, 0.0, false},
  };
  // Every type through its pointer, rising and falling.
  for (int t = 8; t < 16; ++t) {
    cases.push_back({t, true, 20, 10, 30, true});
    cases.push_back({t, false, 20, 30, 10, true});
    cases.push_back({t, true, 20, 30, 40, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kNames[c.type]) + (c.rising ? " rising " : " falling ") + std::to_string(c.level) + ", " +
                 std::to_string(c.previous) + " -> " + std::to_string(c.value));
    reset();
    const bool p = c.type >= 8;
    Words e = {kFirst[c.type] + 2 + (c.rising ? 0u : 1u), 0};
    Words level = as_words(c.type, c.level), previous = as_words(c.type, c.previous);
    if (words_of(c.type) == 1) {
      level[0] |= c.type % 8 >= I16 ? 0xAB000000u : 0;  // bits above the type are not looked at
      previous[0] |= c.type % 8 >= I16 ? 0xCD000000u : 0;
    }
    e.insert(e.end(), level.begin(), level.end());
    e.insert(e.end(), previous.begin(), previous.end());
    e.push_back(p ? board(&pointer) : board(signal));
    if (p) e.push_back(4);
    e.push_back(0);  // no delay
    put_signal(c.type, c.value);
    Loaded l = load({{1, 0}, e, {16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&step_no)}}, armed());
    const ts_timestamp_struct stamp{7, 8};
    hsvc_serve_slot(1, &stamp);
    EXPECT_EQ(l.d->trigger_state, c.fires ? 0u : 1u);
    EXPECT_EQ(l.d->write_position - board(buffer), c.fires ? 8u : 0u);  // captured on firing
    if (c.fires) { EXPECT_EQ(l.d->trigger_time[0], 7u); }
    // The new value became the previous one, in the type's own bits only.
    Words now = as_words(c.type, c.value);
    uint32_t* prev = l.program + 2 + 2 + words_of(c.type);
    if (c.type % 8 >= I16) {
      const uint32_t mask = c.type % 8 >= I8 ? 0xFFu : 0xFFFFu;
      EXPECT_EQ(prev[0], (previous[0] & ~mask) | (now[0] & mask));
    } else if (!std::isnan(c.value)) {
      EXPECT_EQ(Words(prev, prev + words_of(c.type)), now);
    }
  }
}

TEST(Trigger, PointerIsReadAnewEverySample) {
  reset();
  alignas(4) static int32_t a[2] = {0, 0}, b[2] = {0, 500};
  pointer = board(a);
  Loaded l = load({{1, 0}, {kFirst[8 + I32] + 2, 0, 100, 0, board(&pointer), 4, 0}}, armed());
  hsvc_serve_slot(1, nullptr);
  EXPECT_EQ(l.d->trigger_state, 1u);
  pointer = board(b);  // the model moved the variable
  hsvc_serve_slot(1, nullptr);
  EXPECT_EQ(l.d->trigger_state, 0u);
  EXPECT_EQ(l.d->trigger_time[0], 0xFFFFFFFFu);  // a run without a time stamp
  EXPECT_EQ(l.d->trigger_time[1], 0xFFFFFFFFu);
}

// Pre 10 / post 5 into a ring: the signal jumps at step 5 (not tested yet) and at step 14.
TEST(Trigger, PreTriggerCountsAroundTheEvent) {
  struct Row {
    uint32_t mode, records, finished_at;
  };
  for (const Row& row : {Row{0, 18, 19}, Row{3, 19, 20}}) {
    SCOPED_TRACE("mode " + std::to_string(row.mode));
    reset();
    hsvc_buffer_struct desc = armed();
    desc.mode = row.mode;
    Loaded l =
        load({{2, 0}, {kFirst[I32], 0, 5, 10, 100, 0, board(signal)}, {16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&step_no)}},
             desc);
    for (uint32_t s = 1; s <= 25; ++s) {
      step_no = s;
      put_signal(I32, s == 5 || s == 14 ? 200 : 0);
      const ts_timestamp_struct stamp{s, 0};
      hsvc_serve_slot(1, &stamp);
      EXPECT_EQ(l.d->finished, s >= row.finished_at ? 1u : 0u) << "step " << s;
    }
    EXPECT_EQ(l.d->write_position - board(buffer), row.records * 8);
    EXPECT_EQ(l.d->trigger_position - board(buffer), 13u * 8);
    EXPECT_EQ(l.d->trigger_time[0], 14u);
    for (uint32_t r = 0; r < row.records; ++r) {
      uint64_t v;
      std::memcpy(&v, buffer + 8 * r, 8);
      EXPECT_EQ(v, r + 1);
    }
  }
}

TEST(Trigger, PostTriggerDelaysAndForeignStates) {
  struct Row {
    const char* what;
    uint32_t state, delay;
    uint64_t first_captured;  // 0: nothing captured
  };
  const Row rows[] = {
      {"delay 0 captures the trigger sample", 1, 0, 5},
      {"delay 2 starts two samples later", 1, 2, 7},
      {"a state the host never writes changes nothing", 2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    hsvc_buffer_struct desc = armed();
    desc.trigger_state = row.state;
    Loaded l = load({{1, 0},
                     {kFirst[I32] + 2, 0, 100, 0, board(signal), row.delay},
                     {16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&step_no)}},
                    desc);
    for (uint32_t s = 1; s <= 10; ++s) {
      step_no = s;
      put_signal(I32, s >= 5 ? 200 : 0);
      hsvc_serve_slot(1, nullptr);
    }
    uint64_t first;
    std::memcpy(&first, buffer, 8);
    if (row.first_captured) {
      EXPECT_EQ(first, row.first_captured);
      EXPECT_EQ(l.d->write_position - board(buffer), (11 - row.first_captured) * 8);
    } else {
      EXPECT_EQ(l.d->write_position, board(buffer));
      EXPECT_EQ(l.d->trigger_state, row.state);
      // {1, d, fn, d, level, previous, address, delay}: the previous value stays
      EXPECT_EQ(l.program[5], 0u);
      EXPECT_EQ(l.program[7], row.delay);
    }
  }
}

// Remote entries on the one-processor routing: the source's pending bits are set by hand
// before the steps named; a step captures its number when the run gets past the entry.
struct RemoteRow {
  const char* what;
  Words entry;  // word 1 is filled in
  uint32_t source, mask;
  std::vector<uint32_t> pending_at;  // steps before which the mask's bits are set
  uint32_t partial_at;               // a step before which only bit 0 is set (0: none)
  std::vector<uint64_t> captured;
  uint32_t finished_at;  // 0: never
};

TEST(Trigger, RemoteEntries) {
  const std::vector<RemoteRow> rows = {
      {"remote start waits for all bits, then keeps capturing", {73, 0, 0, 0x3, 0, 0}, 0, 0x3, {4}, 2, {4, 5, 6, 7}, 0},
      {"remote start from a processor beyond the count", {73, 0, 5, 0x3, 0, 0}, 0, 0x3, {2}, 0, {}, 0},
      {"remote stop", {76, 0, 0, 0x1, 0, 0}, 0, 0x1, {3}, 0, {1, 2}, 3},
      {"remote pre-trigger, pre 2, post 3", {77, 0, 0, 3, 2, 0, 0, 0x1, 0, 0}, 0, 0x1, {4}, 0, {1, 2, 3, 4, 5, 6}, 7},
      {"remote post-trigger, delay 1", {78, 0, 0, 0x1, 1, 0, 0, 0, 0}, 0, 0x1, {3}, 0, {4, 5, 6, 7}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    ASSERT_NE(hsvc_trigger_array, nullptr);
    hsvc_trigger_array[0].pending = 0;
    Loaded l = load({{2, 0}, row.entry, {16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&step_no)}}, armed());
    std::vector<uint64_t> got;
    for (uint32_t s = 1; s <= 7; ++s) {
      step_no = s;
      uint32_t pending = hsvc_trigger_array[0].pending;
      if (std::find(row.pending_at.begin(), row.pending_at.end(), s) != row.pending_at.end()) pending |= row.mask;
      if (s == row.partial_at) pending |= 0x1;
      hsvc_trigger_array[0].pending = pending;
      const uint32_t before = l.d->write_position;
      const ts_timestamp_struct stamp{s, 0};
      hsvc_serve_slot(1, &stamp);
      if (l.d->write_position != before) got.push_back(s);
    }
    EXPECT_EQ(got, row.captured);
    if (row.finished_at) {
      EXPECT_EQ(l.d->finished, 1u);
      EXPECT_EQ(l.d->trigger_time[0], row.entry[0] == 76 ? row.finished_at : row.pending_at[0]);
    }
    if (row.entry[0] == 73 && row.entry[2] == 0) {
      EXPECT_EQ(hsvc_trigger_array[0].pending, 0u);  // consumed
    }
  }
}

TEST(Trigger, TriggerSetTogglesOncePerCapture) {
  reset();
  hsvc_trigger_ptr->trigger_word = 0x10;
  hsvc_buffer_struct desc = armed();
  Loaded l = load({{2, 0}, {72, 0, 0, 0x6}}, desc);
  hsvc_serve_slot(1, nullptr);
  EXPECT_EQ(hsvc_trigger_ptr->trigger_word, 0x10u);  // armed: not yet
  l.d->trigger_state = 0;
  hsvc_serve_slot(1, nullptr);
  hsvc_serve_slot(1, nullptr);
  EXPECT_EQ(hsvc_trigger_ptr->trigger_word, 0x16u);
  EXPECT_EQ(l.program[4], 1u);  // the done flag
  hsvc_trigger_acknowledge(0, 0);
}

// The generic entries: the signal by type code, reached through a pointer chain.
struct GenericRow {
  const char* what;
  uint32_t code;
  bool rising;
  double level, previous, value;
  int chain;  // 0 direct, 2 two levels, -1 a null pointer in the chain
  bool fires;
};

TEST(Trigger, GenericCodesAndChains) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Code -> the type the test writes it as.
  auto type_of = [](uint32_t code) {
    switch (code) {
      case 2: return F32;
      case 4: return F64;
      case 6: return I32;
      case 8: return I8;
      case 10: return I16;
      case 14: return U8;
      case 16: return U16;
      default: return U32;
    }
  };
  const std::vector<GenericRow> rows = {
      {"int16 falling 101 -> 100", 10, false, 100, 101, 100, 0, true},
      {"int16 falling 100 -> 99", 10, false, 100, 100, 99, 0, false},
      {"flt64 NaN", 4, true, 0.5, 0.0, nan, 0, false},
      {"uint32 is unsigned", 18, true, 10, 5, 4294967295.0, 0, true},
      {"int32 is signed", 6, true, 10, 5, -1, 0, false},
      {"uint8", 14, true, 200, 100, 250, 0, true},
      {"int8 widened previous", 8, false, -100, -99, -128, 0, true},
      {"uint16", 16, true, 1000, 999, 1000, 0, true},
      {"flt32", 2, true, 1.5, 1.25, 1.5, 0, true},
      {"unknown code never fires", 3, true, 10, 5, 20, 0, false},
      {"two-level chain", 6, true, 10, 5, 20, 2, true},
      {"null pointer in the chain reads 0", 6, false, 10, 15, 20, -1, true},
  };
  static uint32_t chain_a, chain_b[2];
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    const int t = type_of(r.code);
    put_signal(t, r.value);
    chain_a = r.chain == -1 ? 0 : board(chain_b) - 4;
    chain_b[1] = board(signal) - 2;
    const uint32_t base = r.chain ? board(&chain_a) : board(signal);
    Words level = as_words(t, r.level), prev = as_words(t, r.previous);
    level.resize(2);
    prev.resize(2);
    if (t == I8 || t == I16) prev[0] = static_cast<uint32_t>(static_cast<int32_t>(r.previous));  // widened
    Words e = {75,       0,        0,
               0x30,     0,        0,
               level[0], level[1], r.rising ? 0u : 1u,
               r.code,   prev[0],  prev[1],
               0,        0,        r.chain ? 2u : 0u,
               base};
    if (r.chain) e.insert(e.end(), {8, 2});
    hsvc_trigger_ptr->trigger_word = 0x1;
    Loaded l = load({{1, 0}, e, {16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&step_no)}}, armed());
    const ts_timestamp_struct stamp{9, 10};
    hsvc_serve_slot(1, &stamp);
    EXPECT_EQ(l.d->trigger_state, r.fires ? 0u : 1u);
    EXPECT_EQ(hsvc_trigger_ptr->trigger_word, r.fires ? 0x31u : 0x1u);
    EXPECT_EQ(l.d->write_position - board(buffer), r.fires ? 8u : 0u);
    if (!r.fires) {
      EXPECT_EQ(l.program[2 + 12], 9u);  // the latest run that did not fire
      EXPECT_EQ(l.program[2 + 13], 10u);
    }
    if (r.code == 3) {
      EXPECT_EQ(l.program[2 + 10], prev[0]);  // left as it was
    }
  }
}

TEST(Trigger, GenericPreTriggerTogglesAndMarks) {
  reset();
  hsvc_trigger_ptr->trigger_word = 0;
  Loaded l = load({{2, 0},
                   {74, 0, 0, 2, 1, 0, 100, 0, 0x4, 0, 0, 0, 0, 0, 6, 0, board(signal)},
                   {16, 0, 1, 0, 0, 0, 0, 0, 0, 0, board(&step_no)}},
                  armed());
  const int32_t values[] = {150, 0, 150, 0, 0, 0};  // step 1 is a pre-trigger sample, untested
  for (uint32_t s = 1; s <= 6; ++s) {
    step_no = s;
    put_signal(I32, values[s - 1]);
    const ts_timestamp_struct stamp{s, 0};
    hsvc_serve_slot(1, &stamp);
  }
  EXPECT_EQ(hsvc_trigger_ptr->trigger_word, 0x4u);
  EXPECT_EQ(l.d->trigger_time[0], 3u);
  EXPECT_EQ(l.d->trigger_position - board(buffer), 2u * 8);
  EXPECT_EQ(l.d->write_position - board(buffer), 4u * 8);  // the trigger sample and one more
  EXPECT_EQ(l.d->finished, 1u);
}

}  // namespace
