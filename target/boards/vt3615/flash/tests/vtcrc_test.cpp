// CRC-32: known values, ranges that start or end inside a word, and the swapped variant.
#include <gtest/gtest.h>

#include <cstring>

#include "vtcrc.h"

namespace {

// The CRC functions take 32-bit addresses, so the cast drops any upper pointer bits; a buffer must
// lie below 4 GB to be found again.
uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

int reads;
// Passes each read on to the normal reader and counts it in reads, which a test must set to zero
// before the call it measures.
int counting_reader(uint32_t address, uint32_t count, uint32_t* destination) {
  ++reads;
  EXPECT_EQ(address % 4, 0u) << "the reader only gets aligned words";
  EXPECT_EQ(count, 1u);
  return vtcrc_read_32(address, count, destination);
}

TEST(VtCrc, KnownValues) {
  alignas(4) static char buf[16];
  const struct {
    const char* text;
    uint32_t crc;
  } rows[] = {{"abc", 0x2C17398Cu}, {"123456789", 0x89A1897Fu}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::memcpy(buf, r.text, std::strlen(r.text));
    EXPECT_EQ(vtcrc_generation(addr(buf), std::strlen(r.text)), r.crc);
  }
  reads = 0;
  EXPECT_EQ(vtcrc_calculation(addr(buf), 0, counting_reader), 0u);
  EXPECT_EQ(reads, 0) << "the empty range reads nothing";
}

TEST(VtCrc, UnalignedRangeEqualsTheSameBytesAligned) {
  alignas(4) static uint8_t data[40], copy[40];
  // The odd factor makes all 40 bytes different, so a range that starts or ends one byte off feeds
  // other data to the CRC.
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const struct {
    unsigned start, length;
  } rows[] = {{1, 1}, {1, 2}, {3, 1}, {2, 9}, {1, 30}, {0, 7}, {3, 36}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.start << "+" << r.length);
    std::memcpy(copy, data + r.start, r.length);
    reads = 0;
    EXPECT_EQ(vtcrc_calculation(addr(data + r.start), r.length, counting_reader), vtcrc_generation(addr(copy), r.length));
    // Rounds the end up to whole words, which is right only because every start is below 4: start
    // 2 with length 9 covers bytes 2 to 10, so (2 + 9 + 3) / 4 = 3 reads.
    EXPECT_EQ(reads, static_cast<int>((r.start + r.length + 3) / 4)) << "one read per word touched";
  }
}

TEST(VtCrc, SwappedWordIsTheCrcOfItsBytesReversed) {
  // The word 0x11223344 as the board loads it.
  alignas(4) static const uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
  alignas(4) static const uint8_t reversed[4] = {0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(vtcrc_swop_generation(addr(word), 4), 0x41911FA7u);
  EXPECT_EQ(vtcrc_generation(addr(reversed), 4), 0x41911FA7u);
  // A final partial word feeds its least significant bytes.
  alignas(4) static const uint8_t two[8] = {0x11, 0x22, 0x33, 0x44, 0xA1, 0xB2, 0xC3, 0xD4};
  // Six bytes are one whole word, reversed, and then D4 C3, the low half of 0xA1B2C3D4 from its
  // low end.
  alignas(4) static const uint8_t two_fed[6] = {0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3};
  EXPECT_EQ(vtcrc_swop_generation(addr(two), 6), vtcrc_generation(addr(two_fed), 6));
}

}  // namespace
