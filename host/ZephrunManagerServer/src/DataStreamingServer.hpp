// The manager's side of the data streaming server: starts the program with "/w <token>",
// takes the class factory it hands over (only from the process it started), and makes the
// streaming objects through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "ZPR_DataStreaming/interfaces.hpp"
#include "zpr/com/unknown.hpp"

namespace zpr::manager {

using com::ComPtr;
using com::HRESULT;

class VtCDataStreamingServer {
 public:
  // The program beside the manager's own, unless one is named.
  explicit VtCDataStreamingServer(std::string program = {});
  ~VtCDataStreamingServer();
  VtCDataStreamingServer(const VtCDataStreamingServer&) = delete;
  VtCDataStreamingServer& operator=(const VtCDataStreamingServer&) = delete;

  static VtCDataStreamingServer& instance();

  // A new _RTDataStreaming object (as IDispatch) of the running server.
  HRESULT CreateStreamingObject(ComPtr<com::IDispatch>& out);
  HRESULT EnsureRunning();
  // Lets go of the factory while the thread's bus is there: the instance itself lives until
  // the process's exit handlers, after the bus.
  void Shutdown();
  // A null factory is ignored; a new one replaces the kept one.
  void SetClassFactory(com::IDispatch* factory);

  const std::string& program() const { return program_; }
  pid_t childPid() const { return pid_; }
  int spawns() const { return spawns_; }
  bool hasFactory() const { return static_cast<bool>(factory_); }

  // How long a start waits for the hand-over, in ms (bounded; the child's exit ends it early).
  static inline unsigned handOverWaitMs = 30000;
  // Starts whose program ended before it handed over; this many end the attempts.
  static constexpr int kEarlyExitLimit = 3;

 private:
  void reap();
  bool childAlive();

  ComPtr<com::IDispatch> factory_;
  pid_t pid_ = 0;
  std::string program_;
  int spawns_ = 0;
  bool exited_early_ = false;
  // While a start waits for its hand-over: whether it has come, and the wait's end.
  std::shared_ptr<bool> starting_;
  std::chrono::steady_clock::time_point startDeadline_;
};

}  // namespace zpr::manager
