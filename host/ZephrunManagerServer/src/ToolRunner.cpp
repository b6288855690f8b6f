/*
 * Starts an outside program with its two outputs redirected into pipes and turns what it wrote
 * into valid UTF-8. The caller either waits, and then gets both texts and the exit code, or lets
 * the program run on unobserved. While waiting, one loop reads both pipes, checks for the
 * program's end and watches the deadline; a closed descriptor in Fd is its sign that a pipe is
 * finished.
 */
#include "ToolRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "ServerModule.hpp"

extern char** environ;

namespace zpr::manager {

namespace {

// Owns one descriptor, with -1 for none. Resetting twice does no harm, and every early return
// closes whatever is still open.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is there; false at the end of the pipe.
bool drain(Fd& f, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, std::size_t(n));
      continue;
    }
    // Nothing to read at the moment, so the pipe stays open. This relies on the descriptor being
    // non-blocking; otherwise read would wait here.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    f.reset();
    return false;
  }
}

}  // namespace

std::string decodeToolOutput(const std::string& b) {
  std::string out;
  out.reserve(b.size());
  const auto* s = reinterpret_cast<const unsigned char*>(b.data());
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = s[i];
    // The lead byte gives the length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4. A stray
    // continuation byte such as 0x82 gives 0, which is invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are not text.
      std::uint32_t cp = c & (0x7F >> len);
      // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 =
      // 0xE9.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      // Smallest code point for each length, indexed by len; C0 80 decodes to 0, below 0x80, and
      // is refused.
      static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(b, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so text after a broken sequence survives: E2 82 41 becomes two
      // replacement characters and "A".
      ++i;
    }
  }
  return out;
}

com::HRESULT RunExternalTool(const std::string& tool, const std::vector<std::string>& arguments, bool wait,
                             std::string& standardOutput, std::string& standardError, std::int32_t& exitCode,
                             unsigned timeoutMs) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of spawned programs. A copy of a write end in
  // another one would hold back the end of the pipe.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    standardOutput = GetLastErrorText();
    return com::E_FAIL;
  }
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    standardOutput = GetLastErrorText();
    return com::E_FAIL;
  }
  Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads its input gets end of file at once instead of waiting for it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error code, while GetLastErrorText reads errno.
    errno = rc;
    standardOutput = GetLastErrorText();
    return com::E_FAIL;
  }
  // The tool has its own copies. With these left open, the pipes would not reach their end and the
  // loop would run to the deadline.
  outWrite.reset();
  errWrite.reset();

  if (!wait) {
    // Nobody reads: the read ends go, and a thread of its own reaps the tool.
    outRead.reset();
    errRead.reset();
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return com::S_OK;
  }

  ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);
  std::string outBytes, errBytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool ended = false;
  // Both pipes are drained while the tool runs, so that a full pipe never blocks it; the
  // loop ends when the tool has ended and both pipes are at their end.
  while (!ended || outRead.fd >= 0 || errRead.fd >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // A tool that has ended was already reaped, and its pid may belong to another process. The
      // deadline can still strike then, when a child of the tool keeps a pipe open.
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      standardOutput += decodeToolOutput(outBytes);
      standardError += decodeToolOutput(errBytes);
      standardError += "the tool did not end within " + std::to_string(timeoutMs) + " ms";
      return com::E_FAIL;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (outRead.fd >= 0) fds[count++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[count++] = {errRead.fd, POLLIN, 0};
    // The 100 ms limit lets the loop come back to waitpid and the deadline even while the tool is
    // silent.
    if (count) ::poll(fds, count, 100);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (outRead.fd >= 0) drain(outRead, outBytes);
    if (errRead.fd >= 0) drain(errRead, errBytes);
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  // A tool ended by a signal gives 128 plus its number, as shells do: signal 9 gives 137.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  standardOutput += decodeToolOutput(outBytes);
  standardError += decodeToolOutput(errBytes);
  return exitCode == 0 ? com::S_OK : com::E_FAIL;
}

}  // namespace zpr::manager
