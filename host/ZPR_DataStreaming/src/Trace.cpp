/*
 * Reads the three switches from the registry and writes prefixed lines to the debugger output.
 * trace checks the cached logging switch, formats the text and hands it to traceAlways, which adds
 * the prefix and the line end without checking any switch.
 */
#include "Trace.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include <zpr/win32/debug_output.hpp>
#include <zpr/win32/registry.hpp>

namespace zprds {

const char* const kSettingsKey = "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings";

Settings readSettings() {
  using namespace zpr::win32;
  // A value that cannot be read counts as off, as does any text other than exactly "1".
  auto on = [](const char* name) {
    std::string value;
    return regReadString(HKEY_LOCAL_MACHINE, kSettingsKey, name, value) && value == "1";
  };
  Settings s;
  s.logging = on("ZPRDataStreamLogging");
  s.mini_dump = on("ZPRDataStreamMiniDump");
  s.debugging = on("ZPRDataStreamDebugging");
  return s;
}

Settings& settings() {
  // Initialised on the first call only, so later registry changes have no effect until the process
  // restarts.
  static Settings s = readSettings();
  return s;
}

std::string tracePrefix() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%s[%s]  tick[%d]   th[%d] ", "ZPR_DS:", "1.8", static_cast<int>(ms),
                static_cast<int>(syscall(SYS_gettid)));
  return prefix;
}

void traceAlways(const std::string& text) { zpr::win32::OutputDebugString((tracePrefix() + text + "\n").c_str()); }

void trace(const char* format, ...) {
  if (!settings().logging || !format || !*format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> text(n > 0 ? n + 1 : 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  std::string body;
  // Marks continuation lines, as only the first gets the full prefix: "a\nb" goes out as the
  // prefix with "a", then "ZPR: b".
  for (const char* p = text.data(); *p; ++p) {
    if (*p == '\n') body += "\nZPR: ";
    else body += *p;
  }
  traceAlways(body);
}

}  // namespace zprds
