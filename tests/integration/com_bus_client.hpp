// What the cross-process object-layer tests do as a client on the private bus: run the test
// server with a command-line switch (-RegServer, ...) and serve this thread while waiting.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "zpr/com/bus.hpp"

namespace zpr::com::testing {

// Runs the test server at path with one switch to its end: its exit code, or -1.
inline int runServerSwitch(const char* path, const char* sw) {
  const pid_t p = fork();
  if (p == 0) {
    execl(path, path, sw, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(p, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves this thread until done() (which may change on another thread) or the bound.
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, 20);
  }
  return true;
}

}  // namespace zpr::com::testing
