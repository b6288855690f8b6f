/*
 * Turns overrun settings given as text into values, and writes or reads them in a running board's
 * memory. The parsers touch no board. applyOverrun and readOverrun look the board up by name, open
 * its memory and follow two levels: a TaskPointers address holds a pointer, and that pointer leads
 * to the field. Only applyOverrun waits for pointers that still read 0; the readers fail at once.
 */
#include "overrun.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace zprrun {
namespace {

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. Empty text, trailing
// characters and values above 32 bits give nullopt.
std::optional<std::uint32_t> number(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The field a published pointer leads to, checked to lie in board memory.
std::optional<std::uint32_t> field(const zpr::BoardMemory& m, std::uint32_t pointer) {
  if (!m.contains(pointer, 4)) return std::nullopt;
  const std::uint32_t at = m.loadAcquire32(pointer);
  // A zero, misaligned or outside address is refused here, so callers can load or store through
  // the result without checking again.
  if (at == 0 || at % 4 != 0 || !m.contains(at, 4)) return std::nullopt;
  return at;
}

// Whether the frame has not yet published its timer task (the pointer still 0): a board just
// started publishes it once its frame is up.
bool unpublished(const zpr::BoardMemory& m, std::uint32_t pointer) {
  return m.contains(pointer, 4) && m.loadAcquire32(pointer) == 0;
}

}  // namespace

std::optional<OverrunHandling> parseOverrun(const std::string& text) {
  if (text == "count") return OverrunHandling{0, 0, text};
  if (text == "stop") return OverrunHandling{1, 0, text};
  if (text.rfind("queue:", 0) == 0) {
    auto n = number(text.substr(6));
    // "queue:5" gives type 2 with limit 5; 0 is refused, and the largest limit taken is
    // 0x7FFFFFFE.
    if (n && *n >= 1 && *n < 0x7FFFFFFFu) return OverrunHandling{2, *n, text};
  }
  return std::nullopt;
}

std::optional<TaskPointers> parseTaskPointers(const std::string& text) {
  std::vector<std::uint32_t> v;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    // A trailing comma leaves an empty last piece, which number() refuses, so "1,2,3," fails as a
    // whole.
    auto n = number(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (!n) return std::nullopt;
    v.push_back(*n);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (v.size() != 3) return std::nullopt;
  // The flag address stays 0 here, so readOverrun reports flagged as false.
  return TaskPointers{v[0], v[1], v[2]};
}

bool applyOverrun(const std::string& board, const TaskPointers& at, const OverrunHandling& handling, std::string& why) {
  try {
    auto entry = zpr::BoardDirectory().find(board);
    if (!entry) return why = "the board is not running", false;
    const auto m = zpr::BoardMemory::open(*entry);
    auto type = field(m, at.type), limit = field(m, at.limit);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting goes on only while one of the pointers still reads 0; if both are nonzero and one is
    // bad, the loop ends without using up the 30 seconds.
    while ((!type || !limit) && (unpublished(m, at.type) || unpublished(m, at.limit)) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      type = field(m, at.type);
      limit = field(m, at.limit);
    }
    if (!type || !limit) return why = "the timer task's pointers do not lead into board memory", false;
    // The limit first: the new type never runs with the old limit.
    if (handling.type == 2) m.storeRelease32(*limit, handling.limit);
    // For types 0 and 1 this is the only write, and the old limit stays in the task.
    m.storeRelease32(*type, handling.type);
    return true;
  } catch (const zpr::BoardError& e) {
    why = e.what();
    return false;
  }
}

// Goes through readOverrun, so the type and limit pointers must also be good, and the reason for a
// failure is dropped.
std::optional<std::uint32_t> overrunCount(const std::string& board, const TaskPointers& at) {
  std::string why;
  const auto fields = readOverrun(board, at, why);
  return fields ? std::optional(fields->count) : std::nullopt;
}

std::optional<OverrunFields> readOverrun(const std::string& board, const TaskPointers& at, std::string& why) {
  try {
    auto entry = zpr::BoardDirectory().find(board);
    if (!entry) return why = "the board is not running", std::nullopt;
    const auto m = zpr::BoardMemory::open(*entry);
    auto type = field(m, at.type), limit = field(m, at.limit), count = field(m, at.count);
    if (!type || !limit || !count) return why = "the timer task's pointers do not lead into board memory", std::nullopt;
    // Unlike the other three, at.flag is the address of the variable itself, so it is loaded
    // directly.
    const bool flagged = at.flag != 0 && m.contains(at.flag, 4) && m.loadAcquire32(at.flag) != 0;
    // These are separate loads, so a running task may change a field between them.
    return OverrunFields{m.loadAcquire32(*type), m.loadAcquire32(*limit), m.loadAcquire32(*count), flagged};
  } catch (const zpr::BoardError& e) {
    why = e.what();
    return std::nullopt;
  }
}

}  // namespace zprrun
