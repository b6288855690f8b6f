// Event clients: made from an applied filter, with a FIFO server that the local service
// forwards the board's events to (accepting the loopback peer only), registered with the
// service; their queues are filled by the background threads (EventThreads.cpp).
#include <chrono>
#include <cstring>
#include <new>

#include "EventClients.h"
#include "EventRegistration.h"
#include "Filters.h"
#include "HostIdentity.h"
#include "ServiceExchange.h"
#include "VtOncRpc/VtHIMNLFifo.h"

using namespace vthim;
using namespace VtNHIM;

namespace {

// Keeps each event client as a node that owns a filter copy, a loopback FIFO, a queue and a
// signal. Creation opens the FIFO, then either registers its address with the service or, for
// sub-kind 1, runs a first watcher round; a failed FIFO or registration is undone by dropClient.
// Receiving takes the oldest queued event. The API lock guards nodes and queues, and receiving
// looks the handle up again after its wait, since another thread may have deleted the client.
constexpr std::size_t kPlainErrorOffset = 8;  // {272, result, length, list}

void closeFifo(VtCErrorListPool& errors, EventClientData& c) {
  if (c.fifo) VtHIMNL_deleteFiFoServerHandle(errors, 0, c.fifo);
  c.fifo = nullptr;
}

// Tears a client down and deletes its node; under the API lock.
void dropClient(VtCErrorListPool& errors, HandleNode* node) {
  EventClientData& c = *node->events;
  // registered becomes true only once the service has accepted the client, so dropping one whose
  // registration failed sends nothing. A failed deregistration does not stop the local teardown.
  if (c.fifo && c.registered && c.subKind() != 1) {
    const std::uint32_t request[2] = {kServiceWord, c.fifoAddress};
    std::vector<std::uint8_t> reply;
    if (serviceExchange(errors, CmdDeregisterEvents, request, sizeof request, &reply) == Success)
      serviceResult(errors, reply, kPlainErrorOffset);
  }
  closeFifo(errors, c);
  c.lastList.clear();
  c.queue.clear();
  {
    // A receiver may be waiting on this signal without the API lock; set ends its wait, and it
    // then finds the handle gone. removeHandle comes last because c refers into the node.
    std::lock_guard hold(c.signal->lock);
    c.signal->closed = true;
    c.signal->set = true;
  }
  c.signal->changed.notify_all();
  removeHandle(node);
}

int openFifo(VtCErrorListPool& errors, EventClientData& c) {
  // Only the local service on the loopback may deliver events.
  if (VtHIMNL_createFiFoServerHandle(errors, "127.0.0.1", 0, VtNHIMNLFifo::KindSocketFifo, &c.fifo) != 0)
    return FifoFailure;
  const std::uint32_t one = 1, zero = 0;
  std::uint32_t size = sizeof c.fifoAddress;
  // Non-blocking matters because the reader thread drains the FIFO under the API lock: a blocking
  // read would hold up the other calls.
  if (VtHIMNL_setFiFoParameter(errors, 0, c.fifo, VtNHIMNLFifo::PayloadOnly, &one, 4) != 0 ||
      VtHIMNL_setFiFoParameter(errors, 0, c.fifo, VtNHIMNLFifo::Blocking, &zero, 4) != 0 ||
      VtHIMNL_applyFifoConfiguration(errors, 0, c.fifo) != 0 ||
      VtHIMNL_getFiFoParameter(errors, 0, c.fifo, VtNHIMNLFifo::FifoAddress, &c.fifoAddress, &size) != 0)
    return FifoFailure;
  return Success;
}

// Command 5 for a board-event or device-search client.
int registerClient(VtCErrorListPool& errors, HandleNode* node) {
  EventClientData& c = *node->events;
  VtHIMSRequester requester{};
  if (const int r = buildRequester(&requester)) return r;
  std::uint32_t deviceId = 0, deviceSerial = 0;
  if (c.filter.set[FpDevice]) {
    void* device = nullptr;
    std::memcpy(&device, c.filter.text[FpDevice].data(), sizeof device);
    HandleNode* deviceNode = nullptr;
    // The device may have been deleted since the filter was applied. Sub-kind 2 cannot do without
    // it.
    const int r = findHandleOfKind(device, KindDevice, &deviceNode);
    if (r != Success && c.subKind() == 2) return r;
    if (r == Success) {
      deviceId = deviceNode->device->deviceId;
      deviceSerial = deviceNode->serial;
    }
  }
  const std::vector<std::uint8_t> record =
      eventRegistration(c.filter, deviceId, deviceSerial, requester, c.fifoAddress);
  std::vector<std::uint8_t> reply;
  if (const int r =
          serviceExchange(errors, CmdRegisterEvents, record.data(), static_cast<std::uint32_t>(record.size()), &reply))
    return r;
  if (reply.empty()) return NoReply;
  if (const int r = serviceResult(errors, reply, kPlainErrorOffset)) return r;
  c.registered = true;
  return Success;
}

}  // namespace


int VtHIM_createEventClientHandle(VtCErrorListPool& errors, void* filter, void** handle) {
  if (!handle) return NullOrNotFound;
  *handle = nullptr;
  std::unique_lock lock(apiLock());
  startEventThreads();
  HandleNode* filterNode = nullptr;
  if (const int r = findHandle(filter, &filterNode)) return r;
  if (filterNode->kind != KindFilter || !filterNode->filter) return WrongFilterKind;
  if (!filterNode->filter->applied) return FilterNotApplied;

  HandleNode* node = nullptr;
  auto data = std::unique_ptr<EventClientData>(new (std::nothrow) EventClientData);
  if (!data || addHandle(KindEventClient, &node) != Success) return FilterNotApplied;
  try {
    // The client works on its own copy, so deleting the filter handle later does not affect it.
    data->filter = *filterNode->filter;
  } catch (const std::bad_alloc&) {
    removeHandle(node);
    return FilterNotApplied;
  }
  node->events = std::move(data);
  if (openFifo(errors, *node->events) != Success) {
    dropClient(errors, node);
    return FifoFailure;
  }
  if (node->events->subKind() == 1) {
    // watcherRound takes the API lock itself, so it must be free here. As lastList is still empty,
    // the boards found are queued as appeared; a failed round is ignored, since the watcher thread
    // tries again.
    lock.unlock();
    watcherRound(node);
    *handle = node;
    return Success;
  }
  if (const int r = registerClient(errors, node)) {
    dropClient(errors, node);
    return r;
  }
  *handle = node;
  return Success;
}

int VtHIM_deleteEventClientHandle(VtCErrorListPool& errors, void* handle) {
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(handle, KindEventClient, &node)) return r == NullOrNotFound ? WrongHandleKind : r;
  if (!node->events) {
    removeHandle(node);
    return Success;
  }
  dropClient(errors, node);
  return Success;
}

int VtHIM_receiveEvent(VtCErrorListPool& errors, void* handle, VtCHIMEventPacket& packet, std::uint32_t timeOutMs) {
  std::unique_lock lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(handle, KindEventClient, &node)) return r == NullOrNotFound ? WrongHandleKind : r;
  if (!node->events) return NullOrNotFound;
  if (timeOutMs > 0 && node->events->queue.empty()) {
    // The shared pointer keeps the signal alive if the client is deleted during the wait. The API
    // lock must be released, because queueEvent runs under it and no event could arrive otherwise.
    const std::shared_ptr<EventSignal> signal = node->events->signal;
    lock.unlock();
    {
      std::unique_lock wait(signal->lock);
      signal->changed.wait_for(wait, std::chrono::milliseconds(timeOutMs), [&] { return signal->set; });
    }
    lock.lock();
    if (const int r = findHandleOfKind(handle, KindEventClient, &node))
      return r == NullOrNotFound ? WrongHandleKind : r;
    if (!node->events) return NullOrNotFound;
  }
  EventClientData& c = *node->events;
  if (c.queue.empty()) return NothingFound;
  std::unique_ptr<VtCCnHIMEvent> event = std::move(c.queue.front());
  c.queue.pop_front();
  // Lowered only when the last event leaves: with two queued, the first call leaves the signal set
  // and the second clears it, so that the next wait really waits.
  if (c.queue.empty()) c.signal->raise(false);
  unsigned long size = 0;
  unsigned char* bytes = event->serialize(size);
  // A failed serialize gives null bytes, which createEventData answers with -1, so that case ends
  // as OutOfMemory too.
  const int made = packet.createEventData(errors, bytes, size);
  std::free(bytes);
  return made == 0 ? Success : OutOfMemory;
}
