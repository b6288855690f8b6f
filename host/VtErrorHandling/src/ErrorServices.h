// What the record code needs of the error manager: the node id of this process and a place
// to report its own failures (the calling thread's master error list). Kept behind these two
// calls so that the records do not depend on the manager's construction.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "VtErrorHandling/VtErrorHandlingApi.h"

namespace vterr::detail {

// Node id that serialized records take when their origin node is 0.
VTERR_API std::uint32_t managerNodeId();
VTERR_API void setManagerNodeId(std::uint32_t node);

// Records one failure of the library (a converting add: the format's descriptors describe the
// values that follow).
VTERR_API void reportError(std::uint32_t code, std::uint32_t line, const char* function,
                           const char* format, ...);

// Where reports go. Tests install a hook to see them; without one they are kept nowhere yet.
using ReportHook = void (*)(std::uint32_t code, std::uint32_t line, const char* function,
                            const char* format, va_list values);
VTERR_API ReportHook setReportHook(ReportHook hook);

}  // namespace vterr::detail
