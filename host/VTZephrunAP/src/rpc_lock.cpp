#include "rpc_lock.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace vtzpr {
namespace {

std::string defaultName() {
  const char* name = std::getenv(kRpcMutexEnv);
  return name && *name ? name : kRpcMutexName;
}

struct LockState {
  std::mutex guard;
  std::string name = defaultName();
  long waitMs = kRpcMutexWaitMs;
  void* mutex = nullptr;  // opened on the first call of a user, closed when the last goes
  long users = 0;
};

// Never destroyed: clients with static lifetime may still go after other statics.
LockState& lockState() {
  static LockState* s = new LockState;
  return *s;
}

void* openedMutex(long& waitMs) {
  LockState& s = lockState();
  std::lock_guard g(s.guard);
  waitMs = s.waitMs;
  if (!s.mutex && VtNRtosAbstraction::initMutex(&s.mutex, s.name.c_str()) != 0) s.mutex = nullptr;
  return s.mutex;
}

}  // namespace

RpcCallLock::RpcCallLock() {
  long waitMs = 0;
  void* mutex = openedMutex(waitMs);
  if (!mutex) return;
  // A holder that died leaves the mutex to the next waiter, which is told so (-1) and finds
  // it released: waiting on for the rest of the time takes it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      held_ = VtNRtosAbstraction::tryLockMutex(&mutex) == 0;
      return;
    }
    if (VtNRtosAbstraction::lockMutex(&mutex, static_cast<long>(left.count())) == 0) {
      held_ = true;
      return;
    }
  }
}

RpcCallLock::~RpcCallLock() {
  if (!held_) return;
  void* mutex = nullptr;
  {
    std::lock_guard g(lockState().guard);
    mutex = lockState().mutex;
  }
  if (mutex) VtNRtosAbstraction::unlockMutex(&mutex);
}

void rpc_lock_user_added() {
  std::lock_guard g(lockState().guard);
  ++lockState().users;
}

void rpc_lock_user_gone() {
  LockState& s = lockState();
  std::lock_guard g(s.guard);
  if (s.users > 0 && --s.users == 0 && s.mutex) {
    VtNRtosAbstraction::deleteMutex(&s.mutex);
    s.mutex = nullptr;
  }
}

void rpc_lock_set_name(const char* name) {
  LockState& s = lockState();
  std::lock_guard g(s.guard);
  if (s.mutex) VtNRtosAbstraction::deleteMutex(&s.mutex);
  s.mutex = nullptr;
  s.name = name ? name : defaultName();
}

void rpc_lock_set_wait_ms(long ms) {
  std::lock_guard g(lockState().guard);
  lockState().waitMs = ms > 0 ? ms : kRpcMutexWaitMs;
}

const char* rpc_lock_name() {
  std::lock_guard g(lockState().guard);
  return lockState().name.c_str();
}

}  // namespace vtzpr
