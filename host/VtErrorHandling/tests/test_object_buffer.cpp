// Object buffer: prefix, byte order, growth, offsets, detaching and raw-block construction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "VtErrorHandling/VtCObjectBuffer.h"

namespace {

// getStartPointer hands over the storage and leaves the buffer unable to read or write, so the
// helper detaches a copy and b stays usable. The detached block must be freed by the caller.
std::vector<unsigned char> prefixOf(const VtCObjectBuffer& b) {
  VtCObjectBuffer copy(b);
  unsigned char* raw = copy.getStartPointer();
  std::vector<unsigned char> out(raw, raw + 4);
  std::free(raw);
  return out;
}

std::vector<unsigned char> storageOf(const VtCObjectBuffer& b) {
  VtCObjectBuffer copy(b);
  // The size is taken before detaching, while the copy still has its storage.
  const unsigned long n = copy.getOccupiedSize();
  unsigned char* raw = copy.getStartPointer();
  std::vector<unsigned char> out(raw, raw + n);
  std::free(raw);
  return out;
}

// The size of 4096 includes the 4-byte prefix, which leaves 4092 free. Offsets count from behind
// the prefix, so they start at 0, while the prefix counts itself and starts at 4.
TEST(ObjectBuffer, FreshBufferHasPrefixOnly) {
  VtCObjectBuffer b;
  EXPECT_EQ(b.getOccupiedSize(), 4u);
  EXPECT_EQ(b.getSize(), 4096u);
  EXPECT_EQ(b.getFreeSize(), 4092u);
  EXPECT_EQ(b.getReadOffset(), 0u);
  EXPECT_EQ(b.getWriteOffset(), 0u);
  EXPECT_EQ(prefixOf(b), (std::vector<unsigned char>{0, 0, 0, 4}));
}

// The third argument is the element width by which bytes are put in order; -1 treats the whole
// transfer as one element, so size 2 with -1 is a 16-bit value. Single bytes keep their order.
// Writes return the byte count, reads return 0.
TEST(ObjectBuffer, TypedWritesStoreBigEndian) {
  VtCObjectBuffer b;
  const std::uint32_t v32 = 0x12345678;
  const std::uint64_t v64 = 0x0102030405060708ull;
  const std::uint16_t v16 = 0xA1B2;
  const char bytes[3] = {'a', 'b', 'c'};
  ASSERT_EQ(b.writeBuffer(&v32, 4, 4), 4);
  EXPECT_EQ(prefixOf(b), (std::vector<unsigned char>{0, 0, 0, 8}));
  ASSERT_EQ(b.writeBuffer(&v64, 8, 8), 8);
  ASSERT_EQ(b.writeBuffer(&v16, 2, -1), 2);
  ASSERT_EQ(b.writeBuffer(bytes, 3, 1), 3);
  // The prefix follows each write: 4 + 4 + 8 + 2 + 3 = 21.
  EXPECT_EQ(storageOf(b), (std::vector<unsigned char>{0, 0, 0, 21, 0x12, 0x34, 0x56, 0x78, 1,   2,  3,
                                                      4, 5, 6, 7,  8,    0xA1, 0xB2, 'a',  'b', 'c'}));

  std::uint32_t r32 = 0;
  std::uint64_t r64 = 0;
  std::uint16_t r16 = 0;
  char rb[3] = {};
  EXPECT_EQ(b.readBuffer(&r32, 4, 4), 0);
  // Written with width 8 and read with -1: both mean one 64-bit element.
  EXPECT_EQ(b.readBuffer(&r64, 8, -1), 0);
  EXPECT_EQ(b.readBuffer(&r16, 2, 2), 0);
  EXPECT_EQ(b.readBuffer(rb, 3, 1), 0);
  EXPECT_EQ(r32, v32);
  EXPECT_EQ(r64, v64);
  EXPECT_EQ(r16, v16);
  EXPECT_EQ(std::memcmp(rb, bytes, 3), 0);
  EXPECT_EQ(b.readBuffer(rb, 1, 1), -1) << "reads never pass the written bytes";
}

TEST(ObjectBuffer, RefusedTransfersChangeNothing) {
  VtCObjectBuffer b;
  const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Widths 3, 5, 6 and 7 are refused even when the size matches them. {3, -1} becomes width 3, {6,
  // 4} is no whole number of elements, and {0, -1} gives an element of no bytes. A refused write
  // must leave both size and offset alone.
  struct Case {
    unsigned int size;
    long element;
  } cases[] = {{3, 4}, {3, 3}, {5, 5}, {6, 6}, {7, 7}, {3, -1}, {6, 4}, {0, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(b.writeBuffer(data, c.size, c.element), -1) << c.size << "/" << c.element;
    EXPECT_EQ(b.getOccupiedSize(), 4u);
    EXPECT_EQ(b.getWriteOffset(), 0u);
  }
  ASSERT_EQ(b.writeBuffer(data, 8, 1), 8);
  unsigned char out[8];
  // Eight bytes are there to read, so these refusals come from the width and not from a lack of
  // data.
  for (long element : {3L, 5L, 6L, 7L}) {
    EXPECT_EQ(b.readBuffer(out, static_cast<unsigned int>(element), element), -1);
    EXPECT_EQ(b.getReadOffset(), 0u);
  }
  EXPECT_EQ(b.readBuffer(out, 0xFFFFFFFFu, 1), -1) << "a huge size must not wrap the bounds check";
  // The full 8 bytes are still readable, which shows that no refused read used any of them up.
  EXPECT_EQ(b.readBuffer(out, 8, 1), 0);
}

// With 100 bytes free, a write of 600 grows the storage by 600 and not by the missing 500, while a
// write of 200 grows it by the smallest step, 512.
TEST(ObjectBuffer, GrowthStepsAndZeroFill) {
  std::vector<unsigned char> block(4000, 0x5A);
  struct Case {
    unsigned int write;
    unsigned long grownBy;
  } cases[] = {{600, 600}, {200, 512}};
  for (const Case& c : cases) {
    VtCObjectBuffer b;
    ASSERT_EQ(b.writeBuffer(block.data(), 3992, 1), 3992);  // 100 bytes left
    ASSERT_EQ(b.getFreeSize(), 100u);
    std::vector<unsigned char> more(c.write, 0x11);
    ASSERT_EQ(b.writeBuffer(more.data(), c.write, 1), static_cast<long>(c.write));
    EXPECT_EQ(b.getSize(), 4096u + c.grownBy);
  }

  // Bytes skipped by a forward write offset read as zeros, never as old heap content.
  VtCObjectBuffer b;
  // The storage ends at offset 4092, so 92 bytes are skipped in the first block, and the 4-byte
  // write there forces growth. The second jump, from 4096 to 4400, lies wholly in the grown part,
  // so both the old and the new storage are checked for zeros.
  ASSERT_EQ(b.writeBuffer(block.data(), 4000, 1), 4000);
  ASSERT_EQ(b.setWriteOffset(4092), 0);
  const std::uint32_t tail = 0xFFFFFFFF;
  ASSERT_EQ(b.writeBuffer(&tail, 4, 4), 4);  // grows past the old end
  ASSERT_EQ(b.setWriteOffset(4400), 0);
  ASSERT_EQ(b.writeBuffer(&tail, 4, 4), 4);
  const auto bytes = storageOf(b);
  // Prefix 4, last offset 4400 and the final 4 bytes.
  ASSERT_EQ(bytes.size(), 4408u);
  for (std::size_t i = 4 + 4000; i < 4 + 4092; ++i) ASSERT_EQ(bytes[i], 0) << i;
  for (std::size_t i = 4 + 4096; i < 4 + 4400; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// An offset may lie beyond the bytes written so far, up to the end of the storage: 4096 - 4 = 4092
// is accepted and 4093 refused. A refused call keeps the previous offset.
TEST(ObjectBuffer, OffsetsAllowRereadAndStayInsideStorage) {
  VtCObjectBuffer b;
  const std::uint32_t v = 0xCAFEF00D;
  ASSERT_EQ(b.writeBuffer(&v, 4, 4), 4);
  std::uint32_t r = 0;
  ASSERT_EQ(b.readBuffer(&r, 4, 4), 0);
  ASSERT_EQ(b.setReadOffset(0), 0);
  r = 0;
  ASSERT_EQ(b.readBuffer(&r, 4, 4), 0);
  EXPECT_EQ(r, v);
  EXPECT_EQ(b.setReadOffset(4092), 0);
  EXPECT_EQ(b.setReadOffset(4093), -1);
  EXPECT_EQ(b.setWriteOffset(4093), -1);
  EXPECT_EQ(b.getReadOffset(), 4092u);
}

TEST(ObjectBuffer, DetachedStorageIsARawBlock) {
  VtCObjectBuffer b;
  const std::uint64_t v = 42;
  ASSERT_EQ(b.writeBuffer(&v, 8, 8), 8);
  // From here on the block belongs to the caller, who frees it with std::free, and the buffer
  // refuses reads and writes.
  unsigned char* raw = b.getStartPointer();
  ASSERT_NE(raw, nullptr);
  // The prefix is big-endian, so its last byte holds the low part: 4 + 8 = 12.
  EXPECT_EQ(raw[3], 12);
  EXPECT_EQ(b.writeBuffer(&v, 8, 8), -1);
  std::uint64_t r;
  EXPECT_EQ(b.readBuffer(&r, 8, 8), -1);

  // The constructor copies the block, which is why raw can be freed before the value is read.
  VtCObjectBuffer again(*raw);
  std::free(raw);
  ASSERT_TRUE(again.hasStorage());
  EXPECT_EQ(again.readBuffer(&r, 8, 8), 0);
  EXPECT_EQ(r, 42u);
}

TEST(ObjectBuffer, RawBlockConstructionCopiesWhatTheFirstWordSays) {
  // First word 12: prefix and 8 bytes of record; the bytes behind are not part of it.
  const unsigned char raw[16] = {0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0xEE, 0xEE, 0xEE, 0xEE};
  // Form 0 passes just the first byte and relies on the prefix; form 1 also gives the real length.
  // Both must take 12 bytes, so the third read finds nothing even though 16 bytes are present.
  for (int form = 0; form < 2; ++form) {
    VtCObjectBuffer b = form == 0 ? VtCObjectBuffer(raw[0]) : VtCObjectBuffer(raw, sizeof raw);
    EXPECT_EQ(b.getOccupiedSize(), 12u);
    std::uint32_t a = 0, c = 0, d = 0;
    EXPECT_EQ(b.readBuffer(&a, 4, 4), 0);
    EXPECT_EQ(b.readBuffer(&c, 4, 4), 0);
    EXPECT_EQ(b.readBuffer(&d, 4, 4), -1);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(c, 2u);
  }
}

// In order: a prefix below its own 4 bytes, 9 claimed with 8 present, a claim near 4 GiB, 3 bytes
// that cannot hold a prefix, and a null block. Each leaves a buffer without storage, in which
// reads and writes fail.
TEST(ObjectBuffer, RawBlockWithImpossibleSizeIsRefused) {
  const unsigned char tooShort[4] = {0, 0, 0, 3};
  const unsigned char claimsMore[8] = {0, 0, 0, 9, 1, 2, 3, 4};
  const unsigned char huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const unsigned char* raw;
    std::size_t length;
  } cases[] = {{tooShort, 4}, {claimsMore, 8}, {huge, 4}, {claimsMore, 3}, {nullptr, 8}};
  for (const Case& c : cases) {
    VtCObjectBuffer b(c.raw, c.length);
    EXPECT_FALSE(b.hasStorage());
    std::uint32_t v = 0;
    EXPECT_EQ(b.readBuffer(&v, 4, 4), -1);
    EXPECT_EQ(b.writeBuffer(&v, 4, 4), -1);
  }
  // Without a length there is nothing to compare the prefix with, so these two values must be
  // refused for themselves.
  EXPECT_FALSE(VtCObjectBuffer(tooShort[0]).hasStorage());
  EXPECT_FALSE(VtCObjectBuffer(huge[0]).hasStorage());
}

// Both the copy constructor and the assignment are tried. The second write to a makes it 12 bytes;
// copies that shared its storage would no longer stand at 8 with a single word to read.
TEST(ObjectBuffer, CopiesOwnTheirStorage) {
  VtCObjectBuffer a;
  const std::uint32_t v = 7;
  ASSERT_EQ(a.writeBuffer(&v, 4, 4), 4);
  VtCObjectBuffer b(a);
  VtCObjectBuffer c;
  c = a;
  ASSERT_EQ(a.writeBuffer(&v, 4, 4), 4);
  EXPECT_EQ(a.getOccupiedSize(), 12u);
  EXPECT_EQ(b.getOccupiedSize(), 8u);
  EXPECT_EQ(c.getOccupiedSize(), 8u);
  std::uint32_t r = 0;
  EXPECT_EQ(b.readBuffer(&r, 4, 4), 0);
  EXPECT_EQ(r, 7u);
  EXPECT_EQ(b.readBuffer(&r, 4, 4), -1);
}

}  // namespace
