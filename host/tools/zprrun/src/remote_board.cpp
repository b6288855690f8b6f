#include "remote_board.hpp"

#include <thread>

#include "trz.hpp"
#include "zpr/board_frame.hpp"

namespace zprrun {
namespace {

using namespace std::chrono_literals;

// Board words are little-endian: the word at the address is the low half of the 8 bytes.
std::optional<std::uint32_t> read32(EngineSession& s, std::uint32_t address) {
  std::uint64_t bits = 0;
  if (s.readBytes8(address, bits) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(bits);
}

bool write32(EngineSession& s, std::uint32_t address, std::uint32_t value) {
  std::uint64_t bits = 0;
  if (s.readBytes8(address, bits) != 0) return false;
  return s.writeBytes8(address, (bits & 0xFFFFFFFF00000000ull) | value) == 0;
}

// The field a published pointer leads to.
std::optional<std::uint32_t> field(EngineSession& s, std::uint32_t pointer) {
  auto at = read32(s, pointer);
  if (!at || *at == 0 || *at % 4 != 0) return std::nullopt;
  return at;
}

}  // namespace

std::optional<RemoteSimulation> RemoteSimulation::find(EngineSession& session, const std::string& trz,
                                                        std::string& why) {
  zprdaq::Trz image;
  if (trz.empty()) return why = "without --trz the model's simulation state is not known", std::nullopt;
  if (why = image.load(trz); !why.empty()) return std::nullopt;
  zprdaq::Signal request, acted;
  if (why = image.find("simState", request); !why.empty()) return why = trz + ": " + why, std::nullopt;
  if (why = image.find("lastSimState", acted); !why.empty()) return why = trz + ": " + why, std::nullopt;
  if (request.levels != 0 || acted.levels != 0) return why = trz + ": simState is not a plain variable", std::nullopt;
  return RemoteSimulation(session, request.address, acted.address);
}

int RemoteSimulation::requested() const {
  auto v = read32(*session_, simState_);
  return v ? static_cast<int>(*v) : -1;
}

int RemoteSimulation::acted() const {
  auto v = read32(*session_, lastSimState_);
  return v ? static_cast<int>(*v) : -1;
}

bool RemoteSimulation::requestAndWait(int state, std::chrono::milliseconds timeout) const {
  // The frame writes simState itself only when it stops the simulation, and lastSimState
  // only when it acts on simState: the one written beside the request holds what it held.
  if (!write32(*session_, simState_, static_cast<std::uint32_t>(state))) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (acted() == state) return requested() == state;
    if (requested() == zpr::SimulationState::kStop && state != zpr::SimulationState::kStop) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool applyOverrunRemote(EngineSession& session, const TaskPointers& at, const OverrunHandling& handling,
                        std::string& why) {
  auto type = field(session, at.type), limit = field(session, at.limit);
  if (!type || !limit) return why = "the timer task's pointers do not lead into board memory", false;
  // The limit first: the new type never runs with the old limit. (The word after the limit
  // is the overrun count: one counted in the moment between the read and the write is lost.)
  if (handling.type == 2 && !write32(session, *limit, handling.limit)) return why = "writing the limit failed", false;
  if (!write32(session, *type, handling.type)) return why = "writing the handling failed", false;
  return true;
}

std::optional<std::uint32_t> overrunCountRemote(EngineSession& session, const TaskPointers& at) {
  auto count = field(session, at.count);
  return count ? read32(session, *count) : std::nullopt;
}

std::optional<OverrunFields> readOverrunRemote(EngineSession& session, const TaskPointers& at) {
  auto type = field(session, at.type), limit = field(session, at.limit), count = field(session, at.count);
  if (!type || !limit || !count) return std::nullopt;
  auto t = read32(session, *type), l = read32(session, *limit), c = read32(session, *count);
  if (!t || !l || !c) return std::nullopt;
  const auto flag = at.flag ? read32(session, at.flag) : std::nullopt;
  return OverrunFields{*t, *l, *c, flag && *flag != 0};
}

}  // namespace zprrun
