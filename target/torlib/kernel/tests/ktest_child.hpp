// Runs one disabled test of this executable in a fresh board process, for cases that end
// the application or change what a process can do only once. A child of a board process
// must not share its memory (board memory is a shared mapping), so the child is a new
// image: posix_spawn of this executable, nothing forked.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ktest {

struct ChildResult {
  int exit_code = -1;  // -1: killed by a signal
  std::string err;     // its standard output and error
};

inline ChildResult run_disabled_test(const std::string& full_name) {
  ChildResult r;
  int p[2];
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  std::string filter = "--gtest_filter=" + full_name;
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--gtest_also_run_disabled_tests"),
                             filter.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace ktest
