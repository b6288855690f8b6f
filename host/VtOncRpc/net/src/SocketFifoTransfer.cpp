// Socket FIFO transfers: framed sends and receives, with progress kept across calls that
// could not finish (non-blocking sockets), waits for data and dropping what is waiting.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "SocketFifoInternal.h"
#include "VtErrorHandling/VtCErrorListPool.h"

using namespace VtNSocketFifo;
using vtnet::fifo::kMemoryCode;
using vtnet::fifo::kNullPointerCode;

namespace {

// Yes moves the payload through the FIFO's own buffers. No sends from the caller's memory, or
// lends out the receive buffer.
enum class Copy { Yes, No };

using Clock = std::chrono::steady_clock;

// The receive buffer's first room for a frame, and the size above which it is given back
// once frames become much smaller.
constexpr std::size_t kFirstRoom = 4096;
constexpr std::size_t kKeptRoom = 1u << 20;

bool countsPayload(const VtSocketFifoSHandle& h) { return (h.flags & FlagAccountingMask) == FlagCountPayload; }

// Turns a count of frame bytes into what the caller is told. With payload counting 104 becomes
// 100, and a frame stopped inside its length word, say at 3, becomes 0.
std::uint32_t reported(const VtSocketFifoSHandle& h, std::uint32_t frameBytes) {
  if (!countsPayload(h)) return frameBytes;
  return frameBytes > 4 ? frameBytes - 4 : 0;
}

// Most significant byte first, whatever the host's order: 260 is stored as 0, 0, 1, 4.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Returns the send side to the state that sendInternal takes as the start of a new frame. The send
// buffer keeps its size for reuse.
void resetSend(VtSocketFifoSHandle& h) {
  h.sendProgress = 0;
  h.sendInProgress = false;
  h.noCopyLengthWord = 0;
  h.noCopyLengthWordSent = false;
  h.noCopyFrame = false;
}

// Zero progress makes the next receive look for a length word; any other value means that the word
// has already been taken from the stream.
void resetReceive(VtSocketFifoSHandle& h) {
  h.receiveProgress = 0;
  h.receiveLength = 0;
}

// Only enlarges and keeps the contents, so it can be called in the middle of a frame. On failure
// the buffer is as it was.
bool grow(std::vector<std::uint8_t>& buffer, std::size_t size) {
  if (buffer.size() >= size) return true;
  try {
    buffer.resize(size);
    return true;
  } catch (const std::bad_alloc&) { return false; }
}

// Room for the next bytes of a frame: the buffer grows by doubling with what has arrived,
// never past the frame, so that a length word alone cannot make it large.
bool roomFor(std::vector<std::uint8_t>& buffer, std::uint32_t progress, std::uint32_t total) {
  if (buffer.size() > progress) return true;
  // From an empty buffer, a frame of 10000 bytes gets 4096, then 8192, then 10000.
  return grow(buffer, std::min<std::size_t>(total, std::max(buffer.size() * 2, kFirstRoom)));
}

// After a large frame, a much smaller one gets the buffer back to its configured size.
void settleReceiveBuffer(VtSocketFifoSHandle& h, std::uint32_t total) {
  const std::size_t configured = static_cast<std::size_t>(h.messageBufferSize) + 4;
  // With a 4 MiB buffer and a small configured size, a frame of up to 1 MiB triggers the shrink,
  // while a buffer of 1 MiB or less is left alone. The factor of four keeps frames of similar size
  // from causing repeated reallocation.
  if (h.receiveBuffer.size() <= std::max(kKeptRoom, configured) || total > h.receiveBuffer.size() / 4) return;
  try {
    // Swapping in a new vector releases the memory, which a resize to a smaller size would not do.
    // If the allocation fails, the large buffer simply stays.
    std::vector<std::uint8_t>(configured).swap(h.receiveBuffer);
  } catch (const std::bad_alloc&) {}
}

// One send of what is left of the frame, from where its bytes are: the FIFO's buffer for a
// copying frame; for a no-copy frame the length word and the caller's payload, gathered.
ssize_t sendRest(VtSocketFifoSHandle& h, int fd, Copy source, const std::uint8_t* payload, std::uint32_t total) {
  const std::uint32_t done = h.sendProgress;
  // MSG_NOSIGNAL makes a closed peer show up as EPIPE, which isConnectionError knows, rather than
  // as a signal that could end the process.
  if (source == Copy::Yes) return ::send(fd, h.sendBuffer.data() + done, total - done, MSG_NOSIGNAL);
  iovec parts[2];
  int count = 0;
  const std::uint32_t payloadLength = total - 4;
  // The caller's payload has no length word in front, so offsets into it are 4 less than the
  // progress. For 100 payload bytes (total 104), progress 2 sends the word's last 2 bytes and the
  // whole payload; progress 10 sends 94 bytes from payload offset 6.
  if (done < 4) {
    parts[count++] = {reinterpret_cast<std::uint8_t*>(&h.noCopyLengthWord) + done, 4 - done};
    if (payloadLength) parts[count++] = {const_cast<std::uint8_t*>(payload), payloadLength};
  } else {
    parts[count++] = {const_cast<std::uint8_t*>(payload) + (done - 4), total - done};
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// Gives up the frame being sent; a stream that already carries part of it cannot go on.
std::int32_t giveUpFrame(VtSocketFifoSHandle& h) {
  // Must be read before resetSend clears the progress. If no byte has left, the stream is still at
  // a frame boundary and the connection can stay.
  const bool begun = h.sendProgress > 0;
  resetSend(h);
  const int fd = vtnet::fifo::dataSocketOf(h);
  if (begun && fd >= 0) vtnet::fifo::breakStream(h, fd);
  return BadValue;
}

// Starts a frame or carries on with the one in progress, then sends until it is complete, the
// socket takes no more or the connection is lost. After Incomplete the caller calls again. The
// length given then is ignored, because the frame's total is kept in the handle.
std::int32_t sendInternal(VtCErrorListPool& pool, VtSocketFifoSHandle* h, const std::uint8_t* data,
                          std::uint32_t length, std::uint32_t* sent, Copy copy, const char* operation) {
  std::uint32_t ignored = 0;
  if (!sent) sent = &ignored;
  *sent = 0;
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, operation);
    return NullHandle;
  }
  // Progress alone is not enough: a frame may have been accepted while the socket took none of its
  // bytes, and it must not be built a second time.
  const bool starting = h->sendProgress == 0 && !h->sendInProgress;
  // The rest of a no-copy frame is in its caller's buffer only.
  if (!starting && h->noCopyFrame && copy == Copy::Yes) return giveUpFrame(*h);
  // A resumed frame keeps the mode it began with. A no-copy call that finds a copying frame in
  // progress finishes that one from the send buffer and does not look at its own data.
  const Copy source = starting ? copy : h->noCopyFrame ? Copy::No : Copy::Yes;
  if (starting) {
    // Leaves room for the length word, so that length + 4 cannot wrap.
    if (length > 0xFFFFFFFFu - 4) return BadValue;
    if (!data && length) {
      pool.setError(kNullPointerCode, __LINE__, operation);
      return NullHandle;
    }
    const std::uint32_t total = length + 4;
    if (copy == Copy::Yes) {
      if (!grow(h->sendBuffer, total)) {
        pool.setError(kMemoryCode, __LINE__, "VtSocketFifoSendInternal");
        return NoMemory;
      }
      put32(h->sendBuffer.data(), total);
      if (length) std::memcpy(h->sendBuffer.data() + 4, data, length);
    }
    // Set for copying frames too, despite the name: this is where a later call finds the total.
    put32(reinterpret_cast<std::uint8_t*>(&h->noCopyLengthWord), total);
    h->sendInProgress = true;
    // A no-copy frame with payload needs the caller's pointer again on every resuming call; a bare
    // length word does not.
    h->noCopyFrame = copy == Copy::No;
  } else if (source == Copy::No && !data && get32(reinterpret_cast<std::uint8_t*>(&h->noCopyLengthWord)) > 4) {
    pool.setError(kNullPointerCode, __LINE__, operation);
    return NullHandle;
  }
  const std::uint32_t total = get32(reinterpret_cast<std::uint8_t*>(&h->noCopyLengthWord));
  if (source == Copy::Yes && total > h->sendBuffer.size()) return giveUpFrame(*h);  // never past the buffer
  const int fd = vtnet::fifo::dataSocketOf(*h);
  // Progress is kept here, so the frame goes on once a data socket is there again.
  if (fd < 0) {
    *sent = reported(*h, h->sendProgress);
    return Incomplete;
  }
  while (h->sendProgress < total) {
    const ssize_t n = sendRest(*h, fd, source, data, total);
    if (n > 0) {
      h->sendProgress += static_cast<std::uint32_t>(n);
      if (h->sendProgress >= 4) h->noCopyLengthWordSent = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && vtnet::fifo::isConnectionError(errno)) {
      // The frame is given up whole: a later call starts a new one rather than finishing
      // an old frame on another connection.
      resetSend(*h);
      vtnet::fifo::dropConnection(*h);
      return ConnectionLost;
    }
    *sent = reported(*h, h->sendProgress);
    // Typically a non-blocking socket whose send buffer is full. The frame stays in progress, and
    // the count covers all calls for it so far, not just this one.
    return Incomplete;
  }
  resetSend(*h);
  *sent = reported(*h, total);
  // The result is the frame's size in the configured accounting: for 100 payload bytes, 104 when
  // frames are counted and 100 when payload is.
  return static_cast<std::int32_t>(*sent);
}

// The partial frame goes first, since its remaining bytes cannot arrive on a later connection.
std::int32_t lost(VtSocketFifoSHandle& h, std::uint32_t* received) {
  resetReceive(h);
  *received = 0;
  vtnet::fifo::dropConnection(h);
  return ConnectionLost;
}

// Waits until the deadline for more bytes: 1 readable, 0 time-out, -1 failure.
int waitUntil(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, a mere check for bytes that are there. The upper cap stays
  // one below 0xFFFFFFFF, which would mean waiting without limit.
  const auto limit = std::min<long long>(std::max<long long>(left, 0), 0xFFFFFFFEll);
  return vtnet::fifo::waitReadable(fd, static_cast<std::uint32_t>(limit));
}

// A deadline bounds the whole receive on a blocking socket, not only its first wait.
std::int32_t recvInternal(VtCErrorListPool& pool, VtSocketFifoSHandle* h, std::uint8_t* buffer, std::uint32_t size,
                          std::uint8_t** message, std::uint32_t* received, Copy copy, const char* operation,
                          const Clock::time_point* deadline = nullptr) {
  std::uint32_t ignored = 0;
  if (!received) received = &ignored;
  *received = 0;
  if (!h || (copy == Copy::Yes && !buffer && size) || (copy == Copy::No && !message)) {
    pool.setError(kNullPointerCode, __LINE__, operation);
    return NullHandle;
  }
  // While a message is lent out, receiving would overwrite it; VtSocketFifoAckRecvBuffer ends the
  // loan.
  if (!h->receiveBufferFree) return NotAcknowledged;
  const int fd = vtnet::fifo::dataSocketOf(*h);
  if (fd < 0) return NoLengthWord;
  if (h->receiveProgress == 0) {
    std::uint8_t word[4];
    ssize_t n;
    // Peeking leaves an incomplete length word in the socket. Fewer than 4 bytes can then be
    // reported as NoLengthWord with no state to keep, and the next call looks again.
    do n = ::recv(fd, word, sizeof word, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && vtnet::fifo::isConnectionError(errno))) return lost(*h, received);
    if (n < 4) return NoLengthWord;
    do n = ::recv(fd, word, sizeof word, 0);
    while (n < 0 && errno == EINTR);
    if (n != 4) return lost(*h, received);
    const std::uint32_t total = get32(word);
    // A total outside these limits means that the next frame's start cannot be found, so the
    // stream is given up rather than skipped forward.
    if (total < 4 || total > h->maxFrameLength) {
      resetReceive(*h);
      vtnet::fifo::breakStream(*h, fd);
      return ConnectionLost;
    }
    // Done only between frames and with no loan out, when nothing in the buffer is needed any
    // more.
    settleReceiveBuffer(*h, total);
    h->receiveLength = total;
    h->receiveProgress = 4;
  }
  const std::uint32_t total = h->receiveLength;
  const std::uint32_t handedOut = countsPayload(*h) ? total - 4 : total;
  // The length word is already consumed and remembered, so the caller can repeat the call with a
  // larger buffer and get this same frame.
  if (copy == Copy::Yes && handedOut > size) {
    *received = total;
    pool.setError(fifoCode(9), __LINE__, "VtSocketFifoRecvInternal");
    return TooLarge;
  }
  if (!grow(h->receiveBuffer, std::min<std::size_t>(total, kFirstRoom))) {
    pool.setError(kMemoryCode, __LINE__, "VtSocketFifoRecvInternal");
    return NoMemory;
  }
  // Puts the word back in front of the payload, because with frame counting the caller receives it
  // as part of the message.
  put32(h->receiveBuffer.data(), total);
  // On a non-blocking socket the deadline has no effect: the loop returns Incomplete as soon as
  // nothing is waiting.
  const bool bounded = deadline && vtnet::fifo::isBlocking(fd);
  while (h->receiveProgress < total) {
    if (!roomFor(h->receiveBuffer, h->receiveProgress, total)) {
      *received = reported(*h, h->receiveProgress);
      pool.setError(kMemoryCode, __LINE__, "VtSocketFifoRecvInternal");
      return NoMemory;
    }
    if (bounded) {
      const int ready = waitUntil(fd, *deadline);
      if (ready <= 0) {
        *received = reported(*h, h->receiveProgress);
        // The bytes received so far stay in the buffer, and the next receive goes on from there.
        if (ready == 0) return TimeOut;
        pool.setError(fifoCode(8), __LINE__, operation);
        return WaitFailed;
      }
    }
    // Limited to the frame's end, so that the next frame's length word stays in the socket.
    const std::size_t room = std::min<std::size_t>(total, h->receiveBuffer.size()) - h->receiveProgress;
    // MSG_DONTWAIT keeps a bounded receive from blocking past its deadline should the socket turn
    // out to have nothing after all. The loop then returns to the timed wait.
    const ssize_t n = ::recv(fd, h->receiveBuffer.data() + h->receiveProgress, room, bounded ? MSG_DONTWAIT : 0);
    if (n > 0) {
      h->receiveProgress += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 || vtnet::fifo::isConnectionError(errno)) return lost(*h, received);
    *received = reported(*h, h->receiveProgress);
    return Incomplete;
  }
  // Clears only the counters. The frame's bytes stay in the buffer for the copy or loan below.
  resetReceive(*h);
  const std::uint8_t* start = h->receiveBuffer.data() + (countsPayload(*h) ? 4 : 0);
  if (copy == Copy::No) {
    // The pointer leads into the receive buffer and holds until the loan ends; receives are
    // refused until then.
    h->receiveBufferFree = false;
    *message = const_cast<std::uint8_t*>(start);
  } else if (handedOut) {
    std::memcpy(buffer, start, handedOut);
  }
  *received = handedOut;
  return static_cast<std::int32_t>(handedOut);
}

}  // namespace

// Clears the handle's state only. The sockets are not touched, and a message pointer lent out
// earlier must no longer be used.
void vtnet::fifo::forgetFrames(VtSocketFifoSHandle& h) {
  resetSend(h);
  resetReceive(h);
  h.receiveBufferFree = true;
}

std::int32_t VtSocketFifoSend(VtCErrorListPool& pool, VtSocketFifoSHandle* h, const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t* sent) {
  return sendInternal(pool, h, data, length, sent, Copy::Yes, "VtSocketFifoSend");
}

// The payload is not kept. Until the frame is complete, the caller must leave the data unchanged
// and pass it again on each call.
std::int32_t VtSocketFifoSendNC(VtCErrorListPool& pool, VtSocketFifoSHandle* h, const std::uint8_t* data,
                                std::uint32_t length, std::uint32_t* sent) {
  return sendInternal(pool, h, data, length, sent, Copy::No, "VtSocketFifoSendNC");
}

std::int32_t VtSocketFifoRecv(VtCErrorListPool& pool, VtSocketFifoSHandle* h, std::uint8_t* buffer, std::uint32_t size,
                              std::uint32_t* received) {
  return recvInternal(pool, h, buffer, size, nullptr, received, Copy::Yes, "VtSocketFifoRecv");
}

std::int32_t VtSocketFifoRecvNC(VtCErrorListPool& pool, VtSocketFifoSHandle* h, std::uint8_t** message,
                                std::uint32_t* received) {
  return recvInternal(pool, h, nullptr, 0, message, received, Copy::No, "VtSocketFifoRecvNC");
}

// Harmless without a loan, and a null handle is accepted too.
std::int32_t VtSocketFifoAckRecvBuffer(VtCErrorListPool&, VtSocketFifoSHandle* h) {
  if (h) h->receiveBufferFree = true;
  return Ok;
}

std::int32_t VtSocketFifoRecvTimeOut(VtCErrorListPool& pool, VtSocketFifoSHandle* h, std::uint8_t* buffer,
                                     std::uint32_t size, std::uint32_t* received, std::uint32_t timeLimit) {
  if (received) *received = 0;
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoRecvTimeOut");
    return NullHandle;
  }
  // Taken before the first wait, so that the time spent there counts against the limit for the
  // whole frame.
  const Clock::time_point start = Clock::now();
  const int fd = vtnet::fifo::dataSocketOf(*h);
  if (fd < 0) return ConnectionLost;
  const int ready = vtnet::fifo::waitReadable(fd, timeLimit);
  if (ready < 0) {
    pool.setError(fifoCode(8), __LINE__, "VtSocketFifoRecvTimeOut");
    return WaitFailed;
  }
  if (ready == 0) return TimeOut;
  // Without a limit there is no deadline to compute, and the receive may block until the frame is
  // complete.
  if (timeLimit == 0xFFFFFFFFu)
    return recvInternal(pool, h, buffer, size, nullptr, received, Copy::Yes, "VtSocketFifoRecvTimeOut");
  const Clock::time_point deadline = start + std::chrono::microseconds(timeLimit);
  return recvInternal(pool, h, buffer, size, nullptr, received, Copy::Yes, "VtSocketFifoRecvTimeOut", &deadline);
}

// Consumes nothing from the socket. Ok means that something can be read, which may be less than a
// whole frame or the end of the connection.
std::int32_t VtSocketFifoWaitForMsg(VtCErrorListPool& pool, VtSocketFifoSHandle* h, std::uint32_t timeLimit,
                                    VtSocketFifoWaitCallback callback, void* user) {
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoWaitForMsg");
    return NullHandle;
  }
  const int fd = vtnet::fifo::dataSocketOf(*h);
  if (fd < 0) return ConnectionLost;
  const int ready = vtnet::fifo::waitReadable(fd, timeLimit);
  if (ready < 0) {
    pool.setError(fifoCode(8), __LINE__, "VtSocketFifoWaitForMsg");
    return WaitFailed;
  }
  if (ready == 0) return TimeOut;
  // Runs on the calling thread, before the wait returns. Only a negative result counts as failure.
  if (callback && callback(pool, h, user) < 0) {
    pool.setError(fifoCode(11), __LINE__, "VtSocketFifoWaitForMsg");
    return CallbackFailed;
  }
  return Ok;
}

// Drops the bytes that were waiting when the count was taken; those arriving later stay for the
// next receive.
std::int32_t VtSocketFifoClear(VtCErrorListPool& pool, VtSocketFifoSHandle* h) {
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoClear");
    return NullHandle;
  }
  const int fd = vtnet::fifo::dataSocketOf(*h);
  int waiting = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) return WaitingQueryFailed;
  if (waiting <= 0) return Ok;
  std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(waiting)]);
  if (!scratch) {
    pool.setError(kMemoryCode, __LINE__, "VtSocketFifoClear");
    return NoMemory;
  }
  ssize_t n;
  // MSG_DONTWAIT keeps this from blocking if the counted bytes are no longer there.
  do n = ::recv(fd, scratch.get(), static_cast<std::size_t>(waiting), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // Incomplete also covers a failed read, not only a short one.
  return n == waiting ? Ok : Incomplete;
}
