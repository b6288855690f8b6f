// The crash hook of a server process: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) are caught on an alternate stack; the first one writes one report into the given
// directory ("crash-<pid>.txt": signal, fault address, process id, whether a debugger is
// attached) with async-signal-safe calls only, then the signal takes its default course.
// A second fault, in any thread, adds no report.
#pragma once

#include <string>

namespace zpr::win32 {

bool installCrashHook(const std::string& reportDirectory);
// TracerPid of /proc/self/status is not 0.
bool isDebuggerPresent();

}  // namespace zpr::win32
