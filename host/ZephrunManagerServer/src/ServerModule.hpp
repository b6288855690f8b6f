// Process-wide services of the test manager server: settings, trace, paths, the instance
// mutex and the flags the start-up sets.
#pragma once

#include <string>

#include "zpr/com/base.hpp"
#include "zpr/win32/sync.hpp"

namespace zpr::manager {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings";
inline constexpr const char* kInstanceMutexName = "Zephrun Manager Server1.8";
inline constexpr const char* kServerCaption = "Zephrun Manager Server";

// True only when the settings key opens, the value exists and reads "1" exactly.
bool ReadSettingFlag(const char* valueName);

void setLoggingEnabled(bool on);
bool loggingEnabled();
void setDataStreamDebugging(bool on);
bool dataStreamDebugging();

// printf-style; nothing unless logging is on. Each line goes to the message service
// (information 49) and the debugger output with the "ZPR:  tick[...]" prefix.
void ZPRTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The folder above the program's folder followed by "/Python/Tools"; empty when the program
// path cannot be read.
std::string GetPythonToolsPath();
std::string modulePath();
// "%d: %s" of errno and its text, or "no error".
std::string GetLastErrorText();

// The instance mutex while this process owns it: released and closed when it goes, so the
// next server takes it over at once rather than as abandoned.
struct OwnedMutexCloser {
  void operator()(win32::KernelObject* h) const;
};
using OwnedMutex = std::unique_ptr<win32::KernelObject, OwnedMutexCloser>;

// 0 when this process owns the instance mutex (then in `held`), E_FAIL otherwise. waitMs is
// the wait.
com::HRESULT CreateZPRMMutex(OwnedMutex& held, unsigned waitMs = 10000);

// Headless message box: written to the debugger output, recorded in the message service's
// dialog record.
void showMessageBox(const std::string& text);

}  // namespace zpr::manager
