// What a host tool can learn about a running board's application beyond its memory: the
// board address of a static of its image (board executables are non-PIE with their data
// linked at board addresses, so the symbol table says where a static lives), the reports
// in its message ring, and the frame's simulation state, which the host reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace zpr {

// The value of the defined symbol `name` in the symbol table of a 64-bit little-endian ELF
// executable; nullopt when the file cannot be read, is no such executable, lacks the
// symbol or its value does not fit 32 bits.
std::optional<std::uint32_t> imageSymbol(const std::filesystem::path& executable, std::string_view name);
// The executable of the board's process.
std::filesystem::path boardExecutable(const BoardEntry& entry);

struct BoardMessage {
  std::uint32_t counter = 0;
  int messageClass = 0;  // 0 log, 1 info, 2 warning, 3 error
  int module = 0;
  int number = 0;
  std::string text;
};
const char* messageClassName(int messageClass);
// "error (1, 502): Task Overrun: ..."
std::string describe(const BoardMessage& m);

// The records of the board's message ring, oldest first; those being written are left out.
// Empty when the board has published no ring.
std::vector<BoardMessage> boardMessages(const BoardMemory& memory);
// The newest report of at least the given class written after `since` (a counter).
std::optional<BoardMessage> lastBoardMessage(const BoardMemory& memory, int minClass, std::uint32_t since = 0);
// The ring's message counter now: reports made later have higher counters.
std::uint32_t boardMessageCounter(const BoardMemory& memory);

// The frame's requested simulation state (simState: 0 STOP, 1 PAUSE, 2 RUN) and the one it
// last acted on (lastSimState), found in the board's image.
class SimulationState {
 public:
  enum : int { kStop = 0, kPause = 1, kRun = 2 };
  // Nullopt when the image has no frame (no such statics inside board memory).
  static std::optional<SimulationState> find(const BoardEntry& entry, const BoardMemory& memory);

  int requested() const;
  int acted() const;
  // Writes the request; the frame acts on it in its next background pass.
  void request(int state) const;
  // Writes the request and waits until the frame has acted on it; false when it has not
  // within the timeout, or when it stopped the simulation instead (an error).
  bool requestAndWait(int state, std::chrono::milliseconds timeout) const;

  std::uint32_t requestAddress() const { return simState_; }

 private:
  SimulationState(const BoardMemory& memory, std::uint32_t simState, std::uint32_t lastSimState)
      : memory_(&memory), simState_(simState), lastSimState_(lastSimState) {}
  const BoardMemory* memory_;
  std::uint32_t simState_, lastSimState_;
};
// "STOP", "PAUSE", "RUN", or the number.
std::string simStateName(int state);

}  // namespace zpr
