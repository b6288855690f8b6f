// Host-interface FIFO layer: the C-style face of the socket FIFO used by the host-interface
// client libraries. FIFO ends are opaque handles; a FIFO is addressed by one packed value
// (VtHIMNLFifoAddress); results are mapped to the layer's own negative codes. Every
// successful transfer over a client end refreshes the alive counter of its peer.
//
// All operations take the caller's error list pool first; the reserved argument is ignored.
#pragma once

#include <cstdint>

#include "VtNetApi.h"
#include "VtSocketFifo.h"

class VtCErrorListPool;

// Bits 31-24 the connection kind (1: TCP socket FIFO), bits 15-0 the TCP port as a socket
// address stores it (network byte order read as a 16-bit number): port 5000 is 0x01008813.
using VtHIMNLFifoAddress = std::uint32_t;

namespace VtNHIMNLFifo {

inline constexpr std::uint32_t KindSocketFifo = 1;

enum Result : std::int32_t {
  Failed = -1,
  Incomplete = -10,  // nothing, or not all, could be moved yet
  NoData = -11,      // no complete length word yet
  TooLarge = -12,    // message larger than the buffer
  ConnectionLost = -13,
  TimeOut = -14,
  NotAcknowledged = -16,
};

// Layer parameter identifiers and their values.
enum Parameter : std::uint32_t {
  SocketReceiveBufferSize = 0x6100001,
  SocketSendBufferSize = 0x6100002,
  MessageBufferSize = 0x6100003,
  PayloadOnly = 0x6100004,   // 0: counts include the length word, 1: payload only
  FifoAddress = 0x6100005,   // read: the packed FIFO address
  Blocking = 0x6100006,      // 0 non-blocking, 1 blocking
  BytesWaiting = 0x6100007,  // read-only
  NoDelay = 0x6100008,       // set: 0 Nagle on, 1 TCP_NODELAY
};

}  // namespace VtNHIMNLFifo

using VtHIMNLNotifyCallback = VtSocketFifoWaitCallback;

// host: dotted IPv4 text of the peer; null means 127.0.0.1. Other texts are refused.
VTNET_API std::int32_t VtHIMNL_createFiFoClientHandle(VtCErrorListPool& pool, const char* host, std::uint32_t reserved,
                                                      VtHIMNLFifoAddress address, void** handle);
VTNET_API std::int32_t VtHIMNL_deleteFiFoClientHandle(VtCErrorListPool& pool, std::uint32_t reserved, void* handle);
// host: null binds 127.0.0.1 and takes any local peer; a dotted IPv4 text names the one peer
// accepted, and the end then listens on all local addresses.
VTNET_API std::int32_t VtHIMNL_createFiFoServerHandle(VtCErrorListPool& pool, const char* host, std::uint32_t reserved,
                                                      std::uint32_t kind, void** handle);
VTNET_API std::int32_t VtHIMNL_deleteFiFoServerHandle(VtCErrorListPool& pool, std::uint32_t reserved, void* handle);
VTNET_API std::int32_t VtHIMNL_setFiFoParameter(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                                std::uint32_t id, const void* value, std::uint32_t size);
VTNET_API std::int32_t VtHIMNL_getFiFoParameter(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                                std::uint32_t id, void* value, std::uint32_t* size);
VTNET_API std::int32_t VtHIMNL_applyFifoConfiguration(VtCErrorListPool& pool, std::uint32_t reserved, void* handle);
VTNET_API std::int32_t VtHIMNL_sendToFiFo(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                          const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent);
VTNET_API std::int32_t VtHIMNL_sendToFiFoNC(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                            const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent);
VTNET_API std::int32_t VtHIMNL_recvFromFiFo(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                            std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received);
// Time limit in microseconds; 0xFFFFFFFF waits without limit.
VTNET_API std::int32_t VtHIMNL_recvFromFiFoTimeout(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                                   std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received,
                                                   std::uint32_t timeLimit);
VTNET_API std::int32_t VtHIMNL_recvFromFiFoNC(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                              std::uint8_t** message, std::uint32_t* received);
VTNET_API std::int32_t VtHIMNL_ackRecvBuffer(VtCErrorListPool& pool, std::uint32_t reserved, void* handle);
// The callback receives the inner socket FIFO end, not the layer's handle.
VTNET_API std::int32_t VtHIMNL_notifyFiFoRecv(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                              std::uint32_t timeLimit, VtHIMNLNotifyCallback callback, void* user);
VTNET_API std::int32_t VtHIMNL_clearFiFo(VtCErrorListPool& pool, std::uint32_t reserved, void* handle);
