// The packed bitstream format: the streams both packers write, the numbers, the escape
// choice, round trips within the size bound, and the unpacker's refusal of damaged streams.
// Buffers are allocated at their exact sizes, so that under AddressSanitizer a read or write
// one byte out fails the test.
#include <algorithm>
#include <map>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtcompress.h"
#include "vtcompress_sample.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The packers write into exactly the bound, so that a stream over it overruns the buffer.
Bytes pack(const Bytes& in) {
  const uint32_t n = static_cast<uint32_t>(in.size());
  auto out = std::make_unique<uint8_t[]>(VTCOMPRESS_PACKED_BOUND(n));
  uint32_t len = vtcompress_pack(in.data(), out.get(), n);
  return Bytes(out.get(), out.get() + len);
}

// As pack, with the work array the fast packer needs; its size depends on the input's length.
Bytes packFast(const Bytes& in) {
  const uint32_t n = static_cast<uint32_t>(in.size());
  auto out = std::make_unique<uint8_t[]>(VTCOMPRESS_PACKED_BOUND(n));
  std::vector<uint32_t> work(VTCOMPRESS_FAST_WORK_WORDS(n));
  uint32_t len = vtcompress_packFast(in.data(), out.get(), n, work.data());
  return Bytes(out.get(), out.get() + len);
}

// The result is the number of bytes unpacked, or -1 for a refused stream. The output is empty both
// for a refusal and for a result of 0, so tests must look at the result to tell them apart.
struct Unpacked {
  int32_t result;
  Bytes out;
};

// The packed bytes and the destination on the heap at their exact sizes.
Unpacked unpack(const Bytes& packed, uint32_t capacity) {
  auto in = std::make_unique<uint8_t[]>(packed.size());
  std::copy(packed.begin(), packed.end(), in.get());
  auto out = std::make_unique<uint8_t[]>(capacity);
  int32_t r = vtcompress_unpack(in.get(), out.get(), static_cast<uint32_t>(packed.size()), capacity);
  return {r, r > 0 ? Bytes(out.get(), out.get() + r) : Bytes{}};
}

// A stream is its escape byte, then literals and copies; a copy is the escape, the length and the
// distance. In these rows no copy is longer than its distance, so 20 equal bytes become 4 literals
// and copies of 4, 8 and 4 rather than one long overlapping copy.
TEST(VtCompress, GoldenStreams) {
  struct Row {
    const char* name;
    Bytes in, packed;
  };
  const std::vector<Row> rows = {
      {"four literals", bytesOf("abcd"), {0x00, 'a', 'b', 'c', 'd'}},
      {"two copies at distance 4", bytesOf("abcdabcdabcd"), {0x00, 'a', 'b', 'c', 'd', 0x00, 4, 4, 0x00, 4, 4}},
      {"distance 3 never pays", bytesOf("abcabcabcabc"), {0x00, 'a', 'b', 'c', 'a', 'b', 'c', 0x00, 6, 6}},
      {"20 equal bytes", Bytes(20, 'x'),
       {0x00, 'x', 'x', 'x', 'x', 0x00, 4, 4, 0x00, 8, 8, 0x00, 4, 4}},
      {"one byte", {0x7E}, {0x00, 0x7E}},
      {"three bytes, the escape among them", {0x00, 0x01, 0x02}, {0x03, 0x00, 0x01, 0x02}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pack(row.in), row.packed);
    EXPECT_EQ(packFast(row.in), row.packed);
    Unpacked u = unpack(row.packed, static_cast<uint32_t>(row.in.size()));
    EXPECT_EQ(u.result, static_cast<int32_t>(row.in.size()));
    EXPECT_EQ(u.out, row.in);
  }
}

TEST(VtCompress, EmptyInputs) {
  uint8_t untouched = 0x5A;
  std::vector<uint32_t> work(VTCOMPRESS_FAST_WORK_WORDS(0));
  // An empty input packs to nothing, not even an escape byte, and the unpacker refuses a stream of
  // no bytes. So an empty input does not survive a round trip, and a caller has to handle it
  // apart.
  EXPECT_EQ(vtcompress_pack(&untouched, &untouched, 0), 0u);
  EXPECT_EQ(vtcompress_packFast(&untouched, &untouched, 0, work.data()), 0u);
  EXPECT_EQ(untouched, 0x5A);
  EXPECT_EQ(vtcompress_unpack(&untouched, &untouched, 0, 1), -1);
  EXPECT_EQ(untouched, 0x5A);
}

TEST(VtCompress, EscapeChoice) {
  Bytes everyValueOnce(256);
  std::iota(everyValueOnce.begin(), everyValueOnce.end(), 0);
  Bytes twoMissing;
  // Three of each value except 0x07 and 0x42: with two values free, the lower must be chosen.
  for (int v = 0; v < 256; ++v)
    if (v != 0x07 && v != 0x42) twoMissing.insert(twoMissing.end(), 3, static_cast<uint8_t>(v));
  Bytes fewestAt0x80 = everyValueOnce;
  fewestAt0x80.insert(fewestAt0x80.end(), everyValueOnce.rbegin(), everyValueOnce.rend());
  // Every value occurs twice by now. Searching from offset 256 removes the second 0x90 and the
  // second 0x80, which leaves these two tied at one occurrence; 0x80 must win as the lower.
  fewestAt0x80.erase(std::find(fewestAt0x80.begin() + 256, fewestAt0x80.end(), 0x90));
  fewestAt0x80.erase(std::find(fewestAt0x80.begin() + 256, fewestAt0x80.end(), 0x80));
  // The values 1 to 255 and then 0, each once: the tie makes 0x00 the escape, and it is also the
  // very last byte, where no copy of four can start.
  Bytes endsInEscape(everyValueOnce.begin() + 1, everyValueOnce.end());
  endsInEscape.push_back(0x00);

  struct Row {
    const char* name;
    Bytes in;
    uint8_t escape;
  };
  const std::vector<Row> rows = {
      {"every value equally often", everyValueOnce, 0x00},
      {"the lowest missing value", twoMissing, 0x07},
      {"the least frequent, lowest of equals", fewestAt0x80, 0x80},
      {"only zeros", Bytes(10, 0x00), 0x01},
      {"only 0xFF", Bytes(10, 0xFF), 0x00},
      {"the escape in the last three bytes", endsInEscape, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes p = pack(row.in);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], row.escape);
    EXPECT_EQ(packFast(row.in), p);
    EXPECT_LE(p.size(), VTCOMPRESS_PACKED_BOUND(row.in.size()));
    EXPECT_EQ(unpack(p, static_cast<uint32_t>(row.in.size())).out, row.in);
  }
  // Each escape value is written as escape, 0x00; the stream is as long as the bound allows.
  Bytes p = pack(everyValueOnce);
  // One escape byte, 255 plain literals and one literal of two bytes make 258, which is 1 + 256 +
  // 256/256.
  ASSERT_EQ(p.size(), VTCOMPRESS_PACKED_BOUND(256));
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x00, 0x00, 0x00, 0x01}));
  p = pack(endsInEscape);
  EXPECT_EQ(Bytes(p.end() - 4, p.end()), (Bytes{0xFE, 0xFF, 0x00, 0x00}));
}

// Inputs over which both packers must agree and come back within 1 + n + n/256.
std::vector<std::pair<std::string, Bytes>> roundTripInputs() {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, Bytes>> inputs;
  // The fewer values are allowed, the more repeats occur: 256 gives hardly any match, 3 gives many
  // short ones.
  auto random = [&](std::size_t n, unsigned values) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % values);
    return b;
  };
  inputs.emplace_back("random 64 KiB", random(65536, 256));
  inputs.emplace_back("one value, 256 KiB", Bytes(262144, 0x5C));
  Bytes equal(65536);
  for (std::size_t i = 0; i < equal.size(); ++i) equal[i] = static_cast<uint8_t>(i);
  inputs.emplace_back("all 256 values equally, in order", equal);
  std::shuffle(equal.begin(), equal.end(), rng);
  // The least frequent value occurs n/256 times: as many two-byte literals as the bound has.
  inputs.emplace_back("all 256 values equally, shuffled (escape-dense)", equal);
  inputs.emplace_back("runs and short repeats", random(100000, 3));
  // Lengths below the shortest copy of four, so these streams can hold literals only.
  for (unsigned n = 1; n <= 3; ++n) {
    inputs.emplace_back("random " + std::to_string(n) + " bytes", random(n, 256));
    inputs.emplace_back(std::to_string(n) + " escape-valued bytes", Bytes(n, 0x00));
  }
  inputs.emplace_back("1 MiB bitstream-like", vtcompress_sample::bitstream(1 << 20));
  return inputs;
}

// The tokens of a well-formed stream by the output position each starts at.
struct Token {
  uint32_t length, distance;  // distance 0: a literal
  bool operator==(const Token&) const = default;
};
// Reads past an escape without checking for the end, so it may only be given what a packer wrote.
// Keys are positions in the unpacked data, which lets two streams be compared even where their
// bytes are out of step.
std::map<uint32_t, Token> tokensOf(const Bytes& packed) {
  std::map<uint32_t, Token> tokens;
  uint32_t r = 1, pos = 0;
  while (r < packed.size()) {
    // An escape followed by 0x00 is the escape value itself as a literal. It cannot be mistaken
    // for a copy, as the packers write no copy of length 0.
    if (packed[r] != packed[0] || packed[r + 1] == 0x00) {
      tokens[pos++] = {1, 0};
      r += packed[r] == packed[0] ? 2 : 1;
      continue;
    }
    Token t{};
    r += 1 + vtcompress_ReadVarSize(&t.length, &packed[r + 1]);
    r += vtcompress_ReadVarSize(&t.distance, &packed[r]);
    tokens[pos] = t;
    pos += t.length;
  }
  return tokens;
}

// Where both packers start a token at the same position they write the same one, unless
// the exhaustive packer found its best match exactly at the window's end.
void expectSameUpToTheWindowEnd(const Bytes& full, const Bytes& fast) {
  const auto fastTokens = tokensOf(fast);
  int windowEnd = 0;
  for (const auto& [pos, t] : tokensOf(full)) {
    auto other = fastTokens.find(pos);
    // A position where only one packer starts a token is passed over: after a first difference the
    // two may split the data differently until they meet again.
    if (other == fastTokens.end() || other->second == t) continue;
    EXPECT_EQ(t.distance, VTCOMPRESS_WINDOW) << "at " << pos;
    ++windowEnd;
  }
  // Holds both ways: equal streams must show no window-end token, and different streams must have
  // at least one to account for the difference.
  EXPECT_EQ(full == fast, windowEnd == 0);
}

TEST(VtCompress, RoundTripsWithinTheBound) {
  for (const auto& [name, in] : roundTripInputs()) {
    SCOPED_TRACE(name);
    const uint32_t n = static_cast<uint32_t>(in.size());
    Bytes fast = packFast(in), full = pack(in);
    ASSERT_LE(fast.size(), VTCOMPRESS_PACKED_BOUND(n));
    ASSERT_LE(full.size(), VTCOMPRESS_PACKED_BOUND(n));
    // A copy from a full window back starts at position VTCOMPRESS_WINDOW at the earliest and
    // needs four bytes, so the input must have at least VTCOMPRESS_WINDOW + 4. Below that the
    // packers have no reason to differ.
    if (n <= VTCOMPRESS_WINDOW + 3) {
      EXPECT_EQ(full, fast);
    } else {
      expectSameUpToTheWindowEnd(full, fast);
    }
    for (const Bytes* packed : {&fast, &full}) {
      Unpacked u = unpack(*packed, n);
      ASSERT_EQ(u.result, static_cast<int32_t>(n));
      EXPECT_TRUE(u.out == in);
      // With one byte less room the unpacker must refuse the stream, not return a shortened
      // output. For one-byte inputs this is a capacity of 0.
      EXPECT_EQ(unpack(*packed, n - 1).result, -1) << "one byte short of room";
    }
  }
}

// Random bytes (no matches of 4 at short distances to speak of) with a 64-byte block that
// comes again exactly `distance` later.
Bytes repeatAt(uint32_t distance) {
  std::mt19937 rng(distance);
  Bytes b(distance + 64 + 100);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  std::copy(b.begin() + 10, b.begin() + 74, b.begin() + 10 + distance);
  // The complement differs for certain, where a random byte could by chance equal its counterpart
  // and make the match 65 long.
  b[9 + distance] = static_cast<uint8_t>(~b[9]);  // exactly 64, not one more either side
  b[74 + distance] = static_cast<uint8_t>(~b[74]);
  return b;
}

TEST(VtCompress, FastPackerStopsOneShortOfTheWindow) {
  const Bytes token = {0x40, 0x81, 0x9C, 0x20};  // length 64, distance 20000
  Bytes in = repeatAt(20000);
  Bytes full = pack(in), fast = packFast(in);
  EXPECT_NE(full, fast);
  EXPECT_NE(std::search(full.begin(), full.end(), token.begin(), token.end()), full.end());
  // The copy takes 5 bytes with its escape in place of 64 literals, a gain of about 59; 50 leaves
  // a margin for other small differences.
  EXPECT_LT(full.size() + 50, fast.size());
  EXPECT_EQ(unpack(full, static_cast<uint32_t>(in.size())).out, in);
  EXPECT_EQ(unpack(fast, static_cast<uint32_t>(in.size())).out, in);

  // One less is within reach of both packers and one more is beyond both, so only the exact window
  // size tells them apart.
  for (uint32_t distance : {19999u, 20001u}) {
    SCOPED_TRACE(distance);
    in = repeatAt(distance);
    EXPECT_EQ(pack(in), packFast(in));
  }
}

TEST(VtCompress, VarSizeNumbers) {
  struct Row {
    uint32_t value;
    Bytes bytes;
  };
  // Groups of seven bits, highest first, with the top bit set on all but the last. 20000 is 1 *
  // 16384 + 28 * 128 + 32, hence 0x81, 0x9C, 0x20.
  const std::vector<Row> rows = {
      {0, {0x00}},
      {4, {0x04}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {20000, {0x81, 0x9C, 0x20}},
      {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
      {1u << 28, {0x81, 0x80, 0x80, 0x80, 0x00}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    uint8_t buf[VTCOMPRESS_VARSIZE_MAX] = {};
    ASSERT_EQ(vtcompress_WriteVarSize(row.value, buf), row.bytes.size());
    EXPECT_EQ(Bytes(buf, buf + row.bytes.size()), row.bytes);
    uint32_t back = 0;
    EXPECT_EQ(vtcompress_ReadVarSize(&back, buf), row.bytes.size());
    EXPECT_EQ(back, row.value);
  }
  // Numbers no writer makes: six groups, and five whose first carries more than 4 bits.
  for (const Bytes& bad : {Bytes{0x80, 0x80, 0x80, 0x80, 0x81}, Bytes{0x90, 0x80, 0x80, 0x80, 0x00}}) {
    uint32_t back = 77;
    EXPECT_EQ(vtcompress_ReadVarSize(&back, bad.data()), 0u);
    EXPECT_EQ(back, 77u);
  }
}

TEST(VtCompress, StringCompare) {
  const Bytes a = bytesOf("0123456789abcdefghij"), b = bytesOf("0123456789abcdefXhij");
  // The result is the index of the first difference, here g against X at 16, or the limit if there
  // is none. It counts from the start of the strings, not from the start offset: from 17 the
  // answer is 20, not 3.
  EXPECT_EQ(vtcompress_StringCompare(a.data(), b.data(), 0, 20), 16u);
  EXPECT_EQ(vtcompress_StringCompare(a.data(), b.data(), 3, 10), 10u);
  EXPECT_EQ(vtcompress_StringCompare(a.data(), b.data(), 17, 20), 20u);
  // The limit is 19 because the second string starts one byte later in the same buffer. A
  // difference at once returns the start offset itself.
  EXPECT_EQ(vtcompress_StringCompare(a.data(), a.data() + 1, 0, 19), 0u);
}

// Streams the unpacker decodes, and those it refuses without touching a byte outside the
// packed input and the destination.
TEST(VtCompress, UnpackerTable) {
  struct Row {
    const char* name;
    Bytes packed;
    uint32_t capacity;
    int32_t result;
    Bytes out;
  };
  const Bytes abcd = {'a', 'b', 'c', 'd'};
  // Puts escape 0x00 and four literals before the tail, so the tail begins with four bytes of
  // output behind it: distance 4 is the furthest allowed and 5 reaches before the start.
  auto after = [](const Bytes& tail) {
    Bytes b = tail;
    b.insert(b.begin(), {0x00, 'a', 'b', 'c', 'd'});
    return b;
  };
  // Two rows bind how copies are done. Length 5 at distance 1 reads bytes the same copy has just
  // written, so it must run forward byte by byte. The huge copy has length 0xFFFFFFFF: added to
  // position 4 in 32 bits it wraps to 3 and would seem to fit in 64, so the length has to be
  // compared with the room left.
  const std::vector<Row> rows = {
      {"only the escape byte", {0x00}, 0, 0, {}},
      {"an overlapping copy repeats the last bytes", {0x00, 'a', 0x00, 5, 1}, 6, 6, Bytes(6, 'a')},
      {"a copy of nothing", after({0x00, 0x80, 0x00, 0x04}), 4, 4, abcd},
      {"a longer number than the writer makes", after({0x00, 0x80, 0x04, 0x80, 0x04}), 8, 8, bytesOf("abcdabcd")},
      {"empty", {}, 16, -1, {}},
      {"a lone escape at the end", after({0x00}), 16, -1, {}},
      {"a lone escape, other escape value", {0x41, 0x41}, 16, -1, {}},
      {"length cut off", after({0x00, 0x84}), 16, -1, {}},
      {"distance missing", after({0x00, 0x04}), 16, -1, {}},
      {"distance cut off", after({0x00, 0x04, 0x81}), 16, -1, {}},
      {"a number of six bytes", after({0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x04, 0x04}), 16, -1, {}},
      {"a number above 32 bits", after({0x00, 0x04, 0x90, 0x80, 0x80, 0x80, 0x04}), 16, -1, {}},
      {"a distance before the start", after({0x00, 0x04, 0x05}), 16, -1, {}},
      {"a copy before any output", {0x00, 0x00, 0x04, 0x01}, 16, -1, {}},
      {"distance 0", after({0x00, 0x04, 0x00}), 16, -1, {}},
      {"literals past the capacity", after({}), 3, -1, {}},
      {"an escape literal past the capacity", after({0x00, 0x00}), 4, -1, {}},
      {"a copy past the capacity", after({0x00, 0x04, 0x04}), 7, -1, {}},
      {"a huge copy", after({0x00, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x04}), 64, -1, {}},
      {"capacity 0", {0x00, 'a'}, 0, -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Unpacked u = unpack(row.packed, row.capacity);
    EXPECT_EQ(u.result, row.result);
    // For a refused stream unpack returns no output, so there is nothing to compare; the exactly
    // sized buffers are what catch a stray access.
    if (row.result >= 0) {
      EXPECT_EQ(u.out, row.out);
    }
  }
}

}  // namespace
