// Argument serialization: what every format puts on the wire, what the receiver makes of
// it, bad formats, the wait rule on a test clock, and lengths a hostile peer may send.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hsvc_test.hpp"
#include "mpipe.h"
#include "serdes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes word(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
Bytes f64(double v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The test clock and the poll step: every poll may move the clock or act as the peer.
double fake_now;
unsigned polls;
void (*on_poll)(unsigned) = nullptr;
mpipe_struct* peer_pipe = nullptr;
double fake_clock() { return fake_now; }
void fake_step() {
  ++polls;
  if (on_poll) on_poll(polls);
}

class Serdes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hsvc_test_boot(); }
  void SetUp() override {
    ASSERT_EQ(mpipe_create(1, 4096, 4096, nullptr, -1, -1, &board_), 0);
    record_ = static_cast<uint32_t*>(malloc(12));
    mpipe_save_address(board_, record_);
    ASSERT_EQ(mpipe_open_hlib(0, 0, hsvctest::board(record_), &peer_), 0);
    fake_now = 100.0;
    polls = 0;
    on_poll = [](unsigned) { fake_now += 0.01; };  // a wait that goes wrong ends, it does not hang
    vtrpc_set_wait_clock(fake_clock);
    vtrpc_set_poll_step(fake_step);
    peer_pipe = peer_;
  }
  void TearDown() override {
    vtrpc_set_wait_clock(nullptr);
    vtrpc_set_poll_step(nullptr);
    free(peer_->out_queue);
    free(peer_->in_queue);
    free(peer_);
    free(record_);
    mpipe_destroy(board_);
  }
  // Everything the board sent, message by message.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    Bytes buf(8192);
    for (int n; (n = mpipe_receive(peer_, buf.data(), static_cast<int>(buf.size()))) >= 0;)
      out.emplace_back(buf.begin(), buf.begin() + n);
    return out;
  }
  void peer_send(const Bytes& b) {
    ASSERT_EQ(mpipe_send(peer_, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
  }
  uint32_t in_read() const { return board_->in_queue->region->read_index; }
  uint32_t out_write() const { return board_->out_queue->region->write_index; }

  mpipe_struct* board_ = nullptr;
  mpipe_struct* peer_ = nullptr;
  uint32_t* record_ = nullptr;
};

TEST_F(Serdes, EveryFormatPutsItsItemsOnTheWire) {
  uint32_t words[261];
  for (uint32_t i = 0; i < 261; ++i) words[i] = i * 3u;
  uint8_t raw[] = {'a', 'b', 'c'};
  const vtrpc_word_block_t block{261, words};
  const byte_array_t three{3, raw}, empty{0, nullptr};

  EXPECT_EQ(vtrpc_send_args(board_, "%d %d", 5, -1), 4);
  EXPECT_EQ(sent(), (std::vector<Bytes>{word(5), word(0xFFFFFFFFu)}));
  EXPECT_EQ(vtrpc_send_args(board_, "%u%f", 0xDEADBEEFu, 2.5), 8);
  EXPECT_EQ(sent(), (std::vector<Bytes>{word(0xDEADBEEFu), f64(2.5)}));
  EXPECT_EQ(vtrpc_send_args(board_, "%r", empty), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{word(0), Bytes{}}));
  EXPECT_EQ(vtrpc_send_args(board_, "%p", block), 1044);
  auto p = sent();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], word(261));
  EXPECT_EQ(p[1], Bytes(reinterpret_cast<uint8_t*>(words), reinterpret_cast<uint8_t*>(words) + 1044));
  EXPECT_EQ(vtrpc_send_args(board_, "%r  %d   %u", three, -7, 9u), 4);  // any spaces between codes
  EXPECT_EQ(sent(), (std::vector<Bytes>{word(3), text("abc"), word(static_cast<uint32_t>(-7)), word(9)}));
  EXPECT_EQ(vtrpc_send_identifier(board_, 1, 2, 33), 12);
  auto id = sent();
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(id[0], (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 33, 0, 0, 0}));

  EXPECT_EQ(vtrpc_calc_argument_sizes("%d %f %p %r", 1, 1.0, block, three), 4 + 8 + 4 + 1044 + 4 + 3);
  EXPECT_EQ(vtrpc_calc_argument_sizes("%q", 1), VTRPC_BAD_FORMAT);
}

TEST_F(Serdes, ReceiverFillsVariablesAndBlocks) {
  for (const Bytes& b : {word(5), word(0xFFFFFFFFu), f64(-0.25), word(4), text("text"), word(2),
                         Bytes{7, 0, 0, 0, 8, 0, 0, 0}, word(0), Bytes{}})
    peer_send(b);
  int32_t a = 0;
  uint32_t u = 0;
  double d = 0;
  byte_array_t r{}, e{};
  vtrpc_word_block_t p{};
  EXPECT_EQ(vtrpc_receive_args(board_, "%d %u%f %r %p %r", &a, &u, &d, &r, &p, &e), 0);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(d, -0.25);
  ASSERT_EQ(r.length, 4u);
  EXPECT_EQ(std::memcmp(r.data, "text", 4), 0);
  r.data[4] = 0;  // room for a terminator
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.words[0], 7u);
  EXPECT_EQ(p.words[1], 8u);
  EXPECT_EQ(e.length, 0u);
  EXPECT_NE(e.data, nullptr);
  free(r.data);
  free(p.words);
  free(e.data);
  EXPECT_EQ(polls, 9u);  // one server step per message
}

TEST_F(Serdes, BadFormatsTouchNothing) {
  for (const char* f : {static_cast<const char*>(nullptr), "", "d %d", "%x", "%d %x", "%d %"}) {
    SCOPED_TRACE(f ? f : "(null)");
    EXPECT_EQ(vtrpc_send_args(board_, f, 1, 2), VTRPC_BAD_FORMAT);
    EXPECT_EQ(out_write(), 0u);
  }
  peer_send(word(1));
  peer_send(word(2));
  int32_t a = 0, b = 0;
  for (const char* f : {static_cast<const char*>(nullptr), "", "d %d", "%x", "%d  %d", "%d,%d", "%d %q"}) {
    SCOPED_TRACE(f ? f : "(null)");
    EXPECT_EQ(vtrpc_receive_args(board_, f, &a, &b), VTRPC_BAD_FORMAT);
    EXPECT_EQ(in_read(), 0u);
  }
  EXPECT_EQ(vtrpc_receive_args(board_, "%d%d", &a, &b), 4);
  EXPECT_EQ(b, 2);
}

TEST_F(Serdes, WrongLengthsAreRefused) {
  // Identifiers: 8 bytes are consumed with -8002, 16 stay at the head with -7002.
  uint32_t x = 0, y = 0, id = 0;
  peer_send(Bytes(8, 1));
  EXPECT_EQ(vtrpc_receive_identifier(board_, &x, &y, &id), VTRPC_BAD_LENGTH);
  EXPECT_EQ(vtrpc_receive_identifier(board_, &x, &y, &id), MQUEUE_EMPTY_OR_FULL);
  peer_send(Bytes(16, 1));
  const uint32_t before = in_read();
  EXPECT_EQ(vtrpc_receive_identifier(board_, &x, &y, &id), MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_EQ(in_read(), before);
  Bytes buf(16);
  ASSERT_EQ(mpipe_receive(board_, buf.data(), 16), 16);
  peer_send(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0});
  EXPECT_EQ(vtrpc_receive_identifier(board_, &x, &y, &id), 12);
  EXPECT_EQ(id, 9u);

  // Items more than 5 bytes short.
  double d = 0;
  peer_send(Bytes(2, 0));
  EXPECT_EQ(vtrpc_receive_args(board_, "%f", &d), VTRPC_BAD_LENGTH);
  byte_array_t r{};
  peer_send(word(10));
  peer_send(Bytes(9, 'x'));
  EXPECT_EQ(vtrpc_receive_args(board_, "%r", &r), VTRPC_BAD_LENGTH);
  free(r.data);
  peer_send(word(10));
  peer_send(Bytes(10, 'x'));
  EXPECT_EQ(vtrpc_receive_args(board_, "%r", &r), 10);
  free(r.data);
  // An item too long for the variable stays in the queue.
  peer_send(Bytes(8, 0));
  int32_t a = 0;
  EXPECT_EQ(vtrpc_receive_args(board_, "%d", &a), MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_EQ(vtrpc_receive_args(board_, "%f", &d), 8);
}

// A fixed-size item that comes short is refused and consumed, and what the receiver had in
// the variable or block from an earlier call is not passed on as part of this one.
TEST_F(Serdes, ShortFixedSizeItemsAreRefusedWithoutStaleValues) {
  struct Case {
    const char* format;
    std::vector<Bytes> messages;
  };
  const Case cases[] = {
      {"%d", {Bytes{9, 0}}},
      {"%d", {Bytes{}}},
      {"%u", {Bytes{1, 2, 3}}},
      {"%f", {Bytes(4, 0)}},
      {"%f", {Bytes(7, 0)}},
      {"%p", {Bytes{2, 0}}},                 // the count
      {"%p", {word(2), Bytes{7, 0, 0, 0}}},  // one of two words
      {"%p", {word(3), Bytes(9, 1)}},
      {"%r", {Bytes{5}}},  // the length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.messages.back().size() << " bytes");
    for (const Bytes& m : c.messages) peer_send(m);
    peer_send(word(77));  // the next item stays for the next receive
    uint32_t u = 0xA5A5A5A5u;
    double d = 1.5;
    vtrpc_word_block_t p{};
    byte_array_t r{};
    int st = 0;
    switch (c.format[1]) {
      case 'd':
      case 'u': st = vtrpc_receive_args(board_, c.format, &u); break;
      case 'f': st = vtrpc_receive_args(board_, c.format, &d); break;
      case 'p': st = vtrpc_receive_args(board_, c.format, &p); break;
      default: st = vtrpc_receive_args(board_, c.format, &r); break;
    }
    EXPECT_EQ(st, VTRPC_BAD_LENGTH);
    EXPECT_EQ(u, c.format[1] == 'd' || c.format[1] == 'u' ? 0u : 0xA5A5A5A5u);
    EXPECT_EQ(d, c.format[1] == 'f' ? 0.0 : 1.5);
    if (p.words) {
      for (uint32_t i = 0; i < p.count; ++i) EXPECT_EQ(p.words[i], 0u) << i;
      free(p.words);
    }
    EXPECT_EQ(r.data, nullptr);
    int32_t next = 0;
    EXPECT_EQ(vtrpc_receive_args(board_, "%d", &next), 4);
    EXPECT_EQ(next, 77);
  }
  // The server's case: a request whose first item is cut short does not inherit the
  // previous request's value for it.
  int32_t a = 0, b = 0;
  peer_send(word(7));
  peer_send(word(8));
  ASSERT_EQ(vtrpc_receive_args(board_, "%d %d", &a, &b), 4);
  peer_send(Bytes{1, 0});
  peer_send(word(9));
  EXPECT_EQ(vtrpc_receive_args(board_, "%d %d", &a, &b), VTRPC_BAD_LENGTH);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 8);  // not reached: the rest of the list stays in the queue
  EXPECT_EQ(vtrpc_receive_args(board_, "%d", &b), 4);
  EXPECT_EQ(b, 9);
}

// Lengths and counts no queue of this pipe can carry are refused before anything is
// allocated for them; the largest that can travel still does.
TEST_F(Serdes, HostileLengthsAreRefusedWithoutAllocation) {
  struct Case {
    const char* format;
    uint32_t length;
  };
  for (Case c : {Case{"%r", 0xFFFFFFFFu}, Case{"%r", 0xFFFFFFFBu}, Case{"%r", 4057u}, Case{"%p", 0x40000001u},
                 Case{"%p", 0xFFFFFFFFu}, Case{"%p", 1015u}}) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.length);
    peer_send(word(c.length));
    byte_array_t r{};
    vtrpc_word_block_t p{};
    int st = c.format[1] == 'r' ? vtrpc_receive_args(board_, c.format, &r) : vtrpc_receive_args(board_, c.format, &p);
    EXPECT_EQ(st, VTRPC_BAD_LENGTH);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(p.words, nullptr);
  }
  // A block as large as the ring can carry only follows once its length word is taken.
  peer_send(word(4056));
  polls = 0;
  on_poll = [](unsigned n) {
    fake_now += 0.01;  // a lost message ends in a time-out, not a hang
    if (n == 1) {
      Bytes data(4056, 'z');
      mpipe_send(peer_pipe, data.data(), 4056);
    }
  };
  byte_array_t r{};
  EXPECT_EQ(vtrpc_receive_args(board_, "%r", &r), 4056);
  EXPECT_EQ(r.data[4055], 'z');
  free(r.data);
}

// A call goes whole or not at all: a half-sent call would leave the peer reading the
// next call's messages as this call's items.
TEST_F(Serdes, ACallThatDoesNotFitIsNotStarted) {
  Bytes filler(3000, 1);
  ASSERT_EQ(mpipe_send(board_, filler.data(), 3000), 3000);  // 3004 of 4064 used
  std::vector<uint8_t> big(1040, 2);
  const byte_array_t block{1040, big.data()};
  const byte_array_t fits{1020, big.data()};
  const uint32_t w = out_write();
  EXPECT_EQ(vtrpc_send_args(board_, "%d %r %d", 1, block, 2), VTRPC_NOT_NOW);  // 8 + 8 + 1044 + 8 of 1060 free
  EXPECT_EQ(out_write(), w);
  EXPECT_EQ(vtrpc_send_args(board_, "%d %r %d", 1, fits, 2), 4);  // 1048
  EXPECT_EQ(sent().size(), 5u);                                   // the filler and the four items
  ASSERT_EQ(mpipe_send(board_, filler.data(), 3000), 3000);
  std::vector<uint8_t> huge(4100, 3);
  const uint32_t w2 = out_write();
  EXPECT_EQ(vtrpc_send_args(board_, "%r", byte_array_t{4100, huge.data()}), MQUEUE_NEVER_FITS);
  EXPECT_EQ(out_write(), w2);
  Bytes buf(4096);
  ASSERT_EQ(mpipe_receive(peer_, buf.data(), 4096), 3000);
  EXPECT_EQ(vtrpc_send_args(board_, "%d %r %d", 1, block, 2), 4);
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(Serdes, WaitEndsAfterMoreThan2500PollsAndMoreThan10Seconds) {
  int32_t a = 0, b = 0;
  peer_send(word(1));
  on_poll = [](unsigned) { fake_now += 0.01; };  // 10 s pass at poll 1001
  EXPECT_EQ(vtrpc_receive_args(board_, "%d%d", &a, &b), VTRPC_TIMEOUT);
  EXPECT_EQ(polls, 1u + 2501u);
  EXPECT_EQ(a, 1);

  polls = 0;
  fake_now = 100.0;
  on_poll = [](unsigned n) {
    if (n == 4000) fake_now = 111.0;
  };  // a slow clock: polls alone do not end it
  EXPECT_EQ(vtrpc_receive_args(board_, "%d", &a), VTRPC_TIMEOUT);
  EXPECT_EQ(polls, 4000u);

  polls = 0;
  fake_now = 100.0;
  on_poll = [](unsigned n) {  // arrives in the poll in which both limits are passed
    if (n == 2500) {
      fake_now = 200.0;
      Bytes v = word(42);
      mpipe_send(peer_pipe, v.data(), 4);
    }
  };
  EXPECT_EQ(vtrpc_receive_args(board_, "%d", &a), 4);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(polls, 2501u);

  polls = 0;
  on_poll = nullptr;
  EXPECT_EQ(vtrpc_try_receive_args(board_, "%d", &a), VTRPC_NOT_NOW);
  EXPECT_EQ(polls, 0u);

  // A full queue keeps the identifier waiting the same way.
  Bytes filler(4048, 1);
  ASSERT_EQ(mpipe_send(board_, filler.data(), 4048), 4048);
  fake_now = 100.0;
  on_poll = [](unsigned) { fake_now += 0.01; };
  EXPECT_EQ(vtrpc_send_identifier(board_, 1, 2, 3), VTRPC_TIMEOUT);
  EXPECT_EQ(polls, 2501u);
}

}  // namespace
