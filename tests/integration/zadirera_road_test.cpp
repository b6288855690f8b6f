// The image zadirera_3626 on the stepped clock with the host tool zprrun in a process of
// its own: the engine is initialised with the image's TRZ and the standard library, and a
// sequence that writes the model's inputs checks in every step that the model's signals
// follow its equations, while this process runs the model step by step.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "road_board.hpp"
#include "timer_task.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;
using childproc::symbols;

class ZadireraRoad : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = roadboard::makeRuntime("zroad"); }
  void TearDown() override {
    roadboard::killAll({tool_, board_});
    fs::remove_all(runtime_);
  }
  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1;
};

TEST_F(ZadireraRoad, SequenceDrivesTheModelAndItsSignalsFollowTheEquations) {
  const std::string name = zpr::test::boardName("zr");
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  auto sym = symbols(ZPR_ZADIRERA_IMAGE);
  ASSERT_TRUE(sym.count("lastSimState") && sym.count("pMbi_TIMERA_TState") && sym.count("pMbi_TIMERA_TCnt") &&
              sym.count("zadirera_PlantOutput"));

  int board_log = open((runtime_ / "board.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  board_ = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, runtime_env, "ZPR_CLOCK=stepped"}, board_log);
  close(board_log);
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m = roadboard::waitBoard(runtime_ / "boards", name);
  ASSERT_TRUE(m);
  TimerTask task(*m, sym);
  ASSERT_TRUE(task.found()) << slurp(runtime_ / "board.log");
  ASSERT_TRUE(task.waitRunning()) << slurp(runtime_ / "board.log");

  int tool_log = open((runtime_ / "zprrun.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  tool_ = spawn(
      {ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "120", name, ZPR_ZADIRERA_SEQUENCE},
      {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, tool_log);
  close(tool_log);
  ASSERT_GT(tool_, 0);

  // One model step at a time, each after the last has ended (a step's interrupt during a
  // running step would be an overrun), until the tool has seen the sequence end.
  int status = 0;
  double steps = task.runs();
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (waitpid(tool_, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << slurp(runtime_ / "zprrun.log");
    ASSERT_TRUE(m->waitSteps(m->requestSteps(1), 20s));
    steps += 1;
    while (!task.doneWith(steps)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << slurp(runtime_ / "board.log");
      if (m->ownerGone()) FAIL() << slurp(runtime_ / "board.log");
    }
  }
  tool_ = -1;
  const std::string out = slurp(runtime_ / "zprrun.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("Engine initialised with"), std::string::npos) << out;
  for (const char* line : {"says: step 800: setpoint 2.500 disturbance 0.000 output 2.499",
                           "says: step 1600: setpoint 1.000 disturbance 0.000 output 1.000",
                           "says: step 2400: setpoint 1.000 disturbance -1.500 output 0.999",
                           "says: zadirera: 2400 steps checked, 0 off the equations", "state: Terminated"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  const std::string board = slurp(runtime_ / "board.log");
  EXPECT_EQ(board.find("Task Overrun"), std::string::npos) << board;

  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  waitpid(board_, &status, 0);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
