// Data pipes of the client: board pipes (BUS boards) and FIFO handles (network boards, here a
// FIFO server of the networking library on the loopback interface standing in for the board).
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "client_fixture.hpp"

using namespace zpr::test;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BoardDataPipe, SendReceiveAndClose) {
  privateRpcLock();
  FakeEngineBoard board(uniqueBoardName("dp"));
  // The test plays the engine's end of the HostCalls pipe itself; the fake engine's own thread
  // would take the messages off it first.
  board.fake()->stop();
  VtZPRRPCClient client;
  ASSERT_EQ(client.connect(nullptr, const_cast<char*>("zprdata"), BUS), 0);
  vtzpr_handle h;
  ASSERT_EQ(client.vtzpr_pipe_open(&h, board.index(), board.fake()->hostCallsRecord()), 0);
  unsigned char a[] = "first", b[] = "second part";
  mqueue_message_t parts[2] = {{a, 5}, {b, 11}};
  EXPECT_EQ(client.vtzpr_pipe_sendv(&h, parts, 2), 2);
  EXPECT_EQ(client.vtzpr_pipe_send(&h, a, 3), 3);
  const BoardView& view = board.fake()->view();
  BoardQueue toBoard(view, view.word(board.fake()->hostCallsRecord()));
  Bytes buf(64);
  ASSERT_EQ(toBoard.receive(buf.data(), 64), 5);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "first");
  ASSERT_EQ(toBoard.receive(buf.data(), 64), 11);
  ASSERT_EQ(toBoard.receive(buf.data(), 64), 3);

  BoardQueue toHost(view, view.word(board.fake()->hostCallsRecord() + 4));
  ASSERT_EQ(toHost.send("request", 7), 7);
  unsigned char in[16];
  EXPECT_EQ(client.vtzpr_pipe_receive(&h, in, 4), MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_EQ(client.vtzpr_pipe_receive(&h, in, sizeof in), 7);
  EXPECT_EQ(client.vtzpr_pipe_receive(&h, in, sizeof in), MQUEUE_EMPTY_OR_FULL);

  EXPECT_EQ(client.vtzpr_pipe_close(&h), 0);
  EXPECT_EQ(client.vtzpr_pipe_close(&h), VTZPR_WRONG_HANDLE);
  EXPECT_EQ(client.vtzpr_pipe_send(&h, a, 3), VTZPR_WRONG_HANDLE);
  EXPECT_EQ(client.vtzpr_pipe_receive(&h, in, sizeof in), VTZPR_WRONG_HANDLE);
  EXPECT_EQ(client.vtzpr_vtrpc_swap_endian_needed(&h), VTZPR_WRONG_HANDLE);
  // Not connected: nothing is opened.
  VtZPRRPCClient idle;
  EXPECT_EQ(idle.vtzpr_pipe_open(&h, board.index(), board.fake()->hostCallsRecord()), 0);
  EXPECT_EQ(h.pipe, nullptr);
  int status = 1;
  void* fifo = reinterpret_cast<void*>(1);
  client.vtzpr_create_fifo_client(4000, &status, &fifo);
  EXPECT_EQ(status, VTZPR_FIFO_FAILED);  // a FIFO needs the device of a network connection
  EXPECT_EQ(fifo, nullptr);
}

// A FIFO pair on loopback: the server stands where the board's end would be.
class FifoHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint32_t one = 1, zero = 0, address = 0, size = 4;
    ASSERT_EQ(VtHIMNL_createFiFoServerHandle(pool_, nullptr, 0, VtNHIMNLFifo::KindSocketFifo, &server_), 0);
    ASSERT_EQ(VtHIMNL_setFiFoParameter(pool_, 0, server_, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
    ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool_, 0, server_), 0);
    ASSERT_EQ(VtHIMNL_getFiFoParameter(pool_, 0, server_, VtNHIMNLFifo::FifoAddress, &address, &size), 0);
    // Configured as the client configures every FIFO it opens.
    ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool_, nullptr, 0, address, &handle_.fifo_client), 0);
    ASSERT_EQ(VtHIMNL_setFiFoParameter(pool_, 0, handle_.fifo_client, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
    ASSERT_EQ(VtHIMNL_setFiFoParameter(pool_, 0, handle_.fifo_client, VtNHIMNLFifo::Blocking, &zero, 4), 0);
    ASSERT_EQ(VtHIMNL_applyFifoConfiguration(pool_, 0, handle_.fifo_client), 0);
  }
  void TearDown() override {
    if (handle_.fifo_client) VtHIMNL_deleteFiFoClientHandle(pool_, 0, handle_.fifo_client);
    if (server_) VtHIMNL_deleteFiFoServerHandle(pool_, 0, server_);
  }

  // What the server end receives, once its connection has been accepted.
  std::string serverReceive() {
    std::uint8_t buffer[256];
    std::uint32_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::int32_t r = VtNHIMNLFifo::ConnectionLost;
    while (r == VtNHIMNLFifo::ConnectionLost && std::chrono::steady_clock::now() < deadline) {
      r = VtHIMNL_recvFromFiFoTimeout(pool_, 0, server_, buffer, sizeof buffer, &n, 1000000);
      if (r == VtNHIMNLFifo::ConnectionLost) std::this_thread::sleep_for(1ms);
    }
    return r > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(r)) : "";
  }

  // Polls a receive until it gives something other than "nothing yet".
  template <typename F>
  int poll(F receive, int nothing) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int r = nothing;
    while (r == nothing && std::chrono::steady_clock::now() < deadline) {
      r = receive();
      if (r == nothing) std::this_thread::sleep_for(1ms);
    }
    return r;
  }

  VtCErrorListPool pool_{1, 20, 4, 300, 0};
  void* server_ = nullptr;
  vtzpr_handle handle_;
  VtZPRRPCClient client_;
};

TEST_F(FifoHandle, SendReceiveAndProperties) {
  unsigned char hello[] = "hello";
  EXPECT_EQ(client_.vtzpr_pipe_send(&handle_, hello, 5), 5);
  EXPECT_EQ(serverReceive(), "hello");
  unsigned char a[] = "one", b[] = "two", c[] = "three";
  mqueue_message_t parts[3] = {{a, 3}, {b, 3}, {c, 5}};
  EXPECT_EQ(client_.vtzpr_pipe_sendv(&handle_, parts, 3), 3);
  EXPECT_EQ(serverReceive(), "one");
  EXPECT_EQ(serverReceive(), "two");
  EXPECT_EQ(serverReceive(), "three");

  unsigned char in[64];
  EXPECT_EQ(client_.vtzpr_fifo_receive(handle_.fifo_client, in, sizeof in), 0);  // nothing yet
  std::uint32_t sent = 0;
  ASSERT_EQ(VtHIMNL_sendToFiFo(pool_, 0, server_, reinterpret_cast<const std::uint8_t*>("answer"), 6, &sent), 6);
  EXPECT_EQ(poll([&] { return client_.vtzpr_pipe_receive(&handle_, in, sizeof in); }, MQUEUE_EMPTY_OR_FULL), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 6), "answer");

  EXPECT_EQ(client_.vtzpr_vtrpc_swap_endian_needed(&handle_), 0);
  mpipe_properties p{};
  client_.vtzpr_fifo_get_properties(&handle_, &p);
  EXPECT_EQ(p.out_queue.size, 4096u);
  EXPECT_EQ(p.in_queue.size, 4096u);
  EXPECT_EQ(p.in_queue.used, 0u);
}

TEST_F(FifoHandle, ALostConnectionIsNotNoData) {
  unsigned char hello[] = "x";
  int status = 1;
  unsigned sent = 0;
  client_.vtzpr_send_to_fifo(&status, handle_.fifo_client, hello, &sent);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(serverReceive(), "x");
  unsigned char in[64];
  EXPECT_EQ(client_.vtzpr_fifo_receive(handle_.fifo_client, in, sizeof in), 0);
  ASSERT_EQ(VtHIMNL_deleteFiFoServerHandle(pool_, 0, server_), 0);
  server_ = nullptr;
  // The board's end went away: the receive says so instead of reporting "no data" for ever.
  const int r = poll([&] { return client_.vtzpr_fifo_receive(handle_.fifo_client, in, sizeof in); }, 0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(client_.vtzpr_pipe_receive(&handle_, in, sizeof in), VtNHIMNLFifo::ConnectionLost);
}

TEST_F(FifoHandle, ClosingTwiceIsSafe) {
  client_.vtzpr_close_handle(&handle_);
  EXPECT_EQ(handle_.fifo_client, nullptr);
  client_.vtzpr_close_handle(&handle_);  // nothing left to delete
  EXPECT_EQ(client_.vtzpr_pipe_close(&handle_), VTZPR_WRONG_HANDLE);

  // The other way: a pipe close with the handle's own error list.
  std::uint32_t address = 0, size = 4, one = 1;
  ASSERT_EQ(VtHIMNL_getFiFoParameter(pool_, 0, server_, VtNHIMNLFifo::FifoAddress, &address, &size), 0);
  ASSERT_EQ(VtHIMNL_createFiFoClientHandle(pool_, nullptr, 0, address, &handle_.fifo_client), 0);
  ASSERT_EQ(VtHIMNL_setFiFoParameter(pool_, 0, handle_.fifo_client, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
  handle_.error_list = VtCErrorManager::getInstance()->createErrorList(0, 3, 20, 4, 300);
  EXPECT_EQ(client_.vtzpr_pipe_close(&handle_), 0);
  EXPECT_EQ(handle_.fifo_client, nullptr);
  EXPECT_EQ(handle_.error_list, nullptr);
  EXPECT_EQ(client_.vtzpr_pipe_close(&handle_), VTZPR_WRONG_HANDLE);
  client_.vtzpr_close_handle(&handle_);
}

}  // namespace
