// Runs one test of this same binary in a child process and collects its end and its
// standard error. Board tests cannot use gtest's death tests: a forked child shares the
// board heap with its parent.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zpr_test {

struct ChildEnd {
  int status = -1;
  std::string err;
  bool signalled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// True inside the child started by run_child_test.
inline bool in_child() { return std::getenv("ZPR_TEST_CHILD") != nullptr; }

inline ChildEnd run_child_test(const std::string& test_name) {
  ChildEnd end;
  int pipefd[2];
  if (pipe(pipefd) != 0) return end;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.emplace_back("ZPR_TEST_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) end.err.append(buf, static_cast<size_t>(n));
    waitpid(pid, &end.status, 0);
  }
  close(pipefd[0]);
  return end;
}

}  // namespace zpr_test
