// What zprrun reaches of a network board's frame beside its engine: the simulation state
// (simState and lastSimState, found by name in the model's TRZ) and the timer task's
// overrun handling. The network road moves 8 bytes at a board address and no fewer, so a
// 32-bit word is written together with the word after it, as read just before.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "overrun.hpp"
#include "session.hpp"

namespace zprrun {

class RemoteSimulation {
 public:
  // Nullopt with a reason when the TRZ cannot be read or names no simState and lastSimState.
  static std::optional<RemoteSimulation> find(EngineSession& session, const std::string& trz, std::string& why);

  // -1 when the board does not answer.
  int requested() const;
  int acted() const;
  // Writes the request and waits until the frame has acted on it; false when it has not
  // within the timeout, or when it stopped the simulation instead.
  bool requestAndWait(int state, std::chrono::milliseconds timeout) const;

 private:
  RemoteSimulation(EngineSession& session, std::uint32_t simState, std::uint32_t lastSimState)
      : session_(&session), simState_(simState), lastSimState_(lastSimState) {}
  EngineSession* session_;
  std::uint32_t simState_, lastSimState_;
};

// The overrun handling written and the overrun count read as over the bus (overrun.hpp).
bool applyOverrunRemote(EngineSession& session, const TaskPointers& at, const OverrunHandling& handling,
                        std::string& why);
std::optional<std::uint32_t> overrunCountRemote(EngineSession& session, const TaskPointers& at);
std::optional<OverrunFields> readOverrunRemote(EngineSession& session, const TaskPointers& at);

}  // namespace zprrun
