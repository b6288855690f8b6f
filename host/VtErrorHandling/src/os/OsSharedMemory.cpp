// Named shared memory of the operating-system layer.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "SharedSegment.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

constexpr std::size_t kMaxNameLength = 247;

// Guards the map below; hold it for every use of views().
std::mutex gViewsMutex;
// Maps each view address to the segment that owns it. A segment stays open for as long as its
// entry exists.
std::map<void*, std::unique_ptr<vterr::os::SharedSegment>>& views() {
  static std::map<void*, std::unique_ptr<vterr::os::SharedSegment>> all;
  return all;
}

}  // namespace

namespace VtNRtosAbstraction {

// Returns null for a missing or too long name, a zero size or a failed open. A nonzero create also
// allows a new object; otherwise it must already exist.
void* allocateSharedMemory(VtCErrorListPool&, const char* name, unsigned long size, unsigned char create) {
  if (!name || std::strlen(name) > kMaxNameLength || size == 0) return nullptr;
  const std::string objectName = vterr::os::objectName("shm", name);
  auto segment = vterr::os::SharedSegment::open(
      objectName, size,
      create ? vterr::os::SharedSegment::Mode::CreateOrAttach : vterr::os::SharedSegment::Mode::AttachOnly);
  if (!segment) return nullptr;
  void* view = segment->data();
  std::lock_guard<std::mutex> guard(gViewsMutex);
  views()[view] = std::move(segment);
  return view;
}

// Only the address in *view identifies the segment; the other arguments are ignored. An unknown
// address is left as it is.
void freeSharedMemory(VtCErrorListPool&, const char*, unsigned long, unsigned char, unsigned char** view) {
  if (!view || !*view) return;
  // Declared outside the block so that the segment is destroyed after the mutex has been released.
  std::unique_ptr<vterr::os::SharedSegment> segment;
  {
    std::lock_guard<std::mutex> guard(gViewsMutex);
    auto it = views().find(*view);
    if (it == views().end()) return;
    segment = std::move(it->second);
    views().erase(it);
  }
  *view = nullptr;
}

}  // namespace VtNRtosAbstraction
