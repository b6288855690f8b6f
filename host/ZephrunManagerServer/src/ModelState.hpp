// Whether the board's model runs, as zprrun tells it: the frame's requested simulation state
// (simState), the timer task's overrun record and the frame's overrun flag, found by name in
// the model's TRZ. A stopped model steps no sequence: a sequence started on it would sit in
// Running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zpr::manager {

class VtCHardwareAccess;

class ModelState {
 public:
  // The variables' addresses from the TRZ; nullopt when the file has no frame state (the
  // model's state is then not known and nothing is refused on it).
  static std::optional<ModelState> find(const std::string& trz);

  // What stopped the model and how to start it, in the client's words; empty while it is
  // not stopped (paused, or unreadable, too).
  std::string notRunning(VtCHardwareAccess& board, const std::string& boardName) const;

 private:
  std::uint32_t simState_ = 0;
  // The task's published pointers to its overrun handling and count (0: not in the TRZ).
  std::uint32_t overrunType_ = 0, overrunLimit_ = 0, overrunCount_ = 0;
  // The frame's own flag that an overrun handling stopped the model (0: not in the TRZ).
  std::uint32_t overrunFlag_ = 0;
  std::string trz_;
};

}  // namespace zpr::manager
