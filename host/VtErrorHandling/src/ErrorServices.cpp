// Node id and failure reports of the record code, until the error manager provides them.
#include "ErrorServices.h"

#include <atomic>

namespace vterr::detail {
namespace {
std::atomic<std::uint32_t> gNodeId{0};
std::atomic<ReportHook> gHook{nullptr};
}  // namespace

std::uint32_t managerNodeId() { return gNodeId.load(std::memory_order_relaxed); }
void setManagerNodeId(std::uint32_t node) { gNodeId.store(node, std::memory_order_relaxed); }

ReportHook setReportHook(ReportHook hook) { return gHook.exchange(hook); }

void reportError(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...) {
  ReportHook hook = gHook.load();
  if (!hook) return;
  va_list values;
  va_start(values, format);
  hook(code, line, function, format, values);
  va_end(values);
}

}  // namespace vterr::detail
