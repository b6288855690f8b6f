// Byte FIFO: power-of-two rings, the two overflow policies, terminated reads.
#include <gtest/gtest.h>

#include <string>

#include "ktest_boot.h"
#include "vtfifo.h"

namespace {

class Fifo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void TearDown() override {
    // Rings from make are freed here, so a test must not free them itself.
    for (vtfifo_struct* f : made) vtfifo_free(f);
  }
  vtfifo_struct* make(uint32_t size, uint32_t overflow) {
    vtfifo_struct* f = vtfifo_init(size, overflow);
    if (f) made.push_back(f);
    return f;
  }
  static void fill(vtfifo_struct* f, uint32_t n, char first = 'a') {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
    // A failed assertion returns from this helper only, and the calling test carries on.
    ASSERT_EQ(vtfifo_write(f, n, s.data()), n);
  }
  static std::string drain(vtfifo_struct* f) {
    char buf[256];
    uint32_t n = vtfifo_read(f, sizeof buf, buf);
    return std::string(buf, n);
  }
  std::vector<vtfifo_struct*> made;
};

// A request for 100 gives a ring of 64, which holds 63 bytes.
TEST_F(Fifo, SizeIsThePowerOfTwoBelowTheRequestAndOnePlaceStaysFree) {
  vtfifo_struct* f = make(100, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 64u);
  fill(f, 63);
  EXPECT_EQ(vtfifo_in_count_get(f), 63u);
  EXPECT_EQ(f->status, 0);
  for (uint32_t size : {1u, 64u, 65u, 4096u}) {
    vtfifo_struct* g = make(size, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->size & (g->size - 1), 0u);
    EXPECT_LE(g->size, size);
    // Together with the check above this pins the size to the largest power of two not above the
    // request: 65 gives 64, since 64 <= 65 < 128.
    EXPECT_GT(g->size * 2, size);
  }
  EXPECT_EQ(vtfifo_init(0, 0), nullptr);
  vtfifo_free(nullptr);
  vtfifo_clear(nullptr);
}

TEST_F(Fifo, TruncatingWritesKeepTheOldestBytes) {
  vtfifo_struct* f = make(64, 0);
  fill(f, 59);
  EXPECT_EQ(vtfifo_write(f, 10, "0123456789"), 4u);  // 4 free: cut, no overflow yet
  EXPECT_EQ(f->status, 0);
  EXPECT_EQ(vtfifo_write(f, 10, "0123456789"), 0u);  // full: overflow
  EXPECT_EQ(f->status, VTFIFO_OVERFLOW);
  std::string got = drain(f);
  EXPECT_EQ(got.size(), 63u);
  EXPECT_EQ(got.substr(59), "0123");
  EXPECT_EQ(drain(f), "");
}

TEST_F(Fifo, DroppingWritesKeepTheNewestBytesInWholeBlocks) {
  vtfifo_struct* f = make(64, 4);
  fill(f, 60);
  EXPECT_EQ(vtfifo_write(f, 10, "0123456789"), 10u);
  EXPECT_EQ(f->status, VTFIFO_OVERFLOW);
  // 60 + 10 is 7 more than the 63 that fit. Dropping goes in blocks of 4, so two blocks leave, and
  // 52 + 10 = 62 remain.
  EXPECT_EQ(vtfifo_in_count_get(f), 62u);  // 8 oldest dropped
  std::string got = drain(f);
  EXPECT_EQ(got.substr(0, 2), "ij");  // bytes 8 and 9 of the first write
  EXPECT_EQ(got.substr(52), "0123456789");

  // A write longer than the ring leaves its newest capacity's worth.
  vtfifo_struct* g = make(16, 1);
  std::string big = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(vtfifo_write(g, 26, big.data()), 26u);
  // The write reports all 26 bytes although the ring of 16 keeps only the last 15, from index 11
  // on.
  EXPECT_EQ(drain(g), big.substr(26 - 15));
}

TEST_F(Fifo, TerminatedReadsStopAfterTheTerminator) {
  vtfifo_struct* f = make(64, 0);
  ASSERT_EQ(vtfifo_write(f, 5, "AB\rCD"), 5u);
  char buf[16];
  // The terminator is delivered and counted, and what follows it stays in the ring.
  EXPECT_EQ(vtfifo_read_term(f, 10, buf, '\r'), 3u);
  EXPECT_EQ(std::string(buf, 3), "AB\r");
  EXPECT_EQ(vtfifo_in_count_get(f), 2u);
  ASSERT_EQ(vtfifo_write(f, 2, "EF"), 2u);
  EXPECT_EQ(vtfifo_read_term(f, 10, buf, '\r'), 4u);  // no terminator: all consumed
  EXPECT_EQ(std::string(buf, 4), "CDEF");
  EXPECT_EQ(vtfifo_read_term(f, 10, buf, '\r'), 0u);
  ASSERT_EQ(vtfifo_write(f, 3, "x\ry"), 3u);
  EXPECT_EQ(vtfifo_read_term(f, 1, buf, '\r'), 1u);  // the count bounds it first
  vtfifo_clear(f);
  EXPECT_EQ(vtfifo_in_count_get(f), 0u);
  EXPECT_EQ(f->status, 0);
}

TEST_F(Fifo, RingWrapsManyTimesWithoutLosingOrder) {
  vtfifo_struct* f = make(64, 0);
  std::string sent, got;
  char buf[64];
  // The chunks offer 4100 bytes in total while the reads ask for at most 3369, so the ring fills
  // up and some writes are cut.
  for (int round = 0; round < 200; ++round) {
    std::string chunk;
    for (int i = 0; i < 1 + round % 40; ++i) chunk += static_cast<char>('!' + (round * 7 + i) % 90);
    uint32_t n = vtfifo_write(f, static_cast<uint32_t>(chunk.size()), chunk.data());
    // Only the accepted part counts as sent; a cut write would otherwise look like lost bytes.
    sent += chunk.substr(0, n);
    got.append(buf, vtfifo_read(f, 1 + round % 33, buf));
  }
  got += drain(f);
  EXPECT_EQ(got, sent);
}

}  // namespace
