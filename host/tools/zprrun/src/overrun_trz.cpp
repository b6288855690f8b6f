// The timer task's pointers found by name in the model's TRZ, as any model variable is.
#include "overrun.hpp"

#include "trz.hpp"

namespace zprrun {

std::optional<TaskPointers> taskPointersFromTrz(const std::string& trz, std::string& why) {
  zprdaq::Trz image;
  if (trz.empty()) return why = "no TRZ given (--trz) and no --task-pointers", std::nullopt;
  if (why = image.load(trz); !why.empty()) return std::nullopt;
  std::uint32_t at[3] = {};
  const char* names[3] = {"Timer Task 1/Overrun check", "Timer Task 1/Overrun limit", "Timer Task 1/Overrun count"};
  for (int i = 0; i < 3; ++i) {
    zprdaq::Signal s;
    if (why = image.find(names[i], s); !why.empty()) return why = trz + ": " + why, std::nullopt;
    // The frame publishes pointers to the task's fields: the variable is the pointer itself.
    if (s.levels != 1 || s.offset != 0) return why = trz + ": " + names[i] + " is not a pointer", std::nullopt;
    at[i] = s.address;
  }
  // Older models do not publish the flag: a queue's overflow is then not told.
  zprdaq::Signal flag;
  const bool hasFlag = image.find("rtk_overrun_flag", flag).empty() && flag.levels == 0;
  return TaskPointers{at[0], at[1], at[2], hasFlag ? flag.address : 0};
}

}  // namespace zprrun
