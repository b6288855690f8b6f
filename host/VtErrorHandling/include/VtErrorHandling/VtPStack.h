// A fixed-capacity stack of pointers with its own lock, shared by the error lists, the error
// manager and the exception record. Every push and pop waits for the lock at most the
// library's lock timeout (5000 ms).
#pragma once

#include <atomic>
#include <memory>
#include <new>

#include "VtErrorHandlingApi.h"
#include "VtNRtosAbstraction.h"

namespace VtNErrorManager {
// The bounded wait of the library's locks, in ms (5000). Tests shorten it.
VTERR_API long getLockTimeout();
VTERR_API void setLockTimeout(long milliseconds);
}  // namespace VtNErrorManager

template <class T>
class VtPStack {
 public:
  explicit VtPStack(long capacity) : capacity_(capacity < 1 ? 1 : capacity) {
    elements_.reset(new (std::nothrow) T[static_cast<std::size_t>(capacity_)]());
    if (elements_) VtNRtosAbstraction::initMutex(&mutex_, nullptr);
  }
  VtPStack(const VtPStack&) = delete;
  VtPStack& operator=(const VtPStack&) = delete;
  // Releases the array and the lock; the pointed-to objects are not its to destroy.
  virtual ~VtPStack() {
    if (mutex_) VtNRtosAbstraction::deleteMutex(&mutex_);
  }

  // -1 when the lock was not obtained, 0 when full (not stored), else the new count.
  long push(T element) {
    if (!mutex_ || VtNRtosAbstraction::lockMutex(&mutex_, VtNErrorManager::getLockTimeout()) != 0) return -1;
    long result = 0;
    const long count = count_.load(std::memory_order_relaxed);
    if (count < capacity_) {
      elements_[static_cast<std::size_t>(count)] = element;
      count_.store(count + 1, std::memory_order_release);
      result = count + 1;
    }
    VtNRtosAbstraction::unlockMutex(&mutex_);
    return result;
  }

  // -1 when the lock was not obtained, 0 when empty, else the count before the pop.
  long pop(T& element) {
    if (!mutex_ || VtNRtosAbstraction::lockMutex(&mutex_, VtNErrorManager::getLockTimeout()) != 0) return -1;
    long result = 0;
    const long count = count_.load(std::memory_order_relaxed);
    if (count > 0) {
      result = count;
      element = elements_[static_cast<std::size_t>(count - 1)];
      count_.store(count - 1, std::memory_order_release);
    }
    VtNRtosAbstraction::unlockMutex(&mutex_);
    return result;
  }

  // A snapshot for callers that only look (read without the lock).
  long getCount() const { return count_.load(std::memory_order_acquire); }
  long getCapacity() const { return capacity_; }
  bool isUsable() const { return mutex_ != nullptr; }

 private:
  long capacity_;
  std::atomic<long> count_{0};
  std::unique_ptr<T[]> elements_;
  void* mutex_ = nullptr;
};
