/*
 * Exercises the host library's message queues and pipes against a board-side implementation
 * working on the same board memory, once per byte order. A fixture gives each test its own board;
 * make() lays a queue out in its memory and attaches the host to it, after which one side sends,
 * the other receives, and the tests compare payloads, result codes and both indices. The indices
 * are the shared state: equal means empty, so a send may never make them equal by filling the
 * ring. The last test runs both sides at once, with the board on its own thread.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "board_queue.hpp"
#include "hlib_fixture.hpp"

using zpr::test::BoardPipe;
using zpr::test::BoardQueue;
using zpr::test::HlibBoard;

namespace {

constexpr std::uint32_t kQueueAt = 0x00A00000;

// Neighbouring bytes differ by 7, modulo 256. As 7 is odd, no value repeats within 256 bytes, so
// shifted or swapped bytes show up in a comparison.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Host side and board side of one queue, on a little- or a big-endian board.
class MqueueTest : public ::testing::TestWithParam<bool> {
 protected:
  MqueueTest() : b_(uniqueName(), GetParam()) {}
  static std::string uniqueName() {
    static int n = 0;
    return "mq" + std::to_string(++n);
  }
  void SetUp() override { ASSERT_EQ(b_.loadStatus(), 0); }

  // A board queue for a requested size, and the host attached to it.
  BoardQueue make(std::uint32_t n, std::uint32_t at = kQueueAt) {
    BoardQueue q = BoardQueue::create(b_.view(), at, n);
    // ASSERT macros need a function that returns void, so a failed attach is thrown; googletest
    // reports the exception as a test failure.
    if (int st = mqueue_attach(b_.index(), HLIB_BUS, at, host_); st != 0)
      throw std::runtime_error("attach failed: " + std::to_string(st));
    return q;
  }

  // Declared before host_, so that the queue handle is destroyed first and the board it refers to
  // last.
  HlibBoard b_;
  mqueue_ptr host_;
};

// Sends single messages from chosen ring offsets, then fills the ring. A slot is a 4-byte length
// word plus the payload rounded up to whole words: 5 bytes take 4 + 8 = 12.
TEST_P(MqueueTest, HostSendsBoardReceives) {
  BoardQueue q = make(96);  // a 64-byte ring
  ASSERT_EQ(q.capacity(), 64u);
  EXPECT_EQ(host_->end_offset, 96u);
  std::uint8_t got[128];

  struct Case {
    const char* what;
    std::uint32_t write;  // both indices before the send (empty queue)
    int length;
    int result;
    std::uint32_t writeAfter;
  };
  // A slot has to be smaller than the ring: 57 bytes need 4 + 60 = 64 and are refused even when it
  // is empty.
  const Case cases[] = {
      {"five bytes take a 12-byte slot", 0, 5, 5, 12},
      {"an empty message takes its length word", 0, 0, 0, 4},
      {"57 bytes need the whole ring", 0, 57, MQUEUE_TOO_LARGE, 0},
      {"52 bytes fit an empty ring", 0, 52, 52, 56},
      {"a slot from 60 wraps: 4 bytes at the end, 8 at the start", 60, 8, 8, 8},
      {"the length word alone at the end", 60, 0, 0, 0},
      {"the payload alone continues at the start", 60, 5, 5, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q.setIndices(c.write, c.write);
    auto payload = bytes(static_cast<std::size_t>(c.length), static_cast<std::uint8_t>(c.length));
    EXPECT_EQ(mqueue_send(*host_, payload.data(), c.length), c.result);
    EXPECT_EQ(q.writeIndex(), c.result >= 0 ? c.writeAfter : c.write);
    if (c.result < 0) continue;
    ASSERT_EQ(q.receive(got, sizeof got), c.length);  // the board reads its own byte order
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + c.length), payload);
    EXPECT_EQ(q.readIndex(), q.writeIndex());
  }

  // Full: nothing changes until the board has taken something.
  q.setIndices(0, 0);
  auto twenty = bytes(20);
  EXPECT_EQ(mqueue_send(*host_, twenty.data(), 20), 20);
  EXPECT_EQ(mqueue_send(*host_, twenty.data(), 20), 20);
  EXPECT_EQ(mqueue_send(*host_, twenty.data(), 12), MQUEUE_EMPTY_OR_FULL);  // 16 free: would fill the ring
  EXPECT_EQ(q.writeIndex(), 48u);
  EXPECT_EQ(mqueue_send(*host_, twenty.data(), 8), 8);
  EXPECT_EQ(q.writeIndex(), 60u);
  ASSERT_EQ(q.receive(got, sizeof got), 20);
  // The receive freed 24 bytes, which makes 28 free with the 4 left over; this slot takes 20 and
  // ends at 60 + 20 - 64 = 16.
  EXPECT_EQ(mqueue_send(*host_, twenty.data(), 16), 16);  // wraps over the end
  EXPECT_EQ(q.writeIndex(), 16u);

  EXPECT_EQ(mqueue_send(*host_, nullptr, 4), MQUEUE_OUT_OF_RANGE);
  EXPECT_EQ(mqueue_send(*host_, twenty.data(), -1), MQUEUE_OUT_OF_RANGE);
}

TEST_P(MqueueTest, PaddingAndByteOrderOfAPayload) {
  BoardQueue q = make(96);
  const std::uint8_t five[5] = {'A', 'B', 'C', 'D', 'E'};
  ASSERT_EQ(mqueue_send(*host_, five, 5), 5);
  // In board memory the payload stands as the board reads it, whatever its byte order...
  EXPECT_EQ(std::memcmp(q.at(4), five, 5), 0);
  // The length counts itself and the payload but not the three padding bytes, so the reader
  // recovers the exact size: 9 - 4 = 5.
  EXPECT_EQ(b_.view().word(kQueueAt + 32), 9u);  // length word: payload + 4
  // ...which on a big-endian board is each 4-byte group reversed in the library's words.
  std::uint32_t words[2];
  ASSERT_EQ(hlib_read_board(b_.index(), HLIB_BUS, kQueueAt + 36, 2, words), 0);
  std::uint8_t seen[8];
  std::memcpy(seen, words, 8);
  if (GetParam()) {
    EXPECT_EQ(std::memcmp(seen, "DCBA", 4), 0);
    // The fifth byte is the first of its group, so the reversal puts it last, at index 7, after
    // the padding.
    EXPECT_EQ(seen[7], 'E');
  } else {
    EXPECT_EQ(std::memcmp(seen, "ABCDE", 5), 0);
  }
}

TEST_P(MqueueTest, BoardSendsHostReceives) {
  BoardQueue q = make(96);
  std::uint8_t buf[80];
  EXPECT_EQ(mqueue_receive(*host_, buf, sizeof buf), MQUEUE_EMPTY_OR_FULL);

  auto five = bytes(5, 40);
  ASSERT_EQ(q.send(five.data(), 5), 5);
  // Refusing a buffer that is too small must not consume the message, so the same one is read
  // again with more room.
  EXPECT_EQ(mqueue_receive(*host_, buf, 4), MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_EQ(q.readIndex(), 0u);  // the message stays
  ASSERT_EQ(mqueue_receive(*host_, buf, 8), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), five);
  EXPECT_EQ(q.readIndex(), 12u);

  const std::uint8_t one = 0x99;
  ASSERT_EQ(q.send(&one, 1), 1);
  ASSERT_EQ(mqueue_receive(*host_, buf, 4), 1);
  EXPECT_EQ(buf[0], 0x99);

  // Messages that cross the end of the ring arrive whole.
  for (int round = 0; round < 40; ++round) {
    // Lengths run from 0 to 22, so slots take 4 to 28 bytes. The 40 slots add up to 608 bytes and
    // start at 20, which carries the indices over the end of the ring nine times.
    auto m = bytes(static_cast<std::size_t>(round % 23), static_cast<std::uint8_t>(round));
    ASSERT_EQ(q.send(m.data(), static_cast<std::uint32_t>(m.size())), static_cast<int>(m.size()));
    ASSERT_EQ(mqueue_receive(*host_, buf, sizeof buf), static_cast<int>(m.size())) << round;
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + m.size()), m) << round;
  }
}

TEST_P(MqueueTest, ACorruptLengthWordIsRefused) {
  BoardQueue q = make(96);
  std::uint8_t buf[256];
  auto m = bytes(8);
  ASSERT_EQ(q.send(m.data(), 8), 8);  // 12 bytes waiting
  // 0 and 3 are less than the length word itself, 17 is more than the 12 bytes waiting, and the
  // last two are negative as signed numbers; 0xFFFFFFFF would also overflow to 0 when rounded up
  // to a whole word.
  for (std::uint32_t bad : {0u, 3u, 17u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    b_.view().setWord(kQueueAt + 32, bad);
    EXPECT_EQ(mqueue_receive(*host_, buf, sizeof buf), MQUEUE_OUT_OF_RANGE) << bad;
    EXPECT_EQ(mqueue_receive_all(*host_, buf, sizeof buf), MQUEUE_OUT_OF_RANGE) << bad;
    EXPECT_EQ(q.readIndex(), 0u);
  }
  // With the right length back, the message is received whole: the refusals took nothing.
  b_.view().setWord(kQueueAt + 32, 12);
  EXPECT_EQ(mqueue_receive(*host_, buf, sizeof buf), 8);

  // Indices that point outside the ring or between words.
  for (auto [w, r] : {std::pair{64u, 0u}, std::pair{0u, 70u}, std::pair{6u, 0u}}) {
    q.setIndices(w, r);
    EXPECT_EQ(mqueue_receive(*host_, buf, sizeof buf), MQUEUE_OUT_OF_RANGE);
    EXPECT_EQ(mqueue_send(*host_, m.data(), 4), MQUEUE_OUT_OF_RANGE);
  }
}

TEST_P(MqueueTest, ReceiveAllTakesEverythingWaiting) {
  // A region whose data area starts at 64, not 32: the ring is end - start.
  BoardQueue q(b_.view(), kQueueAt);
  std::memset(b_.view().ptr(kQueueAt, 256), 0, 256);
  q.setHeader(0, 0, 64 + 96, 64);
  ASSERT_EQ(mqueue_attach(b_.index(), HLIB_BUS, kQueueAt, host_), 0);
  // The slots take 8, 16 and 16 bytes in a ring of 160 - 64 = 96. From 80 the second one runs from
  // 88 over the end to 8, and the third ends at 24.
  q.setIndices(80, 80);
  std::vector<std::vector<std::uint8_t>> sent = {bytes(3, 1), bytes(10, 2), bytes(9, 3)};
  for (auto& m : sent) ASSERT_EQ(q.send(m.data(), static_cast<std::uint32_t>(m.size())), static_cast<int>(m.size()));
  ASSERT_LT(q.writeIndex(), q.readIndex());  // wrapped

  std::uint8_t buf[96];
  // All 40 waiting bytes have to fit: with room for 39 nothing is taken, not even the messages
  // that would fit.
  EXPECT_EQ(mqueue_receive_all(*host_, buf, 39), MQUEUE_BUFFER_TOO_SMALL);
  ASSERT_EQ(mqueue_receive_all(*host_, buf, sizeof buf), 8 + 16 + 16);
  EXPECT_EQ(q.readIndex(), q.writeIndex());
  std::size_t at = 0;
  for (auto& m : sent) {
    std::uint32_t length;
    std::memcpy(&length, buf + at, 4);
    ASSERT_EQ(length, m.size() + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(buf + at + 4, buf + at + 4 + m.size()), m);
    // Messages start on word boundaries in the output too: the first has length 7, and the next
    // one starts at 8.
    at += (length + 3) & ~3u;
  }
  EXPECT_EQ(mqueue_receive_all(*host_, buf, sizeof buf), MQUEUE_EMPTY_OR_FULL);
}

TEST_P(MqueueTest, SendvPacksWhatFits) {
  BoardQueue q = make(96);
  auto a = bytes(20, 1), bb = bytes(16, 2), c = bytes(30, 3);
  const mqueue_message_t parts[] = {{a.data(), 20}, {bb.data(), 16}, {c.data(), 30}};
  // The result counts messages, not bytes. The third part would need 36 bytes after the first 44,
  // so it is left out whole.
  EXPECT_EQ(mqueue_sendv(*host_, parts, 3), 2);  // 24 + 20 fit in 64, the third would not
  EXPECT_EQ(q.writeIndex(), 44u);
  std::uint8_t got[64];
  ASSERT_EQ(q.receive(got, sizeof got), 20);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 20), a);
  ASSERT_EQ(q.receive(got, sizeof got), 16);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 16), bb);
  EXPECT_EQ(q.receive(got, sizeof got), -7001);

  q.setIndices(40, 48);  // 8 bytes free
  // The first part needs 24 bytes, so none goes out and the result is the full code, not a count
  // of 0.
  EXPECT_EQ(mqueue_sendv(*host_, parts, 3), MQUEUE_EMPTY_OR_FULL);
  EXPECT_EQ(q.writeIndex(), 40u);
  EXPECT_EQ(mqueue_sendv(*host_, parts, 0), 0);
}

TEST_P(MqueueTest, AttachChecksTheHeader) {
  BoardQueue q(b_.view(), kQueueAt);
  struct Case {
    std::uint32_t write, read, end, start;
    int result;
  };
  // The ring is end - start and may be empty, but 96 - 34 = 62 is not a multiple of 4. The end may
  // reach 0x8000000, not 4 more.
  const Case cases[] = {
      {0, 0, 4064 + 32, 32, 0},
      {0, 0, 0x8000004, 32, MQUEUE_OUT_OF_RANGE},
      {0, 0, 0x8000000, 0x8000000 - 64, 0},
      {200, 0, 96, 32, MQUEUE_OUT_OF_RANGE},  // write beyond end
      {0, 0, 96, 100, MQUEUE_OUT_OF_RANGE},   // start beyond end
      {0, 0, 96, 34, MQUEUE_OUT_OF_RANGE},    // a ring that is not whole words
      {0, 0, 32, 32, 0},                      // a placeholder queue that accepts nothing
  };
  for (const auto& c : cases) {
    q.setHeader(c.write, c.read, c.end, c.start);
    mqueue_ptr attached;
    EXPECT_EQ(mqueue_attach(b_.index(), HLIB_BUS, kQueueAt, attached), c.result) << c.end << " " << c.start;
    EXPECT_EQ(attached != nullptr, c.result == 0);
    if (attached) { EXPECT_EQ(attached->end_offset, c.end); }
  }
  q.setHeader(0, 0, 32, 32);
  mqueue_ptr placeholder;
  ASSERT_EQ(mqueue_attach(b_.index(), HLIB_BUS, kQueueAt, placeholder), 0);
  std::uint8_t x = 1;
  // In a ring of 0 bytes even the length word of an empty message can never fit, so the answer is
  // too large, not full: waiting would not help.
  EXPECT_EQ(mqueue_send(*placeholder, &x, 1), MQUEUE_TOO_LARGE);
  EXPECT_EQ(mqueue_send(*placeholder, &x, 0), MQUEUE_TOO_LARGE);

  std::uint32_t w;
  // Offsets count from the start of the queue, header included. The region ends at 32, so 4 bytes
  // at 28 are the last that can be read.
  EXPECT_EQ(mqueue_read_at(*placeholder, 2, &w, 4), MQUEUE_UNALIGNED);
  EXPECT_EQ(mqueue_read_at(*placeholder, 32, &w, 4), MQUEUE_OUT_OF_RANGE);
  EXPECT_EQ(mqueue_read_at(*placeholder, 28, &w, 4), 0);
  EXPECT_EQ(mqueue_read_at(*placeholder, 28, &w, -4), MQUEUE_OUT_OF_RANGE);
}

TEST_P(MqueueTest, Properties) {
  BoardQueue q = make(96);
  mqueue_properties p{};
  ASSERT_EQ(mqueue_get_properties(*host_, p), 0);
  EXPECT_EQ(p.size, 96u);
  EXPECT_EQ(p.used, 0u);
  EXPECT_EQ(p.fill_ratio, 0.0);
  q.setIndices(20, 4);
  ASSERT_EQ(mqueue_get_properties(*host_, p), 0);
  EXPECT_EQ(p.used, 16u);
  // Used bytes are write minus read, plus the ring size when that is negative: 8 - 56 + 64 = 16.
  q.setIndices(8, 56);  // wrapped: 8 bytes at the end, 8 at the start
  ASSERT_EQ(mqueue_get_properties(*host_, p), 0);
  EXPECT_EQ(p.used, 16u);
  // The ratio divides by the whole 96, header included, not by the 64-byte ring, so it stays below
  // 1 even when full.
  EXPECT_DOUBLE_EQ(p.fill_ratio, 16.0 / 96.0);
}

TEST_P(MqueueTest, PipesAttachFromTheAddressRecord) {
  BoardPipe bp = zpr::test::createBoardPipe(b_.view(), kQueueAt, 512, 0x51);
  mpipe_ptr pipe;
  ASSERT_EQ(mpipe_attach(b_.index(), HLIB_BUS, bp.record, pipe), 0);
  EXPECT_EQ(pipe->channel, 0x51u);
  // Directions are seen from the host: its out queue is the board's toBoard, its in queue the
  // board's toHost.
  EXPECT_EQ(pipe->out_queue->address, bp.toBoard.address());
  EXPECT_EQ(pipe->in_queue->address, bp.toHost.address());

  const char hello[] = "hello board";
  ASSERT_EQ(mpipe_send(*pipe, hello, sizeof hello), static_cast<int>(sizeof hello));
  char got[64];
  ASSERT_EQ(bp.toBoard.receive(got, sizeof got), static_cast<int>(sizeof hello));
  EXPECT_STREQ(got, hello);
  const char answer[] = "hello host";
  ASSERT_EQ(bp.toHost.send(answer, sizeof answer), static_cast<int>(sizeof answer));
  ASSERT_EQ(mpipe_receive(*pipe, got, sizeof got), static_cast<int>(sizeof answer));
  EXPECT_STREQ(got, answer);

  const mqueue_message_t parts[] = {{"ab", 2}, {"cde", 3}};
  EXPECT_EQ(mpipe_sendv(*pipe, parts, 2), 2);
  mpipe_properties props{};
  ASSERT_EQ(mpipe_get_properties(*pipe, props), 0);
  EXPECT_EQ(props.out_queue.used, 16u);
  EXPECT_EQ(props.in_queue.used, 0u);

  std::uint32_t record[3];
  EXPECT_EQ(mpipe_save_address(*pipe, record), 12);
  EXPECT_EQ(record[0], bp.toHost.address());
  EXPECT_EQ(record[1], bp.toBoard.address());
  EXPECT_EQ(record[2], 0x51u);

  EXPECT_EQ(vtrpc_swap_endian_needed(*pipe), GetParam() ? 1 : 0);

  ::testing::internal::CaptureStdout();
  mpipe_ptr created;
  EXPECT_EQ(mpipe_create(1, 4096, 4096, created), MQUEUE_NOT_SUPPORTED);
  EXPECT_EQ(mpipe_create(1, 4096, 4096, created, 7), MQUEUE_NOT_SUPPORTED);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " shm_comm_create_message_queue is not yet supported for the HLIB\n"
            " shm_comm_create_message_queue is not yet supported for the HLIB\n");
  EXPECT_EQ(created, nullptr);

  mpipe_ptr broken;
  // This comes last because it spoils the record. One bad address fails the whole attach, and no
  // half-built pipe is handed out.
  b_.view().setWord(bp.record + 4, 0x30000000);
  EXPECT_NE(mpipe_attach(b_.index(), HLIB_BUS, bp.record, broken), 0);
  EXPECT_EQ(broken, nullptr);
}

// Messages carry their sequence number, their length and a pattern of both: a lost,
// reordered or torn message shows.
std::vector<std::uint8_t> numbered(std::uint32_t seq, std::uint32_t length) {
  std::vector<std::uint8_t> m(std::max<std::uint32_t>(length, 8));
  std::memcpy(m.data(), &seq, 4);
  std::memcpy(m.data() + 4, &length, 4);
  // The pattern moves by 31 from one sequence number to the next, so a piece of a neighbouring
  // message does not match.
  for (std::size_t i = 8; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seq * 31 + i);
  return m;
}

// Messages of 8 to 308 bytes through 1 KiB rings: each ring wraps every few messages and
// runs full and empty on both sides many times over; more messages only repeat that.
TEST_P(MqueueTest, TwoThousandMessagesEachWay) {
  constexpr std::uint32_t kMessages = 2000;
  BoardPipe bp = zpr::test::createBoardPipe(b_.view(), kQueueAt, 1024, 1);
  mpipe_ptr pipe;
  ASSERT_EQ(mpipe_attach(b_.index(), HLIB_BUS, bp.record, pipe), 0);
  // The fixed seed repeats the same lengths on every run. All messages are built before the thread
  // starts and only read afterwards, so sharing them needs no lock.
  std::mt19937 rng(1234);
  std::vector<std::vector<std::uint8_t>> toBoard(kMessages), toHost(kMessages);
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    toBoard[i] = numbered(i, 8 + rng() % 300);
    toHost[i] = numbered(i, 8 + rng() % 300);
  }

  // The board consumes what the host sends and sends its own stream back, as fast as it can.
  std::atomic<bool> boardOk{true};
  std::atomic<std::uint32_t> boardReceived{0};
  std::thread board([&] {
    std::vector<std::uint8_t> buf(1024);
    std::uint32_t sent = 0, received = 0;
    // Each turn tries one receive and one send, so a full ring in one direction does not keep the
    // other from moving; the loop ends once both counts are reached.
    while (received < kMessages || sent < kMessages) {
      bool moved = false;
      if (received < kMessages) {
        int n = bp.toBoard.receive(buf.data(), static_cast<std::uint32_t>(buf.size()));
        if (n >= 0) {
          moved = true;
          const auto& want = toBoard[received];
          // A mismatch only clears the flag. The thread goes on taking messages, so the host is
          // not left facing a full ring.
          if (static_cast<std::size_t>(n) != want.size() || std::memcmp(buf.data(), want.data(), want.size()) != 0)
            boardOk = false;
          boardReceived = ++received;
        }
      }
      if (sent < kMessages) {
        const auto& m = toHost[sent];
        if (bp.toHost.send(m.data(), static_cast<std::uint32_t>(m.size())) >= 0) {
          ++sent;
          moved = true;
        }
      }
      // Idle, as a board's background loop: a thread spinning on yield() would hold a core
      // that the host and the command server need on a busy machine.
      if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });

  std::vector<std::uint8_t> buf(1024);
  std::uint32_t sent = 0, received = 0;
  while (sent < kMessages || received < kMessages) {
    if (sent < kMessages) {
      const auto& m = toBoard[sent];
      int st = mpipe_send(*pipe, m.data(), static_cast<int>(m.size()));
      ASSERT_TRUE(st == static_cast<int>(m.size()) || st == MQUEUE_EMPTY_OR_FULL) << st;
      // On a full ring the count stays, so the same message is tried again next turn and the order
      // is kept.
      if (st >= 0) ++sent;
    }
    if (received < kMessages) {
      int n = mpipe_receive(*pipe, buf.data(), static_cast<int>(buf.size()));
      ASSERT_TRUE(n >= 0 || n == MQUEUE_EMPTY_OR_FULL) << n;
      if (n >= 0) {
        const auto& want = toHost[received];
        ASSERT_EQ(static_cast<std::size_t>(n), want.size()) << received;
        ASSERT_EQ(std::memcmp(buf.data(), want.data(), want.size()), 0) << received;
        ++received;
      }
    }
  }
  // After the join the board makes no more changes, so the counts and indices below are final.
  board.join();
  EXPECT_TRUE(boardOk);
  EXPECT_EQ(boardReceived, kMessages);
  EXPECT_EQ(bp.toBoard.readIndex(), bp.toBoard.writeIndex());
  EXPECT_EQ(bp.toHost.readIndex(), bp.toHost.writeIndex());
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, MqueueTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("BigEndian") : std::string("LittleEndian");
});

}  // namespace
