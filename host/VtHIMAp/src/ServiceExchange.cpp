// Exchange with the local device-access service (see ServiceExchange.h).
#include "ServiceExchange.h"

#include <cstring>
#include <string>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "zpr/win32/registry.hpp"

namespace vthim {
namespace {

using namespace VtNHIM;

// Carries one command to the local service over a FIFO connection opened for that call, and
// returns the payload of the answer. A 16-byte header and the payload go out as two messages, and
// the answer comes back in the same form. The connection is non-blocking; sending and receiving
// poll with their own limits. Callers then pass the reply to serviceResult, which takes out the
// result word and merges the error list that comes with it.
constexpr std::uint32_t kHeaderSize = 16;
constexpr std::uint32_t kSendRetryUs = 10000, kSendLimitUs = 500000;
constexpr std::uint32_t kReceivePollUs = 100000;
// Largest reply payload taken from the service: the biggest record and an error list.
constexpr std::uint32_t kReplyMax = 272 + 65536;

// Owns the connection handle, so early returns close it through the destructor. The success path
// calls release instead, because only that can report a failed close.
struct FifoClient {
  VtCErrorListPool& errors;
  void* handle = nullptr;
  ~FifoClient() {
    if (handle) VtHIMNL_deleteFiFoClientHandle(errors, 0, handle);
  }
  int release() {
    void* h = handle;
    // Cleared before the close, so the destructor does not close the handle a second time, even
    // when closing fails.
    handle = nullptr;
    return VtHIMNL_deleteFiFoClientHandle(errors, 0, h) < 0 ? FifoFailure : Success;
  }
};

int sendAll(FifoClient& fifo, const void* data, std::uint32_t length) {
  for (std::uint32_t waited = 0;; waited += kSendRetryUs) {
    std::uint32_t sent = 0;
    const std::int32_t r =
        VtHIMNL_sendToFiFo(fifo.errors, 0, fifo.handle, static_cast<const std::uint8_t*>(data), length, &sent);
    if (r >= 0) return Success;
    // Only an incomplete send is repeated. With 10 ms steps and a limit of 500 ms there are up to
    // 51 attempts with 50 pauses between them.
    if (r != VtNHIMNLFifo::Incomplete || waited >= kSendLimitUs) return FifoFailure;
    VtNRtosAbstraction::usleep(kSendRetryUs);
  }
}

// One message into buffer; Success with *received, FifoFailure, or MalformedReply when
// nothing came within the wait or the message does not fit.
int receive(FifoClient& fifo, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received,
            std::uint64_t deadline) {
  for (;;) {
    const std::int32_t r = VtHIMNL_recvFromFiFo(fifo.errors, 0, fifo.handle, buffer, size, received);
    if (r >= 0) return Success;
    if (r == VtNHIMNLFifo::TooLarge) return MalformedReply;
    // Nothing yet, or a message only partly arrived: keep waiting.
    if (r != VtNHIMNLFifo::NoData && r != VtNHIMNLFifo::Incomplete) return FifoFailure;
    // Tested after an attempt to read, so a message that is already there is taken even when the
    // deadline has passed.
    if (VtNRtosAbstraction::GetTics64() >= deadline) return MalformedReply;
    VtNRtosAbstraction::usleep(kReceivePollUs);
  }
}

}  // namespace

std::uint32_t serviceReplyWaitMs() {
  if (const char* text = std::getenv("ZPR_HIM_SERVICE_WAIT_MS")) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    // The whole text must be a number from 1 to 3599999: "5000" is taken, while "5s" and "0" fall
    // back to 10000.
    if (end != text && *end == 0 && ms > 0 && ms < 3600000) return static_cast<std::uint32_t>(ms);
  }
  return 10000;
}

int serviceExchange(VtCErrorListPool& errors, std::uint32_t command, const void* payload, std::uint32_t length,
                    std::vector<std::uint8_t>* reply) {
  // The reply vector must come in empty, so a caller cannot reuse one from an earlier exchange
  // without clearing it.
  if (!payload || !reply || !reply->empty()) return NoReply;
  zpr::win32::DWORD endpoint = 0;
  if (!zpr::win32::regReadDword(zpr::win32::HKEY_LOCAL_MACHINE, kServiceKey, kServiceValue, endpoint))
    return NoServiceEndpoint;
  // Declared ahead of the setup calls, so a handle already created is closed if a later setup step
  // fails.
  FifoClient fifo{errors};
  // Non-blocking, so that the wait for the reply is this function's and bounded.
  const std::uint32_t payloadOnly = 1, blocking = 0;
  if (VtHIMNL_createFiFoClientHandle(errors, nullptr, 0, endpoint, &fifo.handle) < 0 ||
      VtHIMNL_setFiFoParameter(errors, 0, fifo.handle, VtNHIMNLFifo::PayloadOnly, &payloadOnly, 4) < 0 ||
      VtHIMNL_setFiFoParameter(errors, 0, fifo.handle, VtNHIMNLFifo::Blocking, &blocking, 4) < 0 ||
      VtHIMNL_applyFifoConfiguration(errors, 0, fifo.handle) < 0)
    return FifoFailure;

  const std::uint32_t header[4] = {command, length, 0, 0};
  if (const int r = sendAll(fifo, header, kHeaderSize)) return r;
  if (const int r = sendAll(fifo, payload, length)) return r;

  // One deadline covers header and body together. At 1000000 tics per second, 10000 ms become
  // 10000 * 1000 = 10000000 tics.
  const std::uint64_t deadline =
      VtNRtosAbstraction::GetTics64() + serviceReplyWaitMs() * (VtNRtosAbstraction::GetTicsPerSecond() / 1000);
  // Twice the header's size, so that a message of up to 32 bytes is still received and then
  // refused by its length.
  std::uint32_t replyHeader[8] = {};
  std::uint32_t received = 0;
  if (const int r =
          receive(fifo, reinterpret_cast<std::uint8_t*>(replyHeader), sizeof replyHeader, &received, deadline))
    return r;
  if (received != kHeaderSize) return MalformedReply;
  const std::uint32_t replyLength = replyHeader[1];
  // Bounds the allocation below, since the length is whatever the answer claims.
  if (replyLength > kReplyMax) return MalformedReply;
  std::vector<std::uint8_t> body;
  try {
    body.resize(replyLength + 1);  // one spare byte tells a longer message apart
  } catch (const std::bad_alloc&) { return OutOfMemory; }
  if (const int r = receive(fifo, body.data(), static_cast<std::uint32_t>(body.size()), &received, deadline)) return r;
  if (received != replyLength) return MalformedReply;
  body.resize(replyLength);
  // The reply is handed over only after a successful close; on every error the caller's vector
  // stays empty.
  if (const int r = fifo.release()) return r;
  *reply = std::move(body);
  return Success;
}

int serviceResult(VtCErrorListPool& errors, const std::vector<std::uint8_t>& reply, std::size_t errorOffset) {
  if (reply.size() < 8) return MalformedReply;
  std::uint32_t words[2];
  std::memcpy(words, reply.data(), sizeof words);
  // The error list is optional. If the first word differs or the reply ends too early, merging is
  // skipped and the result word is still returned.
  if (words[0] == kServiceWord && reply.size() >= errorOffset + 4) {
    std::uint32_t listLength = 0;
    std::memcpy(&listLength, reply.data() + errorOffset, 4);
    // The test above rules out a wrap-around in this subtraction. A reply of 300 bytes with offset
    // 268 leaves room for a list of 28 bytes.
    if (listLength && listLength <= reply.size() - errorOffset - 4) {
      VtHIMSBytes list{listLength, const_cast<std::uint8_t*>(reply.data() + errorOffset + 4)};
      VtHIMS_mergeErrorList(errors, list);
    }
  }
  return static_cast<int>(words[1]);
}

}  // namespace vthim
