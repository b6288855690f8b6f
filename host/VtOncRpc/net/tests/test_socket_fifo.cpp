// Socket message FIFO over real loopback connections.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "FifoEnds.h"

using namespace vtnet::test;
using namespace VtNSocketFifo;

namespace {

class SocketFifo : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }  // a missed MSG_NOSIGNAL ends the test
  VtCErrorListPool pool{1, 20, 4, 300, 0};
};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(SocketFifo, SendPutsTheLengthWordAndPayloadOnTheWire) {
  struct Case {
    std::uint32_t accounting;
    std::int32_t result;
  } cases[] = {{FlagCountFrame, 14}, {FlagCountPayload, 10}};
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    Fd listener = listenLoopback(port);
    FifoEnd end = client(pool, port, {{LengthAccounting, c.accounting}});
    Fd peer = acceptWithin(listener.get(), 5000);
    ASSERT_TRUE(peer);
    std::uint32_t sent = 0;
    EXPECT_EQ(VtSocketFifoSend(pool, end.get(), reinterpret_cast<const std::uint8_t*>("0123456789"), 10, &sent),
              c.result);
    EXPECT_EQ(sent, static_cast<std::uint32_t>(c.result));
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
    ASSERT_EQ(r, static_cast<std::int32_t>(c.expected.size()));
    EXPECT_EQ(received, c.expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + r), c.expected);
  }
}

TEST_F(SocketFifo, ParameterTable) {
  enum When { Before, After };
  struct Case {
    std::uint32_t id, value, size;
    When when;
    std::int32_t result;
  } cases[] = {
      {LengthAccounting, 16, 4, Before, 0},      {LengthAccounting, 17, 4, Before, BadValue},
      {LengthAccounting, 16, 2, Before, BadSize}, {LengthAccounting, 16, 4, After, AfterApply},
      {0x05100004, 16, 4, Before, BadIdentifier}, {0x6100000, 1, 4, Before, BadIdentifier},
      {0x6100010, 1, 4, Before, BadIdentifier},  {ManualConnection, 0, 4, Before, BadValue},
      {ManualConnection, 0x40, 4, Before, 0},    {BytesWaiting, 1, 4, Before, BadIdentifier},
      {Reserved, 0, 4, Before, BadIdentifier},   {DataSocket, 0, 4, Before, BadIdentifier},
      {Blocking, 4, 4, Before, 0},               {Blocking, 5, 4, Before, BadValue},
      {NoDelay, 0x200, 4, Before, 0},            {NoDelay, 0, 4, Before, BadValue},
      {Backlog, 0x7FFFFFFF, 4, Before, 0},       {Backlog, 0x80000000, 4, Before, BadBacklog},
      {MaxFrameLength, 3, 4, Before, BadValue},  {MaxFrameLength, 4096, 4, Before, 0},
      {ListenPort, 0, 4, After, AfterApply},
  };
  for (const Case& c : cases) {
    FifoEnd end = server(pool, {}, c.when == After);
    EXPECT_EQ(VtSocketFifoSetParameter(pool, end.get(), c.id, &c.value, c.size), c.result)
        << std::hex << c.id << " " << c.value;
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
  FifoEnd end = server(pool, {}, false);
  struct Case {
    std::uint32_t id, value;
  } cases[] = {{SocketReceiveBufferSize, 16384}, {SocketSendBufferSize, 8192}, {MessageBufferSize, 8192},
               {LengthAccounting, 0x10},         {ListenPort, 0},              {Blocking, 8},
               {ManualConnection, 0},            {NoDelay, 0},                 {Backlog, 3},
               {BindAddress, loopback()},        {AllowedPeer, 0},             {MaxFrameLength, 64u << 20}};
  for (const Case& c : cases) {
    std::uint32_t v = 0xDEAD, size = 4;
    ASSERT_EQ(VtSocketFifoGetParameter(pool, end.get(), c.id, &v, &size), 0) << std::hex << c.id;
    EXPECT_EQ(v, c.value) << std::hex << c.id;
  }
  std::uint32_t v = 0, size = 2;
  EXPECT_EQ(VtSocketFifoGetParameter(pool, end.get(), Backlog, &v, &size), BadSize);
  size = 4;
  EXPECT_EQ(VtSocketFifoGetParameter(pool, end.get(), Reserved, &v, &size), BadIdentifier);
}

// A frame that a non-blocking end could send only in part is finished by the next calls,
// whatever they pass, and only then does a new frame start.
TEST_F(SocketFifo, PartialSendIsFinishedByTheNextCalls) {
  for (bool noCopy : {false, true}) {
    std::uint16_t port = 0;
    Fd listener = listenLoopback(port);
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
    ASSERT_EQ(send(data, static_cast<std::uint32_t>(big.size()), &sent), Incomplete);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size() + 4);
    std::vector<std::uint8_t> wire;
    std::int32_t r = Incomplete;
    const std::string other = "other";
    while (r == Incomplete) {
      // The copying send ignores what is passed now; the no-copy send needs the same buffer.
      r = noCopy ? send(data, static_cast<std::uint32_t>(big.size()), &sent)
                 : send(reinterpret_cast<const std::uint8_t*>(other.data()), 5, &sent);
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) wire.insert(wire.end(), chunk, chunk + n);
    }
    ASSERT_EQ(r, static_cast<std::int32_t>(big.size() + 4));
    ASSERT_EQ(send(reinterpret_cast<const std::uint8_t*>(other.data()), 5, &sent), 9);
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
  FifoEnd end = server(pool, {{Blocking, FlagNonBlocking}, {LengthAccounting, FlagCountPayload}});
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  std::uint8_t buffer[64] = {};
  std::uint32_t received = 7;
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NoLengthWord);
  EXPECT_EQ(received, 0u);
  const auto f = frame("abcdefghij");
  ASSERT_TRUE(sendAll(peer.get(), f.data(), 3));
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NoLengthWord);
  ASSERT_TRUE(sendAll(peer.get(), f.data() + 3, 5));  // the rest of the word, 4 payload bytes
  std::int32_t r;
  while ((r = VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received)) == NoLengthWord) {
  }
  ASSERT_EQ(r, Incomplete);
  EXPECT_EQ(received, 4u);
  ASSERT_TRUE(sendAll(peer.get(), f.data() + 8, f.size() - 8));
  while ((r = VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received)) == Incomplete) {
  }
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
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(lastCode(pool), fifoCode(9));
  ASSERT_EQ(VtSocketFifoRecv(pool, end.get(), large.data(), 200, &received), 104);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), large.begin()));
}

TEST_F(SocketFifo, NoCopyReceiveLendsTheBufferUntilAcknowledged) {
  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  auto f = frame("first");
  const auto g = frame("second");
  f.insert(f.end(), g.begin(), g.end());
  ASSERT_TRUE(sendAll(peer.get(), f.data(), f.size()));
  std::uint8_t* message = nullptr;
  std::uint32_t received = 0;
  ASSERT_EQ(VtSocketFifoRecvNC(pool, end.get(), &message, &received), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message), 5), "first");
  std::uint8_t buffer[16];
  EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), NotAcknowledged);
  EXPECT_EQ(VtSocketFifoRecvNC(pool, end.get(), &message, &received), NotAcknowledged);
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
    ASSERT_TRUE(end.waitConnected());
    const auto f = frame("one");
    sendAll(first.get(), f.data(), f.size());
    ASSERT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 3);
  }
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
    ASSERT_EQ(VtSocketFifoAcceptConnection(pool, end.get(), &peerAddress), 0);
    EXPECT_EQ(peerAddress, loopback());
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), ConnectionLost);
  std::int32_t r = 0;
  for (int i = 0; i < 50 && r != ConnectionLost; ++i) r = VtSocketFifoSend(pool, end.get(), buffer, 8, &received);
  EXPECT_EQ(r, ConnectionLost);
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
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(end.close(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// Length words that cannot be a frame end the connection; nothing is allocated for them and
// the end serves the next peer.
TEST_F(SocketFifo, MalformedLengthWordsEndTheConnection) {
  const std::vector<std::uint8_t> words[] = {{0, 0, 0, 0}, {0, 0, 0, 3}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0x10, 0, 1}};
  for (bool noCopy : {false, true}) {
    FifoEnd end = server(pool, {{MaxFrameLength, 0x100000}});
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
      EXPECT_LE(end->receiveBuffer.size(), 8192u + 4);
    }
    Fd peer = connectLoopback(end.port());
    ASSERT_TRUE(end.waitConnected());
    const auto f = frame("fine");
    sendAll(peer.get(), f.data(), f.size());
    std::uint8_t buffer[64];
    std::uint32_t received = 0;
    EXPECT_EQ(VtSocketFifoRecv(pool, end.get(), buffer, sizeof buffer, &received), 8);
  }
  // In manual mode the socket stays, reading as closed.
  FifoEnd manual = server(pool, {{ManualConnection, FlagManual}});
  Fd peer = connectLoopback(manual.port());
  ASSERT_EQ(VtSocketFifoAcceptConnection(pool, manual.get(), nullptr), 0);
  sendAll(peer.get(), "\0\0\0\1", 4);
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  EXPECT_EQ(VtSocketFifoRecv(pool, manual.get(), buffer, sizeof buffer, &received), ConnectionLost);
  EXPECT_EQ(VtSocketFifoRecv(pool, manual.get(), buffer, sizeof buffer, &received), ConnectionLost);
}

TEST_F(SocketFifo, ClientWithoutPeerFailsAfterFiveAttempts) {
  std::int32_t r = 0;
  FifoEnd end = client(pool, unusedPort(), {}, true, &r);
  EXPECT_EQ(r, NoConnection);
  EXPECT_EQ(lastCode(pool), fifoCode(4));
  std::uint8_t buffer[4] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(VtSocketFifoSend(pool, end.get(), buffer, 4, &n), Incomplete);
}

TEST_F(SocketFifo, ServerListensOnLoopbackAndTakesOnlyTheAllowedPeer) {
  FifoEnd open = server(pool);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(open->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, loopback());
  EXPECT_EQ(open->ipAddress, loopback());

  FifoEnd restricted = server(pool, {{AllowedPeer, loopback(2)}, {LengthAccounting, FlagCountPayload}});
  Fd stranger = connectLoopback(restricted.port(), loopback(1));
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(closedByPeer(stranger.get()));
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
  acceptWithin(listener.get(), 5000).reset();
  std::uint8_t data[256] = {};
  std::uint32_t sent = 0;
  std::int32_t r = 0;
  for (int i = 0; i < 100 && r != ConnectionLost; ++i) r = VtSocketFifoSend(pool, end.get(), data, sizeof data, &sent);
  EXPECT_EQ(r, ConnectionLost);
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(end->sendInProgress);  // the lost frame is not finished on a later call
}

TEST_F(SocketFifo, WaitsTimeOutAndCallBack) {
  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  std::uint8_t buffer[16];
  std::uint32_t received = 0;
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 1000), ConnectionLost);
  Fd peer = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 20000), TimeOut);
  EXPECT_EQ(VtSocketFifoWaitForMsg(pool, end.get(), 20000, nullptr, nullptr), TimeOut);
  const auto f = frame("data");
  sendAll(peer.get(), f.data(), f.size());
  EXPECT_EQ(VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 0xFFFFFFFFu), 4);

  sendAll(peer.get(), f.data(), f.size());
  int calls = 0;
  const auto count = [](VtCErrorListPool&, VtSocketFifoSHandle*, void* user) {
    ++*static_cast<int*>(user);
    return 0;
  };
  EXPECT_EQ(VtSocketFifoWaitForMsg(pool, end.get(), 0xFFFFFFFFu, count, &calls), 0);
  EXPECT_EQ(calls, 1);
  const auto refuse = [](VtCErrorListPool&, VtSocketFifoSHandle*, void*) { return -1; };
  EXPECT_EQ(VtSocketFifoWaitForMsg(pool, end.get(), 0xFFFFFFFFu, refuse, nullptr), CallbackFailed);
  EXPECT_EQ(lastCode(pool), fifoCode(11));
  EXPECT_EQ(end.parameter(BytesWaiting), 8u);
  EXPECT_EQ(VtSocketFifoClear(pool, end.get()), 0);
  EXPECT_EQ(end.parameter(BytesWaiting), 0u);
}

TEST_F(SocketFifo, ReconnectDropsThePeerAndAcceptsAnew) {
  std::uint16_t port = 0;
  Fd listener = listenLoopback(port);
  FifoEnd clientEnd = client(pool, port);
  EXPECT_EQ(VtSocketFifoReconnectClient(pool, clientEnd.get()), ConnectionLost);

  FifoEnd end = server(pool, {{LengthAccounting, FlagCountPayload}});
  EXPECT_EQ(VtSocketFifoReconnectClient(pool, end.get()), ConnectionLost);  // no connection yet
  Fd first = connectLoopback(end.port());
  ASSERT_TRUE(end.waitConnected());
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

TEST_F(SocketFifo, NullHandlesRecordTheNullCode) {
  std::uint8_t buffer[4] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(VtSocketFifoSend(pool, nullptr, buffer, 4, &n), NullHandle);
  EXPECT_EQ(VtSocketFifoRecv(pool, nullptr, buffer, 4, &n), NullHandle);
  EXPECT_EQ(VtSocketFifoApplyFifoConfiguration(pool, nullptr), NullHandle);
  EXPECT_EQ(VtSocketFifoCloseServer(pool, nullptr), NullHandle);
  EXPECT_EQ(pool.getErrorCount(), 4u);  // a repeated code is stored once
  EXPECT_EQ(lastCode(pool), 0x400u);
}

}  // namespace
