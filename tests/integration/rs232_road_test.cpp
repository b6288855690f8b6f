// The demo image's serial road: zadirera_3626 on the stepped clock runs, through zprrun in
// a process of its own, a sequence that opens the board's own serial port while it
// imports and echoes the lines that arrive; a pyserial program on the port's
// pseudo-terminal reads the board's line and gets its own back. The same archive runs
// twice, so the second sequence opens the port the first one's removal gave back. The
// README's pyserial script talks to one sequence the same way, and zadirera_3615 under its
// boot firmware runs the road peer's two sequences on its on-board UART.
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
#include <vector>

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

// The image, its TRZ image, and the launcher it runs under (null: it is its own board).
struct Image {
  const char *elf, *trz, *launcher;
};
const Image kVt3626{ZPR_ZADIRERA_IMAGE, ZPR_ZADIRERA_TRZ, nullptr};
const Image kVt3615{ZPR_ZADIRERA_3615_IMAGE, ZPR_ZADIRERA_3615_TRZ, ZPR_BOARD_LAUNCHER};

struct Peer {
  const char* name;
  Image image;
  const char* script;
  bool countsRuns;  // takes the number of sequences after the pty
  int sequences;
  std::vector<std::string> says, tool;  // in its output, in zprrun's (in order)
};

// Whether the process holds the file open (the peer holds the line before the board writes:
// opening a port flushes what waits in it).
bool holdsOpen(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  return false;
}

class Rs232Road : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override { runtime_ = roadboard::makeRuntime("rs232road"); }
  void TearDown() override {
    roadboard::killAll({tool_, peer_, board_});
    fs::remove_all(runtime_);
  }
  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1, peer_ = -1;
};

TEST_P(Rs232Road, ASequenceOpensTheBoardsPortInItsImportAndEchoesTheHostsLine) {
  const Peer& peer_run = GetParam();
  const std::string name = zpr::test::boardName("rs");
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  const Image& image = peer_run.image;
  auto sym = symbols(image.elf);
  ASSERT_TRUE(sym.count("lastSimState") && sym.count("pMbi_TIMERA_TState") && sym.count("pMbi_TIMERA_TCnt"));

  // Under the firmware (2.5a15: the board library needs 2.4a1), no start again after the image ends.
  std::vector<std::string> command{image.elf};
  if (image.launcher)
    command = {image.launcher, "-b",     name, "-p", "restarts = 0", "-p", "firmware_version = 0x0205000F",
               "--",           image.elf};
  board_ = spawn(command, {"ZPR_BOARD=" + name, runtime_env, "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m = roadboard::waitBoard(runtime_ / "boards", name);
  ASSERT_TRUE(m) << slurp(runtime_ / "board.log");
  const std::string entry = slurp(runtime_ / "boards" / name), pty = entryValue(entry, "uart");
  ASSERT_FALSE(pty.empty()) << entry;
  // The port's control socket beside it, named after the board's process.
  if (!image.launcher) {
    EXPECT_EQ(entryValue(entry, "uart-ctl"), "@zpr.uart." + std::to_string(board_) + ".board") << entry;
  }

  TimerTask task(*m, sym);
  ASSERT_TRUE(task.found()) << slurp(runtime_ / "board.log");
  ASSERT_TRUE(task.waitRunning()) << slurp(runtime_ / "board.log");

  std::vector<std::string> peer_args{ZPR_PYTHON, peer_run.script, pty};
  if (peer_run.countsRuns) peer_args.push_back(std::to_string(peer_run.sequences));
  peer_ = spawn(peer_args, {}, runtime_ / "peer.log");
  ASSERT_GT(peer_, 0);
  for (int i = 0; i < 3000 && !holdsOpen(peer_, pty); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holdsOpen(peer_, pty)) << slurp(runtime_ / "peer.log");

  std::vector<std::string> tool{ZPRRUN_EXE, "--trz",     image.trz, "--stdlib", ZPR_STDLIB,
                                "--remove", "--timeout", "120",     name};
  for (int k = 0; k < peer_run.sequences; ++k) tool.push_back(ZPR_RS232_SEQUENCE);
  tool_ = spawn(tool, {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime_ / "zprrun.log");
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
  for (const std::string& line : peer_run.says) EXPECT_NE(peer.find(line), std::string::npos) << line << "\n" << peer;
  // Each sequence echoed the host's one line and ended at its bye; both were removed.
  std::size_t at = 0;
  for (const std::string& line : peer_run.tool) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }

  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  waitpid(board_, &status, 0);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, Rs232Road,
    ::testing::Values(Peer{"road_peer",
                           kVt3626,
                           ZPR_RS232_PEER,
                           true,
                           2,
                           {"run 0: the board says b'hello from the board\\n'", "run 0: echo intact",
                            "run 1: the board says b'hello from the board\\n'", "run 1: echo intact"},
                           {"ZPRSequence_0", "echoed 25 bytes", "the peer said bye", "ZPRSequence_0 removed",
                            "echoed 25 bytes", "the peer said bye", "removed"}},
                      Peer{"readme_script",
                           kVt3626,
                           ZPR_SERIAL_SCRIPT,
                           false,
                           1,
                           {"board: b'hello from the board\\n'", "echo: b'ping\\n'"},
                           {"echoed 5 bytes", "the peer said bye", "removed"}},
                      Peer{"vt3615_road_peer",
                           kVt3615,
                           ZPR_RS232_PEER,
                           true,
                           2,
                           {"run 0: the board says b'hello from the board\\n'", "run 0: echo intact",
                            "run 1: the board says b'hello from the board\\n'", "run 1: echo intact"},
                           {"ZPRSequence_0", "echoed 25 bytes", "the peer said bye", "ZPRSequence_0 removed",
                            "echoed 25 bytes", "the peer said bye", "removed"}}),
    [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

}  // namespace
