// What the record code takes from the error manager, in one place.
#include "ErrorServices.h"

#include <atomic>

#include "VtErrorHandling/VtCErrorManager.h"

namespace vterr::detail {
namespace {
// Connects the record code to the error manager and decides where the library's own failure
// reports go. While a hook is installed it receives the reports and reportError does not touch the
// manager; otherwise they land in the master error list.
std::atomic<ReportHook> gHook{nullptr};
constexpr std::uint64_t kEntryStamp = 1010;
}  // namespace

std::uint32_t managerNodeId() { return VtCErrorManager::getInstance()->getMyNodeId(); }

std::uint64_t entryTimeStamp() { return VtCErrorManager::getInstance()->timeStamp(kEntryStamp); }

// Returns the hook that was in place before, so a caller can restore it.
ReportHook setReportHook(ReportHook hook) { return gHook.exchange(hook); }

void reportError(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...) {
  va_list values;
  va_start(values, format);
  if (ReportHook hook = gHook.load()) hook(code, line, function, format, values);
  else VtCErrorManager::getInstance()->getMasterErrorList().setErrorV(code, line, function, format, values);
  va_end(values);
}

}  // namespace vterr::detail
