// Message queues and pipes on the board: sizes, framing, wrap, refusals, the checks of
// words the peer writes, and pipes opened from their address record.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <numeric>
#include <vector>

#include "hsvc_test.hpp"
#include "mpipe.h"
#include "mqueue.h"
#include "zpr_base.h"
#include "zpr_sim.h"

namespace {

using hsvctest::Capture;

class Queue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hsvc_test_boot(); }
  void TearDown() override {
    if (q_) mqueue_destroy(q_);
  }
  mqueue_struct* make(uint32_t unit, uint32_t count) {
    EXPECT_EQ(mqueue_create(unit, count, MQUEUE_KIND_OUT, nullptr, -1, -1, &q_), 0);
    return q_;
  }
  mqueue_header_struct& h() { return *q_->region; }
  void position(uint32_t write, uint32_t read) {
    h().write_index = write;
    h().read_index = read;
  }
  static std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  }
  mqueue_struct* q_ = nullptr;
};

TEST_F(Queue, RegionAndCapacityFollowTheRequestedSize) {
  struct Case {
    uint32_t unit, count, capacity;
  };
  for (Case c : {Case{1, 4096, 4064}, Case{1, 1, 0}, Case{1, 32, 0}, Case{1, 100, 96}, Case{4, 1000, 3968},
                 Case{1, 65024, 64992}, Case{8, 16384, 131040}}) {
    SCOPED_TRACE(testing::Message() << c.unit << " x " << c.count);
    EXPECT_EQ(mqueue_capacity_for(c.unit, c.count), c.capacity);
    mqueue_struct* q = nullptr;
    ASSERT_EQ(mqueue_create(c.unit, c.count, 2, nullptr, 0, 0, &q), 0);
    EXPECT_EQ(q->access1, MQUEUE_CREATED_MAGIC);
    EXPECT_EQ(q->region->start, 32u);
    EXPECT_EQ(q->region->end - q->region->start, c.capacity);
    EXPECT_EQ(q->region->queue_kind, 2u);
    EXPECT_EQ(q->region->write_index, 0u);
    EXPECT_EQ(q->region->read_index, 0u);
    EXPECT_TRUE(sim_mem_is_board(q->region, q->region->end + 64));  // the host reaches it all
    mqueue_destroy(q);
  }
  mqueue_struct* q = reinterpret_cast<mqueue_struct*>(1);
  EXPECT_EQ(mqueue_create(0x10000, 0x10000, 1, nullptr, 0, 0, &q), MQUEUE_NO_MEMORY);
  EXPECT_EQ(q, nullptr);
}

// Sends at pre-positioned indices of a 4096-byte queue (C = 4064): what fits, what waits,
// what never fits, and that every accepted message comes back whole.
TEST_F(Queue, SendAndReceiveAtPresetPositions) {
  struct Case {
    uint32_t write, read;
    int payload;
    int result;
  };
  const Case cases[] = {
      {0, 0, 4056, 4056},                      // A = 4060 fits into the empty ring
      {0, 0, 4060, MQUEUE_NEVER_FITS},         // A = 4064 = C
      {0, 0, 0, 0},                            // an empty message is its length word
      {4060, 4060, 100, 100},                  // length word in the last slot, payload at 0
      {4000, 4000, 100, 100},                  // payload split at the end
      {3968, 3968, 93, 93},                    // split with an unaligned tail
      {0, 104, 100, MQUEUE_EMPTY_OR_FULL},     // A = 104 = F would close the gap
      {0, 108, 100, 100},                      // exactly one free word left afterwards
      {200, 100, 3960, MQUEUE_EMPTY_OR_FULL},  // F = 3964 = A
      {200, 100, 3956, 3956},
  };
  make(1, 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "W " << c.write << " R " << c.read << " n " << c.payload);
    position(c.write, c.read);
    auto data = bytes(static_cast<size_t>(c.payload), static_cast<uint8_t>(c.write));
    EXPECT_EQ(mqueue_send(q_, data.data(), c.payload), c.result);
    if (c.result < 0) {
      EXPECT_EQ(h().write_index, c.write);
      continue;
    }
    const uint32_t slot = (static_cast<uint32_t>(c.payload) + 7) & ~3u;
    EXPECT_EQ(h().write_index, (c.write + slot) % 4064);
    if (c.read != c.write) {
      h().read_index = c.write;  // skip what the preset pretended was queued
    }
    std::vector<uint8_t> out(4064, 0xEE);
    EXPECT_EQ(mqueue_receive(q_, out.data(), static_cast<int>(out.size())), c.payload);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_EQ(h().read_index, h().write_index);
  }
}

TEST_F(Queue, ThousandMessagesWrapTheRingIntact) {
  make(1, 4096);
  for (int i = 0; i < 1000; ++i) {
    auto data = bytes(100, static_cast<uint8_t>(i));
    ASSERT_EQ(mqueue_send(q_, data.data(), 100), 100);
    if (i % 3 == 2) {
      for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> out(100);
        ASSERT_EQ(mqueue_receive(q_, out.data(), 100), 100);
        EXPECT_EQ(out, bytes(100, static_cast<uint8_t>(i - 2 + k)));
      }
    }
  }
  std::vector<uint8_t> out(100);
  ASSERT_EQ(mqueue_receive(q_, out.data(), 100), 100);
  EXPECT_EQ(out, bytes(100, static_cast<uint8_t>(999)));
  EXPECT_EQ(mqueue_receive(q_, out.data(), 100), MQUEUE_EMPTY_OR_FULL);
  EXPECT_EQ(h().write_index, (1000u * 104u) % 4064u);
}

TEST_F(Queue, TooSmallBufferKeepsTheMessageAndOneByteNeedsAWord) {
  make(1, 4096);
  const uint32_t lines = sim_printk_count();
  uint8_t one = 0x5A;
  ASSERT_EQ(mqueue_send(q_, &one, 1), 1);
  const uint8_t two[2] = {0xA1, 0xB2};
  ASSERT_EQ(mqueue_send(q_, two, 2), 2);
  auto data = bytes(10, 3);
  ASSERT_EQ(mqueue_send(q_, data.data(), 10), 10);

  Capture cap;
  uint8_t out[16] = {};
  EXPECT_EQ(mqueue_receive(q_, out, 3), MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_EQ(h().read_index, 0u);
  ASSERT_EQ(cap.all().size(), 2u);
  EXPECT_TRUE(cap.has(MSG_CLASS_INFO, 0, "buffer too small\n"));
  EXPECT_TRUE(cap.has(MSG_CLASS_INFO, 0, " need 4 (1), got 3\n"));
  EXPECT_EQ(mqueue_receive(q_, out, 4), 1);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(mqueue_receive(q_, out, 4), 2);
  EXPECT_EQ(out[0], 0xA1);
  EXPECT_EQ(out[1], 0xB2);
  EXPECT_EQ(mqueue_receive(q_, out, 11), MQUEUE_BUFFER_TOO_SMALL);  // 12 needed
  EXPECT_EQ(mqueue_receive(q_, out, 12), 10);
  EXPECT_EQ(std::memcmp(out, data.data(), 10), 0);
  // Blocks shorter than a word are no fault: nothing of them on the console.
  EXPECT_EQ(sim_printk_count(), lines);
}

TEST_F(Queue, PlaceholderQueueRefusesEverything) {
  make(1, 1);
  uint8_t b[4] = {};
  for (int n : {0, 1, 4, 100}) EXPECT_EQ(mqueue_send(q_, b, n), MQUEUE_NEVER_FITS) << n;
  EXPECT_EQ(mqueue_receive(q_, b, 4), MQUEUE_EMPTY_OR_FULL);
  mqueue_properties p{};
  EXPECT_EQ(mqueue_get_properties(q_, &p), 0);
  EXPECT_EQ(p.used, 0u);
}

TEST_F(Queue, ReceiveAllGivesTheQueueFormAndEmptiesIt) {
  make(1, 256);
  const char* texts[] = {"a", "four", "seven!!"};
  for (const char* t : texts)
    ASSERT_EQ(mqueue_send(q_, t, static_cast<int>(std::strlen(t))), static_cast<int>(std::strlen(t)));
  std::vector<uint8_t> block(256, 0);
  Capture cap;
  EXPECT_EQ(mqueue_receive_b(q_, block.data(), 20), MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_TRUE(cap.has(MSG_CLASS_INFO, 0, " need 28, got 20\n"));
  ASSERT_EQ(mqueue_receive_b(q_, block.data(), 256), 8 + 8 + 12);
  uint32_t at = 0;
  for (const char* t : texts) {
    uint32_t len;
    std::memcpy(&len, &block[at], 4);
    EXPECT_EQ(len, std::strlen(t) + 4);
    EXPECT_EQ(std::memcmp(&block[at + 4], t, std::strlen(t)), 0);
    at += (len + 3) & ~3u;
  }
  EXPECT_EQ(h().read_index, h().write_index);
  EXPECT_EQ(mqueue_receive_b(q_, block.data(), 256), MQUEUE_EMPTY_OR_FULL);
}

TEST_F(Queue, PropertiesCountUsedBytesModuloTheCapacity) {
  make(1, 4096);
  struct Case {
    uint32_t write, read, used;
  };
  for (Case c : {Case{0, 0, 0}, Case{400, 100, 300}, Case{100, 400, 3764}, Case{0, 4060, 4}}) {
    position(c.write, c.read);
    mqueue_properties p{};
    ASSERT_EQ(mqueue_get_properties(q_, &p), 0);
    EXPECT_EQ(p.size, 4096u);
    EXPECT_EQ(p.used, c.used) << c.write << " " << c.read;
    EXPECT_DOUBLE_EQ(p.fill_ratio, c.used / 4096.0);
  }
}

// The peer writes its index and the length words: none of them may steer a copy outside
// the ring or move the reader's index.
TEST_F(Queue, WordsFromThePeerAreCheckedBeforeUse) {
  make(1, 4096);
  auto data = bytes(40, 1);
  ASSERT_EQ(mqueue_send(q_, data.data(), 40), 40);  // occupies 44 bytes
  uint8_t* ring = reinterpret_cast<uint8_t*>(q_->region) + 32;
  uint8_t out[4096];
  for (uint32_t bad : {0u, 3u, 49u, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
    std::memcpy(ring, &bad, 4);
    EXPECT_EQ(mqueue_receive(q_, out, sizeof out), MQUEUE_BAD_HEADER) << bad;
    EXPECT_EQ(h().read_index, 0u);
  }
  uint32_t good = 44;
  std::memcpy(ring, &good, 4);
  EXPECT_EQ(mqueue_receive(q_, out, sizeof out), 40);

  for (auto [w, r] : {std::pair{4064u, 0u}, std::pair{2u, 0u}, std::pair{0u, 5000u}}) {
    position(w, r);
    EXPECT_EQ(mqueue_send(q_, data.data(), 4), MQUEUE_BAD_HEADER);
    EXPECT_EQ(mqueue_receive(q_, out, sizeof out), MQUEUE_BAD_HEADER);
  }
  position(0, 0);
  h().end = 0x9000000;
  EXPECT_EQ(mqueue_send(q_, data.data(), 4), MQUEUE_BAD_HEADER);
  h().end = 4096;
  EXPECT_EQ(mqueue_sendv(q_, nullptr, 0), MQUEUE_NOT_SUPPORTED);
}

// The host can rewrite start and end too. The board keeps the bounds it made, so an
// altered word makes every operation refuse instead of steering copies past the region
// or reporting a capacity a caller would size a buffer by.
TEST_F(Queue, RewrittenBoundsMakeTheQueueRefuseEverything) {
  struct Case {
    const char* what;
    uint32_t start, end, write, read;
  };
  const Case cases[] = {
      {"end past the region", 32, 8192, 5000, 5000},
      {"end at the largest allowed", 32, MQUEUE_MAX_END, 6000, 6000},
      {"end shrunk", 32, 2048, 0, 0},
      {"start into the header", 0, 4096, 0, 0},
      {"start moved up", 64, 4096, 0, 0},
  };
  make(1, 4096);  // region of 4160 bytes
  const uint8_t* region = reinterpret_cast<const uint8_t*>(q_->region);
  constexpr size_t beyond = 8192 + 64 - 4160;  // what a ring up to end 8192 would cover outside
  ASSERT_TRUE(sim_mem_is_board(region, 4160 + beyond));
  auto data = bytes(100, 9);
  uint8_t out[4096];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h().start = c.start;
    h().end = c.end;
    position(c.write, c.read);
    // The heap behind the region is the test's too: compared before anything allocates.
    uint8_t outside[beyond];
    std::memcpy(outside, region + 4160, beyond);
    const int sent = mqueue_send(q_, data.data(), 100);
    const uint32_t write_after_send = h().write_index;
    position(c.write + 104, c.read);  // as if the host had queued a message there
    const int received = mqueue_receive(q_, out, sizeof out);
    const int received_all = mqueue_receive_b(q_, out, sizeof out);
    uint32_t free_bytes = 1, capacity = 1;
    const int room = mqueue_room(q_, &free_bytes, &capacity);
    mqueue_properties p{};
    const int properties = mqueue_get_properties(q_, &p);
    const bool untouched = std::memcmp(outside, region + 4160, beyond) == 0;
    if (!untouched) std::memcpy(const_cast<uint8_t*>(region) + 4160, outside, beyond);  // mend the heap to report

    EXPECT_EQ(sent, MQUEUE_BAD_HEADER);
    EXPECT_EQ(write_after_send, c.write);
    EXPECT_EQ(received, MQUEUE_BAD_HEADER);
    EXPECT_EQ(received_all, MQUEUE_BAD_HEADER);
    EXPECT_EQ(h().read_index, c.read);
    EXPECT_EQ(room, MQUEUE_BAD_HEADER);
    EXPECT_EQ(capacity, 1u);  // nothing to size a drain buffer by
    EXPECT_EQ(free_bytes, 1u);
    EXPECT_EQ(properties, MQUEUE_BAD_HEADER);
    EXPECT_TRUE(untouched);
  }
  // With the board's own words back the queue carries messages again.
  h().start = 32;
  h().end = 4096;
  position(0, 0);
  ASSERT_EQ(mqueue_send(q_, data.data(), 100), 100);
  EXPECT_EQ(mqueue_receive(q_, out, sizeof out), 100);
}

// A region the board opens by address: its bounds are checked against board memory and
// kept when it is opened; later rewrites are refused as for the board's own queues.
TEST(Pipe, OpenedRegionsKeepTheBoundsFoundAtOpen) {
  hsvc_test_boot();
  struct Case {
    const char* what;
    uint32_t start, end;
    bool board_memory, valid;
    uint32_t shift = 0;  // bytes the region lies past a word boundary
  };
  const Case cases[] = {
      {"a valid queue", 32, 1056, true, true},
      {"start into the header", 0, 1056, true, false},
      {"start unaligned", 34, 1056, true, false},
      {"end below start", 32, 28, true, false},
      {"end above the largest", 32, 0x9000000, true, false},
      {"not in board memory", 32, 1056, false, false},
      {"region not on a word boundary", 32, 1056, true, false, 1},
      {"region on a half-word boundary", 32, 1056, true, false, 2},
  };
  // Process memory at a 32-bit address outside both board windows.
  void* const low = reinterpret_cast<void*>(uintptr_t{0x3C000000});
  void* mapped = mmap(low, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(mapped, low);
  uint8_t* process_memory = static_cast<uint8_t*>(mapped);
  uint8_t* board_memory = static_cast<uint8_t*>(malloc(1124));
  ASSERT_TRUE(sim_mem_is_board(board_memory, 1124));
  ASSERT_FALSE(sim_mem_is_board(process_memory, 1));
  // Header words by copy: a region off a word boundary is what the host may hand over.
  auto put = [](uint8_t* region, size_t field, uint32_t v) { std::memcpy(region + field, &v, 4); };
  auto get = [](const uint8_t* region, size_t field) {
    uint32_t v;
    std::memcpy(&v, region + field, 4);
    return v;
  };
  uint8_t out[1024];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* region = (c.board_memory ? board_memory : process_memory) + c.shift;
    auto* h = reinterpret_cast<mqueue_header_struct*>(region);
    std::memset(region, 0, 1120);
    put(region, offsetof(mqueue_header_struct, start), c.start);
    put(region, offsetof(mqueue_header_struct, end), c.end);
    mqueue_struct* q = nullptr;
    ASSERT_EQ(mqueue_open_hlib(0, 0, hsvctest::board(region), &q), 0);
    const int bad = MQUEUE_BAD_HEADER;
    if (!c.valid) {
      put(region, offsetof(mqueue_header_struct, start), 32);  // mended afterwards: the bounds were taken at open
      put(region, offsetof(mqueue_header_struct, end), 1056);
      EXPECT_EQ(mqueue_send(q, "x", 1), bad);
      EXPECT_EQ(mqueue_receive(q, out, sizeof out), bad);
      EXPECT_EQ(mqueue_room(q, nullptr, nullptr), bad);
      EXPECT_EQ(get(region, offsetof(mqueue_header_struct, write_index)), 0u);
    } else {
      EXPECT_EQ(mqueue_send(q, "abcd", 4), 4);
      EXPECT_EQ(mqueue_receive(q, out, sizeof out), 4);
      h->end = 4096;
      EXPECT_EQ(mqueue_send(q, "abcd", 4), bad);
      EXPECT_EQ(h->write_index, 8u);
      h->end = 1056;
      EXPECT_EQ(mqueue_send(q, "abcd", 4), 4);
    }
    free(q);
  }
  free(board_memory);
  munmap(mapped, 4096);
}

TEST(Pipe, OpenedFromItsRecordTheOpenerTalksToTheCreator) {
  hsvc_test_boot();
  mpipe_struct* creator = nullptr;
  ASSERT_EQ(mpipe_create_with_channel_id(1, 4096, 1024, nullptr, -1, -1, &creator, 7), 0);
  EXPECT_EQ(creator->out_queue->region->queue_kind, 1u);
  EXPECT_EQ(creator->in_queue->region->queue_kind, 2u);
  uint32_t* record = static_cast<uint32_t*>(malloc(12));
  ASSERT_EQ(mpipe_save_address(creator, record), 12);
  EXPECT_EQ(record[0], hsvctest::board(creator->in_queue->region));
  EXPECT_EQ(record[1], hsvctest::board(creator->out_queue->region));
  EXPECT_EQ(record[2], 7u);

  mpipe_struct* opener = nullptr;
  ASSERT_EQ(mpipe_open_hlib(11, 22, hsvctest::board(record), &opener), 0);
  EXPECT_EQ(opener->channel_id, 7);
  EXPECT_EQ(opener->out_queue->access1, 11u);
  EXPECT_EQ(opener->out_queue->access2, 22u);
  ASSERT_EQ(mpipe_send(opener, "ping", 4), 4);
  ASSERT_EQ(mpipe_send(creator, "pong!", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(mpipe_receive(creator, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(mpipe_receive(opener, buf, 8), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");

  mpipe_properties p{};
  ASSERT_EQ(mpipe_get_properties(creator, &p), 0);
  EXPECT_EQ(p.out_queue.size, 4096u);
  EXPECT_EQ(p.in_queue.size, 1024u);
  EXPECT_EQ(mpipe_sendv(creator, nullptr, 0), MQUEUE_NOT_SUPPORTED);
  free(opener->out_queue);
  free(opener->in_queue);
  free(opener);
  free(record);
  mpipe_destroy(creator);

  mpipe_struct* none = reinterpret_cast<mpipe_struct*>(1);
  EXPECT_EQ(mpipe_create(1, 16, 0x7FFFFFFF, nullptr, -1, -1, &none), MQUEUE_NO_MEMORY);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
