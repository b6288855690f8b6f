// Host-interface FIFO layer: packed addresses, parameter and result mapping, alive refresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "AliveCounterTable.h"
#include "FifoEnds.h"
#include "HimFifoHandle.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"
#include "VtOncRpc/VtHIMNLFifo.h"

using namespace vtnet::test;
using namespace VtNHIMNLFifo;

namespace {

// A layer handle, deleted as the role it was made for.
class Handle {
 public:
  // The pool is held by reference and must outlive the handle. In these tests it does, being a
  // fixture member while handles are locals of the test body.
  Handle(VtCErrorListPool& pool, bool server) : pool_(pool), server_(server) {}
  ~Handle() {
    if (h_) server_ ? VtHIMNL_deleteFiFoServerHandle(pool_, 0, h_) : VtHIMNL_deleteFiFoClientHandle(pool_, 0, h_);
  }
  // A copy would delete the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Meant for one create call: a second one would overwrite the pointer without deleting the first
  // handle.
  void** out() { return &h_; }
  void* get() const { return h_; }
  // Looks behind the opaque pointer, so it needs a handle that was created successfully; inner()
  // relies on it too.
  VtHIMNLSFifoHandle& data() const { return *static_cast<VtHIMNLSFifoHandle*>(h_); }
  VtSocketFifoSHandle* inner() const { return data().fifo.get(); }
  // For tests that delete the handle themselves; without it the destructor would delete it again.
  void forget() { h_ = nullptr; }

 private:
  VtCErrorListPool& pool_;
  bool server_;
  void* h_ = nullptr;
};

class HimFifo : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string table = "vtnet.himfifo." + std::to_string(::getpid());
    ASSERT_TRUE(vtnet::alive::useTable(pool, table.c_str()));
  }

  std::uint32_t get(void* h, std::uint32_t id) {
    // The odd start value shows up in a comparison if a call reports success without writing
    // anything.
    std::uint32_t v = 0xDEAD, size = 4;
    EXPECT_EQ(VtHIMNL_getFiFoParameter(pool, 0, h, id, &v, &size), 0) << std::hex << id;
    return v;
  }
  std::int32_t set(void* h, std::uint32_t id, std::uint32_t v) {
    return VtHIMNL_setFiFoParameter(pool, 0, h, id, &v, 4);
  }
  // Slot indexes count from 1, the array from 0. An index of 0 would wrap to a huge number, so
  // tests check for a positive index first.
  const vtnet::alive::Slot& slot(std::uint32_t index) { return vtnet::alive::slots(pool)[index - 1]; }
  // The inner end has stored its accepted connection.
  bool connected(const Handle& server) { return FifoEndView(server.inner()).waitConnected(); }

  struct FifoEndView {
    explicit FifoEndView(VtSocketFifoSHandle* h) : h(h) {}
    // Polls for up to five seconds until the accepted socket is stored. A peer's connect can
    // succeed earlier than that, because the system completes it before the server's accept
    // returns.
    bool waitConnected() {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        {
          // The inner block releases the mutex before the sleep, so whoever stores the socket can
          // take it between two looks.
          std::lock_guard<std::mutex> guard(h->handleMutex);
          if (h->dataSocket >= 0) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    VtSocketFifoSHandle* h;
  };

  VtCErrorListPool pool{1, 20, 4, 300, 0};
};

// The low 16 bits hold the port in network byte order. On a little-endian host, port 5000 (0x1388)
// is packed as 0x8813, and ntohs turns it back.
std::uint16_t portOf(VtHIMNLFifoAddress address) { return ntohs(static_cast<std::uint16_t>(address & 0xFFFF)); }

TEST_F(HimFifo, ServerAddressReachesAClientOnLoopback) {
  Handle server(pool, true);
  ASSERT_EQ(VtHIMNL_createFiFoServerHandle(pool, nullptr, 0, KindSocketFifo, server.out()), 0);
  ASSERT_EQ(set(server.get(), PayloadOnly, 1), 0);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, server.get()), 0);
  const VtHIMNLFifoAddress address = get(server.get(), FifoAddress);
  // The top byte is the kind, 1 for a socket FIFO, and the byte below it is 0; the port fills the
  // other half.
  EXPECT_EQ(address >> 16, 0x0100u);
  EXPECT_NE(address & 0xFFFF, 0u);

  Handle client(pool, false);
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool, "127.0.0.1", 0, address, client.out()), 0);
  EXPECT_EQ(get(client.get(), FifoAddress), address & 0xFFFF);  // the port half until applied
  ASSERT_EQ(set(client.get(), PayloadOnly, 1), 0);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, client.get()), 0);
  EXPECT_EQ(get(client.get(), FifoAddress), address);
  // The packed port is the socket address's port field read as a number on this host.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // The system is asked for the port really connected to, so the packed value is checked against
  // something outside this layer.
  ASSERT_EQ(getpeername(client.inner()->dataSocket, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(address & 0xFFFF, peer.sin_port);

  std::uint32_t sent = 0, received = 0;
  ASSERT_EQ(VtHIMNL_sendToFiFo(pool, 0, client.get(), reinterpret_cast<const std::uint8_t*>("ping"), 4, &sent), 4);
  std::uint8_t buffer[16];
  // Needed before the receive: while no connection is stored, a timed receive returns
  // ConnectionLost at once instead of waiting.
  ASSERT_TRUE(connected(server));
  ASSERT_EQ(VtHIMNL_recvFromFiFoTimeout(pool, 0, server.get(), buffer, sizeof buffer, &received, 5000000), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "ping");
}

TEST_F(HimFifo, NullHostIsTheLocalHostAndPort5000PacksAs0x8813) {
  Handle client(pool, false);
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool, nullptr, 0, 0x01008813, client.out()), 0);
  EXPECT_EQ(ntohs(static_cast<std::uint16_t>(client.inner()->port)), 5000);
  // A null host means loopback for a client, while a server created with a null host is not tied
  // to one peer.
  EXPECT_EQ(client.inner()->ipAddress, loopback());
  EXPECT_EQ(client.data().role, 2u);
}

TEST_F(HimFifo, ParameterMapping) {
  Handle server(pool, true);
  ASSERT_EQ(VtHIMNL_createFiFoServerHandle(pool, nullptr, 0, KindSocketFifo, server.out()), 0);
  // The rows run in order on one handle, so each starts from what the one before left. A refused
  // row names the inner value that must have survived: PayloadOnly 2 is refused and the 0x20 from
  // the first row stays.
  struct Case {
    std::uint32_t id, value;
    std::int32_t result;
    std::uint32_t innerId, innerValue;  // what the socket FIFO holds afterwards
  } cases[] = {
      {PayloadOnly, 1, 0, VtNSocketFifo::LengthAccounting, 0x20},
      {PayloadOnly, 2, -1, VtNSocketFifo::LengthAccounting, 0x20},  // refused, unchanged
      {PayloadOnly, 0, 0, VtNSocketFifo::LengthAccounting, 0x10},
      {Blocking, 0, 0, VtNSocketFifo::Blocking, 4},
      {Blocking, 1, 0, VtNSocketFifo::Blocking, 8},
      {Blocking, 2, -1, VtNSocketFifo::Blocking, 8},
      {NoDelay, 1, 0, VtNSocketFifo::NoDelay, 0x200},
      {NoDelay, 0, 0, VtNSocketFifo::NoDelay, 0x100},
      {SocketSendBufferSize, 4096, 0, VtNSocketFifo::SocketSendBufferSize, 4096},
      {MessageBufferSize, 100, 0, VtNSocketFifo::MessageBufferSize, 100},
      {FifoAddress, 7, -1, VtNSocketFifo::ListenPort, 0},
      {BytesWaiting, 4, -1, VtNSocketFifo::Blocking, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set(server.get(), c.id, c.value), c.result) << std::hex << c.id << " " << c.value;
    std::uint32_t v = 0, size = 4;
    // Reads the socket FIFO below the layer, so the test sees the translated value, such as
    // Blocking 0 stored as 4 and 1 as 8.
    VtSocketFifoGetParameter(pool, server.inner(), c.innerId, &v, &size);
    EXPECT_EQ(v, c.innerValue) << std::hex << c.id << " " << c.value;
  }
  set(server.get(), PayloadOnly, 1);
  set(server.get(), Blocking, 0);
  // The table left PayloadOnly at 0 and Blocking at 1. Both were just turned round, so these reads
  // prove that the inner values are translated back.
  EXPECT_EQ(get(server.get(), PayloadOnly), 1u);
  EXPECT_EQ(get(server.get(), Blocking), 0u);
  EXPECT_EQ(get(server.get(), MessageBufferSize), 100u);
  std::uint32_t v = 0, size = 4;
  // NoDelay can be set through this layer but not read.
  EXPECT_EQ(VtHIMNL_getFiFoParameter(pool, 0, server.get(), NoDelay, &v, &size), -1);
  // Two bytes are too little room for a 32-bit value, so the read is refused.
  size = 2;
  EXPECT_EQ(VtHIMNL_getFiFoParameter(pool, 0, server.get(), FifoAddress, &v, &size), -1);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, server.get()), 0);
  EXPECT_EQ(set(server.get(), PayloadOnly, 0), -1);  // after apply
}

// Walks one server through its states: no peer, peer without data, data waiting, buffer lent out,
// peer gone. PayloadOnly is left unset, so the counts include the 4-byte length field.
TEST_F(HimFifo, ResultsAreMapped) {
  Handle server(pool, true);
  ASSERT_EQ(VtHIMNL_createFiFoServerHandle(pool, nullptr, 0, KindSocketFifo, server.out()), 0);
  set(server.get(), Blocking, 0);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, server.get()), 0);
  std::uint8_t buffer[8];
  std::uint8_t* message = nullptr;
  std::uint32_t n = 0;
  // While the server waits for its peer.
  EXPECT_EQ(VtHIMNL_sendToFiFo(pool, 0, server.get(), buffer, 8, &n), Incomplete);
  // With no peer the two receives differ: the plain one says NoData, the timed one ConnectionLost.
  EXPECT_EQ(VtHIMNL_recvFromFiFo(pool, 0, server.get(), buffer, 8, &n), NoData);
  EXPECT_EQ(VtHIMNL_recvFromFiFoTimeout(pool, 0, server.get(), buffer, 8, &n, 1000), ConnectionLost);

  Fd peer = connectLoopback(portOf(get(server.get(), FifoAddress)));
  ASSERT_TRUE(connected(server));
  EXPECT_EQ(VtHIMNL_recvFromFiFo(pool, 0, server.get(), buffer, 8, &n), NoData);  // non-blocking, nothing yet
  EXPECT_EQ(VtHIMNL_recvFromFiFoTimeout(pool, 0, server.get(), buffer, 8, &n, 1000), TimeOut);
  // 20 bytes of payload and 4 of length make 24. Two copies are sent, one for the copying receive
  // and one for the receive without a copy.
  const auto f = frame(std::string(20, 'z'));
  sendAll(peer.get(), f.data(), f.size());
  sendAll(peer.get(), f.data(), f.size());
  while (get(server.get(), BytesWaiting) < 2 * f.size()) std::this_thread::yield();
  // A buffer that is too small does not use the message up: both messages are still received in
  // full below.
  EXPECT_EQ(VtHIMNL_recvFromFiFo(pool, 0, server.get(), buffer, 8, &n), TooLarge);
  std::uint8_t large[64];
  EXPECT_EQ(VtHIMNL_recvFromFiFo(pool, 0, server.get(), large, sizeof large, &n), 24);
  // This receive lends out the FIFO's own buffer instead of copying. Until ackRecvBuffer gives it
  // back, further receives are refused, with NotAcknowledged here and with -1 for the copying
  // kind.
  EXPECT_EQ(VtHIMNL_recvFromFiFoNC(pool, 0, server.get(), &message, &n), 24);
  EXPECT_EQ(VtHIMNL_recvFromFiFoNC(pool, 0, server.get(), &message, &n), NotAcknowledged);
  EXPECT_EQ(VtHIMNL_recvFromFiFo(pool, 0, server.get(), large, sizeof large, &n), -1);  // -26 on a copying receive
  EXPECT_EQ(VtHIMNL_ackRecvBuffer(pool, 0, server.get()), 0);
  peer.reset();
  // The close may not have arrived yet, in which case the non-blocking receive still says NoData.
  std::int32_t r = NoData;
  while (r == NoData) r = VtHIMNL_recvFromFiFo(pool, 0, server.get(), buffer, 8, &n);
  EXPECT_EQ(r, ConnectionLost);
}

TEST_F(HimFifo, MalformedHostTextsAreRefused) {
  struct Case {
    const char* host;
    bool clientsToo;  // "0.0.0.0" is refused only as the one peer a server takes
  } cases[] = {{"localhost", true},  {"1.2.3", true},     {"300.1.1.1", true}, {"", true},
               {"127.0.0.1 ", true}, {"10.0.0.1x", true}, {"0.0.0.0", false}};
  for (const Case& c : cases) {
    // A start value that is neither null nor a real handle proves that a failed create sets the
    // pointer to null itself.
    void* h = reinterpret_cast<void*>(1);
    if (c.clientsToo) {
      EXPECT_EQ(VtHIMNL_createFiFoClientHandle(pool, c.host, 0, 0x01008813, &h), -1) << c.host;
      EXPECT_EQ(h, nullptr);
    }
    h = reinterpret_cast<void*>(1);
    EXPECT_EQ(VtHIMNL_createFiFoServerHandle(pool, c.host, 0, KindSocketFifo, &h), -1) << c.host;
    EXPECT_EQ(h, nullptr) << c.host;
    // Cleans up if a create succeeds against expectation; the marker value 1 must never be passed
    // to delete.
    if (h && h != reinterpret_cast<void*>(1)) VtHIMNL_deleteFiFoServerHandle(pool, 0, h);
  }
  EXPECT_EQ(lastCode(pool), 0x405u);
  void* h = nullptr;
  EXPECT_EQ(VtHIMNL_createFiFoClientHandle(pool, "127.0.0.1", 0, 0x02008813, &h), -1);  // kind 2
  // A server gets its kind as an argument of its own, while a client finds it in the top byte of
  // the address.
  EXPECT_EQ(VtHIMNL_createFiFoServerHandle(pool, nullptr, 0, 2, &h), -1);
  EXPECT_EQ(VtHIMNL_sendToFiFo(pool, 0, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(VtHIMNL_deleteFiFoClientHandle(pool, 0, nullptr), -1);
}

TEST_F(HimFifo, SuccessfulClientTransfersRefreshTheAliveCounter) {
  std::uint16_t port = 0;
  Fd listener = listenLoopback(port);
  Handle client(pool, false);
  // Builds by hand the packed address a server would report: kind 1 in the top byte, the port in
  // network order in the low half.
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool, "127.0.0.1", 0, 0x01000000u | htons(port), client.out()), 0);
  const std::uint32_t index = client.data().aliveIndex;
  ASSERT_GT(index, 0u);
  EXPECT_EQ(slot(index).address, loopback());
  std::uint32_t sent = 0;
  // Not applied yet: nothing goes out, nothing is refreshed.
  EXPECT_EQ(VtHIMNL_sendToFiFo(pool, 0, client.get(), reinterpret_cast<const std::uint8_t*>("x"), 1, &sent),
            Incomplete);
  EXPECT_EQ(slot(index).lastExchange, 0u);
  EXPECT_EQ(VtHIMNL_isAlive(pool, loopback()), 0u);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, client.get()), 0);
  Fd peer = acceptWithin(listener.get(), 5000);
  // The earlier send was kept as unfinished. A call with no new data sends it on and reports 5,
  // which is 4 bytes of length and the "x".
  EXPECT_EQ(VtHIMNL_sendToFiFo(pool, 0, client.get(), nullptr, 0, &sent), 5);  // finishes the framed "x"
  EXPECT_NE(slot(index).lastExchange, 0u);
  EXPECT_EQ(VtHIMNL_isAlive(pool, loopback()), 1u);
  EXPECT_EQ(VtHIMNL_isAlive(pool, loopback()), 0u);
}

// A delete whose close fails keeps the handle and its slot; the retry gives the slot back once.
TEST_F(HimFifo, FailedDeleteReturnsTheSlotOnlyOnce) {
  std::uint16_t port = 0;
  Fd listener = listenLoopback(port);
  // Both clients name the same address and therefore share one slot, counted twice. With a single
  // user, a slot given back twice would be harder to tell from one given back once.
  Handle other(pool, false);  // a second user of the same slot
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool, "127.0.0.1", 0, 0x01000000u | htons(port), other.out()), 0);
  Handle client(pool, false);
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool, "127.0.0.1", 0, 0x01000000u | htons(port), client.out()), 0);
  // Copied out now, because the handle's data is gone after the delete that succeeds.
  const std::uint32_t index = client.data().aliveIndex;
  EXPECT_EQ(slot(index).refCount, 2u);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, client.get()), 0);
  ::close(client.inner()->dataSocket);  // the end's own close then fails
  EXPECT_EQ(VtHIMNL_deleteFiFoClientHandle(pool, 0, client.get()), -1);
  EXPECT_EQ(lastCode(pool), VtNSocketFifo::fifoCode(5));
  EXPECT_EQ(slot(index).refCount, 2u);
  EXPECT_EQ(VtHIMNL_deleteFiFoClientHandle(pool, 0, client.get()), 0);
  client.forget();
  // The other client still holds the slot. Had the failed delete also given it back, the count
  // would be 0 here.
  EXPECT_EQ(slot(index).refCount, 1u);
  EXPECT_EQ(slot(index).address, loopback());
}

TEST_F(HimFifo, ServerNamedForAPeerTakesOnlyThatPeer) {
  Handle server(pool, true);
  ASSERT_EQ(VtHIMNL_createFiFoServerHandle(pool, "127.0.0.2", 0, KindSocketFifo, server.out()), 0);
  ASSERT_EQ(set(server.get(), PayloadOnly, 1), 0);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, server.get()), 0);
  const std::uint16_t port = portOf(get(server.get(), FifoAddress));
  Fd stranger = connectLoopback(port, loopback(1));
  // Waiting for this close shows that the stranger was turned away, and that the server still
  // takes the named peer afterwards.
  EXPECT_TRUE(closedByPeer(stranger.get()));
  Fd allowed = connectLoopback(port, loopback(2));
  ASSERT_TRUE(connected(server));
  const auto f = frame("hi");
  sendAll(allowed.get(), f.data(), f.size());
  std::uint8_t buffer[16];
  std::uint32_t n = 0;
  // The frame is 6 bytes long, but PayloadOnly makes the result 2. The timeout is the largest
  // 32-bit value and must still let the call return as soon as the message is there.
  EXPECT_EQ(VtHIMNL_recvFromFiFoTimeout(pool, 0, server.get(), buffer, sizeof buffer, &n, 0xFFFFFFFFu), 2);
}

}  // namespace
