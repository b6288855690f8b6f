// Files over the global control pipe, step by step: a file in 64000-byte chunks, small and
// empty files, a last message that runs past the announced end, no memory (the data go
// into the dummy buffer), an empty or oversized message, and sizes that are refused.
#include <cstring>
#include <numeric>

#include "server_fixture.hpp"
#include "vtzprfiletransfer.h"
#include "vtzprmalloc.h"

namespace {

using namespace server_test;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 9));
  return v;
}

void* no_memory(size_t) { return nullptr; }

class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    boot();
    if (!global_sequence_control) { ASSERT_EQ(vtzpr_mpipe_create_global(), 0); }
  }
  void SetUp() override { peer_ = std::make_unique<PeerPipe>(global_sequence_control); }
  void TearDown() override {
    vtzpr_mpipe_set_file_allocator(nullptr);
    vtzpr_mpipe_receive_file_abort();
    vtzpr_mpipe_drain(global_sequence_control);
  }

  struct Run {
    int result = 1;
    int steps = 0;
    uint8_t* buffer = nullptr;
  };
  // Steps until the transfer ends, sending the next message before each step but the
  // first (the first step only allocates).
  Run run(int32_t length, const std::vector<std::vector<uint8_t>>& messages) {
    Run r;
    size_t next = 0;
    while (r.result == 1 && r.steps < 1000) {
      if (r.steps > 0 && next < messages.size()) { EXPECT_GE(peer_->send(messages[next++]), 0); }
      r.result = vtzpr_mpipe_receive_file_state_machine(length, &r.buffer);
      ++r.steps;
    }
    return r;
  }
  std::unique_ptr<PeerPipe> peer_;
};

std::vector<std::vector<uint8_t>> chunks(const std::vector<uint8_t>& file, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < file.size(); at += size)
    out.emplace_back(file.begin() + long(at), file.begin() + long(std::min(file.size(), at + size)));
  return out;
}

TEST_F(Transfer, FilesArriveWholeAndAreFollowedByFourZeros) {
  struct Case {
    const char* what;
    size_t size;
    size_t chunk;
    int steps;  // allocation, then one message per step
  } cases[] = {
      {"100000 bytes as 64000 + 36000", 100000, 64000, 3},
      {"a 3-byte file in one message", 3, 64000, 2},
      {"exactly one full chunk", 64000, 64000, 2},
      {"unaligned chunks", 10001, 999, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = pattern(c.size, uint8_t(c.size));
    Run r = run(int32_t(c.size), chunks(file, c.chunk));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.steps, c.steps);
    ASSERT_NE(r.buffer, nullptr);
    EXPECT_EQ(std::memcmp(r.buffer, file.data(), c.size), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.buffer[c.size + size_t(i)], 0) << i;
    EXPECT_EQ(peer_->unread_by_board(), 0u);
    vtzpr_free(r.buffer);
  }
}

TEST_F(Transfer, AnEmptyFileCompletesInItsFirstStep) {
  uint8_t* buffer = nullptr;
  EXPECT_EQ(vtzpr_mpipe_receive_file_state_machine(0, &buffer), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
  vtzpr_free(buffer);
  // Nothing was taken from the pipe: the next command's identifier is still there.
  ASSERT_GE(peer_->send({1, 0, 0, 0}), 0);
  EXPECT_EQ(vtzpr_mpipe_receive_file_state_machine(0, &buffer), 0);
  vtzpr_free(buffer);
  EXPECT_GT(peer_->unread_by_board(), 0u);
}

TEST_F(Transfer, ALastMessagePastTheEndCompletesAndTheZerosStay) {
  // 10 bytes announced, 12 sent: the four bytes offered beyond the end take them, the
  // transfer completes, and the terminator is written again.
  auto file = pattern(12, 3);
  Run r = run(10, {file});
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(std::memcmp(r.buffer, file.data(), 10), 0);
  EXPECT_EQ(std::memcmp(r.buffer + 10, "\0\0\0\0", 4), 0);
  vtzpr_free(r.buffer);
}

TEST_F(Transfer, WithoutMemoryTheDataAreDrainedIntoTheDummyBuffer) {
  vtzpr_mpipe_set_file_allocator(no_memory);
  const size_t size = 2 * 1024 * 1024;
  auto file = pattern(size, 9);
  auto parts = chunks(file, 64000);
  Run r = run(int32_t(size), parts);
  EXPECT_EQ(r.result, VTZPR_ERR_NO_MEMORY);
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(r.steps, int(parts.size()) + 1);
  EXPECT_EQ(peer_->unread_by_board(), 0u);
  // The last chunk is in the dummy buffer.
  const auto& last = parts.back();
  EXPECT_EQ(std::memcmp(vtzpr_mpipe_receive_file_dummy_buffer, last.data(), last.size()), 0);
}

TEST_F(Transfer, ReceiveErrorsEndTheTransferWithThePartialBuffer) {
  struct Case {
    const char* what;
    int32_t length;
    std::vector<std::vector<uint8_t>> messages;
    size_t kept;  // bytes of the first message kept in the buffer
    bool left_in_pipe;
  } cases[] = {
      {"an empty message", 100, {pattern(40, 1), {}}, 40, false},
      {"a message larger than what is left", 100, {pattern(40, 2), pattern(80, 3)}, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run r = run(c.length, c.messages);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.steps, 3);
    ASSERT_NE(r.buffer, nullptr);
    EXPECT_EQ(std::memcmp(r.buffer, c.messages[0].data(), c.kept), 0);
    vtzpr_free(r.buffer);
    EXPECT_EQ(peer_->unread_by_board() > 0, c.left_in_pipe);
    vtzpr_mpipe_drain(global_sequence_control);
  }
}

TEST_F(Transfer, DummyBufferTakesAtMostOneChunk) {
  vtzpr_mpipe_set_file_allocator(no_memory);
  // 100000 bytes announced, a first message of 64004 bytes: too large for the dummy.
  Run r = run(100000, {pattern(64004, 5)});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.buffer, nullptr);
}

TEST_F(Transfer, RefusedSizesTouchNothing) {
  ASSERT_GE(peer_->send(pattern(16, 4)), 0);
  for (int32_t length : {-1, -100000, int32_t(VTZPR_TRANSFER_FILE_MAX + 1), INT32_MAX}) {
    SCOPED_TRACE(length);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(vtzpr_mpipe_receive_file_state_machine(length, &buffer), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(vtzpr_transfer_length_ok(length));
  }
  EXPECT_GT(peer_->unread_by_board(), 0u);
  EXPECT_TRUE(vtzpr_transfer_length_ok(0));
  EXPECT_TRUE(vtzpr_transfer_length_ok(int32_t(VTZPR_TRANSFER_FILE_MAX)));
}

}  // namespace
