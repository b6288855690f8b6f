// Socket message FIFO over real loopback connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FifoEnds.h"

using namespace vtnet::test;
using namespace VtNSocketFifo;

namespace {

// gtest builds a new fixture for each test, so every test starts with an empty error pool, and
// codes or counts read from it come from that test alone.
class SocketFifo : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }  // a missed MSG_NOSIGNAL ends the test
  VtCErrorListPool pool{1, 20, 4, 300, 0};
};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Points into the string's own storage, so the string must outlive the use. A temporary lasts only
// to the end of the call it is passed to.
const std::uint8_t* raw(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The letters repeat every 23 bytes. As 23 shares no factor with the powers of two used as buffer
// sizes, a block that is lost, doubled or shifted by such a size shows up in a comparison.
std::string pattern(std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// Everything the peer gets until the connection ends; `ended` false after `ms` of silence.
std::vector<std::uint8_t> readToEnd(int fd, bool& ended, int ms = 2000) {
  std::vector<std::uint8_t> out;
  ended = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit starts again with each chunk, so it bounds the silence and not the whole transfer.
    if (::poll(&p, 1, ms) <= 0) return out;
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset. Both count as the
    // end of the connection.
    ended = n <= 0;
    if (ended) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// Repeats a FIFO call while it says "not yet"; the bound only ends a test that would hang (a
// loaded machine drains a megabyte through a 4 KiB socket buffer slowly).
template <typename Call>
std::int32_t retried(Call call, std::initializer_list<std::int32_t> notYet = {Incomplete, NoLengthWord}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::int32_t r = call();
    // The result is examined before the clock, so a final answer counts even when it comes late.
    // When time runs out the last "not yet" is returned, and the caller's comparison fails on it.
    if (std::find(notYet.begin(), notYet.end(), r) == notYet.end() || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(SocketFifo, SendPutsTheLengthWordAndPayloadOnTheWire) {
  struct Case {
    // Decides only what the calls report: 10 payload bytes count as 14 with their length word or
    // as 10 without. The bytes on the wire are the same.
    std::uint32_t accounting;
    std::int32_t result;
  } cases[] = {{FlagCountFrame, 14}, {FlagCountPayload, 10}};
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    // The listener exists before the client end is made, so the client's connect succeeds although
    // nobody has accepted yet.
    Fd listener = listenLoopback(port);
    FifoEnd end = client(pool, port, {{LengthAccounting, c.accounting}});
    Fd peer = acceptWithin(listener.get(), 5000);
    ASSERT_TRUE(peer);
    std::uint32_t sent = 0;
    EXPECT_EQ(VtSocketFifoSend(pool, end.get(), reinterpret_cast<const std::uint8_t*>("0123456789"), 10, &sent),
              c.result);
    EXPECT_EQ(sent, static_cast<std::uint32_t>(c.result));
    // The length word is big-endian and counts itself: 4 + 10 = 14.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 14, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(readExactly(peer.get(), 14), expected);
    // The no-copy send frames the same way.
    EXPECT_EQ(VtSocketFifoSendNC(pool, end.get(), reinterpret_cast<const std::uint8_t*>("0123456789"), 10, &sent),
              c.result);
    EXPECT_EQ(readExactly(peer.get(), 14), expected);
  }
}

TEST_F(SocketFifo, ReceiveHandsOverFrameOrPayload) {
  struct Case {
    std::uint32_t accounting;
    std::vector<std::uint8_t> expected;
  } cases[] = {{FlagCountFrame, {0, 0, 0, 9, 'h', 'e', 'l', 'l', 'o'}}, {FlagCountPayload, bytes("hello")}};
  for (const Case& c : cases) {
    FifoEnd end = server(pool, {{LengthAccounting, c.accounting}});
    Fd peer = connectLoopback(end.port());
    ASSERT_TRUE(end.waitConnected());
    const auto f = frame("hello");
    ASSERT_TRUE(sendAll(peer.get(), f.data(), f.size()));
    std::uint8_t buffer[64] = {};
    std::uint32_t received = 0;
    const std::int32_t r = VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received);
    // An ASSERT, because the result is used below as the length of a range and a negative code
    // would give an invalid one.
    ASSERT_EQ(r, static_cast<std::int32_t>(c.expected.size()));
    EXPECT_EQ(received, c.expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + r), c.expected);
  }
}

TEST_F(SocketFifo, ParameterTable) {
  // Whether the value is set before or after the configuration is applied. Most parameters are
  // fixed from then on and answer AfterApply.
  enum When { Before, After };
  struct Case {
    std::uint32_t id, value, size;
    When when;
    std::int32_t result;
  } cases[] = {
      {LengthAccounting, 16, 4, Before, 0},
      {LengthAccounting, 17, 4, Before, BadValue},
      {LengthAccounting, 16, 2, Before, BadSize},
      {LengthAccounting, 16, 4, After, AfterApply},
      {0x05100004, 16, 4, Before, BadIdentifier},
      {0x6100000, 1, 4, Before, BadIdentifier},
      {0x6100010, 1, 4, Before, BadIdentifier},
      {ManualConnection, 0, 4, Before, BadValue},
      {ManualConnection, 0x40, 4, Before, 0},
      {BytesWaiting, 1, 4, Before, BadIdentifier},
      {Reserved, 0, 4, Before, BadIdentifier},
      {DataSocket, 0, 4, Before, BadIdentifier},
      {Blocking, 4, 4, Before, 0},
      {Blocking, 5, 4, Before, BadValue},
      {NoDelay, 0x200, 4, Before, 0},
      {NoDelay, 0, 4, Before, BadValue},
      {Backlog, 0x7FFFFFFF, 4, Before, 0},
      {Backlog, 0x80000000, 4, Before, BadBacklog},
      {MaxFrameLength, 3, 4, Before, BadValue},
      {MaxFrameLength, 4096, 4, Before, 0},
      {ListenPort, 0, 4, After, AfterApply},
  };
  for (const Case& c : cases) {
    // Each row has an end of its own, so a value accepted in one row cannot affect the next. The
    // last argument tells whether the end is applied at once.
    FifoEnd end = server(pool, {}, c.when == After);
    EXPECT_EQ(VtSocketFifoSetParameter(pool, end.get(), c.id, &c.value, c.size), c.result)
        << std::hex << c.id << " " << c.value;
    // A value that was accepted must also read back unchanged.
    if (c.result == 0) {
      std::uint32_t v = 0, size = 4;
      ASSERT_EQ(VtSocketFifoGetParameter(pool, end.get(), c.id, &v, &size), 0);
      EXPECT_EQ(v, c.value);
    }
  }
  EXPECT_EQ(VtSocketFifoSetParameter(pool, nullptr, Backlog, "\0\0\0\0", 4), NullHandle);
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 0u);  // parameter errors record nothing
}

TEST_F(SocketFifo, ParameterDefaults) {
  // Left unapplied, so these are the values an end has before anything is set, the port of 0
  // included.
  FifoEnd end = server(pool, {}, false);
  struct Case {
    std::uint32_t id, value;
  } cases[] = {{SocketReceiveBufferSize, 16384},
               {SocketSendBufferSize, 8192},
               {MessageBufferSize, 8192},
               {LengthAccounting, 0x10},
               {ListenPort, 0},
               {Blocking, 8},
               {ManualConnection, 0},
               {NoDelay, 0},
               {Backlog, 3},
               {BindAddress, loopback()},
               {AllowedPeer, 0},
               {MaxFrameLength, 64u << 20}};
  for (const Case& c : cases) {
    // A value that is no default here, so the parameters that are 0 must really have been written.
    std::uint32_t v = 0xDEAD, size = 4;
    ASSERT_EQ(VtSocketFifoGetParameter(pool, end.get(), c.id, &v, &size), 0) << std::hex << c.id;
    EXPECT_EQ(v, c.value) << std::hex << c.id;
  }
  std::uint32_t v = 0, size = 2;
  EXPECT_EQ(VtSocketFifoGetParameter(pool, end.get(), Backlog, &v, &size), BadSize);
  // The size goes in by pointer, so it is set afresh for the next call.
  size = 4;
  EXPECT_EQ(VtSocketFifoGetParameter(pool, end.get(), Reserved, &v, &size), BadIdentifier);
}

// A frame that a non-blocking end could send only in part is finished by the next calls,
// whatever they pass, and only then does a new frame start.
TEST_F(SocketFifo, PartialSendIsFinishedByTheNextCalls) {
  for (bool noCopy : {false, true}) {
    std::uint16_t port = 0;
    Fd listener = listenLoopback(port);
    // The small send buffer and the non-blocking mode make a send of 1 MiB stop partway while the
    // peer reads nothing.
    FifoEnd end = client(pool, port, {{Blocking, FlagNonBlocking}, {SocketSendBufferSize, 4096}});
    Fd peer = acceptWithin(listener.get(), 5000);
    ASSERT_TRUE(peer);
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto* data = reinterpret_cast<const std::uint8_t*>(big.data());
    const auto send = [&](const std::uint8_t* d, std::uint32_t length, std::uint32_t* sent) {
      return noCopy ? VtSocketFifoSendNC(pool, end.get(), d, length, sent)
                    : VtSocketFifoSend(pool, end.get(), d, length, sent);
    };
    std::uint32_t sent = 0;
    // An ASSERT, because the rest of the test has a meaning only if the frame is still unfinished
    // here.
    ASSERT_EQ(send(data, static_cast<std::uint32_t>(big.size()), &sent), Incomplete);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size() + 4);
    std::vector<std::uint8_t> wire;
    std::int32_t r = Incomplete;
    const std::string other = "other";
    // One thread plays both sides: each round sends a little and then drains the peer without
    // waiting. Without the draining the socket would stay full and the send would report
    // Incomplete for ever.
    while (r == Incomplete) {
      // The copying send ignores what is passed now; the no-copy send needs the same buffer.
      r = noCopy ? send(data, static_cast<std::uint32_t>(big.size()), &sent)
                 : send(reinterpret_cast<const std::uint8_t*>(other.data()), 5, &sent);
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) wire.insert(wire.end(), chunk, chunk + n);
    }
    // The result belongs to the frame that was finished, 1048576 + 4 bytes, even where the last
    // copying call passed only the 5 bytes of "other".
    ASSERT_EQ(r, static_cast<std::int32_t>(big.size() + 4));
    // The big frame's tail may still fill the socket buffer, so the next frame can be partial too.
    r = send(reinterpret_cast<const std::uint8_t*>(other.data()), 5, &sent);
    // Repeating the call with the same 5 bytes finishes this frame and does not start another. The
    // byte comparison at the end would show a second copy.
    while (r == Incomplete) {
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) wire.insert(wire.end(), chunk, chunk + n);
      r = send(reinterpret_cast<const std::uint8_t*>(other.data()), 5, &sent);
    }
    ASSERT_EQ(r, 9);
    // Some of the two frames has been drained already, so only the remainder of 1048580 + 9 bytes
    // is waited for.
    const auto rest = readExactly(peer.get(), big.size() + 4 + 9 - wire.size());
    wire.insert(wire.end(), rest.begin(), rest.end());
    auto expected = frame(big);
    const auto second = frame(other);
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected);
  }
}

TEST_F(SocketFifo, PartialReceiveContinues) {
  // Counting only the payload lets `received` show payload bytes without the length word.
  FifoEnd end = server(pool, {{Blocking, FlagNonBlocking}, {LengthAccounting, FlagCountPayload}});
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  std::uint8_t buffer[64] = {};
  // Starts at 7, so the 0 expected below must have been written by the call.
  std::uint32_t received = 7;
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NoLengthWord);
  EXPECT_EQ(received, 0u);
  const auto f = frame("abcdefghij");
  // Three of the four bytes of the length word: the frame's size is still unknown, so the answer
  // remains NoLengthWord.
  ASSERT_TRUE(sendAll(peer.get(), f.data(), 3));
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NoLengthWord);
  ASSERT_TRUE(sendAll(peer.get(), f.data() + 3, 5));  // the rest of the word, 4 payload bytes
  std::int32_t r;
  // The bytes may take a moment to arrive over loopback, so the call repeats until the length word
  // is complete.
  while ((r = VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received)) == NoLengthWord) {}
  ASSERT_EQ(r, Incomplete);
  // Of the 8 bytes sent so far, 4 are the length word and 4 are payload.
  EXPECT_EQ(received, 4u);
  ASSERT_TRUE(sendAll(peer.get(), f.data() + 8, f.size() - 8));
  // The remaining 6 bytes complete the frame. The 4 payload bytes taken earlier must still be at
  // the start of the buffer.
  while ((r = VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received)) == Incomplete) {}
  ASSERT_EQ(r, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "abcdefghij");
}

TEST_F(SocketFifo, TooSmallBufferThenALargerOneGetsTheSameMessage) {
  FifoEnd end = server(pool);
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  const std::string payload(100, 'x');
  const auto f = frame(payload);
  ASSERT_TRUE(sendAll(peer.get(), f.data(), f.size()));
  std::vector<std::uint8_t> small(10), large(200);
  std::uint32_t received = 0;
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), small.data(), 10, &received), TooLarge);
  // On TooLarge the count tells the size needed, 100 + 4, so the caller can come back with enough
  // room.
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(lastCode(pool), fifoCode(9));
  // The refused call took nothing away: the same frame, length word included, is handed over now.
  ASSERT_EQ(VtSocketFifoRecv(pool, end.get(), large.data(), 200, &received), 104);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), large.begin()));
}

TEST_F(SocketFifo, NoCopyReceiveLendsTheBufferUntilAcknowledged) {
  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  auto f = frame("first");
  const auto g = frame("second");
  // Both frames go out in one piece, so the second may already have arrived while the first is
  // still lent out.
  f.insert(f.end(), g.begin(), g.end());
  ASSERT_TRUE(sendAll(peer.get(), f.data(), f.size()));
  std::uint8_t* message = nullptr;
  std::uint32_t received = 0;
  ASSERT_EQ(VtSocketFifoRecvNC(pool, end.get(), &message, &received), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message), 5), "first");
  std::uint8_t buffer[16];
  // While a message is lent, both ways of receiving are refused, since a further frame would use
  // the buffer the caller is still reading.
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NotAcknowledged);
  EXPECT_EQ(VtSocketFifoRecvNC(pool, end.get(), &message, &received), NotAcknowledged);
  // Ends the loan. The pointer handed out before must not be used after this, as the next receive
  // may overwrite what it points to.
  EXPECT_EQ(VtSocketFifoAckRecvBuffer(pool, end.get()), 0);
  ASSERT_EQ(VtSocketFifoRecvNC(pool, end.get(), &message, &received), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message), 6), "second");
}

TEST_F(SocketFifo, AutomaticModeAcceptsTheNextPeerByItself) {
  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  {
    Fd first = connectLoopback(end.port());
    // The end accepts in the background, so the test waits until the connection is in place before
    // it receives.
    ASSERT_TRUE(end.waitConnected());
    const auto f = frame("one");
    sendAll(first.get(), f.data(), f.size());
    ASSERT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 3);
  }
  // The first peer's Fd closed at the end of the block above. In automatic mode the loss is
  // reported once, and the next call already finds the end waiting for a peer.
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), ConnectionLost);
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NoLengthWord);  // waiting again
  Fd second = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  const auto f = frame("two");
  sendAll(second.get(), f.data(), f.size());
  ASSERT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "two");
}

TEST_F(SocketFifo, ManualModeKeepsALostConnectionUntilCleared) {
  FifoEnd end = server(pool, {{ManualConnection, FlagManual}, {LengthAccounting, FlagCountPayload}});
  EXPECT_EQ(end->applied, 0u);  // parameters stay settable
  std::uint8_t buffer[16];
  std::uint32_t received = 0, peerAddress = 0;
  {
    Fd first = connectLoopback(end.port());
    // In manual mode the connection is taken by this call, in the caller's thread, so no wait is
    // needed after it.
    ASSERT_EQ(VtSocketFifoAcceptConnection(pool, end.get(), &peerAddress), 0);
    EXPECT_EQ(peerAddress, loopback());
  }
  // Asked twice: in manual mode the loss stays until it is cleared, where an automatic end would
  // report NoLengthWord the second time.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), ConnectionLost);
  std::int32_t r = 0;
  // A send to a peer that has closed can still succeed until its reset comes back, so several
  // tries are allowed.
  for (int i = 0; i < 50 && r != ConnectionLost; ++i) r = VtSocketFifoSend(pool, end.get(), buffer, 8, &received);
  EXPECT_EQ(r, ConnectionLost);
  // After the loss is cleared the same end can accept again; the listening socket was kept.
  EXPECT_EQ(VtSocketFifoClearConnection(pool, end.get(), nullptr), 0);
  Fd second = connectLoopback(end.port());
  ASSERT_EQ(VtSocketFifoAcceptConnection(pool, end.get(), nullptr), 0);
  const auto f = frame("two");
  sendAll(second.get(), f.data(), f.size());
  ASSERT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 3);
}

TEST_F(SocketFifo, ClosingAServerThatNeverHadAPeerIsPrompt) {
  for (bool manual : {false, true}) {
    FifoEnd end = manual ? server(pool, {{ManualConnection, FlagManual}}) : server(pool);
    // An end without a peer may still be waiting for one when it is closed. Closing has to end
    // that wait and not sit it out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(end.close(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// Length words that cannot be a frame end the connection; nothing is allocated for them and
// the end serves the next peer.
TEST_F(SocketFifo, MalformedLengthWordsEndTheConnection) {
  // The word counts its own 4 bytes, so 0 and 3 are too small for a frame. The last one is
  // 0x100001, one above the limit of 0x100000 set below, and 0xFFFFFFFF is far above it.
  const std::vector<std::uint8_t> words[] = {{0, 0, 0, 0}, {0, 0, 0, 3}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0x10, 0, 1}};
  for (bool noCopy : {false, true}) {
    FifoEnd end = server(pool, {{MaxFrameLength, 0x100000}});
    // The same end takes all four bad peers in turn, so each round also shows that it recovered
    // from the one before.
    for (const auto& word : words) {
      Fd peer = connectLoopback(end.port());
      ASSERT_TRUE(end.waitConnected());
      sendAll(peer.get(), word.data(), word.size());
      std::uint8_t buffer[64];
      std::uint8_t* message = nullptr;
      std::uint32_t received = 9;
      const std::int32_t r = noCopy ? VtSocketFifoRecvNC(pool, end.get(), &message, &received)
                                    : VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received);
      EXPECT_EQ(r, ConnectionLost);
      EXPECT_EQ(received, 0u);
      EXPECT_TRUE(closedByPeer(peer.get()));
      // The buffer stays at its starting size, 8192 bytes and the length word, whatever size was
      // announced.
      EXPECT_LE(end->receiveBuffer.size(), 8192u + 4);
    }
    Fd peer = connectLoopback(end.port());
    ASSERT_TRUE(end.waitConnected());
    const auto f = frame("fine");
    sendAll(peer.get(), f.data(), f.size());
    std::uint8_t buffer[64];
    std::uint32_t received = 0;
    // This end counts the whole frame, so the 4 letters report as 8.
    EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 8);
  }
  // In manual mode the socket stays, reading as closed.
  FifoEnd manual = server(pool, {{ManualConnection, FlagManual}});
  Fd peer = connectLoopback(manual.port());
  ASSERT_EQ(VtSocketFifoAcceptConnection(pool, manual.get(), nullptr), 0);
  // The length is passed explicitly because the text starts with zero bytes. The word says 1,
  // below the smallest possible frame.
  sendAll(peer.get(), "\0\0\0\1", 4);
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  EXPECT_EQ(VtSocketFifoRecv(pool, manual.get(), buffer, sizeof buffer, &received), ConnectionLost);
  // Asked again, the answer is the same: the loss is not used up by the first report.
  EXPECT_EQ(VtSocketFifoRecv(pool, manual.get(), buffer, sizeof buffer, &received), ConnectionLost);
}

TEST_F(SocketFifo, ClientWithoutPeerFailsAfterFiveAttempts) {
  std::int32_t r = 0;
  // `r` receives the result of applying the configuration, which for a client includes the
  // attempts to connect.
  FifoEnd end = client(pool, unusedPort(), {}, true, &r);
  EXPECT_EQ(r, NoConnection);
  EXPECT_EQ(lastCode(pool), fifoCode(4));
  std::uint8_t buffer[4] = {};
  std::uint32_t n = 0;
  // The failed end can still be called: a send without a connection answers Incomplete and not an
  // error code.
  EXPECT_EQ(VtSocketFifoSend(pool, end.get(), buffer, 4, &n), Incomplete);
}

TEST_F(SocketFifo, ServerListensOnLoopbackAndTakesOnlyTheAllowedPeer) {
  // No address is set, so this checks that an end is reachable only from the same machine by
  // default.
  FifoEnd open = server(pool);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(open->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, loopback());
  EXPECT_EQ(open->ipAddress, loopback());

  FifoEnd restricted = server(pool, {{AllowedPeer, loopback(2)}, {LengthAccounting, FlagCountPayload}});
  // The second argument is the address the peer connects from. The connection is made, since the
  // listener takes it before the address is compared, and is closed again afterwards.
  Fd stranger = connectLoopback(restricted.port(), loopback(1));
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(closedByPeer(stranger.get()));
  // The parameter comes back unsigned, so the -1 for "no connection" needs the cast.
  EXPECT_EQ(static_cast<int>(restricted.parameter(DataSocket)), -1);
  Fd allowed = connectLoopback(restricted.port(), loopback(2));
  ASSERT_TRUE(restricted.waitConnected());
  const auto f = frame("ok");
  sendAll(allowed.get(), f.data(), f.size());
  std::uint8_t buffer[8];
  std::uint32_t received = 0;
  EXPECT_EQ(VtSocketFifoRecv(pool, restricted.get(), buffer, sizeof buffer, &received), 2);
}

TEST_F(SocketFifo, SendToAClosedPeerIsAnErrorNotASignal) {
  std::uint16_t port = 0;
  Fd listener = listenLoopback(port);
  FifoEnd end = client(pool, port);
  // Accepts the client and drops the connection at once, so the end keeps a socket whose peer is
  // gone.
  acceptWithin(listener.get(), 5000).reset();
  std::uint8_t data[256] = {};
  std::uint32_t sent = 0;
  std::int32_t r = 0;
  // The first sends may still succeed because the peer's reset is not back yet. With SIGPIPE at
  // its default, a raised signal would end the whole test program here.
  for (int i = 0; i < 100 && r != ConnectionLost; ++i) r = VtSocketFifoSend(pool, end.get(), data, sizeof data, &sent);
  EXPECT_EQ(r, ConnectionLost);
  // Nothing of the failed frame is reported as sent.
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(end->sendInProgress);  // the lost frame is not finished on a later call
}

TEST_F(SocketFifo, WaitsTimeOutAndCallBack) {
  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  // Without a connection the timed receive does not sit out its limit waiting for one; it reports
  // the loss.
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 1000), ConnectionLost);
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  // The limits are in microseconds, so this waits 20 ms on a connection that stays silent.
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 20000), TimeOut);
  EXPECT_EQ(VtSocketFifoWaitForMsg(pool, end.get(), 20000, nullptr, nullptr), TimeOut);
  const auto f = frame("data");
  sendAll(peer.get(), f.data(), f.size());
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 0xFFFFFFFFu), 4);

  sendAll(peer.get(), f.data(), f.size());
  int calls = 0;
  // The callback has no captures, so it converts to a plain function pointer. The counter reaches
  // it through the user pointer.
  const auto count = [](VtCErrorListPool&, VtSocketFifoSHandle*, void* user) {
    ++*static_cast<int*>(user);
    return 0;
  };
  // Waiting only notices the message and leaves it in the socket, which is why the next wait finds
  // it again.
  EXPECT_EQ(VtSocketFifoWaitForMsg(pool, end.get(), 0xFFFFFFFFu, count, &calls), 0);
  EXPECT_EQ(calls, 1);
  // A non-zero return from the callback makes the wait fail, although a message was there.
  const auto refuse = [](VtCErrorListPool&, VtSocketFifoSHandle*, void*) { return -1; };
  EXPECT_EQ(VtSocketFifoWaitForMsg(pool, end.get(), 0xFFFFFFFFu, refuse, nullptr), CallbackFailed);
  EXPECT_EQ(lastCode(pool), fifoCode(11));
  // Neither wait consumed anything: 4 bytes of length word and 4 of payload are still there.
  EXPECT_EQ(end.parameter(BytesWaiting), 8u);
  // Discards what has arrived. The connection itself is not what this call is checked for.
  EXPECT_EQ(VtSocketFifoClear(pool, end.get()), 0);
  EXPECT_EQ(end.parameter(BytesWaiting), 0u);
}

TEST_F(SocketFifo, ReconnectDropsThePeerAndAcceptsAnew) {
  std::uint16_t port = 0;
  Fd listener = listenLoopback(port);
  FifoEnd clientEnd = client(pool, port);
  // A client end has no peer to accept, so the call is refused although this end is connected.
  EXPECT_EQ(VtSocketFifoReconnectClient(pool, clientEnd.get()), ConnectionLost);

  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  EXPECT_EQ(VtSocketFifoReconnectClient(pool, end.get()), ConnectionLost);  // no connection yet
  Fd first = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  // The server lets go of a peer that is still connected, and the peer sees its connection close.
  EXPECT_EQ(VtSocketFifoReconnectClient(pool, end.get()), 0);
  EXPECT_TRUE(closedByPeer(first.get()));
  Fd second = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  const auto f = frame("again");
  sendAll(second.get(), f.data(), f.size());
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 5);
}

// A frame is finished only from where its bytes are. The no-copy send finishes a copying
// frame from the FIFO's buffer; a copying send cannot finish a no-copy frame, so it gives
// that frame up, ending a stream that already carries part of it.
TEST_F(SocketFifo, AFrameIsFinishedOnlyFromItsOwnBytes) {
  struct Case {
    // How the first frame is sent. A no-copy frame stays in the caller's buffer, while a copying
    // send keeps the bytes in the FIFO.
    bool framedNoCopy;
    bool partlyOut;  // else framed before there was a peer
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.framedNoCopy ? "no-copy" : "copying") + (c.partlyOut ? " partly out" : " unsent"));
    // 1 MiB is more than the socket takes while the peer is not reading. An unsent frame only
    // needs a size different from the 3 bytes that follow, so 20000 will do.
    const std::string big = pattern(c.partlyOut ? 1 << 20 : 20000);
    const std::vector<std::uint8_t> shorter = bytes("xyz");  // exactly 3 bytes on the heap
    const auto firstSend = [&](FifoEnd& end, std::uint32_t* sent) {
      return c.framedNoCopy ? VtSocketFifoSendNC(pool, end.get(), raw(big), big.size(), sent)
                            : VtSocketFifoSend(pool, end.get(), raw(big), big.size(), sent);
    };
    std::uint32_t sent = 0;
    Fd peer;
    std::uint16_t port = 0;
    Fd listener = listenLoopback(port);
    // A connected client gets part of the frame out. A manual server has no peer until it is told
    // to accept, so its frame is complete in the FIFO but none of it has been sent.
    FifoEnd end = c.partlyOut ? client(pool, port, {{Blocking, FlagNonBlocking}, {SocketSendBufferSize, 4096}})
                              : server(pool, {{ManualConnection, FlagManual}});
    if (c.partlyOut) {
      peer = acceptWithin(listener.get(), 5000);
      // An ASSERT, since the row is about an unfinished frame and would test nothing if the send
      // had completed.
      ASSERT_EQ(firstSend(end, &sent), Incomplete);
      ASSERT_GT(sent, 0u);
    } else {
      // The frame is set up without a connection. The peer is accepted only afterwards and must
      // not receive this frame unless its bytes are still available.
      ASSERT_EQ(firstSend(end, &sent), Incomplete);
      peer = connectLoopback(end.port());
      ASSERT_EQ(VtSocketFifoAcceptConnection(pool, end.get(), nullptr), 0);
    }
    std::vector<std::uint8_t> wire;
    if (c.framedNoCopy) {
      // The FIFO no longer has the frame's bytes and the 3 passed here are not them, so the send
      // is refused and the frame given up.
      EXPECT_EQ(VtSocketFifoSend(pool, end.get(), shorter.data(), 3, &sent), BadValue);
      if (c.partlyOut) {
        // The peer gets a beginning of the frame and then the end of the stream.
        bool ended = false;
        wire = readToEnd(peer.get(), ended);
        EXPECT_TRUE(ended);
        const auto whole = frame(big);
        // Strictly shorter than the frame: had it arrived whole, the stream would not have been
        // cut off in the middle.
        ASSERT_LT(wire.size(), whole.size());
        EXPECT_TRUE(std::equal(wire.begin(), wire.end(), whole.begin()));
        // The stream had to end, because the peer could not have told a new frame from the rest of
        // the old one. Later sends find no connection.
        EXPECT_EQ(retried([&] { return VtSocketFifoSend(pool, end.get(), shorter.data(), 3, &sent); }), ConnectionLost);
        continue;
      }
      // Nothing of it was out: the next frame goes out whole.
      EXPECT_EQ(VtSocketFifoSend(pool, end.get(), shorter.data(), 3, &sent), 7);
      EXPECT_EQ(readExactly(peer.get(), 7), frame("xyz"));
      continue;
    }
    // Passes the 3-byte buffer each time and then empties the peer's side. If the pending frame
    // were read from this buffer, the read would run far past its end.
    const auto sendDraining = [&] {
      const std::int32_t result = VtSocketFifoSendNC(pool, end.get(), shorter.data(), 3, &sent);
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) wire.insert(wire.end(), chunk, chunk + n);
      return result;
    };
    // The first result is that of the copied frame, 4 more than its payload, although the calls
    // passed 3 bytes.
    EXPECT_EQ(retried(sendDraining), static_cast<std::int32_t>(big.size() + 4));
    // The socket may still be full of the first frame's tail: the second may go out in parts.
    EXPECT_EQ(retried(sendDraining), 7);
    // Takes what the draining has not yet collected of the two frames.
    const auto rest = readExactly(peer.get(), big.size() + 4 + 7 - wire.size());
    wire.insert(wire.end(), rest.begin(), rest.end());
    auto expected = frame(big);
    const auto second = frame("xyz");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(wire == expected);
  }
}

// Whatever ends a connection, nothing of its unfinished frames reaches the next peer, and a
// loan of the receive buffer does not hold up the next peer's frames.
TEST_F(SocketFifo, NoPartOfAnEndedConnectionsFrameReachesTheNextPeer) {
  // What the first connection leaves behind: a frame partly sent, a frame partly received, or a
  // receive buffer still lent to the caller.
  enum class Left { Send, Receive, Loan };
  // How that connection ends: found lost by a receive or a send, dropped by a call on this end, or
  // simply replaced by accepting another peer.
  enum class Loss { SeenByReceive, SeenBySend, Reconnect, ClearThenAccept, AcceptAgain };
  struct Case {
    Left left;
    Loss loss;
    bool manual;
  } cases[] = {
      {Left::Send, Loss::SeenByReceive, false},     {Left::Receive, Loss::SeenBySend, false},
      {Left::Send, Loss::Reconnect, false},         {Left::Receive, Loss::Reconnect, false},
      {Left::Loan, Loss::Reconnect, false},         {Left::Send, Loss::ClearThenAccept, true},
      {Left::Receive, Loss::ClearThenAccept, true}, {Left::Send, Loss::AcceptAgain, true},
      {Left::Loan, Loss::AcceptAgain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "left " << static_cast<int>(c.left) << ", lost " << static_cast<int>(c.loss));
    Params params = {{Blocking, FlagNonBlocking}, {SocketSendBufferSize, 4096}, {LengthAccounting, FlagCountPayload}};
    // Created without being applied, so the manual mode can still be added below before the
    // configuration takes effect.
    FifoEnd end = server(pool, params, false);
    if (c.manual) setParams(pool, end.get(), {{ManualConnection, FlagManual}});
    ASSERT_EQ(VtSocketFifoApplyFifoConfiguration(pool, end.get()), 0);
    // Used for both peers. In manual mode the accept call itself takes the peer, and in automatic
    // mode the test waits for the background accept.
    const auto connectPeer = [&] {
      Fd peer = connectLoopback(end.port());
      if (c.manual) {
        EXPECT_EQ(VtSocketFifoAcceptConnection(pool, end.get(), nullptr), 0);
        ::fcntl(end->dataSocket, F_SETFL, O_NONBLOCK);  // an accepted socket keeps blocking
      } else {
        EXPECT_TRUE(end.waitConnected());
      }
      return peer;
    };
    std::uint8_t buffer[256];
    std::uint8_t* message = nullptr;
    std::uint32_t n = 0;
    Fd first = connectPeer();
    // 4 MiB cannot all go out while the peer reads nothing, so the send is left in the middle. The
    // letter 'o' would give away old bytes at the next peer.
    const std::string big(4 << 20, 'o');
    switch (c.left) {
      case Left::Send: ASSERT_EQ(VtSocketFifoSend(pool, end.get(), raw(big), big.size(), &n), Incomplete); break;
      case Left::Receive: {
        const auto f = frame(std::string(100, 'o'));
        // 14 of the frame's 104 bytes: the length word and 10 of payload.
        sendAll(first.get(), f.data(), 14);
        // Here Incomplete is the wanted result, so only NoLengthWord is retried.
        ASSERT_EQ(retried([&] { return VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &n); }, {NoLengthWord}),
                  Incomplete);
        break;
      }
      case Left::Loan: {
        const auto f = frame("lent");
        sendAll(first.get(), f.data(), f.size());
        // The loan is never acknowledged; the end of the connection has to release it.
        ASSERT_EQ(retried([&] { return VtSocketFifoRecvNC(pool, end.get(), &message, &n); }), 4);
        break;
      }
    }
    switch (c.loss) {
      case Loss::SeenByReceive:
        first.reset();
        // The close may not have arrived yet. Until then the call says "not yet" and is repeated.
        EXPECT_EQ(retried([&] { return VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &n); }),
                  ConnectionLost);
        break;
      case Loss::SeenBySend:
        first.reset();
        // Sends that still succeed return 8, the payload count, so that value also means the loss
        // has not been noticed yet.
        EXPECT_EQ(retried([&] { return VtSocketFifoSend(pool, end.get(), raw(big), 8, &n); }, {8, Incomplete}),
                  ConnectionLost);
        break;
      case Loss::Reconnect: EXPECT_EQ(VtSocketFifoReconnectClient(pool, end.get()), 0); break;
      case Loss::ClearThenAccept: EXPECT_EQ(VtSocketFifoClearConnection(pool, end.get(), nullptr), 0); break;
      // Nothing is done here: the first peer is still connected, and the accept for the next one
      // has to replace it.
      case Loss::AcceptAgain: break;
    }
    Fd next = connectPeer();
    // The first send to the new peer must start a frame of its own. If the old one were continued,
    // the result would not be 4.
    EXPECT_EQ(VtSocketFifoSend(pool, end.get(), raw(std::string("next")), 4, &n), 4);
    // The first 8 bytes the new peer sees must be this frame, with nothing of the old one ahead of
    // it.
    EXPECT_EQ(readExactly(next.get(), 8, 500), frame("next"));
    const auto f = frame("back");
    sendAll(next.get(), f.data(), f.size());
    // In the Receive and Loan rows this shows that neither the half frame nor the open loan stands
    // in the way.
    EXPECT_EQ(retried([&] { return VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &n); }), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");
  }
}

// The receive buffer grows with the bytes that arrive, not with what a length word
// announces; after a large frame a small one gives the room back.
TEST_F(SocketFifo, ReceiveBufferGrowsWithTheBytesThatArrive) {
  for (bool noCopy : {false, true}) {
    SCOPED_TRACE(noCopy ? "no-copy" : "copying");
    FifoEnd end = server(pool, {{Blocking, FlagNonBlocking}, {LengthAccounting, FlagCountPayload}});
    // Large enough for the 16 MiB announced below, so the copying receive has no reason to answer
    // TooLarge.
    std::vector<std::uint8_t> buffer(noCopy ? 0 : 16u << 20);
    std::uint8_t* message = nullptr;
    std::uint32_t received = 0;
    const auto receive = [&] {
      return noCopy ? VtSocketFifoRecvNC(pool, end.get(), &message, &received)
                    : VtSocketFifoRecv(pool, end.get(), buffer.data(), buffer.size(), &received);
    };
    {
      Fd peer = connectLoopback(end.port());
      ASSERT_TRUE(end.waitConnected());
      std::vector<std::uint8_t> announced = {0x01, 0x00, 0x00, 0x04};  // 16 MiB of payload
      // Only 100 bytes of the announced payload are sent.
      announced.resize(4 + 100, 'p');
      sendAll(peer.get(), announced.data(), announced.size());
      EXPECT_EQ(retried(receive, {NoLengthWord}), Incomplete);
      // At most 64 KiB for the 104 bytes that came, although 16 MiB were announced.
      EXPECT_LE(end->receiveBuffer.size(), 64u << 10);
    }
    // The peer's Fd closed at the end of the block, so the half-received frame ends as a lost
    // connection.
    EXPECT_EQ(retried(receive), ConnectionLost);
    Fd peer = connectLoopback(end.port());
    ASSERT_TRUE(end.waitConnected());
    const std::string big = pattern(3 << 20);
    // 3 MiB do not fit into the socket buffers, so the sending has to run beside the receiving. In
    // one thread the send would wait for a reader that never comes.
    std::thread writer([&] {
      const auto f = frame(big);
      const auto g = frame("small");
      sendAll(peer.get(), f.data(), f.size());
      sendAll(peer.get(), g.data(), g.size());
    });
    std::int32_t r;
    while ((r = receive()) == Incomplete || r == NoLengthWord) {}
    ASSERT_EQ(r, static_cast<std::int32_t>(big.size()));
    const std::uint8_t* got = noCopy ? message : buffer.data();
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got));
    // Needed after the no-copy receive, or the next one would answer NotAcknowledged. After a
    // copying receive nothing is lent, and the result is not looked at.
    VtSocketFifoAckRecvBuffer(pool, end.get());
    writer.join();
    ASSERT_EQ(retried(receive), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(noCopy ? message : buffer.data()), 5), "small");
    // The buffer held a frame of 3 MiB shortly before, so staying under 1 MiB means the room was
    // given back.
    EXPECT_LT(end->receiveBuffer.size(), 1u << 20);
  }
}

// On a blocking end the time limit also bounds a frame that stops halfway; what arrived is
// kept for the next call.
TEST_F(SocketFifo, ReceiveTimeOutKeepsItsLimitWhenAFrameStopsHalfway) {
  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  const timeval safety{3, 0};  // only so that a receive without its limit cannot hang the test
  setsockopt(end->dataSocket, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
  const auto f = frame("0123456789");
  // 8 of the 14 bytes: the length word and 4 of the payload, so the receive has begun a frame it
  // cannot finish.
  sendAll(peer.get(), f.data(), 8);
  std::uint8_t buffer[32];
  std::uint32_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  // 200000 microseconds, that is 200 ms. The limit has to hold although part of a frame has
  // already arrived.
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 200000), TimeOut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  // Well below the 3 s set on the socket, so it was the call's own limit that ended the wait.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  sendAll(peer.get(), f.data() + 8, f.size() - 8);
  // Only the last 6 bytes were sent now. The 10 reported show that the first 4 payload bytes were
  // kept over the timeout.
  ASSERT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 1000000), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
}

// A server end whose accept thread cannot start could never take a peer: its apply fails.
TEST_F(SocketFifo, ApplyFailsWhenTheAcceptThreadCannotStart) {
  // An exit status apart from the 0 and 1 used for the verdict, so the parent can tell "could not
  // be tried" from "failed".
  constexpr int kCannotTell = 77;
  // The changed user and the limit would stay with the process, so a child takes them on and the
  // other tests keep theirs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process that may not start threads: an ordinary user at a process limit of 0.
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(kCannotTell);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(kCannotTell);
    try {
      // A trial thread. If it starts, the limit has no effect here and the case proves nothing.
      std::thread([] {}).join();
      ::_exit(kCannotTell);
    } catch (const std::system_error&) {}
    VtCErrorListPool childPool{1, 20, 4, 300, 0};
    VtSocketFifoSHandle* h = nullptr;
    VtSocketFifoCreateServer(childPool, &h);
    const std::int32_t r = VtSocketFifoApplyFifoConfiguration(childPool, h);
    // A failed apply has to report the error and leave nothing half set up: no listening socket,
    // and the end not marked as applied.
    const bool reported = r == NoMemory && lastCode(childPool) == 0x401 && h->listenSocket < 0 && !h->applied;
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotTell) GTEST_SKIP() << "cannot keep a process from starting threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SocketFifo, NullHandlesRecordTheNullCode) {
  std::uint8_t buffer[4] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(VtSocketFifoSend(pool, nullptr, buffer, 4, &n), NullHandle);
  EXPECT_EQ(VtSocketFifoRecv(pool, nullptr, buffer, 4, &n), NullHandle);
  EXPECT_EQ(VtSocketFifoApplyFifoConfiguration(pool, nullptr), NullHandle);
  EXPECT_EQ(VtSocketFifoCloseServer(pool, nullptr), NullHandle);
  // Four calls, each counted. Setting a parameter through a null handle gives the same result but
  // records nothing, as the parameter table checks.
  EXPECT_EQ(pool.getErrorCount(), 4u);  // a repeated code is stored once
  EXPECT_EQ(lastCode(pool), 0x400u);
}

}  // namespace
