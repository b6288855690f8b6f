/*
 * Supplies the services the rest of the server leans on: a settings flag from the registry, trace
 * output, paths derived from the running executable, errno texts and the mutex that admits one
 * server instance. Trace text is formatted, stamped with tick and thread id, and sent both to
 * ZPRSubmitInfo and to the debugger output. The two switches are atomics, so threads may read them
 * without a lock.
 */
#include "ServerModule.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ErrorModuleAdapter.hpp"
#include "zpr/win32/debug_output.hpp"
#include "zpr/win32/registry.hpp"
#include "zpr/win32/sync.hpp"

namespace zpr::manager {

namespace {
std::atomic<bool> g_logging{false};
std::atomic<bool> g_dataStreamDebugging{false};

void debugLine(const std::string& text) { win32::OutputDebugString(text.c_str()); }

// Formats twice: the first pass only measures, and needs its own copy because a va_list cannot be
// reused after vsnprintf. For "%d" with 42 it measures 2, allocates 3 bytes for the terminator and
// trims back to 2. An error or empty result gives an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(std::size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(std::size_t(n));
  return out;
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  va_list args;
  va_start(args, f);
  std::string s = vformat(f, args);
  va_end(args);
  return s;
}
}  // namespace

// Only the exact string "1" counts as set; a missing key or value, a numeric type or "01" reads as
// false.
bool ReadSettingFlag(const char* valueName) {
  win32::HKEY key = nullptr;
  if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win32::KEY_QUERY_VALUE, &key) !=
      win32::ERROR_SUCCESS)
    return false;
  win32::BYTE buffer[520] = {};
  // Two bytes of the zeroed buffer are withheld from the query, so the text ends in a zero even if
  // the stored string has no terminator.
  win32::DWORD size = sizeof buffer - 2, type = 0;
  const auto rc = win32::RegQueryValueEx(key, valueName, nullptr, &type, buffer, &size);
  win32::RegCloseKey(key);
  if (rc != win32::ERROR_SUCCESS || (type != win32::REG_SZ && type != win32::REG_EXPAND_SZ)) return false;
  return std::strcmp(reinterpret_cast<const char*>(buffer), "1") == 0;
}

void setLoggingEnabled(bool on) { g_logging = on; }
bool loggingEnabled() { return g_logging; }
void setDataStreamDebugging(bool on) { g_dataStreamDebugging = on; }
bool dataStreamDebugging() { return g_dataStreamDebugging; }

void ZPRTrace(const char* f, ...) {
  if (!g_logging || !f || !*f) return;
  va_list args;
  va_start(args, f);
  const std::string text = vformat(f, args);
  va_end(args);
  std::string body;
  // Continuation lines get the prefix too: "a\nb" becomes "a\nZPR: b". The finished body is
  // appended and never used as a format, so percent signs in it do no harm.
  for (char c : text) body += c == '\n' ? std::string("\nZPR: ") : std::string(1, c);
  const auto tid = static_cast<long>(::gettid());
  const std::string line = format("%s  tick[%u]   th[%ld] ", "ZPR:", win32::GetTickCount(), tid) + body;
  ZPRSubmitInfo(49, line);
  debugLine(line + "\n");
}

std::string modulePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Goes up two levels from the executable: "/opt/x/bin/server" gives "/opt/x/Python/Tools".
std::string GetPythonToolsPath() {
  const std::string self = modulePath();
  if (self.empty()) return {};
  return (std::filesystem::path(self).parent_path().parent_path() / "Python" / "Tools").string();
}

// Call it directly after the failed call, before anything else can change errno.
std::string GetLastErrorText() {
  const int e = errno;
  if (e == 0) return "no error";
  return std::to_string(e) + ": " + std::strerror(e);
}

void OwnedMutexCloser::operator()(win32::KernelObject* h) const {
  win32::ReleaseMutex(h);
  win32::CloseHandle(h);
}

com::HRESULT CreateZPRMMutex(OwnedMutex& held, unsigned waitMs) {
  // These lines reach the debugger output whether logging is on or not.
  // ZPR_OBJECT_NAMESPACE keeps servers of parallel test runs apart; unset in production.
  std::string name = kInstanceMutexName;
  if (const char* ns = std::getenv("ZPR_OBJECT_NAMESPACE"); ns && *ns) name = std::string(ns) + "." + name;
  // Created without ownership; only the wait below grants it. Until then the handle is merely
  // closed on failure, and held stays unchanged.
  win32::UniqueHandle h(win32::CreateMutex(nullptr, false, name.c_str()));
  if (!h) {
    debugLine(
        format("ZPR: Error in CreateZPRMMutex. Call of CreateMutex API failed. Error: %u\n", win32::GetLastError()));
    return com::E_FAIL;
  }
  debugLine(format("ZPR: create a plain mutex for ZPRM Server. Name: '%s', Handle: 0x%X.\n", name.c_str(),
                   unsigned(reinterpret_cast<std::uintptr_t>(h.get()))));
  const win32::DWORD r = win32::WaitForSingleObject(h.get(), waitMs);
  if (r == win32::WAIT_OBJECT_0 || r == win32::WAIT_ABANDONED) {
    // An abandoned mutex (a server died holding it) now belongs to this process: keep it.
    held.reset(h.release());
    return com::S_OK;
  }
  if (r == win32::WAIT_TIMEOUT)
    debugLine("ZPR: Error in CreateZPRMMutex. Cannot get mutex ownership due to time-out.\n");
  else debugLine(format("ZPR: Error in CreateZPRMMutex. Invalid wait result elapsed. Result '%u'\n", r));
  return com::E_FAIL;
}

void showMessageBox(const std::string& text) { debugLine(std::string(kServerCaption) + ": " + text + "\n"); }

}  // namespace zpr::manager
