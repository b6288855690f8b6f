// Children of the cross-process tests (board images, host tools): started with an
// environment of the test's own plus what this process has, their output in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace childproc {

// The image's defined symbols with their (board) addresses, as nm lists them.
inline std::map<std::string, std::uint32_t> symbols(const std::string& image) {
  std::map<std::string, std::uint32_t> out;
  const std::string command = "nm -P --defined-only '" + image + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char name[512], type[8];
  unsigned long long address;
  while (fscanf(p, "%511s %7s %llx%*[^\n]", name, type, &address) == 3) out[name] = static_cast<std::uint32_t>(address);
  pclose(p);
  return out;
}

inline std::string slurp(const std::filesystem::path& file) {
  std::string text;
  if (FILE* f = fopen(file.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// Which of this process's variables a child inherits besides those it is given.
using Inherit = bool (*)(const char* entry);

// Starts args[0] with `extra` first in its environment and this process's variables that
// `extra` does not set (and `inherit` accepts); its stdout and stderr go to out_fd.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra, int out_fd,
                   Inherit inherit = nullptr) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& x : extra) replaced |= strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
    if (!replaced && (!inherit || inherit(*e))) env.emplace_back(*e);
  }
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The same with stdout and stderr in the file `log`, written afresh.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                   const std::filesystem::path& log, Inherit inherit = nullptr) {
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const pid_t pid = spawn(args, extra, fd, inherit);
  close(fd);
  return pid;
}

// Waits for a child's end within the time, its wait status in *status; false when it had
// to be killed. tick is called while it runs.
inline bool waitEnd(pid_t pid, std::chrono::milliseconds limit, int* status, const std::function<void()>& tick = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program run to its end within the time, its output in log; its exit status, or -1 when
// it had to be killed. tick is called while it runs.
inline int runToEnd(const std::vector<std::string>& args, const std::filesystem::path& log,
                    std::chrono::seconds limit, const std::function<void()>& tick = {}) {
  const pid_t pid = spawn(args, {}, log);
  if (pid <= 0) return -1;
  int status = 0;
  if (!waitEnd(pid, limit, &status, tick)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace childproc
