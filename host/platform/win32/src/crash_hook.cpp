/*
 * Writes a small report file when a fatal signal hits the process, and tells whether a debugger is
 * tracing it. installCrashHook prepares the report path and the signal stack beforehand, because a
 * handler can neither allocate nor use stdio at the moment of a fault. onFatal then writes the
 * report once and hands the signal back to its default action.
 */
#include "zpr/win32/crash_hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zpr::win32 {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
char reportPath[512];
std::atomic<int> reported{0};

// Small formatting helpers that touch nothing but the given buffer.
struct Buf {
  char data[512];
  std::size_t n = 0;
  void put(const char* s) {
    while (*s && n < sizeof data) data[n++] = *s++;
  }
  // Digits are produced lowest first into tmp and copied back in reverse: 26 in base 16 gives 'a',
  // then '1', and comes out as 1a.
  void num(unsigned long long v, int base = 10) {
    char tmp[32];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v % unsigned(base)];
      v /= unsigned(base);
    } while (v && k < 32);
    while (k && n < sizeof data) data[n++] = tmp[--k];
  }
};

// TracerPid without the C library's stdio (signal-safe: open, read, close).
bool tracerAttached() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* p = strstr(buf, "TracerPid:");
  if (!p) return false;
  p += 10;
  while (*p == ' ' || *p == '\t') ++p;
  return *p && *p != '0';
}

void onFatal(int sig, siginfo_t* info, void*) {
  if (reported.exchange(1) == 0) {
    // O_EXCL leaves an existing report of the same name untouched; when the file cannot be
    // created, the signal still takes its default action below.
    const int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Buf b;
      b.put("signal ");
      b.num(unsigned(sig));
      b.put("\naddress 0x");
      b.num(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
      b.put("\npid ");
      b.num(unsigned(getpid()));
      b.put("\ndebugger ");
      b.put(tracerAttached() ? "attached" : "none");
      b.put("\n");
      [[maybe_unused]] ssize_t w = ::write(fd, b.data, b.n);
      ::close(fd);
    }
  } else {
    // Another thread is writing the report: let it finish, the first fault ends the process.
    pause();
  }
  // The signal is blocked while its own handler runs, so the raised one is delivered, with the
  // default action, once the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool installCrashHook(const std::string& reportDirectory) {
  Buf b;
  b.put(reportDirectory.c_str());
  b.put("/crash-");
  b.num(unsigned(getpid()));
  b.put(".txt");
  // Buf stops at 512 bytes, so a full buffer may hold a cut-off path; refusing it also keeps room
  // for the NUL.
  if (b.n >= sizeof reportPath) return false;
  memcpy(reportPath, b.data, b.n);
  reportPath[b.n] = 0;
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  if (sigaltstack(&ss, nullptr) != 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = &onFatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals)
    if (sigaction(s, &sa, nullptr) != 0) return false;
  return true;
}

bool isDebuggerPresent() { return tracerAttached(); }

}  // namespace zpr::win32
