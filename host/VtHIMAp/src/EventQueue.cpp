// An event client's queue: the newest 1000 events, oldest first.
#include <new>

#include "EventClients.h"

namespace vthim {

int queueEvent(EventClientData& client, std::unique_ptr<VtCCnHIMEvent> event) {
  if (!event) return VtNHIM::OutOfMemory;
  if (client.queue.size() >= VtNHIMEvents::QueueLimit) client.queue.pop_front();
  try {
    client.queue.push_back(std::move(event));
  } catch (const std::bad_alloc&) { return VtNHIM::EventNotQueued; }
  client.signal->raise(true);
  return VtNHIM::Success;
}

}  // namespace vthim
