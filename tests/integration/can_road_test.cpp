// The CAN road of sequences: can_road_3626 on the stepped clock, its model's CAN block on
// channel 0 of the VT6442 in slot 3; zprrun, in a process of its own, runs a sequence
// that registers two messages (a third finds no slot), sends 0x123 and waits for 0x124;
// python-can on the socketcand bridge answers the board's frame and gets its data back.
// The board runs as a bare process (the model puts the VT6442 into its slot itself) and
// through the launcher with "3=VT6442" and "can 3.0 = 3.1" in its description (the bus
// gives it the board, and a client of channel 1 hears channel 0's frames on the wire).
// The sequence uses the library's types, or zprlib's classes on them (on the bare board).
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

struct Road {
  bool launched;
  const char* sequence;  // in ZPR_CAN_ROAD_SEQUENCES, without ".bcg"
  const char* name;
};

class CanRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override { runtime_ = roadboard::makeRuntime("canroad"); }
  void TearDown() override {
    roadboard::killAll({tool_, peer_});
    // The launcher hands a signal on to its core; a bare board takes it itself.
    roadboard::endBoard(board_, GetParam().launched ? SIGTERM : SIGKILL);
    roadboard::dropRuntime(runtime_);
  }
  std::string logs() const {
    return "--- board\n" + slurp(runtime_ / "board.log") + "--- zprrun\n" + slurp(runtime_ / "zprrun.log") +
           "--- peer\n" + slurp(runtime_ / "peer.log");
  }
  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1, peer_ = -1;
};

TEST_P(CanRoad, ASequenceSendsAndReceivesThroughTheModelsBlockAndTheBridge) {
  const std::string name = zpr::test::boardName("cr");
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  auto sym = symbols(ZPR_CAN_ROAD_IMAGE);
  ASSERT_TRUE(sym.count("lastSimState") && sym.count("pMbi_TIMERA_TState") && sym.count("pMbi_TIMERA_TCnt"));

  const bool launched = GetParam().launched;
  if (launched)
    board_ = spawn({ZPR_BOARD_LAUNCHER, "-b", name, "-s", "3=VT6442", "-s", "can 3.0 = 3.1", "--", ZPR_CAN_ROAD_IMAGE},
                   {runtime_env, "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
  else
    board_ =
        spawn({ZPR_CAN_ROAD_IMAGE}, {"ZPR_BOARD=" + name, runtime_env, "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m = roadboard::waitBoard(runtime_ / "boards", name);
  ASSERT_TRUE(m) << logs();
  TimerTask task(*m, sym);
  ASSERT_TRUE(task.found()) << logs();
  ASSERT_TRUE(task.waitRunning()) << logs();
  const std::string port = entryValue(slurp(runtime_ / "boards" / name), "socketcand");
  ASSERT_FALSE(port.empty()) << slurp(runtime_ / "boards" / name) << logs();

  peer_ = spawn({ZPR_PYTHON, ZPR_CAN_ROAD_PEER, port, launched ? "wired" : "alone"}, {}, runtime_ / "peer.log");
  ASSERT_GT(peer_, 0);
  for (int i = 0; i < 3000 && slurp(runtime_ / "peer.log").find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(slurp(runtime_ / "peer.log").find("ready"), std::string::npos) << logs();

  const std::string sequence = std::string(ZPR_CAN_ROAD_SEQUENCES) + "/" + GetParam().sequence + ".bcg";
  tool_ = spawn(
      {ZPRRUN_EXE, "--trz", ZPR_CAN_ROAD_TRZ, "--stdlib", ZPR_STDLIB, "--remove", "--timeout", "200", name, sequence},
      {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime_ / "zprrun.log");
  ASSERT_GT(tool_, 0);

  // One model step after another (the frames' bit times pass with them) until the tool ends.
  int status = 0;
  double steps = task.runs();
  const auto deadline = std::chrono::steady_clock::now() + 260s;
  while (waitpid(tool_, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logs();
    ASSERT_TRUE(m->waitSteps(m->requestSteps(1), 20s)) << logs();
    steps += 1;
    while (!task.doneWith(steps)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logs();
      if (m->ownerGone()) FAIL() << logs();
    }
  }
  tool_ = -1;
  const std::string out = slurp(runtime_ / "zprrun.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logs();
  int peer_status = 0;
  ASSERT_EQ(waitpid(peer_, &peer_status, 0), peer_);
  peer_ = -1;
  const std::string peer = slurp(runtime_ / "peer.log");
  EXPECT_TRUE(WIFEXITED(peer_status) && WEXITSTATUS(peer_status) == 0) << logs();
  for (const char* line : {"board sent 0x123 dlc 4 data deadbeef", "board echoed 112233"})
    EXPECT_NE(peer.find(line), std::string::npos) << line << "\n" << logs();
  // On the launched board the description wires channel 1 to channel 0.
  EXPECT_EQ(peer.find("s3c1 heard deadbeef") != std::string::npos, launched) << logs();
  std::size_t at = 0;
  for (const char* line : {"can road: a third message: No free message found.",
                           "can road: 0x123 requested, ready False", "can road: after a model step, ready True",
                           "can road: received 0x124 dlc 3 data 0x112233 counter 1 stamped True status 1",
                           "can road: echoed", "removed"}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << logs();
  }

  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  waitpid(board_, &status, 0);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logs();
}

INSTANTIATE_TEST_SUITE_P(Boards, CanRoad,
                         ::testing::Values(Road{false, "can_road", "Bare"}, Road{true, "can_road", "Launched"},
                                           Road{false, "can_road_classes", "BareWithZprlibClasses"}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
