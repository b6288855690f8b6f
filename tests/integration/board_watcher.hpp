// The board-list watcher of one board: made while the board is there, it sees the board in
// its rounds until the board goes, which it tells with a board-gone event.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMAp/VtHIMEvents.h"

namespace boardwatch {

class GoneWatcher {
 public:
  // address: the board's, in network byte order.
  explicit GoneWatcher(std::uint32_t address) : pool_(3, 20, 4, 300, 0) {
    std::uint32_t size = 4, one = 1, zero = 0;
    ok_ = VtHIM_createFilter(pool_, &filter_, 2) == 0;
    for (const auto& [parameter, word] : {std::pair{11u, &one}, {8u, &one}, {9u, &zero}, {6u, &address}})
      ok_ = ok_ && VtHIM_setFilterParameter(pool_, filter_, parameter, &size, word) == 0;
    ok_ =
        ok_ && VtHIM_applyFilter(pool_, filter_) == 0 && VtHIM_createEventClientHandle(pool_, filter_, &watcher_) == 0;
  }
  ~GoneWatcher() {
    if (watcher_) VtHIM_deleteEventClientHandle(pool_, watcher_);
    if (filter_) VtHIM_deleteFilter(pool_, filter_);
  }
  GoneWatcher(const GoneWatcher&) = delete;
  GoneWatcher& operator=(const GoneWatcher&) = delete;

  bool ok() const { return ok_; }

  // Whether the board-gone event came within the limit.
  bool gone(std::chrono::seconds limit = std::chrono::seconds(120)) {
    VtCHIMEventPacket packet(pool_);
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      std::uint32_t code = 0;
      if (VtHIM_receiveEvent(pool_, watcher_, packet, 1000) == 0 && packet.getParameter(pool_, 4, code) == 0 &&
          code == VtNHIMEvents::BoardGone)
        return true;
    }
    return false;
  }

 private:
  VtCErrorListPool pool_;
  void* filter_ = nullptr;
  void* watcher_ = nullptr;
  bool ok_ = false;
};

}  // namespace boardwatch
