// The debugger output of a process: one sink for every library in it (the engine host
// API's debug text included). Text goes to the file named by ZPR_DEBUG_OUTPUT (appended, one
// write per message, so processes sharing a file do not interleave within a message) or,
// without it or for "1", "-" and "stderr", to stderr.
#pragma once

#include <string_view>

namespace zpr::win32 {

void OutputDebugString(const char* text);
void OutputDebugStringW(const char16_t* text);
// Re-reads ZPR_DEBUG_OUTPUT (for tests that change it).
void resetDebugOutput();

}  // namespace zpr::win32
