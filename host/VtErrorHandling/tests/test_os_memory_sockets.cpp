// Operating-system layer: memory helpers with their reports, and the socket pass-throughs
// over loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace os = VtNRtosAbstraction;

namespace {

// Nothing is really mapped here: a physical address comes back as the pointer of the same value. A
// fixed mapping therefore succeeds only when the wanted address equals the physical one, and
// asking for 0x2000 on 0x1000 returns null and puts an error in the pool.
TEST(OsMemory, MappingsAndTheirReports) {
  VtCErrorListPool pool(1, 8, 4, 300, 0);
  EXPECT_EQ(os::mapIo(pool, 0x1000, 16), reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(os::mapMemory(pool, 0x2000, 16), reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(os::mapIoFixed(pool, 0x1000, 16, reinterpret_cast<void*>(0x1000)), reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(pool.getErrorCount(), 0u);
  EXPECT_EQ(os::mapIoFixed(pool, 0x1000, 16, reinterpret_cast<void*>(0x2000)), nullptr);
  ASSERT_EQ(pool.getNumberOfUsedEntries(), 1u);
  // Entries in the pool are numbered from 1.
  const VtCError* e = pool.getError(1);
  EXPECT_EQ(e->getErrorCode(), 0x80000Au);
  EXPECT_STREQ(e->getFunctionName(), "VtNRtosAbstraction::mapIoFixed");
  EXPECT_STREQ(
      e->getHostErrorString(),
      "Initialization error. Vantor Support information: Cannot map memory area %2 to given virtual address %1.");
  // Parameter 1 is the wanted virtual address and 2 the physical one, in hex without a prefix. The
  // host text names them in the opposite order, %2 before %1.
  char text[32];
  e->getAdditionalParameterAsString(1, text, sizeof text);
  EXPECT_STREQ(text, "2000");
  e->getAdditionalParameterAsString(2, text, sizeof text);
  EXPECT_STREQ(text, "1000");
  int local = 0;
  // The reverse direction is an identity as well: the address of a local variable is its own
  // physical address.
  EXPECT_EQ(os::getPhysicalAddress(pool, &local, 4), reinterpret_cast<unsigned long>(&local));

  void* block = os::mallocContiguous(pool, 64, "dma");
  ASSERT_NE(block, nullptr);
  os::freeContiguous(pool, block, 64);
  EXPECT_EQ(os::mallocContiguous(pool, ~0ul, "huge"), nullptr);  // ASan: allocator_may_return_null
  ASSERT_EQ(pool.getNumberOfUsedEntries(), 2u);
  EXPECT_EQ(pool.getError(2)->getErrorCode(), 0x80000Du);
  // The name given to the failed allocation travels as the first string parameter of the error, so
  // the report tells which block was wanted.
  const char* resource = nullptr;
  pool.getError(2)->getAdditionalParameter(1, resource);
  EXPECT_STREQ(resource, "huge");
  os::unmapIo(pool, block, 64);
  os::protectMemory(pool, block, 64, true, false, false);
  // Nothing is checked for these calls; the test merely needs them to return.
  os::configureFPUPrecision();
  os::disableSigPipe();
  os::enableIOPrivilege();
  os::enableIOPrivilege(pool);
  EXPECT_STREQ(VtNRtosTasks::HostIfManager::FifoConnect::Name, "Him_FifoConnect");
}

TEST(OsSockets, LoopbackRoundTrip) {
  ASSERT_EQ(os::initSocket(), 0);
  const int server = os::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  ASSERT_EQ(os::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Port 0 let the system choose, so the real port has to be fetched before the client can connect
  // to it.
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(os::listen(server, 1), 0);
  // The kernel completes the handshake for a listening socket, so connect returns before accept is
  // called and one thread can play both sides.
  const int client = os::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(os::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in peer{};
  // The length is a long here and not a socklen_t, so the check below also shows that the value is
  // carried back correctly.
  long peerLength = sizeof peer;
  const int accepted = os::accept(server, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peerLength, static_cast<long>(sizeof peer));

  char hello[] = "hello";
  EXPECT_EQ(os::send(client, hello, 5, 0), 5);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(accepted, &readable);
  // select on Linux writes the remaining time into its argument. The value here is const, so the
  // wrapper has to work on a copy.
  const timeval wait{2, 0};
  // The first argument is the highest descriptor plus one. Waiting up to 2 s lets the bytes arrive
  // before FIONREAD counts them.
  EXPECT_EQ(os::select(accepted + 1, &readable, nullptr, nullptr, &wait), 1);
  EXPECT_EQ(wait.tv_sec, 2) << "the caller's time value is left alone";
  unsigned long pending = 0;
  EXPECT_EQ(os::ioctl(accepted, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  // The zeroed buffer supplies the terminator that recv does not: five bytes arrive and the sixth
  // stays 0.
  char buf[8] = {};
  EXPECT_EQ(os::recv(accepted, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");

  // The client is still connected but has nothing more to send, so a blocking recv would hang the
  // test at this point.
  unsigned long nonBlocking = 1;
  EXPECT_EQ(os::ioctl(accepted, FIONBIO, &nonBlocking), 0);
  EXPECT_EQ(os::recv(accepted, buf, sizeof buf, 0), -1) << "nothing there, and no waiting";
  int yes = 1, value = 0;
  EXPECT_EQ(os::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof yes), 0);
  EXPECT_EQ(os::getsockopt(server, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&value), sizeof value), 0);
  // The system may report a set option as some other nonzero number, so the value is not compared
  // with 1.
  EXPECT_NE(value, 0);

  // A peer that is gone does not end this process with SIGPIPE.
  EXPECT_EQ(os::closesocket(accepted), 0);
  long sent = 0;
  // The first send after the peer has closed can still succeed, because the reset has yet to come
  // back. Hence up to 50 tries, ending at the first failure.
  for (int i = 0; i < 50 && sent >= 0; ++i) sent = os::send(client, hello, 5, 0);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(os::closesocket(client), 0);
  EXPECT_EQ(os::closesocket(server), 0);

  const int udp = os::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(os::bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  // getsockname overwrites the length, so it is set again before the call for the UDP socket.
  len = sizeof self;
  getsockname(udp, reinterpret_cast<sockaddr*>(&self), &len);
  // The socket sends to its own address, so a single descriptor covers both sendto and recvfrom.
  EXPECT_EQ(os::sendto(udp, hello, 5, 0, reinterpret_cast<sockaddr*>(&self), sizeof self), 5);
  sockaddr_in from{};
  long fromLength = sizeof from;
  EXPECT_EQ(os::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 5);
  // Both ports are in network byte order and can be compared without conversion.
  EXPECT_EQ(from.sin_port, self.sin_port);
  os::closesocket(udp);
  os::deInitSocket();
}

}  // namespace
