// The networking part as other host libraries reach it: through the exports of the shared
// library VtOncRpc30 alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtErrorCodes.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "VtOncRpc/VtHIMNLFileTransfer.h"

namespace {

// The server comes first because the client needs the packed address, which the server can report
// once its configuration is applied. PayloadOnly is set on both ends before apply, so the counts
// are the 5 bytes of "hello" without a length field.
TEST(VtOncRpcNetExports, FifoRoundTripThroughTheLibrary) {
  VtCErrorListPool pool(1, 20, 4, 300, 0);
  void* server = nullptr;
  void* client = nullptr;
  ASSERT_EQ(VtHIMNL_createFiFoServerHandle(pool, nullptr, 0, 1, &server), 0);
  std::uint32_t one = 1, size = 4, address = 0;
  ASSERT_EQ(VtHIMNL_setFiFoParameter(pool, 0, server, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, server), 0);
  // Here size goes in as the room in bytes, 4 for one 32-bit value; address comes back with the
  // port the server listens on.
  ASSERT_EQ(VtHIMNL_getFiFoParameter(pool, 0, server, VtNHIMNLFifo::FifoAddress, &address, &size), 0);
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool, "127.0.0.1", 0, address, &client), 0);
  ASSERT_EQ(VtHIMNL_setFiFoParameter(pool, 0, client, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
  ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool, 0, client), 0);
  std::uint32_t n = 0;
  ASSERT_EQ(VtHIMNL_sendToFiFo(pool, 0, client, reinterpret_cast<const std::uint8_t*>("hello"), 5, &n), 5);
  std::uint8_t buffer[16] = {};
  // Starting from ConnectionLost lets the loop begin; any other result, good or bad, ends it.
  std::int32_t r = VtNHIMNLFifo::ConnectionLost;
  // The accept thread may not have stored the connection yet: give it a few seconds of
  // wall time, not a count of calls that return at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r == VtNHIMNLFifo::ConnectionLost && std::chrono::steady_clock::now() < deadline) {
    r = VtHIMNL_recvFromFiFoTimeout(pool, 0, server, buffer, sizeof buffer, &n, 1000);
    if (r == VtNHIMNLFifo::ConnectionLost) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // If the deadline passes, r is still ConnectionLost and the test fails here instead of hanging.
  EXPECT_EQ(r, 5);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
  EXPECT_EQ(VtHIMNL_deleteFiFoClientHandle(pool, 0, client), 0);
  EXPECT_EQ(VtHIMNL_deleteFiFoServerHandle(pool, 0, server), 0);
}

// No file transfer call comes before the lookups in this test, so the texts must be there without
// one. The lock wait of 5000 is the default, which holds as long as nothing in the process has
// changed the settings.
TEST(VtOncRpcNetExports, FileTransferTextsAreRegisteredAtLoad) {
  EXPECT_STREQ(lookupMessageText(VtNHIMNLFileTransfer::DiskFull),
               "Communication error: Cannot perform file transfer action. Target volume is running out of disk "
               "space.");
  EXPECT_STREQ(lookupMessageText(VtNHIMNLFileTransfer::InvalidHandle),
               "Internal error. Vantor Support information: Invalid file transfer handle.");
  EXPECT_EQ(VtHIMNL_getFileTransferSettings().lockWaitMs, 5000);
  EXPECT_NE(VtHIMNL_tickCount(), 0u);
}

}  // namespace
