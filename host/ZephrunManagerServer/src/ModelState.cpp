#include "ModelState.hpp"

#include <algorithm>

#include "HardwareAccess.hpp"
#include "trz.hpp"

namespace zpr::manager {

namespace {

using com::FAILED;

enum : std::uint32_t { kSimStop = 0, kSimRun = 2 };
enum : std::uint32_t { kOverrunStops = 1, kOverrunQueues = 2 };

// The field a published pointer leads to; nullopt when the frame has not published it.
std::optional<std::uint32_t> field(VtCHardwareAccess& board, std::uint32_t pointer) {
  std::uint32_t at = 0, value = 0;
  if (pointer == 0 || FAILED(board.ReadWord(nullptr, pointer, at)) || at == 0 || at % 4 != 0) return std::nullopt;
  if (FAILED(board.ReadWord(nullptr, at, value))) return std::nullopt;
  return value;
}

// A queue to suggest after one overflowed: room for a stall five times as long.
std::uint32_t longerQueue(std::uint32_t limit) { return std::max<std::uint32_t>(limit * 5, 20); }

}  // namespace

std::optional<ModelState> ModelState::find(const std::string& trz) {
  zprdaq::Trz image;
  if (!image.load(trz).empty()) return std::nullopt;
  zprdaq::Signal sim;
  if (!image.find("simState", sim).empty() || sim.levels != 0) return std::nullopt;
  ModelState m;
  m.simState_ = sim.address;
  m.trz_ = trz;
  zprdaq::Signal type, limit, count, flag;
  if (image.find("Timer Task 1/Overrun check", type).empty() && type.levels == 1 &&
      image.find("Timer Task 1/Overrun limit", limit).empty() && limit.levels == 1 &&
      image.find("Timer Task 1/Overrun count", count).empty() && count.levels == 1) {
    m.overrunType_ = type.address;
    m.overrunLimit_ = limit.address;
    m.overrunCount_ = count.address;
  }
  if (image.find("rtk_overrun_flag", flag).empty() && flag.levels == 0) m.overrunFlag_ = flag.address;
  return m;
}

std::string ModelState::notRunning(VtCHardwareAccess& board, const std::string& name) const {
  std::uint32_t state = kSimRun;
  // Paused is a host's choice that it ends itself (a client may start sequences first).
  if (FAILED(board.ReadWord(nullptr, simState_, state)) || state != kSimStop) return {};
  std::string why = "stopped by the host or by the model itself";
  const auto type = field(board, overrunType_);
  const auto limit = field(board, overrunLimit_);
  const auto count = field(board, overrunCount_);
  // A queue's overflow leaves only the frame's flag: its count holds the queued ones too.
  std::uint32_t flag = 0;
  const bool flagged = overrunFlag_ != 0 && !FAILED(board.ReadWord(nullptr, overrunFlag_, flag)) && flag != 0;
  const std::string zprboard = "'zprboard overrun " + name + " --trz " + trz_;
  if (type && count && *type == kOverrunStops && *count > 0)
    why = "stopped on a timer task overrun (" + std::to_string(*count) +
          " counted): the task's overrun handling is to stop the model. On a busy host let it count or queue late "
          "steps with " + zprboard + " queue:20'";
  else if (type && limit && count && *type == kOverrunQueues && flagged)
    why = "stopped on a timer task overrun: more than " + std::to_string(*limit) +
          " late releases were queued (" + std::to_string(*count) +
          " counted), the most the task's overrun handling queues. On a busy host let it queue more or only count "
          "them with " + zprboard + " queue:" + std::to_string(longerQueue(*limit)) + "' or " + zprboard + " count'";
  return "The model of the board '" + name + "' is stopped (" + why +
         "): sequences do not run while it does not. Start it again with 'zprboard sim " + name + " run'.";
}

}  // namespace zpr::manager
