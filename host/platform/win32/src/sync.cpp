// Mutexes, events and ticks.
#include "zpr/win32/sync.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace zpr::win32 {

namespace {
// Kept per thread, so a failure in one thread does not overwrite the code another is about to
// read.
thread_local DWORD lastError = 0;
}

// The base of what a HANDLE points to. WaitForSingleObject works through wait, whatever the kind,
// while the calls for one kind check it with dynamic_cast, which also turns a null handle into
// null.
struct KernelObject {
  virtual ~KernelObject() = default;
  virtual DWORD wait(DWORD timeoutMs) = 0;
};

namespace {

class Mutex final : public KernelObject {
 public:
  explicit Mutex(void* handle) : handle_(handle) {}
  ~Mutex() override { VtNRtosAbstraction::deleteMutex(&handle_); }
  DWORD wait(DWORD timeoutMs) override {
    const long ms = timeoutMs == INFINITE ? -1 : long(timeoutMs);
    switch (VtNRtosAbstraction::lockMutexAbandonable(&handle_, ms)) {
      case 0: return WAIT_OBJECT_0;
      case 1: return WAIT_ABANDONED;
      default: return WAIT_TIMEOUT;
    }
  }
  bool release() { return VtNRtosAbstraction::unlockMutex(&handle_) == 0; }

 private:
  void* handle_;
};

class Event final : public KernelObject {
 public:
  Event(bool manual, bool state) : manual_(manual), state_(state) {}
  // The predicate guards against spurious wake-ups and lets a wait of 0 ms simply test the state.
  // An auto-reset event is cleared under the same lock that saw it set, so one SetEvent lets one
  // waiter through.
  DWORD wait(DWORD timeoutMs) override {
    std::unique_lock lock(m_);
    auto ready = [&] { return state_; };
    if (timeoutMs == INFINITE) cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return WAIT_TIMEOUT;
    if (!manual_) state_ = false;
    return WAIT_OBJECT_0;
  }
  void set(bool on) {
    std::lock_guard lock(m_);
    state_ = on;
    // A manual-reset event stays set and frees all waiters; with auto-reset just one could pass,
    // so waking one is enough.
    if (on) manual_ ? cv_.notify_all() : cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool state_;
};

}  // namespace

HANDLE CreateMutex(void*, bool initialOwner, const char* name) {
  void* handle = nullptr;
  if (VtNRtosAbstraction::initMutex(&handle, name) != 0) {
    lastError = 5;
    return nullptr;
  }
  auto* m = new Mutex(handle);
  // With initialOwner the call waits without limit until the mutex is owned, so it can block while
  // another holds it.
  if (initialOwner) m->wait(INFINITE);
  lastError = 0;
  return m;
}

bool ReleaseMutex(HANDLE h) {
  auto* m = dynamic_cast<Mutex*>(h);
  if (!m || !m->release()) {
    lastError = m ? ERROR_NOT_OWNER : ERROR_INVALID_HANDLE_;
    return false;
  }
  return true;
}

HANDLE CreateEvent(void*, bool manualReset, bool initialState, const char* name) {
  if (name) {
    lastError = 50;  // ERROR_NOT_SUPPORTED: the servers use unnamed events only
    return nullptr;
  }
  return new Event(manualReset, initialState);
}

bool SetEvent(HANDLE h) {
  auto* e = dynamic_cast<Event*>(h);
  if (e) e->set(true);
  return e != nullptr;
}

bool ResetEvent(HANDLE h) {
  auto* e = dynamic_cast<Event*>(h);
  if (e) e->set(false);
  return e != nullptr;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
  if (!h) {
    lastError = ERROR_INVALID_HANDLE_;
    return WAIT_FAILED;
  }
  return h->wait(timeoutMs);
}

// Deletes the object at once, with no reference count: nobody may still be waiting on the handle
// or use it afterwards.
bool CloseHandle(HANDLE h) {
  if (!h) return false;
  delete h;
  return true;
}

DWORD GetLastError() { return lastError; }

namespace {
std::uint64_t monotonicMs() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
std::atomic<std::uint64_t> tickOffset{0};
}  // namespace

// Cutting the 64-bit sum to 32 bits gives the wrap. With ticks set to 0xFFFFFFF0, the count 32 ms
// later is 0x10, and tickDifference still yields 0x20 = 32.
DWORD GetTickCount() { return DWORD(monotonicMs() + tickOffset.load()); }

// The subtraction may go below zero; unsigned arithmetic wraps, and adding the clock again in
// GetTickCount cancels it out.
void setTickCountNow(DWORD ticks) { tickOffset = std::uint64_t(ticks) - monotonicMs(); }

void Sleep(DWORD ms) {
  if (ms == 0) sched_yield();
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace zpr::win32
