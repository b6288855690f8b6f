// Settings and trace of the data streaming server. The settings are read once, from the
// server's settings key; the trace writes to the debugger output only when logging is on.
#pragma once

#include <string>

namespace zprds {

struct Settings {
  bool logging = false;
  bool mini_dump = false;
  bool debugging = false;
};

extern const char* const kSettingsKey;

// Reads the three switches; each is on only when its value reads "1".
Settings readSettings();
// The process's settings as read at start (tests may set them).
Settings& settings();

// printf-style; nothing happens unless logging is on or the format is empty.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The trace line as it goes out, for the messages written regardless of the setting.
std::string tracePrefix();
void traceAlways(const std::string& text);

}  // namespace zprds
