// A board image started as a process of its own for a cross-process test, and killed if
// the test leaves it running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zpr::test {

// A board's memory object and the test's runtime folder, gone when the test case ends.
struct BoardLeftovers {
  std::string object;
  std::filesystem::path runtime;
  BoardLeftovers(std::string o, std::filesystem::path r) : object(std::move(o)), runtime(std::move(r)) {}
  BoardLeftovers(const BoardLeftovers&) = delete;
  BoardLeftovers& operator=(const BoardLeftovers&) = delete;
  ~BoardLeftovers() {
    shm_unlink(object.c_str());
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
  }
};

// Starts image with args; env goes in front of this process's environment, from which
// variables starting with any of drop are left out. Returns the pid, or 0.
inline pid_t spawn_board(const std::string& image, const std::vector<std::string>& env,
                         const std::vector<std::string>& args = {}, const std::vector<std::string>& drop = {}) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) {
    bool keep = true;
    for (const auto& prefix : drop) keep = keep && std::string(*e).rfind(prefix, 0) != 0;
    if (keep) all.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : all) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {image};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : words) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, image.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  return pid;
}

class BoardProcess {
 public:
  BoardProcess(const std::string& image, const std::vector<std::string>& env, const std::vector<std::string>& args = {})
      : pid_(spawn_board(image, env, args)) {}
  ~BoardProcess() { killHard(); }
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the process to end and returns its wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }
  // Waits at most `limit` for the process to end: its wait status, or nothing while it runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void killHard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace zpr::test
