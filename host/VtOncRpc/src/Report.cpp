/*
 * Writes diagnostics to the event log as warnings and leaves errno as the caller had it; when the
 * log cannot be opened the message is dropped silently.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Internal.h"
#include "zpr/eventlog.hpp"

namespace vtrpc {

void report(std::string_view message) {
  int saved = errno;
  try {
    auto source = zpr::eventlog::Source::open("rpc.dll");
    if (source) {
      char head[40];
      std::snprintf(head, sizeof head, "sunrpc report: %d", errno);
      const std::string_view texts[] = {head, message};
      source->report(zpr::eventlog::Type::Warning, 0, 0, texts);
    }
  } catch (...) {
    // Reporting must never turn a diagnosed failure into a crash.
  }
  errno = saved;
}

void reportf(const char* format, ...) {
  // Longer text is cut to 511 characters, and vsnprintf still terminates it.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  report(text);
}

}  // namespace vtrpc
