// The host's half of host calls: requests read from the engine's "HostCalls" pipe, replies
// written back, and zprrun's small built-in handler.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "VTZephrunAP/VtZPRRPCClient.hpp"

namespace zprrun {

// Reply statuses the engine knows.
enum : std::uint32_t { HOSTCALL_OK = 0, HOSTCALL_NO_SCRIPT = 33000, HOSTCALL_HOST_EXCEPTION = 33001 };

struct HostCallRequest {
  std::uint32_t sequence = 0;  // the sequence's handle
  std::uint32_t call = 0;      // the call's number, echoed in the reply
  std::vector<std::uint8_t> pickle;
};

struct HostCallReply {
  std::uint32_t status = HOSTCALL_OK;
  std::vector<std::uint8_t> bytes;  // the pickled result, or the host's error text
};

class HostCallChannel {
 public:
  HostCallChannel() = default;
  HostCallChannel(const HostCallChannel&) = delete;
  HostCallChannel& operator=(const HostCallChannel&) = delete;
  ~HostCallChannel();  // lets go of a network board's FIFO
  // Opens the "HostCalls" pipe of the board's engine through `client` (which must outlive this).
  int open(VtZPRRPCClient& client, int board);
  // The same, with the pipe's record already found.
  int open(VtZPRRPCClient& client, int board, std::uint32_t record);
  // The same channel on a network board: the FIFO its registry entry names (kind 3), which
  // carries the pipe's messages one FIFO message each.
  int openNetwork(VtZPRRPCClient& client, unsigned long entry);
  bool isOpen() const { return client_ != nullptr; }
  // 1 with the next request, 0 when none waits (never waiting for one), else a status.
  int next(HostCallRequest& request);
  int answer(const HostCallRequest& request, const HostCallReply& reply);
  // A raw reply, as a late or wrong host would send it.
  int answer(std::uint32_t sequence, std::uint32_t status, std::uint32_t call, const std::vector<std::uint8_t>& bytes);
  // Bytes waiting in the board-to-host queue, and its size.
  int pending(std::uint32_t& used, std::uint32_t& size);

 private:
  int nextFromFifo(HostCallRequest& request);
  int sendToFifo(const std::vector<std::uint8_t>& message);
  VtZPRRPCClient* client_ = nullptr;
  vtzpr_handle pipe_;
  bool fifo_ = false;
  std::deque<std::vector<std::uint8_t>> parts_;  // a request's messages as far as they came
  std::vector<unsigned char> buffer_;
};

// zprrun --host-calls: ("add", a, b) gives a + b, ("echo", ...) its arguments, anything else
// status 0x80E9 with "unknown host function 'name'".
HostCallReply builtinHostCall(const std::vector<std::uint8_t>& request);
// What every request gets without the option.
HostCallReply noHostScript();

}  // namespace zprrun
