// The HIL model's road: hil_model_3626 runs on a board the launcher describes with a
// VT6230 (revisions 5/2) in slot 3, on the stepped clock. zprrun, in a process of its own,
// initialises the engine with the model's TRZ and runs a sequence that wires the model's
// variables through the variable manager; a Python host program at the board's pins
// sets ADC, bit, PWM and frequency inputs and finds the outputs the sequence made of them,
// to the word. The host scripts pulse trains in angle and in time; the sequence switches
// the model's capture types (time in 4 us and 1 us for ignition 1-6, aux 1 and injection,
// extended and standard angle for aux 2) and prints what the model captured a cycle later.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "road_board.hpp"
#include "timer_task.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;
using childproc::symbols;
using roadboard::entryValue;

class HilModelRoad : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = roadboard::makeRuntime("hilmodel"); }
  void TearDown() override {
    roadboard::killAll({tool_, host_});
    roadboard::endBoard(board_, SIGTERM);  // the launcher ends its core and removes the board's object
    roadboard::dropRuntime(runtime_);
  }
  std::string logs() const {
    return "--- board\n" + slurp(runtime_ / "board.log") + "--- zprrun\n" + slurp(runtime_ / "zprrun.log") +
           "--- host\n" + slurp(runtime_ / "host.log");
  }
  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1, host_ = -1;
};

TEST_F(HilModelRoad, ASequenceWiresTheModelsVariablesAndReadsItsCapturesInEveryMode) {
  const std::string name = zpr::test::boardName("hm");
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  auto sym = symbols(ZPR_HIL_MODEL_IMAGE);
  ASSERT_TRUE(sym.count("lastSimState") && sym.count("pMbi_TIMERA_TState") && sym.count("pMbi_TIMERA_TCnt"));

  board_ = spawn({ZPR_BOARD_LAUNCHER, "-b", name, "-s", "3=VT6230 0xED000A04", "--", ZPR_HIL_MODEL_IMAGE},
                 {runtime_env, "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m = roadboard::waitBoard(runtime_ / "boards", name);
  ASSERT_TRUE(m) << logs();
  TimerTask task(*m, sym);
  ASSERT_TRUE(task.found()) << logs();
  ASSERT_TRUE(task.waitRunning()) << logs();
  const std::string pins = entryValue(slurp(runtime_ / "boards" / name), "vt6230 3");
  ASSERT_FALSE(pins.empty()) << slurp(runtime_ / "boards" / name) << logs();

  // The host scripts its trains before the sequence starts.
  host_ = spawn({ZPR_PYTHON, ZPR_HIL_MODEL_HOST, pins}, {std::string("PYTHONPATH=") + ZPR_PINS_PYTHON_DIR},
                runtime_ / "host.log");
  ASSERT_GT(host_, 0);
  for (int i = 0; i < 3000 && slurp(runtime_ / "host.log").find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(slurp(runtime_ / "host.log").find("ready"), std::string::npos) << logs();

  tool_ = spawn({ZPRRUN_EXE, "--trz", ZPR_HIL_MODEL_TRZ, "--stdlib", ZPR_STDLIB, "--remove", "--timeout", "200",
                 "--arg", "0x0F0F", name, ZPR_HIL_MODEL_SEQUENCE},
                {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime_ / "zprrun.log");
  ASSERT_GT(tool_, 0);

  // One model step after another until the tool has ended and the host has checked both
  // of its vectors.
  int status = 0;
  bool tool_running = true;
  double steps = task.runs();
  const auto deadline = std::chrono::steady_clock::now() + 260s;
  while (tool_running || slurp(runtime_ / "host.log").find("io vectors:") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logs();
    ASSERT_TRUE(m->waitSteps(m->requestSteps(1), 20s)) << logs();
    steps += 1;
    while (!task.doneWith(steps)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logs();
      if (m->ownerGone()) FAIL() << logs();
    }
    if (tool_running && waitpid(tool_, &status, WNOHANG) == tool_) tool_running = false;
  }
  tool_ = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logs();
  kill(host_, SIGTERM);
  ASSERT_EQ(waitpid(host_, &status, 0), host_);
  host_ = -1;
  const std::string host = slurp(runtime_ / "host.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logs();
  EXPECT_NE(host.find("io vectors: 0 failures"), std::string::npos) << logs();
  EXPECT_NE(host.find("left the pins"), std::string::npos) << logs();

  // Starts are angles (720/2^18 degree); ends times in us in the time types (4 us units
  // truncate: 150 -> 148, 302 -> 300), angles otherwise. Injection closes an open pulse at
  // the cycle's end, in time the pulse's length (step 8100 to 8192: 368 us); aux 2 does in
  // the extended type (the cycle-end word's angle) and leaves it open in the standard one.
  const std::string out = slurp(runtime_ / "zprrun.log");
  std::size_t at = 0;
  for (const char* line : {
           "ignition 1 type 3: 3 pulses, starts 32000 36800 160000, ends 148 300 400 us",
           "aux 1 type 4: 2 pulses, starts 64000 96000, ends 150 1001 us",
           "aux 2 type 2: 2 pulses, starts 224000 256000, ends 227200 262143",
           "injection 1 type 1: 2 pulses, starts 128000 259200, ends 148 368 us",
           "ignition 1 type 4: 3 pulses, starts 32000 36800 160000, ends 150 302 400 us",
           "aux 1 type 3: 2 pulses, starts 64000 96000, ends 148 1000 us",
           "aux 2 type 0: 2 pulses, starts 224000 256000, ends 227200 -1",
           "injection 1 type 2: 2 pulses, starts 128000 259200, ends 150 368 us",
           "hil model road: wired until the bits were 0x0F0F",
           "removed",
       }) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << logs();
  }

  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  waitpid(board_, &status, 0);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logs();
}

}  // namespace
