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
// Time stamp of a new error entry: the manager's callback, or 1010.
VTERR_API std::uint64_t entryTimeStamp();

// Records one failure of the library (a converting add: the format's descriptors describe the
// values that follow).
VTERR_API void reportError(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...);

// Where reports go: the calling thread's master error list, or a hook that a test installs.
using ReportHook = void (*)(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                            va_list values);
VTERR_API ReportHook setReportHook(ReportHook hook);

}  // namespace vterr::detail
