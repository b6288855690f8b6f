// A local COM server registered on the test's bus (its /RegServer switch) before the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "child_process.hpp"

namespace zpr::test {

// Runs server /RegServer to its end, its output in log; the test fails unless it exits with 0.
inline void registerServer(const char* server, const std::filesystem::path& log) {
  const pid_t reg = childproc::spawn({server, "/RegServer"}, {}, log);
  int status = -1;
  ASSERT_EQ(waitpid(reg, &status, 0), reg);
  ASSERT_EQ(status, 0);
}

}  // namespace zpr::test
