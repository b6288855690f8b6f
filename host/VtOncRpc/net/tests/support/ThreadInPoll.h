// Whether a thread of this process is blocked in poll, as the kernel reports its current
// system call: a wait that must be woken is known to be waiting only then.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace vtnet::test {

inline bool inPoll(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  long number = -1;
  const bool read = std::fscanf(f, "%ld", &number) == 1;
  std::fclose(f);
  return read && number == SYS_ppoll;
}

}  // namespace vtnet::test
