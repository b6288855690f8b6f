// The host-wide lock of the engine's pipes: one named mutex for all processes, so that
// requests and replies of different callers never interleave on a pipe.
#pragma once

namespace vtzpr {

inline constexpr const char* kRpcMutexName = "VTZephrunManagerServerRPC";
inline constexpr long kRpcMutexWaitMs = 5000;
// Tests that run host programs of their own name the mutex of those programs here, so that
// parallel test processes never meet on it.
inline constexpr const char* kRpcMutexEnv = "ZPR_RPC_MUTEX";

// Holds the mutex for one remote call; `held()` is false when it could not be had in time.
class RpcCallLock {
 public:
  RpcCallLock();
  ~RpcCallLock();
  RpcCallLock(const RpcCallLock&) = delete;
  RpcCallLock& operator=(const RpcCallLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The mutex's users are the engine clients of this process: the first opens it on its first
// call, the last to go closes it again, and with the last process's view its named object
// goes too (a process that dies leaves it to the next opener to clear).
void rpc_lock_user_added();
void rpc_lock_user_gone();

// Seams for tests: another name keeps parallel test processes apart, a shorter wait keeps
// the time-out test short. Both act on the next opening of the mutex; null / 0 restore.
void rpc_lock_set_name(const char* name);
void rpc_lock_set_wait_ms(long ms);
const char* rpc_lock_name();

}  // namespace vtzpr
