// The process's handle registry: every void* handle of the library points to a node of one
// doubly linked list. A handle is used only after it was found by walking the list, so a
// stale or forged pointer is never dereferenced. All of it runs under the API lock.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMAp/VtHIMEvents.h"

namespace vthim {

class BoardClient;

struct DeviceData {
  std::uint32_t deviceId = 0;  // assigned by the local service
  std::uint32_t address = 0;   // board IPv4, network byte order
  std::shared_ptr<BoardClient> client;
};

// Parameter ids of filters run from 1 to 17; lists are the address list (6 and 10) and
// those of 13, 14 and 15.
struct FilterData {
  std::uint32_t kind = 0;
  bool applied = false;
  std::array<bool, 18> set{};
  std::array<std::uint32_t, 18> value{};
  std::array<std::string, 18> text;
  std::vector<std::uint32_t> addresses, list13, list14, list15;
};

struct AccessData {
  std::uint32_t key = 0;
  void* device = nullptr;
  std::uint32_t application = 0;
};

// The wake-up of a waiting receiver: set while the queue is not empty. Shared, so that a
// receiver waiting outside the API lock keeps it when the client goes meanwhile.
struct EventSignal {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
  bool closed = false;
  void raise(bool value) {
    {
      std::lock_guard hold(lock);
      set = value;
    }
    if (value) changed.notify_all();
  }
};

struct EventClientData {
  FilterData filter;  // a copy of the filter the client was made from
  void* fifo = nullptr;
  std::uint32_t fifoAddress = 0;
  bool registered = false;
  std::vector<VtHIMSDeviceInfo> lastList;
  std::deque<std::unique_ptr<VtCCnHIMEvent>> queue;
  std::shared_ptr<EventSignal> signal = std::make_shared<EventSignal>();
  std::uint32_t subKind() const { return filter.set[11] ? filter.value[11] : 0; }
};

struct HandleNode {
  HandleNode* next = nullptr;
  HandleNode* prev = nullptr;
  std::uint32_t tick = 0;
  std::uint32_t serial = 0;
  std::uint32_t kind = 0;
  std::unique_ptr<DeviceData> device;
  std::unique_ptr<FilterData> filter;
  std::unique_ptr<AccessData> access;
  std::unique_ptr<EventClientData> events;
};

// Recursive for its owner thread.
std::recursive_mutex& apiLock();

// Appends a new node of the kind: Success, RegistryTooLong or OutOfMemory.
int addHandle(std::uint32_t kind, HandleNode** node);
// Success (node set), NullOrNotFound, RegistryBroken or RegistryTooLong.
int findHandle(const void* handle, HandleNode** node);
void removeHandle(HandleNode* node);

// The first node of the registry (walk with next, under the API lock).
HandleNode* firstHandle();

// Found and of the kind: Success, WrongHandleKind or a findHandle result.
int findHandleOfKind(const void* handle, std::uint32_t kind, HandleNode** node);

}  // namespace vthim
