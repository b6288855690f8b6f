// Host-interface FIFO layer over the socket FIFO.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <new>

#include "HimFifoHandle.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtErrorCodes.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"
#include "VtOncRpc/VtHIMNLFifo.h"

using namespace VtNHIMNLFifo;

namespace {

constexpr std::uint32_t kMemoryCode = VtNMessageCode::CommonErrorFlag | VtNMessageCode::MemoryAllocation;
constexpr std::uint32_t kInvalidParameterCode = VtNMessageCode::CommonErrorFlag | VtNMessageCode::InvalidParameter;

}  // namespace

// A failing close leaves nothing more to do, so its report goes to a scratch pool.
void vtnet::him::InnerEndCloser::operator()(VtSocketFifoSHandle* fifo) const {
  VtCErrorListPool scratch(1, 1, 2, 64, 0);
  // One deleter serves both kinds of end, so the end's own role picks the matching close call.
  if (fifo->role == VtNSocketFifo::Server) VtSocketFifoCloseServer(scratch, fifo);
  else VtSocketFifoCloseClient(scratch, fifo);
}

namespace {

// Turns the caller's void* back into the layer handle. A null handle, one of another kind or one
// without an inner end gives null, which the callers answer with Failed before touching anything
// else.
VtHIMNLSFifoHandle* usable(void* handle) {
  auto* h = static_cast<VtHIMNLSFifoHandle*>(handle);
  return h && h->kind == KindSocketFifo && h->fifo ? h : nullptr;
}

// Dotted IPv4 text to an address in network order; false for anything else.
bool parseDotted(const char* text, std::uint32_t& address) {
  in_addr a{};
  // inet_pton takes full dotted quads only, so host names and short forms such as "10.1" are
  // refused. The output is left alone on failure, which lets a caller preset a default.
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  address = a.s_addr;
  return true;
}

bool isLoopback(std::uint32_t address) { return (ntohl(address) >> 24) == 127; }

// The columns of the result mapping.
enum class Transfer { Send, Receive, ReceiveTimeOut, ReceiveNoCopy };

// Translates the inner FIFO's result into this layer's codes. Zero and positive results pass
// unchanged; a negative one keeps its meaning only for the kinds of transfer that are meant to
// report it and is otherwise Failed. A TimeOut, for example, stays TimeOut for ReceiveTimeOut but
// becomes Failed for Send and for a plain Receive.
std::int32_t mapped(std::int32_t result, Transfer kind) {
  if (result >= 0) return result;
  switch (result) {
    case VtNSocketFifo::Incomplete: return Incomplete;
    case VtNSocketFifo::ConnectionLost: return ConnectionLost;
    // For a receive, a missing length word is reported as no data rather than as an error.
    case VtNSocketFifo::NoLengthWord: return kind == Transfer::Send ? Failed : NoData;
    case VtNSocketFifo::TooLarge: return kind == Transfer::Send ? Failed : TooLarge;
    case VtNSocketFifo::TimeOut:
      return kind == Transfer::ReceiveTimeOut || kind == Transfer::ReceiveNoCopy ? TimeOut : Failed;
    case VtNSocketFifo::NotAcknowledged: return kind == Transfer::ReceiveNoCopy ? NotAcknowledged : Failed;
    default: return Failed;
  }
}

// Shared ending of the send and receive calls. A result of zero or more shows that the peer is
// alive, so its slot is stamped with the current tick count; a failed transfer leaves the slot as
// it was.
std::int32_t transferred(VtCErrorListPool& pool, VtHIMNLSFifoHandle& h, std::int32_t result, Transfer kind) {
  if (result >= 0) setAliveCounter(pool, VtHIMNL_tickCount(), h.aliveIndex);
  return mapped(result, kind);
}

// The inner layer's detailed code is dropped here; callers see 0 or Failed, and details can only
// come through the pool.
std::int32_t setInner(VtCErrorListPool& pool, VtHIMNLSFifoHandle& h, std::uint32_t id, std::uint32_t value) {
  return VtSocketFifoSetParameter(pool, h.fifo.get(), id, &value, sizeof value) < 0 ? Failed : 0;
}

// The value is to be used only when this returns 0.
std::int32_t getInner(VtCErrorListPool& pool, VtHIMNLSFifoHandle& h, std::uint32_t id, std::uint32_t& value) {
  std::uint32_t size = sizeof value;
  return VtSocketFifoGetParameter(pool, h.fifo.get(), id, &value, &size) < 0 ? Failed : 0;
}

}  // namespace

std::int32_t VtHIMNL_createFiFoClientHandle(VtCErrorListPool& pool, const char* host, std::uint32_t,
                                            VtHIMNLFifoAddress address, void** handle) {
  const char* const fn = "VtHIMNL_createFiFoClientHandle";
  // Checked before the result is cleared, since clearing writes through the pointer. From then on
  // each failure leaves the caller with a null handle.
  if (!handle) return Failed;
  *handle = nullptr;
  // The top byte of the address carries the FIFO kind and the low 16 bits the port. Port 5000 is
  // therefore passed as (KindSocketFifo << 24) | 0x1388.
  if ((address >> 24) != KindSocketFifo) return Failed;
  // Null stays the local host, as callers without a board address rely on; any other text
  // must be a dotted address, so that a wrong text never reaches a local process instead.
  std::uint32_t peer = htonl(INADDR_LOOPBACK);
  if (host && !parseDotted(host, peer)) {
    pool.setError(kInvalidParameterCode, __LINE__, fn);
    return Failed;
  }
  std::unique_ptr<VtHIMNLSFifoHandle> h(new (std::nothrow) VtHIMNLSFifoHandle);
  if (!h) {
    pool.setError(kMemoryCode, __LINE__, fn);
    return Failed;
  }
  h->role = VtNSocketFifo::Client;
  h->kind = KindSocketFifo;
  VtSocketFifoSHandle* templateEnd = nullptr;
  // The inner client is created from a server end that describes its target. This end exists only
  // to carry the peer's address and port into that call.
  if (VtSocketFifoCreateServer(pool, &templateEnd) < 0) return Failed;
  templateEnd->ipAddress = peer;
  templateEnd->port = address & 0xFFFF;
  VtSocketFifoSHandle* client = nullptr;
  const std::int32_t created = VtSocketFifoCreateClient(pool, templateEnd, &client);
  // Closed before the result is looked at, so the template is released whether or not the client
  // was created.
  VtSocketFifoCloseServer(pool, templateEnd);
  if (created < 0) return Failed;
  h->fifo.reset(client);
  // Holds the bare port for now; VtHIMNL_applyFifoConfiguration later puts the kind into the top
  // byte.
  h->fifoAddress = address & 0xFFFF;
  // Taken after the last step that can fail, so no early return has a slot to give back.
  h->aliveIndex = createAliveCounterIndex(pool, peer);
  *handle = h.release();
  return 0;
}

std::int32_t VtHIMNL_deleteFiFoClientHandle(VtCErrorListPool& pool, std::uint32_t, void* handle) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  // When the close fails, the handle is left whole and still owned by the caller, who may try the
  // delete again.
  if (VtSocketFifoCloseClient(pool, h->fifo.get()) < 0) return Failed;
  h->fifo.release();  // closed and freed by the close above
  // The slot goes back only once the end is gone, so a retried delete cannot return it twice.
  returnAliveCounterIndex(pool, h->aliveIndex);
  delete h;
  return 0;
}

std::int32_t VtHIMNL_createFiFoServerHandle(VtCErrorListPool& pool, const char* host, std::uint32_t, std::uint32_t kind,
                                            void** handle) {
  const char* const fn = "VtHIMNL_createFiFoServerHandle";
  if (!handle) return Failed;
  *handle = nullptr;
  // Here the kind comes as a plain number, not in the top byte of an address as for clients.
  if (kind != KindSocketFifo) return Failed;
  std::uint32_t peer = 0;
  // "0.0.0.0" names no peer: as an allowed peer it would let anyone in on every address.
  if (host && (!parseDotted(host, peer) || peer == htonl(INADDR_ANY))) {
    pool.setError(kInvalidParameterCode, __LINE__, fn);
    return Failed;
  }
  std::unique_ptr<VtHIMNLSFifoHandle> h(new (std::nothrow) VtHIMNLSFifoHandle);
  if (!h) {
    pool.setError(kMemoryCode, __LINE__, fn);
    return Failed;
  }
  VtSocketFifoSHandle* server = nullptr;
  if (VtSocketFifoCreateServer(pool, &server) < 0) return Failed;
  // Ownership moves to the handle at once, so the end is closed by InnerEndCloser should the
  // handle be dropped.
  h->fifo.reset(server);
  h->role = VtNSocketFifo::Server;
  h->kind = KindSocketFifo;
  // Without a host the end keeps the addresses VtSocketFifoCreateServer gave it.
  if (host) {
    // A named peer may be another machine: listen on every address, but take only it.
    server->allowedPeer = peer;
    server->bindAddress = isLoopback(peer) ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
  }
  *handle = h.release();
  return 0;
}

// Same order as for clients: the inner end is closed first, and a failure leaves the handle usable
// for another try.
std::int32_t VtHIMNL_deleteFiFoServerHandle(VtCErrorListPool& pool, std::uint32_t, void* handle) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  if (VtSocketFifoCloseServer(pool, h->fifo.get()) < 0) return Failed;
  // The close has already freed the end, so the unique_ptr must let go of it or the delete below
  // would close it twice.
  h->fifo.release();
  // The index is still its initial 0, as creating a server takes no slot.
  returnAliveCounterIndex(pool, h->aliveIndex);
  delete h;
  return 0;
}

// Takes four-byte values only. Sizes go down as they are, while the switches accept 0 or 1 and are
// translated into the inner layer's flags. Ids that can only be read, such as FifoAddress and
// BytesWaiting, end in Failed.
std::int32_t VtHIMNL_setFiFoParameter(VtCErrorListPool& pool, std::uint32_t, void* handle, std::uint32_t id,
                                      const void* value, std::uint32_t size) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h || !value || size != 4) return Failed;
  std::uint32_t v = 0;
  // Copied bytewise, because the caller's pointer need not be aligned for a 32-bit read.
  std::memcpy(&v, value, sizeof v);
  switch (id) {
    case SocketReceiveBufferSize:
    case SocketSendBufferSize:
    // These ids are handed down untranslated, so both layers must keep the same numbers for them.
    case MessageBufferSize: return setInner(pool, *h, id, v);
    case PayloadOnly:
      if (v > 1) return Failed;
      // 1 makes the inner end count the payload alone, 0 the whole frame.
      return setInner(pool, *h, VtNSocketFifo::LengthAccounting,
                      v ? VtNSocketFifo::FlagCountPayload : VtNSocketFifo::FlagCountFrame);
    case Blocking:
      if (v > 1) return Failed;
      return setInner(pool, *h, VtNSocketFifo::Blocking,
                      v ? VtNSocketFifo::FlagBlocking : VtNSocketFifo::FlagNonBlocking);
    case NoDelay:
      if (v > 1) return Failed;
      return setInner(pool, *h, VtNSocketFifo::NoDelay, v ? VtNSocketFifo::FlagNoDelay : VtNSocketFifo::FlagNagle);
    default: return Failed;
  }
}

// The size works both ways: it must hold 4 on entry and is set to 4 on success. On failure neither
// the value nor the size is written.
std::int32_t VtHIMNL_getFiFoParameter(VtCErrorListPool& pool, std::uint32_t, void* handle, std::uint32_t id,
                                      void* value, std::uint32_t* size) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h || !value || !size || *size != 4) return Failed;
  std::uint32_t v = 0;
  switch (id) {
    case SocketReceiveBufferSize:
    case SocketSendBufferSize:
    case MessageBufferSize:
      if (getInner(pool, *h, id, v) < 0) return Failed;
      break;
    case PayloadOnly:
      if (getInner(pool, *h, VtNSocketFifo::LengthAccounting, v) < 0) return Failed;
      // Translates the inner flag back into the 0 or 1 that VtHIMNL_setFiFoParameter takes;
      // anything but the payload flag reads as 0.
      v = v == VtNSocketFifo::FlagCountPayload ? 1 : 0;
      break;
    // Answered from the handle without asking the inner end. Before the configuration is applied,
    // this is the bare port for a client and 0 for a server.
    case FifoAddress: v = h->fifoAddress; break;
    case Blocking:
      if (getInner(pool, *h, VtNSocketFifo::Blocking, v) < 0) return Failed;
      // Anything but the non-blocking flag reads as 1.
      v = v == VtNSocketFifo::FlagNonBlocking ? 0 : 1;
      break;
    case BytesWaiting:
      if (getInner(pool, *h, VtNSocketFifo::BytesWaiting, v) < 0) return Failed;
      break;
    default: return Failed;
  }
  std::memcpy(value, &v, sizeof v);
  *size = 4;
  return 0;
}

std::int32_t VtHIMNL_applyFifoConfiguration(VtCErrorListPool& pool, std::uint32_t, void* handle) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  const std::int32_t result = VtSocketFifoApplyFifoConfiguration(pool, h->fifo.get());
  // The port is read back from the inner end after the call, so the address shows what the end
  // holds now. It is refreshed even when applying failed; port 5000 gives (KindSocketFifo << 24) |
  // 0x1388.
  h->fifoAddress = (KindSocketFifo << 24) | (h->fifo->port & 0xFFFF);
  return result < 0 ? Failed : 0;
}

std::int32_t VtHIMNL_sendToFiFo(VtCErrorListPool& pool, std::uint32_t, void* handle, const std::uint8_t* data,
                                std::uint32_t length, std::uint32_t* sent) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  return transferred(pool, *h, VtSocketFifoSend(pool, h->fifo.get(), data, length, sent), Transfer::Send);
}

// Differs from VtHIMNL_sendToFiFo only in the inner call; results are mapped and the alive slot is
// stamped in the same way.
std::int32_t VtHIMNL_sendToFiFoNC(VtCErrorListPool& pool, std::uint32_t, void* handle, const std::uint8_t* data,
                                  std::uint32_t length, std::uint32_t* sent) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  return transferred(pool, *h, VtSocketFifoSendNC(pool, h->fifo.get(), data, length, sent), Transfer::Send);
}

std::int32_t VtHIMNL_recvFromFiFo(VtCErrorListPool& pool, std::uint32_t, void* handle, std::uint8_t* buffer,
                                  std::uint32_t size, std::uint32_t* received) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  // A time-out reported by the inner end comes back as Failed here, since the Receive column does
  // not pass it on.
  return transferred(pool, *h, VtSocketFifoRecv(pool, h->fifo.get(), buffer, size, received), Transfer::Receive);
}

std::int32_t VtHIMNL_recvFromFiFoTimeout(VtCErrorListPool& pool, std::uint32_t, void* handle, std::uint8_t* buffer,
                                         std::uint32_t size, std::uint32_t* received, std::uint32_t timeLimit) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  // This column keeps TimeOut apart from Failed, so a caller can simply wait again.
  return transferred(pool, *h, VtSocketFifoRecvTimeOut(pool, h->fifo.get(), buffer, size, received, timeLimit),
                     Transfer::ReceiveTimeOut);
}

std::int32_t VtHIMNL_recvFromFiFoNC(VtCErrorListPool& pool, std::uint32_t, void* handle, std::uint8_t** message,
                                    std::uint32_t* received) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  // The only column that lets NotAcknowledged through; it passes TimeOut as well.
  return transferred(pool, *h, VtSocketFifoRecvNC(pool, h->fifo.get(), message, received), Transfer::ReceiveNoCopy);
}

std::int32_t VtHIMNL_ackRecvBuffer(VtCErrorListPool& pool, std::uint32_t, void* handle) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  const std::int32_t result = VtSocketFifoAckRecvBuffer(pool, h->fifo.get());
  // Bypasses the mapping and the alive slot, since no message is transferred: a negative code
  // becomes Failed, anything else passes unchanged.
  return result < 0 ? Failed : result;
}

std::int32_t VtHIMNL_notifyFiFoRecv(VtCErrorListPool& pool, std::uint32_t, void* handle, std::uint32_t timeLimit,
                                    VtHIMNLNotifyCallback callback, void* user) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  // Waiting does not stamp the alive slot, whatever the result; that is left to the transfer
  // calls.
  const std::int32_t result = VtSocketFifoWaitForMsg(pool, h->fifo.get(), timeLimit, callback, user);
  return result < 0 ? Failed : result;
}

std::int32_t VtHIMNL_clearFiFo(VtCErrorListPool& pool, std::uint32_t, void* handle) {
  VtHIMNLSFifoHandle* h = usable(handle);
  if (!h) return Failed;
  const std::int32_t result = VtSocketFifoClear(pool, h->fifo.get());
  return result < 0 ? Failed : result;
}
