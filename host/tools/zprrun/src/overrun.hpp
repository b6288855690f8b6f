// The timer task's overrun handling, set through the frame's published pointers to the
// task's fields (pMbi_TIMERA_OType, pMbi_TIMERA_OMax, pMbi_TIMERA_OCnt): count only (type 0),
// queue up to N late releases and catch up (type 2), or stop the model (type 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zprrun {

struct OverrunHandling {
  std::uint32_t type = 0;
  std::uint32_t limit = 0;  // queue:N
  std::string text;         // as given
};

struct TaskPointers {
  std::uint32_t type = 0, limit = 0, count = 0;  // board addresses of the three pointers
  std::uint32_t flag = 0;  // the frame's rtk_overrun_flag (0: not known)
};

// "count", "queue:N" (N >= 1) or "stop".
std::optional<OverrunHandling> parseOverrun(const std::string& text);
// "OTYPE,OMAX,OCNT": the board addresses of the three pointer variables.
std::optional<TaskPointers> parseTaskPointers(const std::string& text);
// The same addresses from the model's TRZ, by the variables "Timer Task 1/Overrun check",
// "Overrun limit" and "Overrun count" (and rtk_overrun_flag where the model publishes it);
// nullopt with a reason.
std::optional<TaskPointers> taskPointersFromTrz(const std::string& trz, std::string& why);

// Writes the handling into the task on the board, waiting up to 30 s for a board just
// started to publish its task; false with a reason when the pointers do not lead into
// board memory.
bool applyOverrun(const std::string& board, const TaskPointers& at, const OverrunHandling& handling, std::string& why);
// The task's overrun counter, or nullopt when it cannot be read.
std::optional<std::uint32_t> overrunCount(const std::string& board, const TaskPointers& at);

// What the task holds now: its handling type, queue limit and overrun count, and whether
// the frame's flag says that an overrun handling stopped the model.
struct OverrunFields {
  std::uint32_t type = 0, limit = 0, count = 0;
  bool flagged = false;
};
std::optional<OverrunFields> readOverrun(const std::string& board, const TaskPointers& at, std::string& why);

}  // namespace zprrun
