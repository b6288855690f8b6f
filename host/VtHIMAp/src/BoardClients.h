// One client of the board's access program per board, shared by the device handles of that
// board: 100 slots a process, used under the API lock. A call through a client may run
// outside the lock; it holds the client by a shared reference, so a concurrent delete of
// the last device handle cannot free it under the call.
#pragma once

#include <cstdint>
#include <memory>

#include "VtHIMAp/VtHIMApRpc.h"

class VtCErrorListPool;

namespace vthim {

class BoardClient {
 public:
  BoardClient(VtCErrorListPool& errors, const char* address) : rpc(errors, address) {}
  VtNHIMAp::VTCNHIM_PROG2Client rpc;
};

// One use more of the board's slot (a client made and connected for a new one): Success,
// TooManyBoards, ValueTooLong, RpcNoMemory, RpcConfiguration or RpcConnection.
int acquireBoardClient(VtCErrorListPool& errors, std::uint32_t address, std::shared_ptr<BoardClient>* client);
// One use less; the slot is cleared at the last.
void releaseBoardClient(std::uint32_t address);

}  // namespace vthim
