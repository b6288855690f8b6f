// Format-string marshalling against a pipe that the test serves from the board's side, on a
// little- and a big-endian board.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VTZephrunAP/vtrpc.hpp"
#include "board_queue.hpp"
#include "client_fixture.hpp"
#include "hlib_fixture.hpp"
#include "vtrpc_internal.hpp"

using namespace zpr::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPipeAt = 0x00A00000;

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

class VtrpcTest : public ::testing::TestWithParam<bool> {
 protected:
  VtrpcTest() : b_(uniqueBoardName("rpc"), GetParam()) {}

  void SetUp() override { ASSERT_EQ(b_.loadStatus(), 0); }

  // A pipe of n bytes each way, attached from the host.
  BoardPipe make(std::uint32_t n) {
    BoardPipe p = createBoardPipe(b_.view(), kPipeAt, n, 7);
    EXPECT_EQ(mpipe_attach(b_.index(), HLIB_BUS, p.record, host_), 0);
    return p;
  }

  Bytes boardTake(const BoardQueue& q) {
    Bytes buf(q.capacity());
    const int n = q.receive(buf.data(), static_cast<std::uint32_t>(buf.size()));
    if (n < 0) return {0xEE};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // A word as the board reads it.
  std::uint32_t boardWord(const Bytes& m) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{m.at(i)} << (GetParam() ? 24 - 8 * i : 8 * i);
    return v;
  }

  Bytes boardForm(std::uint32_t v) const {
    Bytes b(4);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(GetParam() ? v >> (24 - 8 * i) : v >> (8 * i));
    return b;
  }

  HlibBoard b_;
  mpipe_ptr host_;
};

TEST_P(VtrpcTest, FormatsThatAreNotOneSendNothing) {
  BoardPipe p = make(1024);
  const char* bad[] = {nullptr, "", "d", " %d", "%x", "%", "%d %", "%d,%u", "%dd"};
  for (const char* f : bad) {
    SCOPED_TRACE(f ? f : "(null)");
    EXPECT_EQ(vtrpc_send_identifier_and_args(host_.get(), 1, 2, 9, f, 1, 2), VTRPC_BAD_FORMAT);
    std::int32_t v;
    EXPECT_EQ(vtrpc_receive_args(host_.get(), f, &v, &v), VTRPC_BAD_FORMAT);
  }
  EXPECT_EQ(p.toBoard.writeIndex(), 0u);
  // Spaces between conversions are optional.
  EXPECT_EQ(vtrpc_send_identifier_and_args(host_.get(), 1, 2, 9, "%d%u  %d", 1, 2, 3), 4);
}

TEST_P(VtrpcTest, ElementsGoOutInTheBoardsByteOrder) {
  BoardPipe p = make(1024);
  std::uint32_t words[3] = {0x11223344, 0xA0B0C0D0, 7};
  const std::uint32_t before[3] = {words[0], words[1], words[2]};
  const Bytes block = pattern(6);
  ASSERT_EQ(vtrpc_send_identifier_and_args(host_.get(), 1, 2, 5, "%d %u %f %p %r", -3, 0xFEDCBA98u, 1.0,
                                           vtrpc_word_array_t{3, words},
                                           byte_array_t{6, const_cast<unsigned char*>(block.data())}),
            8);
  // The caller's array is read, never converted in place.
  EXPECT_EQ(std::memcmp(words, before, sizeof words), 0);

  Bytes id = boardTake(p.toBoard);
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(boardWord(id), 1u);
  EXPECT_EQ(boardWord(Bytes(id.begin() + 4, id.end())), 2u);
  EXPECT_EQ(boardWord(Bytes(id.begin() + 8, id.end())), 5u);
  EXPECT_EQ(boardWord(boardTake(p.toBoard)), static_cast<std::uint32_t>(-3));
  EXPECT_EQ(boardWord(boardTake(p.toBoard)), 0xFEDCBA98u);
  const Bytes one = boardTake(p.toBoard);
  const Bytes oneLE = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  EXPECT_EQ(one, GetParam() ? Bytes(oneLE.rbegin(), oneLE.rend()) : oneLE);
  EXPECT_EQ(boardWord(boardTake(p.toBoard)), 3u);
  const Bytes array = boardTake(p.toBoard);
  ASSERT_EQ(array.size(), 12u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(boardWord(Bytes(array.begin() + 4 * i, array.end())), before[i]);
  EXPECT_EQ(boardWord(boardTake(p.toBoard)), 6u);
  EXPECT_EQ(boardTake(p.toBoard), block);  // bytes as they are, whatever the order
}

TEST_P(VtrpcTest, ARequestGoesWholeOrNotAtAll) {
  BoardPipe p = make(96);  // a 64-byte ring
  const Bytes small = pattern(29), big = pattern(33);
  // Identifier 16 + length 8 + block 36 = 60: fits.
  EXPECT_EQ(vtrpc_send_identifier_and_args(host_.get(), 1, 2, 5, "%r",
                                           byte_array_t{29, const_cast<unsigned char*>(small.data())}),
            3);
  boardTake(p.toBoard), boardTake(p.toBoard), boardTake(p.toBoard);
  // 16 + 8 + 40 = 64 needs the whole ring: refused before a single element goes (a size
  // estimate from the queue's end would have let it start), as never fitting, not as "no
  // room now", so that a caller does not wait for room that cannot come.
  const std::uint32_t at = p.toBoard.writeIndex();
  EXPECT_EQ(vtrpc_send_identifier_and_args(host_.get(), 1, 2, 5, "%r",
                                           byte_array_t{33, const_cast<unsigned char*>(big.data())}),
            MQUEUE_TOO_LARGE);
  EXPECT_EQ(p.toBoard.writeIndex(), at);

  // The argument-only send: the same rule, and nothing at all with 32 free bytes or fewer.
  va_list none{};
  EXPECT_EQ(vtrpc_send_args(host_.get(), "", none), -1);
  ASSERT_EQ(p.toBoard.send(pattern(28).data(), 28), 28);  // 32 of 64 used
  auto sendArgs = [&](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    const int st = vtrpc_send_args(host_.get(), f, ap);
    va_end(ap);
    return st;
  };
  EXPECT_EQ(sendArgs("%d", 1), VTRPC_NO_ROOM);
  EXPECT_EQ(p.toBoard.writeIndex(), (at + 32) % 64);
}

TEST_P(VtrpcTest, ArgumentsOnlyOneMessageEach) {
  BoardPipe p = make(1024);
  auto sendArgs = [&](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    const int st = vtrpc_send_args(host_.get(), f, ap);
    va_end(ap);
    return st;
  };
  const Bytes pickle = pattern(11);
  // The last send's result: the block's length.
  EXPECT_EQ(sendArgs("%d %r", 4, byte_array_t{11, const_cast<unsigned char*>(pickle.data())}), 11);
  EXPECT_EQ(boardWord(boardTake(p.toBoard)), 4u);
  EXPECT_EQ(boardWord(boardTake(p.toBoard)), 11u);
  EXPECT_EQ(boardTake(p.toBoard), pickle);
  EXPECT_EQ(sendArgs("%q", 4), VTRPC_BAD_FORMAT);
}

TEST_P(VtrpcTest, RepliesComeBackInHostOrder) {
  BoardPipe p = make(1024);
  const double value = -2.5;
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  Bytes dbl(8);
  for (int i = 0; i < 8; ++i) dbl[i] = static_cast<std::uint8_t>(GetParam() ? bits >> (56 - 8 * i) : bits >> (8 * i));
  Bytes array;
  for (std::uint32_t w : {5u, 0xCAFEBABEu}) {
    Bytes b = boardForm(w);
    array.insert(array.end(), b.begin(), b.end());
  }
  const Bytes block = pattern(9);
  for (const Bytes& m : {boardForm(static_cast<std::uint32_t>(-8204)), dbl, boardForm(2), array, boardForm(9), block})
    ASSERT_GE(p.toHost.send(m.data(), static_cast<std::uint32_t>(m.size())), 0);

  std::int32_t status = 0;
  double d = 0;
  vtrpc_word_array_t words{};
  byte_array_t bytes{};
  ASSERT_EQ(vtrpc_receive_args(host_.get(), "%d %f %p %r", &status, &d, &words, &bytes), 0);
  EXPECT_EQ(status, -8204);
  EXPECT_EQ(d, -2.5);
  ASSERT_EQ(words.count, 2u);
  EXPECT_EQ(words.words[0], 5u);
  EXPECT_EQ(words.words[1], 0xCAFEBABEu);
  ASSERT_EQ(bytes.length, 9u);
  EXPECT_EQ(Bytes(bytes.bytes, bytes.bytes + 9), block);
  std::free(words.words);
  std::free(bytes.bytes);
}

TEST_P(VtrpcTest, ReceivedLengthsAreChecked) {
  BoardPipe p = make(1024);
  struct Case {
    const char* what;
    std::size_t sent;
    int expected;
    int result;
    bool stays;  // left in the queue
  };
  const Case cases[] = {
      {"exact", 8, 8, 8, false},
      {"a block of n arrives for n + 5", 10, 15, 10, false},
      {"five bytes short", 10, 15, 10, false},
      {"six bytes short", 9, 15, VTRPC_LENGTH_MISMATCH, false},
      {"longer than expected, within its rounded size", 16, 15, MQUEUE_BUFFER_TOO_SMALL, false},
      {"longer than the rounded size", 13, 8, MQUEUE_BUFFER_TOO_SMALL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(p.toHost.send(pattern(c.sent).data(), static_cast<std::uint32_t>(c.sent)), 0);
    Bytes into(static_cast<std::size_t>(c.expected) + 1, 0x55);
    EXPECT_EQ(message_wait_and_swap(host_.get(), into.data(), c.expected, 1), c.result);
    EXPECT_EQ(into.back(), 0x55);  // never written behind the expected size
    EXPECT_EQ(p.toHost.readIndex() == p.toHost.writeIndex(), !c.stays);
    p.toHost.receiveAll();
  }
  // A count that no message of this queue can carry is refused before anything is allocated.
  ASSERT_GE(p.toHost.send(boardForm(0x40000000).data(), 4), 0);
  vtrpc_word_array_t words{};
  EXPECT_EQ(vtrpc_receive_args(host_.get(), "%p", &words), VTRPC_LENGTH_MISMATCH);
  EXPECT_EQ(words.words, nullptr);
}

// A reply item shorter than its code is refused, as the board refuses one; only %r data may
// fall short of its buffer, by the 5 bytes of room the host adds. Empty blocks are read.
TEST_P(VtrpcTest, ShortReplyItemsAreRefused) {
  BoardPipe p = make(1024);
  struct Case {
    const char* what;
    const char* format;
    std::vector<Bytes> messages;
    int result;
  };
  const Case cases[] = {
      {"%d from an empty message", "%d", {{}}, VTRPC_LENGTH_MISMATCH},
      {"%d from one byte", "%d", {{0x07}}, VTRPC_LENGTH_MISMATCH},
      {"%u from three bytes", "%u", {{1, 2, 3}}, VTRPC_LENGTH_MISMATCH},
      {"%f from four bytes", "%f", {boardForm(1)}, VTRPC_LENGTH_MISMATCH},
      {"%p count from two bytes", "%p", {{2, 0}}, VTRPC_LENGTH_MISMATCH},
      {"%p of two words with one", "%p", {boardForm(2), boardForm(9)}, VTRPC_LENGTH_MISMATCH},
      {"%r of 9 bytes with 8", "%r", {boardForm(9), pattern(8)}, VTRPC_LENGTH_MISMATCH},
      {"an empty %p block", "%p", {boardForm(0), {}}, 0},
      {"an empty %r block", "%r", {boardForm(0), {}}, 0},
      {"%d then a short %d", "%d %d", {boardForm(5), {}}, VTRPC_LENGTH_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint8_t none = 0;
    for (const Bytes& m : c.messages)
      ASSERT_GE(p.toHost.send(m.empty() ? &none : m.data(), static_cast<std::uint32_t>(m.size())), 0);
    std::uint32_t word[2] = {0xAAAAAAAAu, 0xAAAAAAAAu};
    double d = 1.5;
    vtrpc_word_array_t words{};
    byte_array_t bytes{};
    const std::string f = c.format;
    int st = 0;
    if (f == "%d" || f == "%u") st = vtrpc_receive_args(host_.get(), c.format, &word[0]);
    else if (f == "%d %d") st = vtrpc_receive_args(host_.get(), c.format, &word[0], &word[1]);
    else if (f == "%f") st = vtrpc_receive_args(host_.get(), c.format, &d);
    else if (f == "%p") st = vtrpc_receive_args(host_.get(), c.format, &words);
    else st = vtrpc_receive_args(host_.get(), c.format, &bytes);
    EXPECT_EQ(st, c.result);
    // Nothing of a short item is kept.
    EXPECT_EQ(word[f == "%d %d" ? 1 : 0], f[1] == 'd' || f[1] == 'u' ? 0u : 0xAAAAAAAAu);
    EXPECT_EQ(d, f == "%f" ? 0.0 : 1.5);
    EXPECT_EQ(words.count == 2 ? words.words[0] : 0u, 0u);
    EXPECT_EQ(c.result == 0 ? words.count + bytes.length : 0u, 0u);
    EXPECT_EQ(p.toHost.readIndex(), p.toHost.writeIndex()) << "every message is taken";
    std::free(words.words);
    std::free(bytes.bytes);
  }
}

TEST_P(VtrpcTest, WaitsEndAfterPollsAndSeconds) {
  BoardPipe p = make(96);
  FastClock clock;
  std::int32_t v = 0;
  EXPECT_EQ(vtrpc_receive_args(host_.get(), "%d", &v), VTRPC_TIMEOUT);
  // A full queue: the identifier waits, then gives up without sending.
  ASSERT_EQ(p.toBoard.send(pattern(44).data(), 44), 44);  // 16 bytes left: none for a 12-byte message
  const std::uint32_t at = p.toBoard.writeIndex();
  EXPECT_EQ(vtrpc_send_identifier(host_.get(), 3), VTRPC_TIMEOUT);
  EXPECT_EQ(p.toBoard.writeIndex(), at);
  EXPECT_GE(clock.seconds.load(), 1000 + 2 * 2500);  // 2500 polls and more each
}

TEST_P(VtrpcTest, FilesGoInPiecesOf64000Bytes) {
  BoardPipe p = make(131072);
  const fs::path file = hostRuntimeDir() / "upload.trz";
  const Bytes content = pattern(130000, 17);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 130000);
  ASSERT_EQ(vtrpc_upload_file(host_.get(), file.c_str()), 0);
  Bytes got;
  for (std::size_t want : {64000u, 64000u, 2000u}) {
    Bytes m = boardTake(p.toBoard);
    EXPECT_EQ(m.size(), want);
    got.insert(got.end(), m.begin(), m.end());
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(vtrpc_upload_file(host_.get(), (hostRuntimeDir() / "no such file").c_str()), VTRPC_FILE_UNKNOWN);

  // A file that ends before the size it was announced with: an empty message ends the
  // transfer in place of the rest, so the engine never installs a file made up of less.
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::uint64_t sent = 0;
  EXPECT_EQ(vtrpc::upload(*host_, f, 130000 + 500, sent), VTRPC_FILE_UNREADABLE);
  std::fclose(f);
  EXPECT_EQ(sent, 128000u);
  EXPECT_EQ(boardTake(p.toBoard).size(), 64000u);
  EXPECT_EQ(boardTake(p.toBoard).size(), 64000u);
  EXPECT_EQ(boardTake(p.toBoard).size(), 0u);
  EXPECT_EQ(p.toBoard.readIndex(), p.toBoard.writeIndex());
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, VtrpcTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("BigEndian") : std::string("LittleEndian");
});

}  // namespace
