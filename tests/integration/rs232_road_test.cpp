// The demo image's serial road: zadirera_3626 on the stepped clock runs, through zprrun in
// a process of its own, a sequence that opens the board's own serial port while it
// imports and echoes the lines that arrive; a pyserial program on the port's
// pseudo-terminal reads the board's line and gets its own back. The same archive runs
// twice, so the second sequence opens the port the first one's removal gave back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;
using childproc::symbols;
using roadboard::entryValue;

class Rs232Road : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = roadboard::makeRuntime("rs232road"); }
  void TearDown() override {
    roadboard::killAll({tool_, peer_, board_});
    fs::remove_all(runtime_);
  }
  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1, peer_ = -1;
};

TEST_F(Rs232Road, ASequenceOpensTheBoardsPortInItsImportAndEchoesTheHostsLine) {
  const std::string name = "rs232road-" + std::to_string(getpid());
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  auto sym = symbols(ZPR_ZADIRERA_IMAGE);
  ASSERT_TRUE(sym.count("lastSimState") && sym.count("pMbi_TIMERA_TState") && sym.count("pMbi_TIMERA_TCnt"));

  board_ = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, runtime_env, "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m = roadboard::waitBoard(runtime_ / "boards", name);
  ASSERT_TRUE(m) << slurp(runtime_ / "board.log");
  const std::string entry = slurp(runtime_ / "boards" / name), pty = entryValue(entry, "uart");
  ASSERT_FALSE(pty.empty()) << entry;
  // The port's control socket beside it, named after the board's process.
  EXPECT_EQ(entryValue(entry, "uart-ctl"), "@zpr.uart." + std::to_string(board_) + ".board") << entry;

  TimerTask task(*m, sym);
  ASSERT_TRUE(task.found()) << slurp(runtime_ / "board.log");
  ASSERT_TRUE(task.waitRunning()) << slurp(runtime_ / "board.log");

  // The peer holds the line before anything is sent: opening a port flushes what waits.
  peer_ = spawn({ZPR_PYTHON, ZPR_RS232_PEER, pty, "2"}, {}, runtime_ / "peer.log");
  ASSERT_GT(peer_, 0);
  for (int i = 0; i < 3000 && slurp(runtime_ / "peer.log").find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(slurp(runtime_ / "peer.log").find("ready"), std::string::npos) << slurp(runtime_ / "peer.log");

  tool_ = spawn({ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--remove", "--timeout", "120", name,
                 ZPR_RS232_SEQUENCE, ZPR_RS232_SEQUENCE},
                {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime_ / "zprrun.log");
  ASSERT_GT(tool_, 0);

  // One model step after another (the line's time passes with them) until the tool ends.
  int status = 0;
  double steps = task.runs();
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (waitpid(tool_, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << slurp(runtime_ / "zprrun.log") << slurp(runtime_ / "peer.log");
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
  int peer_status = 0;
  ASSERT_EQ(waitpid(peer_, &peer_status, 0), peer_);
  peer_ = -1;
  const std::string peer = slurp(runtime_ / "peer.log");
  EXPECT_TRUE(WIFEXITED(peer_status) && WEXITSTATUS(peer_status) == 0) << peer;
  for (const char* line : {"run 0: the board says b'hello from the board\\n'", "run 0: echo intact",
                           "run 1: the board says b'hello from the board\\n'", "run 1: echo intact"})
    EXPECT_NE(peer.find(line), std::string::npos) << line << "\n" << peer;
  // Each sequence echoed the host's one line and ended at its bye; both were removed.
  std::size_t at = 0;
  for (const char* line : {"ZPRSequence_0", "echoed 25 bytes", "the peer said bye", "ZPRSequence_0 removed",
                           "echoed 25 bytes", "the peer said bye", "removed"}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }

  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  waitpid(board_, &status, 0);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
