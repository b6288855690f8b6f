// Socket FIFO ends: creation and the parameter interface.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>
#include <memory>
#include <new>

#include "SocketFifoInternal.h"
#include "VtErrorHandling/VtCErrorListPool.h"

using namespace VtNSocketFifo;

namespace {

// Copying the bytes lets the caller's value sit at any alignment. Exactly four bytes are read, so
// the null and size checks must come first, as in VtSocketFifoSetParameter.
std::uint32_t valueOf(const void* value) {
  std::uint32_t v = 0;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// The range test relies on SocketReceiveBufferSize being the lowest identifier and MaxFrameLength
// the highest. An unassigned number between them passes here and is turned down by the default
// case of the switches.
bool knownIdentifier(std::uint32_t id) {
  return (id >> 24) == 0x06 && id >= SocketReceiveBufferSize && id <= MaxFrameLength;
}

}  // namespace

std::int32_t VtSocketFifoCreateServer(VtCErrorListPool& pool, VtSocketFifoSHandle** handle) {
  if (!handle) {
    pool.setError(vtnet::fifo::kNullPointerCode, __LINE__, "VtSocketFifoCreateServer");
    return NullHandle;
  }
  *handle = nullptr;
  // The unique_ptr owns the new end until release, so an early return frees it and the caller's
  // pointer stays null.
  std::unique_ptr<VtSocketFifoSHandle> h(new (std::nothrow) VtSocketFifoSHandle);
  if (!h) {
    pool.setError(vtnet::fifo::kMemoryCode, __LINE__, "VtSocketFifoCreateServer");
    return NoMemory;
  }
  h->role = Server;
  *handle = h.release();
  return Ok;
}

std::int32_t VtSocketFifoCreateClient(VtCErrorListPool& pool, const VtSocketFifoSHandle* templateHandle,
                                      VtSocketFifoSHandle** handle) {
  if (!handle || !templateHandle) {
    pool.setError(vtnet::fifo::kNullPointerCode, __LINE__, "VtSocketFifoCreateClient");
    return NullHandle;
  }
  *handle = nullptr;
  std::unique_ptr<VtSocketFifoSHandle> h(new (std::nothrow) VtSocketFifoSHandle);
  if (!h) {
    pool.setError(vtnet::fifo::kMemoryCode, __LINE__, "VtSocketFifoCreateClient");
    return NoMemory;
  }
  // Apart from the role, only the peer's address, its port and an open connection come from the
  // template. Buffer sizes, flags and limits stay as a new handle has them and must be set again
  // where they matter.
  h->role = Client;
  h->ipAddress = templateHandle->ipAddress;
  h->port = templateHandle->port;
  // A connection of the template's: one descriptor each, so that each end closes its own.
  if (templateHandle->dataSocket.valid()) {
    // The duplicate has its own number and lifetime but shares the open connection, including the
    // O_NONBLOCK status, with the template's descriptor.
    h->dataSocket.reset(::fcntl(templateHandle->dataSocket.get(), F_DUPFD_CLOEXEC, 0));
    if (!h->dataSocket.valid()) {
      pool.setError(fifoCode(0), __LINE__, "VtSocketFifoCreateClient");
      return SocketFailed;
    }
  }
  *handle = h.release();
  return Ok;
}

std::int32_t VtSocketFifoSetParameter(VtCErrorListPool&, VtSocketFifoSHandle* h, std::uint32_t id, const void* value,
                                      std::uint32_t size) {
  if (!h) return NullHandle;
  // BytesWaiting and DataSocket can be read but not set. Identifiers are checked before size and
  // state, so an unknown one gives BadIdentifier even after apply.
  if (!knownIdentifier(id) || id == BytesWaiting || id == Reserved || id == DataSocket) return BadIdentifier;
  if (size != 4 || !value) return BadSize;
  // Once the end is applied, its parameters are fixed. The transfers rely on this, since a frame
  // in progress is counted by the same flags from call to call.
  if (h->applied) return AfterApply;
  const std::uint32_t v = valueOf(value);
  switch (id) {
    case SocketReceiveBufferSize: h->socketReceiveBufferSize = v; return Ok;
    case SocketSendBufferSize: h->socketSendBufferSize = v; return Ok;
    case MessageBufferSize: h->messageBufferSize = v; return Ok;
    case LengthAccounting:
      if (v != FlagCountFrame && v != FlagCountPayload) return BadValue;
      // The value is the flag itself, not 0 or 1. Clearing the group's mask first replaces the old
      // choice and leaves the other groups in flags alone.
      h->flags = (h->flags & ~FlagAccountingMask) | v;
      return Ok;
    case ListenPort: h->listenPort = v; return Ok;
    case Blocking:
      if (v != FlagBlocking && v != FlagNonBlocking) return BadValue;
      h->flags = (h->flags & ~FlagModeMask) | v;
      return Ok;
    case ManualConnection:
      if (v != FlagManual) return BadValue;  // once set it stays
      h->flags |= FlagManual;
      return Ok;
    case NoDelay:
      if (v != FlagNagle && v != FlagNoDelay) return BadValue;
      h->flags = (h->flags & ~FlagDelayMask) | v;
      return Ok;
    case Backlog:
      // A larger number would turn negative as a signed int.
      if (v > 0x7FFFFFFFu) return BadBacklog;
      h->backlog = v;
      return Ok;
    case BindAddress: h->bindAddress = v; return Ok;
    case AllowedPeer: h->allowedPeer = v; return Ok;
    case MaxFrameLength:
      // The length word counts itself, so the smallest frame is 4 bytes, one with no payload.
      if (v < 4 || v > 0x7FFFFFFFu) return BadValue;
      h->maxFrameLength = v;
      return Ok;
    default: return BadIdentifier;
  }
}

std::int32_t VtSocketFifoGetParameter(VtCErrorListPool&, VtSocketFifoSHandle* h, std::uint32_t id, void* value,
                                      std::uint32_t* size) {
  if (!h) return NullHandle;
  if (!knownIdentifier(id) || id == Reserved) return BadIdentifier;
  // The size goes in as well as out: the caller must set it to 4 before the call.
  if (!size || *size != 4 || !value) return BadSize;
  std::uint32_t v = 0;
  switch (id) {
    case SocketReceiveBufferSize: v = h->socketReceiveBufferSize; break;
    case SocketSendBufferSize: v = h->socketSendBufferSize; break;
    case MessageBufferSize: v = h->messageBufferSize; break;
    case LengthAccounting: v = h->flags & FlagAccountingMask; break;
    case ListenPort: v = h->listenPort; break;
    case BytesWaiting: {
      int waiting = 0;
      const int fd = vtnet::fifo::dataSocketOf(*h);
      // Without a connection there is nothing to ask, which gives the same result as a failed
      // query. The count is of raw stream bytes, length words included.
      if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) return WaitingQueryFailed;
      v = static_cast<std::uint32_t>(waiting);
      break;
    }
    case Blocking: v = h->flags & FlagModeMask; break;
    // Reads 0 until manual mode is set, though 0 is not a value that the setter takes.
    case ManualConnection: v = h->flags & FlagManual; break;
    // With no connection the descriptor -1 reads as 0xFFFFFFFF.
    case DataSocket: v = static_cast<std::uint32_t>(vtnet::fifo::dataSocketOf(*h)); break;
    case NoDelay: v = h->flags & FlagDelayMask; break;
    case Backlog: v = h->backlog; break;
    case BindAddress: v = h->bindAddress; break;
    case AllowedPeer: v = h->allowedPeer; break;
    case MaxFrameLength: v = h->maxFrameLength; break;
    default: return BadIdentifier;
  }
  std::memcpy(value, &v, sizeof v);
  *size = 4;
  return Ok;
}
