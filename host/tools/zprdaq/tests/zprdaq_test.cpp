// zprdaq's own parts: signal texts, conditions compiled to the board's RPN words, and the
// files it writes (the MAT-file read back through libmatio).
#include <gtest/gtest.h>
#include <matio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "output.hpp"
#include "signals.hpp"

namespace {

using namespace zprdaq;
using Words = std::vector<std::uint32_t>;

// Builds the expected words from the double's own bits rather than through compile_rpn, so the
// order of the halves is checked independently.
Words constant(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return {778, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)};
}
Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

TEST(Zprdaq, SignalTexts) {
  struct Row {
    const char* text;
    bool ok;
    std::uint32_t address, type, levels;
  };
  // The refused texts cover an empty name, a missing '=', an unknown type, four pointer levels, an
  // address above 32 bits and trailing letters. Their zero fields are placeholders that the loop
  // skips.
  const Row rows[] = {
      {"x=0x1000", true, 0x1000, 10, 0},  {"calls=*0x2000:f64", true, 0x2000, 10, 1},
      {"n=**4096:u16", true, 4096, 3, 2}, {"b=0x10:i8", true, 0x10, 2, 0},
      {"=0x10", false, 0, 0, 0},          {"x", false, 0, 0, 0},
      {"x=0x10:f16", false, 0, 0, 0},     {"x=****0x10", false, 0, 0, 0},
      {"x=0x100000000", false, 0, 0, 0},  {"x=12ab", false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Signal s;
    EXPECT_EQ(parse_signal(r.text, s).empty(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(s.address, r.address);
    EXPECT_EQ(s.type, r.type);
    EXPECT_EQ(s.levels, r.levels);
  }
}

TEST(Zprdaq, ConditionsCompileToTheBoardsWords) {
  std::vector<Signal> sig(2);
  parse_signal("a=0x100", sig[0]);
  parse_signal("b=*0x200:u32", sig[1]);
  // The first word is 512 plus the type: 522 for the f64 default, 517 for u32. The third is the
  // pointer level, 1 for b because of its '*'.
  const Words a = {522, 0x100, 0, 0, 0, 0}, b = {517, 0x200, 1, 0, 0, 0};
  struct Row {
    const char* text;
    Words words;  // empty: refused
  };
  // The refusals each break one rule: no tokens, a signal index past the two given, an operator
  // short of a value, two values left over, a '|' with nothing before it, a last stage left empty,
  // and an unknown word.
  const Row rows[] = {
      {"s0 0.5 rise", cat({a, constant(0.5), {1281}})},
      {"s1 3 >=", cat({b, constant(3), {1048}})},
      {"s0 1 > | s1 changed", cat({a, constant(1), {1046, 2049}, b, {1283}})},
      {"s0 abs 2 < s1 0 == and", cat({a, {1031}, constant(2), {1047}, b, constant(0), {1045, 1041}})},
      {"", {}},
      {"s2", {}},
      {"s0 +", {}},
      {"s0 s1", {}},
      {"| s0", {}},
      {"s0 1 > |", {}},
      {"s0 banana", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Words w;
    const std::string e = compile_rpn(r.text, sig, w);
    // A successful compile yields at least one word, so an empty list can stand for a refusal
    // without ambiguity.
    EXPECT_EQ(e.empty(), !r.words.empty()) << e;
    if (e.empty()) { EXPECT_EQ(w, r.words); }
  }
}

// Holds three data records stamped 0/4, 0/5 and 0/6, with a start event at 0/5 added ahead of the
// second. The equal stamps exercise the tie that write_csv settles in the event's favour.
Recording sample() {
  Recording rec;
  rec.signals.resize(2);
  parse_signal("speed=0x100", rec.signals[0]);
  parse_signal("n=0x200:i32", rec.signals[1]);
  auto data = [](double d, std::int32_t n) {
    Record r;
    r.kind = 1;
    // An f64 and an i32 packed without padding, 8 + 4 bytes; kind 1 has no stamp in front, so
    // decoding starts at byte 0.
    r.data.resize(12);
    std::memcpy(r.data.data(), &d, 8);
    std::memcpy(r.data.data() + 8, &n, 4);
    return r;
  };
  Record start;
  start.kind = 4;
  start.macro = 0, start.micro = 5;
  for (std::int32_t i = 0; i < 3; ++i) {
    Record r = data(0.25 * i, -i);
    r.micro = 4 + static_cast<std::uint32_t>(i);
    if (i == 1) rec.add(start);
    rec.add(r);
  }
  return rec;
}

TEST(Zprdaq, CsvHoldsRowsAndEventsInStampOrder) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "zprdaq_" + std::to_string(getpid()) + ".csv";
  ASSERT_EQ(write_csv(path, sample()), "");
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  // 0.25 and 0.5 are exact in binary, so 17 digits still print them in short form.
  EXPECT_EQ(got.str(),
            "stamp_macro,stamp_micro,speed,n\n"
            "0,4,0,0\n"
            "#event start 0 0 5\n"
            "0,5,0.25,-1\n"
            "0,6,0.5,-2\n");
  std::filesystem::remove(path);
}

TEST(Zprdaq, MatFileHoldsAColumnPerSignal) {
  const std::string path = ::testing::TempDir() + "zprdaq_" + std::to_string(getpid()) + ".mat";
  ASSERT_EQ(write_mat(path, sample()), "");
  // write_mat closes its handle as it returns, so the file is complete before it is opened here.
  mat_t* m = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Mat_GetVersion(m), MAT_FT_MAT5);
  struct Want {
    const char* name;
    std::size_t rows, cols;
    std::vector<double> values;
  };
  // Values are listed column by column: stamp holds the three macro words and then the three micro
  // words, and the single event reads kind 4, count 0, macro 0, micro 5.
  const Want want[] = {{"speed", 3, 1, {0, 0.25, 0.5}},
                       {"n", 3, 1, {0, -1, -2}},
                       {"stamp", 3, 2, {0, 0, 0, 4, 5, 6}},
                       {"events", 1, 4, {4, 0, 0, 5}}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    matvar_t* v = Mat_VarRead(m, w.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->dims[0], w.rows);
    EXPECT_EQ(v->dims[1], w.cols);
    const auto* d = static_cast<const double*>(v->data);
    EXPECT_EQ(std::vector<double>(d, d + w.rows * w.cols), w.values);
    // Freed only after the comparison, since d points into the variable's own buffer.
    Mat_VarFree(v);
  }
  Mat_Close(m);
  std::filesystem::remove(path);
}

}  // namespace
