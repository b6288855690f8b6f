/*
 * Catches fatal signals, writes a text dump of the process and has a helper process start
 * DeployKeeper with the report. Installation does the work that needs the heap: it fills the fixed
 * buffers in g, forks the helper and then sets the signal handlers. On a fault, onFault writes the
 * dump, report() writes an XML file naming it and sends the argument down the pipe, and the signal
 * then takes its default course. Code reached from onFault must keep to system calls and stack or
 * static buffers, because the heap may be corrupt or locked.
 */
#include "FaultHandler.hpp"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zpr/win32/crash_hook.hpp"

extern char** environ;

namespace zpr::manager {

namespace {

// Everything the crash path reads, made at installation.
struct Prepared {
  // The sizes are limits that installFaultHandler checks before copying; a value that does not fit
  // makes the installation fail.
  char tempFolder[1024];
  char baseName[256];
  char deployKeeper[1024];
  char head[4096];        // XML up to and including the module path, UTF-8
  char dumpPrefix[2048];  // "<folder>/<program>", XML-escaped
  int reporter = -1;      // the write end of the reporter's pipe
  // Set once a dump is complete; a later installation then starts no new reporter.
  std::atomic<bool> dumpWritten{false};
  // Claimed by the first thread that faults and not released again.
  std::atomic<bool> inside{false};
  // Releases the other faulting threads from their wait.
  std::atomic<bool> reported{false};
  alignas(16) char altStack[64 * 1024];  // the sanitizers unpoison it in granules
};
Prepared g;

// Cuts off what does not fit and keeps the terminating zero. The buffer must already hold a
// terminated string.
void append(char* to, std::size_t cap, const char* what) {
  std::size_t n = std::strlen(to);
  for (; *what && n + 1 < cap; ++what) to[n++] = *what;
  to[n] = 0;
}

void appendNumber(char* to, std::size_t cap, unsigned long long v, int base = 10) {
  char digits[32];
  int n = 0;
  // Digits come out lowest first and are reversed below: 26 in base 16 yields 'a', then '1', and
  // is written as "1a". The do loop makes zero come out as "0".
  do {
    digits[n++] = "0123456789abcdef"[v % unsigned(base)];
    v /= unsigned(base);
  } while (v && n < 31);
  char out[33];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
  append(to, cap, out);
}

void writeAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    // Gives up silently on an error; the crash path has nobody to tell.
    if (w <= 0) return;
    p += w;
    n -= std::size_t(w);
  }
}
void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

unsigned long long ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000 + static_cast<unsigned long long>(ts.tv_nsec) / 1000000;
}

// XML-escaped UTF-8 of a value ('&', '<', '>' only).
std::string escaped(const std::string& s) {
  // Allocates, so it belongs to installation and to programFaultXml, not to the crash path.
  std::string out;
  for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

// UTF-8 to UTF-16LE into fd, without allocation.
void writeUtf16(int fd, const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  unsigned char buf[512];
  std::size_t n = 0;
  auto put = [&](unsigned u) {
    // The buffer size is even, so a flush does not split a 16-bit unit.
    if (n + 2 > sizeof buf) {
      writeAll(fd, buf, n);
      n = 0;
    }
    buf[n++] = static_cast<unsigned char>(u & 0xFF);
    buf[n++] = static_cast<unsigned char>(u >> 8);
  };
  while (*p) {
    unsigned cp = *p++;
    int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
    cp &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    // Stops at the first byte that is not a continuation, the terminating zero included, so a
    // cut-off sequence does not read past the end.
    for (; more && (*p & 0xC0) == 0x80; --more) cp = (cp << 6) | (*p++ & 0x3F);
    if (cp >= 0x10000) {
      // Characters beyond 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  writeAll(fd, buf, n);
}

// Opens the root element; report() and programFaultXml each write the closing tag.
const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<ProgramFault>\n";

void writeDump(int fd, int sig, siginfo_t* info, void* context) {
  char line[512] = "";
  append(line, sizeof line, g.baseName);
  append(line, sizeof line, " dump\nsignal ");
  appendNumber(line, sizeof line, unsigned(sig));
  append(line, sizeof line, "\nfault address 0x");
  appendNumber(line, sizeof line, reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16);
  append(line, sizeof line, "\npid ");
  appendNumber(line, sizeof line, unsigned(::getpid()));
  append(line, sizeof line, "\nregisters\n");
  writeText(fd, line);
  if (auto* uc = static_cast<ucontext_t*>(context)) {
    // The numbers are indexes into gregs, not register names: on x86-64 Linux the line "r8" is RDI
    // and "r16" is RIP.
    for (int i = 0; i < NGREG; ++i) {
      char r[64] = "  r";
      appendNumber(r, sizeof r, unsigned(i));
      append(r, sizeof r, " 0x");
      appendNumber(r, sizeof r, static_cast<unsigned long long>(uc->uc_mcontext.gregs[i]), 16);
      append(r, sizeof r, "\n");
      writeText(fd, r);
    }
  }
  writeText(fd, "backtrace\n");
  void* frames[64];
  // Goes with backtrace_symbols_fd, which writes straight to the descriptor where
  // backtrace_symbols would allocate.
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  writeText(fd, "maps\n");
  // The memory map lets the raw addresses above be matched to modules and offsets.
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buf[4096];
    for (ssize_t r; (r = ::read(maps, buf, sizeof buf)) > 0;) writeAll(fd, buf, std::size_t(r));
    ::close(maps);
  }
}

// Creates a new file "<folder>/<prefix><number><suffix>", never overwriting.
int createNew(char* path, std::size_t cap, const char* prefix, const char* suffix, int flags) {
  // The number starts at the clock's milliseconds and goes up by one while the name is taken. Any
  // other error ends the search at once with -1.
  for (unsigned long long t = ticks(), tries = 0; tries < 1000; ++t, ++tries) {
    path[0] = 0;
    append(path, cap, g.tempFolder);
    append(path, cap, "/");
    append(path, cap, prefix);
    appendNumber(path, cap, t);
    append(path, cap, suffix);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void report(const char* dumpPath) {
  if (!g.deployKeeper[0]) return;
  char xmlPath[1200];
  // If the XML file cannot be created, this goes out without a path, so DeployKeeper is still
  // started.
  char argument[1300] = "/ProgramFault";
  const int x = createNew(xmlPath, sizeof xmlPath, "PFI", ".tmp", 0);
  if (x >= 0) {
    writeUtf16(x, g.head);
    writeUtf16(x, "<DumpFile>");
    // The folder and program name were escaped at installation; the number needs nothing.
    writeUtf16(x, g.dumpPrefix);
    // Skips folder, slash and program name, which dumpPrefix already supplied in escaped form. For
    // "/tmp/prog123.dmp" that is 4 + 1 + 4 = 9 characters, leaving "123.dmp".
    writeUtf16(x, dumpPath + std::strlen(g.tempFolder) + 1 + std::strlen(g.baseName));
    writeUtf16(x, "</DumpFile>\n</ProgramFault>\n");
    ::close(x);
    append(argument, sizeof argument, ":");
    append(argument, sizeof argument, xmlPath);
  }
  // The reporter made at installation starts DeployKeeper: a fork here would wait for the
  // allocator's locks, which a corrupted heap's abort holds.
  if (g.reporter < 0) return;
  // If the reporter has already ended, the write must fail with an error instead of killing the
  // process with SIGPIPE.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // The terminating zero is sent too; the reporter takes it as the sign that the argument is
  // complete.
  writeAll(g.reporter, argument, std::strlen(argument) + 1);
  ::close(g.reporter);
  g.reporter = -1;
}

void onFault(int sig, siginfo_t* info, void* context) {
  // The exchange lets one thread through, however many fault at the same time.
  if (!g.inside.exchange(true) && !g.dumpWritten.load()) {
    char dumpPath[1200];
    // O_SYNC makes each write wait until the data has been passed to the disk.
    const int fd = createNew(dumpPath, sizeof dumpPath, g.baseName, ".dmp", O_SYNC);
    if (fd >= 0) {
      writeDump(fd, sig, info, context);
      ::close(fd);
      g.dumpWritten = true;
      report(dumpPath);
    }
    // Set even when no dump could be created, so that waiting threads do not sit out the full
    // time.
    g.reported = true;
  } else {
    // Another thread is writing the dump: the process must not end under it.
    const timespec slice{0, 10 * 1000 * 1000};
    // 3000 slices of 10 ms limit the wait to about 30 seconds, in case the dumping thread does not
    // finish.
    for (int i = 0; i < 3000 && !g.reported.load(); ++i) ::nanosleep(&slice, nullptr);
  }
  // Then the signal takes its default course (the process ends).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The reporter: a child made at installation that waits for the argument a fault sends it
// and then becomes DeployKeeper; when this process ends without a fault, the pipe's end
// closes and the reporter ends too. Its command line is made over so that it is not taken
// for this program.
void startReporter() {
  int fds[2];
  // Close-on-exec keeps programs started later from inheriting the write end, which would hide
  // this process's end from the reporter.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::size_t argLength = 0;
  if (const int c = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); c >= 0) {
    char buf[4096];
    for (ssize_t r; (r = ::read(c, buf, sizeof buf)) > 0;) argLength += std::size_t(r);
    ::close(c);
  }
  // In glibc this points at argv[0], the start of the argument area whose length was just counted.
  char* const argStart = program_invocation_name;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid > 0) {
    ::close(fds[0]);
    g.reporter = fds[1];
    return;
  }
  // The child: only system calls from here on.
  ::close(fds[1]);
  // The read end moves to descriptor 3 so that everything from 4 up can be closed; otherwise the
  // child would hold the parent's files and sockets open.
  int in = fds[0];
  if (in != 3) {
    ::dup2(in, 3);
    in = 3;
  }
  ::close_range(4, ~0U, 0);
  if (argStart && argLength) {
    static const char kName[] = "zpr-fault-reporter";
    std::memset(argStart, 0, argLength);
    // Copies at most argLength - 1 bytes so that a zero remains at the end: with 10 bytes
    // available the name becomes "zpr-fault".
    std::memcpy(argStart, kName, std::min(argLength - 1, sizeof kName - 1));
  }
  static char argument[1400];
  std::size_t n = 0;
  // A pipe may deliver the argument in pieces, so reading goes on until a zero byte, the end of
  // the pipe or a full buffer.
  for (ssize_t r; n + 1 < sizeof argument && (r = ::read(in, argument + n, sizeof argument - 1 - n)) > 0;) {
    n += std::size_t(r);
    if (std::memchr(argument, 0, n)) break;
  }
  ::close(in);
  // The pipe closed without a complete argument, so there is nothing to report.
  if (n == 0 || !std::memchr(argument, 0, n)) ::_exit(0);
  char* argv[] = {g.deployKeeper, argument, nullptr};
  ::execve(g.deployKeeper, argv, environ);
  ::_exit(127);
}

// The program's full path.
std::string ownPath() {
  // An unreadable link gives an empty path, and the report then has no ModulePath.
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::string deployKeeperPath() {
  const char* c = std::getenv("ZPR_COMMON_PROGRAM_FILES");
  const std::string root = c && *c ? c : "/opt";
  return root + "/Vantor/DeployKeeper/bin/DeployKeeper";
}

// Builds the same document as the crash path, but in memory and with allocation. It goes through a
// temporary file because writeUtf16 writes to a descriptor; the result is empty if that file
// cannot be made.
std::string programFaultXml(const std::string& productName, const std::string& modulePath,
                            const std::string& dumpPath) {
  std::string utf8 = kXmlDeclaration;
  if (!productName.empty()) utf8 += "<ProductName>" + escaped(productName) + "</ProductName>\n";
  if (!modulePath.empty()) utf8 += "<ModulePath>" + escaped(modulePath) + "</ModulePath>\n";
  if (!dumpPath.empty()) utf8 += "<DumpFile>" + escaped(dumpPath) + "</DumpFile>\n";
  utf8 += "</ProgramFault>\n";
  char tmpl[] = "/tmp/zpr-pfi-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  writeUtf16(fd, utf8.c_str());
  ::close(fd);
  std::string bytes;
  const int r = ::open(tmpl, O_RDONLY);
  char buf[4096];
  for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) bytes.append(buf, std::size_t(n));
  ::close(r);
  ::unlink(tmpl);
  return bytes;
}

// Returns false and sets no handlers under a debugger or when a path does not fit its buffer.
bool installFaultHandler(const FaultHandlerSettings& s) {
  if (win32::isDebuggerPresent()) return false;
  const char* t = std::getenv("TMPDIR");
  const std::string temp = !s.temporaryFolder.empty() ? s.temporaryFolder : (t && *t ? t : "/tmp");
  const std::string keeper = !s.deployKeeper.empty() ? s.deployKeeper : deployKeeperPath();
  const std::string module = ownPath();
  const std::string base = std::filesystem::path(module).filename().string();
  std::string head = kXmlDeclaration;
  const std::string product = s.productName.substr(0, 64);
  if (!product.empty()) head += "<ProductName>" + escaped(product) + "</ProductName>\n";
  if (!module.empty()) head += "<ModulePath>" + escaped(module) + "</ModulePath>\n";
  if (temp.size() >= sizeof g.tempFolder || base.size() >= sizeof g.baseName ||
      keeper.size() >= sizeof g.deployKeeper || head.size() >= sizeof g.head)
    return false;
  std::strcpy(g.tempFolder, temp.c_str());
  std::strcpy(g.baseName, base.c_str());
  std::strcpy(g.deployKeeper, keeper.c_str());
  std::strcpy(g.head, head.c_str());
  // Checked separately because escaping lengthens the text: one '&' becomes five characters.
  const std::string prefix = escaped(temp + "/" + base);
  if (prefix.size() >= sizeof g.dumpPrefix) return false;
  std::strcpy(g.dumpPrefix, prefix.c_str());
  // Must follow the copying above, since the child works with its own copy of g from the moment of
  // the fork. A second installation keeps the running reporter, and with it the earlier
  // DeployKeeper path.
  if (g.reporter < 0 && !g.dumpWritten.load()) startReporter();
  // backtrace loads its unwinder on first use: do that now, not in the crash path.
  void* warm[1];
  ::backtrace(warm, 1);
  // A stack overflow leaves no room to run the handler on the normal stack. The alternate stack
  // applies to the calling thread alone.
  stack_t st{};
  st.ss_sp = g.altStack;
  st.ss_size = sizeof g.altStack;
  ::sigaltstack(&st, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Comes last, so that a fault finds everything in g prepared.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  return true;
}

}  // namespace zpr::manager
