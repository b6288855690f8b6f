// Socket message FIFO: whole messages over one TCP connection, each behind a big-endian
// 32-bit length word that counts the whole frame (its own 4 bytes included).
//
// One end is a server (listens, takes one peer at a time), the other a client (connects).
// Every operation takes the caller's error list pool first and returns 0 or a byte count on
// success, a negative code otherwise (VtNSocketFifo::Result).
//
// Linux build: sockets are file descriptors, owned by their end, and -1 means "no socket".
// A client made from a template with a data socket gets a descriptor of its own for that
// connection. Sends never raise
// SIGPIPE. A server binds 127.0.0.1 unless given another bind address (parameter
// BindAddress) and can be restricted to one peer (parameter AllowedPeer). A received length
// word below 4 or above the largest accepted frame (parameter MaxFrameLength) ends the
// connection instead of being trusted; the receive buffer grows with the bytes that arrive.
//
// A frame is finished only from its own bytes: the no-copy send finishes a copying frame from
// the FIFO's buffer, while a copying send gives up a no-copy frame (-20), ending the
// connection if part of that frame is out. Frames of a connection that is closed or replaced
// are given up, so nothing of them reaches the next peer. A server whose accept thread cannot
// start fails its apply with -2.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "VtNetApi.h"
#include "zpr/unique_fd.hpp"

class VtCErrorListPool;

namespace VtNSocketFifo {

enum Result : std::int32_t {
  Ok = 0,
  NullHandle = -1,
  NoMemory = -2,
  SocketFailed = -3,
  BindFailed = -4,
  PortReadFailed = -5,
  ListenFailed = -6,
  NoConnection = -7,  // no connection after 5 attempts
  Incomplete = -8,    // would block, or no connection yet: call again
  CloseFailed = -9,
  BufferSizeFailed = -11,
  TooLarge = -12,  // received message does not fit the caller's buffer
  WaitingQueryFailed = -13,
  WaitFailed = -14,
  CallbackFailed = -15,
  BadSize = -16,
  AfterApply = -17,
  BadIdentifier = -18,
  NoLengthWord = -19,
  BadValue = -20,
  TimeOut = -21,
  ConnectionLost = -22,
  NotAcknowledged = -26,
  BadBacklog = -27,
};

enum Role : std::uint32_t { Server = 1, Client = 2 };

enum Parameter : std::uint32_t {
  SocketReceiveBufferSize = 0x6100001,
  SocketSendBufferSize = 0x6100002,
  MessageBufferSize = 0x6100003,
  LengthAccounting = 0x6100004,  // 0x10 counts include the length word, 0x20 payload only
  ListenPort = 0x6100005,
  BytesWaiting = 0x6100006,  // read-only
  Blocking = 0x6100007,      // 8 blocking, 4 non-blocking
  ManualConnection = 0x6100008,
  Reserved = 0x6100009,
  DataSocket = 0x610000A,  // read-only
  NoDelay = 0x610000B,     // 0x100 Nagle on, 0x200 TCP_NODELAY
  Backlog = 0x610000C,
  // Additions of this build.
  BindAddress = 0x610000D,     // IPv4 in network order; default 127.0.0.1, 0 all addresses
  AllowedPeer = 0x610000E,     // IPv4 in network order; 0 (default) any peer
  MaxFrameLength = 0x610000F,  // largest accepted incoming frame, 4 .. 0x7FFFFFFF
};

// Option bits of VtSocketFifoSHandle::flags.
enum Flag : std::uint32_t {
  FlagNonBlocking = 0x04,
  FlagBlocking = 0x08,
  FlagModeMask = 0x0C,
  FlagCountFrame = 0x10,
  FlagCountPayload = 0x20,
  FlagAccountingMask = 0x30,
  FlagManual = 0x40,
  FlagNagle = 0x100,
  FlagNoDelay = 0x200,
  FlagDelayMask = 0x300,
  DefaultFlags = 0x19,
};

inline constexpr std::uint32_t DefaultMaxFrameLength = 64u << 20;

// Recorded codes: module 0x121, group 3.
constexpr std::uint32_t fifoCode(std::uint32_t n) { return 0x12100000u + 0x1800u + n; }

}  // namespace VtNSocketFifo

// One FIFO end, allocated by the create operations and owned by the caller until the
// matching close. The leading fields are those a caller fills in a client template.
struct VtSocketFifoSHandle {
  std::uint32_t ipAddress = 0;  // network order; server: local address, client: peer
  std::uint32_t port = 0;       // u16 in network order; server: bound port, client: peer
  std::uint32_t role = 0;
  std::uint32_t socketReceiveBufferSize = 16384;
  std::uint32_t socketSendBufferSize = 8192;
  std::uint32_t messageBufferSize = 8192;
  std::uint32_t listenPort = 0;  // host order
  std::uint32_t flags = VtNSocketFifo::DefaultFlags;
  std::uint32_t applied = 0;
  zpr::UniqueFd listenSocket;
  zpr::UniqueFd dataSocket;        // guarded by handleMutex on server ends
  std::uint32_t sendProgress = 0;  // bytes of the current outgoing frame already sent
  std::vector<std::uint8_t> sendBuffer;
  std::uint32_t receiveProgress = 0;  // bytes of the current incoming frame, length word included
  std::vector<std::uint8_t> receiveBuffer;
  bool sendInProgress = false;
  // The accept thread's run (numbers as they always were).
  enum class AcceptState : std::uint32_t { None = 0, Running = 1, StopRequested = 2, Finished = 3 };
  AcceptState acceptState = AcceptState::None;
  std::mutex handleMutex;
  std::uint32_t noCopyLengthWord = 0;  // big-endian
  bool noCopyLengthWordSent = false;
  bool receiveBufferFree = true;
  std::uint32_t backlog = 3;

  // Additions of this build.
  std::uint32_t bindAddress = 0x0100007F;  // 127.0.0.1 in network order
  std::uint32_t allowedPeer = 0;
  std::uint32_t maxFrameLength = VtNSocketFifo::DefaultMaxFrameLength;
  std::uint32_t receiveLength = 0;  // announced length of the frame being received
  bool noCopyFrame = false;         // the frame being sent was framed by the no-copy send
  zpr::UniqueFd wakeEvent;          // wakes the accept thread for a stop
  std::thread acceptThread;
};

using VtSocketFifoWaitCallback = int (*)(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, void* user);

VTNET_API std::int32_t VtSocketFifoCreateServer(VtCErrorListPool& pool, VtSocketFifoSHandle** handle);
// The client's ipAddress, port and dataSocket are copied from the template.
VTNET_API std::int32_t VtSocketFifoCreateClient(VtCErrorListPool& pool, const VtSocketFifoSHandle* templateHandle,
                                                VtSocketFifoSHandle** handle);
VTNET_API std::int32_t VtSocketFifoSetParameter(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, std::uint32_t id,
                                                const void* value, std::uint32_t size);
VTNET_API std::int32_t VtSocketFifoGetParameter(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, std::uint32_t id,
                                                void* value, std::uint32_t* size);
VTNET_API std::int32_t VtSocketFifoApplyFifoConfiguration(VtCErrorListPool& pool, VtSocketFifoSHandle* handle);
// Manual mode: one blocking accept; the peer's IPv4 address (network order) when asked.
VTNET_API std::int32_t VtSocketFifoAcceptConnection(VtCErrorListPool& pool, VtSocketFifoSHandle* handle,
                                                    std::uint32_t* peerAddress);
VTNET_API std::int32_t VtSocketFifoClearConnection(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, void*);
VTNET_API std::int32_t VtSocketFifoReconnectClient(VtCErrorListPool& pool, VtSocketFifoSHandle* handle);
VTNET_API std::int32_t VtSocketFifoSend(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, const std::uint8_t* data,
                                        std::uint32_t length, std::uint32_t* sent);
VTNET_API std::int32_t VtSocketFifoSendNC(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, const std::uint8_t* data,
                                          std::uint32_t length, std::uint32_t* sent);
VTNET_API std::int32_t VtSocketFifoRecv(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, std::uint8_t* buffer,
                                        std::uint32_t size, std::uint32_t* received);
// On completion *message points into the FIFO's own buffer until VtSocketFifoAckRecvBuffer.
VTNET_API std::int32_t VtSocketFifoRecvNC(VtCErrorListPool& pool, VtSocketFifoSHandle* handle, std::uint8_t** message,
                                          std::uint32_t* received);
VTNET_API std::int32_t VtSocketFifoAckRecvBuffer(VtCErrorListPool& pool, VtSocketFifoSHandle* handle);
// Time limits in microseconds; 0xFFFFFFFF waits without limit. On a blocking end the limit
// also bounds the rest of a frame that has begun to arrive (-21, what arrived is kept).
VTNET_API std::int32_t VtSocketFifoRecvTimeOut(VtCErrorListPool& pool, VtSocketFifoSHandle* handle,
                                               std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received,
                                               std::uint32_t timeLimit);
VTNET_API std::int32_t VtSocketFifoWaitForMsg(VtCErrorListPool& pool, VtSocketFifoSHandle* handle,
                                              std::uint32_t timeLimit, VtSocketFifoWaitCallback callback, void* user);
VTNET_API std::int32_t VtSocketFifoClear(VtCErrorListPool& pool, VtSocketFifoSHandle* handle);
VTNET_API std::int32_t VtSocketFifoCloseServer(VtCErrorListPool& pool, VtSocketFifoSHandle* handle);
VTNET_API std::int32_t VtSocketFifoCloseClient(VtCErrorListPool& pool, VtSocketFifoSHandle* handle);
