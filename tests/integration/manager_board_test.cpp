// ZephrunManagerServer and a real board: the image zadirera_3626 started as the demo starts
// it (its own board name and runtime directory), the server activated on a private bus by a
// Python client that asks it for the board, before and after the board is stopped and
// started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "answer_times.hpp"
#include "child_process.hpp"
#include "private_bus.hpp"
#include "server_registration.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "zpr/win32/registry.hpp"
#include "zpr/win32/sync.hpp"
#include "board_name.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A child with a line conversation on its standard input and output.
struct Client {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered, all;

  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      char buf[512];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, std::size_t(n));
      all.append(buf, std::size_t(n));
    }
  }
  std::string ask(const std::string& command) {
    const std::string l = command + "\n";
    if (::write(in, l.data(), l.size()) != ssize_t(l.size())) return "write failed";
    return line().value_or("no answer: " + all);
  }
  ~Client() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

std::unique_ptr<Client> startClient() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return nullptr;
  auto c = std::make_unique<Client>();
  c->pid = fork();
  if (c->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl("/usr/bin/python3.11", "python3.11", ZPR_MANAGER_BOARD_CLIENT, ZPR_COM_PYTHON_DIR, nullptr);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c->in = in[1];
  c->out = out[0];
  return c;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using childproc::runToEnd;

// A signed archive of one sequence source, as the archive builder makes it.
fs::path signedArchive(const fs::path& dir, const std::string& name, const std::string& source) {
  const fs::path archive = dir / (name + ".bcg");
  if (runToEnd({"/usr/bin/python3.11", ZPR_ARCHIVE_BUILDER, "sequence", archive.string(), source},
               dir / (name + ".build.log"), 120s) != 0 ||
      runToEnd({"/usr/bin/python3.11", ZPR_ARCHIVE_BUILDER, "sign", "--signer", ZPR_BCGSIGN, archive.string()},
               dir / (name + ".sign.log"), 60s) != 0)
    return {};
  return archive;
}

class ManagerBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpr-mboard-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // The board, the server (started by the bus) and the client share these.
    setenv("ZPR_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("ZPR_HLIB_PATH", ZPR_HLIB_DIR, 1);
    setenv("ZPR_OBJECT_NAMESPACE", ("it_mboard." + std::to_string(getpid())).c_str(), 1);
    setenv("ZPR_MSGSVC_LOG", (dir_ / "msgsvc.log").c_str(), 1);
    setenv("ZPR_DEBUG_OUTPUT", (dir_ / "debug.txt").c_str(), 1);
    setenv("ZPR_RPC_MUTEX", ("zpr-mboard-" + std::to_string(getpid())).c_str(), 1);
    bus_ = std::make_unique<zpr::com::testing::PrivateBus>();
    zpr::test::registerServer(ZPR_MANAGER_SERVER, dir_ / "reg.log");
  }
  void TearDown() override {
    stopBoard();
    client_.reset();
    bus_.reset();
    for (const char* v : {"ZPR_RUNTIME_DIR", "ZPR_HLIB_PATH", "ZPR_OBJECT_NAMESPACE", "ZPR_MSGSVC_LOG",
                          "ZPR_DEBUG_OUTPUT", "ZPR_RPC_MUTEX"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string productLog() const { return childproc::slurp(dir_ / "msgsvc.log"); }

  // The image under the name, up to its frame's timer task (the engine answers from then on).
  // It runs from a copy with its variable description beside it (and the image as the
  // description's map), which the server converts when it initialises the engine.
  void startBoard(bool stepped = false) { startBoard(name_, stepped, board_); }
  void startBoard(const std::string& name, bool stepped, pid_t& board) {
    const fs::path image = dir_ / "zadirera_3626";
    if (!fs::exists(image)) {
      fs::copy_file(ZPR_ZADIRERA_IMAGE, image);
      fs::copy_file(ZPR_ZADIRERA_TRC, dir_ / "zadirera_3626.trc");
      fs::create_symlink(image, dir_ / "zadirera_3626.map");
    }
    std::vector<std::string> env{"ZPR_BOARD=" + name};
    if (stepped) env.push_back("ZPR_CLOCK=stepped");
    const fs::path log = dir_ / (name == name_ ? std::string("board.log") : "board-" + name + ".log");
    board = childproc::spawn({image.string()}, env, log);
    ASSERT_GT(board, 0);
    const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    zpr::BoardDirectory directory(dir_ / "boards");
    std::optional<zpr::BoardMemory> memory;
    for (int i = 0; i < 4000 && !memory; ++i) {
      if (auto e = directory.find(name)) memory.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(memory) << childproc::slurp(log);
    bool up = false;
    for (int i = 0; i < 4000 && !up; ++i) {
      up = memory->read32(sym.at("pMbi_TIMERA_TState")) != 0;
      if (!up) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(up) << childproc::slurp(log);
    // Stepped: each step after the last has ended, however busy the machine is.
    if (stepped) memory->startRun(ZPR_RUN_FREE);
  }
  // Stops the board as the host does (the stop request), and waits for its end.
  void stopBoard() { stopBoard(name_, board_); }
  void stopBoard(const std::string& name, pid_t& board) {
    if (board <= 0) return;
    if (auto e = zpr::BoardDirectory(dir_ / "boards").find(name))
      zpr::BoardMemory::open(*e).requestStop(std::chrono::milliseconds(10000));
    childproc::waitEnd(board, 10s, nullptr);
    board = -1;
  }
  bool waitForLog(const std::string& text) {
    for (int i = 0; i < 1500; ++i) {
      if (count(productLog(), text) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Memory object names are machine-wide: the board's name carries the test's pid.
  const std::string name_ = zpr::test::boardName("md");
  fs::path dir_;
  std::unique_ptr<zpr::com::testing::PrivateBus> bus_;
  std::unique_ptr<Client> client_;
  pid_t board_ = -1;
};

}  // namespace

TEST_F(ManagerBoard, APythonClientGetsTheBoardUntilItStopsAndANewOneAfterItsRestart) {
  startBoard();
  client_ = startClient();
  ASSERT_EQ(client_->line().value_or(client_->all), "ready");
  const std::string first = client_->ask("get " + name_);
  ASSERT_EQ(first.rfind("board " + name_ + " ", 0), 0u) << first << "\n" << productLog();
  EXPECT_EQ(client_->ask("get  " + name_ + " "), first);
  EXPECT_EQ(client_->ask("same"), "yes");
  EXPECT_EQ(client_->ask("vars"), "variables 0");

  stopBoard();
  ASSERT_TRUE(waitForLog("error 72.24 ")) << productLog();
  EXPECT_EQ(client_->ask("vars").rfind("error 0x8004", 0), 0u);
  std::this_thread::sleep_for(300ms);  // further passes report nothing new
  EXPECT_EQ(count(productLog(), "error 72.24 "), 1u) << productLog();
  const std::string gone = client_->ask("get " + name_);
  EXPECT_EQ(gone.rfind("error 0x8004", 0), 0u) << gone;
  EXPECT_NE(gone.find("The board '" + name_ + "' was not found: no board of that name runs"), std::string::npos) << gone;

  startBoard();
  const std::string again = client_->ask("get " + name_);
  ASSERT_EQ(again.rfind("board " + name_ + " ", 0), 0u) << again << "\n" << productLog();
  EXPECT_NE(again, first);  // a new object
  EXPECT_EQ(client_->ask("same"), "no");
}

// The sequence road for a Python client whose sinks are callables: the engine initialised
// by the server, Create of signed archives, one client per sequence (a second process holds
// the slot until it is killed), Start with pickled arguments, the state, output and
// exception events, the exception object, Remove and a new Create on the old entry.
TEST_F(ManagerBoard, APythonClientCreatesStartsAndWatchesSequences) {
  const fs::path road = signedArchive(dir_, "manager_road", ZPR_MANAGER_ROAD_SEQUENCE);
  const fs::path failing = signedArchive(dir_, "demo_failure", ZPR_DEMO_FAILURE_SEQUENCE);
  ASSERT_FALSE(road.empty()) << childproc::slurp(dir_ / "manager_road.build.log")
                             << childproc::slurp(dir_ / "manager_road.sign.log");
  ASSERT_FALSE(failing.empty()) << childproc::slurp(dir_ / "demo_failure.build.log");
  startBoard(true);
  // The road sequence runs until its setpoint reads 7.25, written here when the client asks.
  const std::uint32_t setpoint = childproc::symbols(ZPR_ZADIRERA_IMAGE).at("zadirera_Setpoint");
  bool released = false;
  const auto release = [&] {
    if (released || childproc::slurp(dir_ / "client.log").find("road: release") == std::string::npos) return;
    const double value = 7.25;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if (auto e = zpr::BoardDirectory(dir_ / "boards").find(name_)) zpr::BoardMemory::open(*e).write64(setpoint, bits);
    released = true;
  };
  const int status = runToEnd(
      {"/usr/bin/python3.11", ZPR_MANAGER_SEQUENCES_CLIENT, ZPR_COM_PYTHON_DIR, name_, road.string(), failing.string()},
      dir_ / "client.log", 240s, release);
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
  const std::string log = productLog();
  EXPECT_EQ(count(log, "info 72.42 "), 1u) << log;     // the engine initialised once
  EXPECT_EQ(count(log, "error 72.54 "), 1u) << log;    // the failing sequence's exception
  EXPECT_EQ(count(log, "warning 72.96 "), 1u) << log;  // the killed client's slot given up
}

// Host calls across the real boundary: sequences on the board call the host, the server
// hands each request to the Python client's sink on a worker and its answer back. A pickle
// is the result the sequence prints; anything else, a raise, no client or a client killed
// inside its callback ends the sequence with the host's exception, and the server goes on.
// A callback held until another sequence has been answered and has ended holds up neither.
TEST_F(ManagerBoard, APythonClientAnswersTheHostCallsOfItsSequence) {
  const fs::path calls = signedArchive(dir_, "manager_hostcall", ZPR_MANAGER_HOSTCALL_SEQUENCE);
  ASSERT_FALSE(calls.empty()) << childproc::slurp(dir_ / "manager_hostcall.build.log");
  startBoard(true);
  const int status =
      runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_HOSTCALL_CLIENT, ZPR_COM_PYTHON_DIR, name_, calls.string()},
               dir_ / "client.log", 240s, [] {});
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
  const std::string log = productLog();
  EXPECT_EQ(count(log, "info 72.85 "), 4u) << log;   // the pickles, and the long callback's
  EXPECT_EQ(count(log, "error 72.81 "), 5u) << log;  // str, int, None, the raise, the killed client
  EXPECT_EQ(count(log, "error 72.26 "), 1u) << log;  // the sequence without a client
}

// Create of archives that would hold the server or whose errors named its private copy: a
// fifo, an oversized file, an over-long path or description are refused at once, an unsigned
// archive's error names the client's file; a second connection of the client is answered all
// along. Then the board's collections are walked by their enumerators from the client's process.
TEST_F(ManagerBoard, CreateRefusesWhatWouldHoldTheServerAndNamesTheClientsFile) {
  const fs::path fifo = dir_ / "pipe.bcg", big = dir_ / "big.bcg", unsigned_ = dir_ / "plain.bcg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream(big.string()).put('\0');
    fs::resize_file(big, (std::uintmax_t(64) << 20) + 1);  // sparse: no disk, no time
  }
  ASSERT_EQ(runToEnd({"/usr/bin/python3.11", ZPR_ARCHIVE_BUILDER, "sequence", unsigned_.string(),
                      ZPR_MANAGER_ROAD_SEQUENCE},
                     dir_ / "plain.build.log", 120s),
            0)
      << childproc::slurp(dir_ / "plain.build.log");
  const fs::path road = signedArchive(dir_, "manager_road", ZPR_MANAGER_ROAD_SEQUENCE);
  ASSERT_FALSE(road.empty()) << childproc::slurp(dir_ / "manager_road.sign.log");
  startBoard(true);
  setenv("ZPR_WATCH_FIGURES", (dir_ / "watch.txt").c_str(), 1);
  const int status = runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_LIMITS_CLIENT, ZPR_COM_PYTHON_DIR, "create", name_,
                               fifo.string(), big.string(), unsigned_.string(), road.string()},
                              dir_ / "client.log", 240s);
  unsetenv("ZPR_WATCH_FIGURES");
  answertimes::printSummary(childproc::slurp(dir_ / "watch.txt"));
  // A server stuck opening the fifo gets its writer and goes on.
  if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
  EXPECT_EQ(childproc::slurp(dir_ / "client.log"), "ok\n");
}

// A board whose engine does not answer (its process stopped) holds only the calls
// that need it: while client 1 waits for its sequence's State, client 2 is answered its
// Version and a State on a healthy board, and its own State on the held board is served
// after client 1's, with the same answer.
TEST_F(ManagerBoard, ABoardThatDoesNotAnswerHoldsOnlyTheCallsOnIt) {
  const fs::path road = signedArchive(dir_, "manager_road", ZPR_MANAGER_ROAD_SEQUENCE);
  ASSERT_FALSE(road.empty()) << childproc::slurp(dir_ / "manager_road.sign.log");
  startBoard();
  const std::string healthy = zpr::test::boardName("mh");
  pid_t healthyBoard = -1;
  startBoard(healthy, false, healthyBoard);
  const fs::path held = dir_ / "held";
  bool holding = false, released = false;
  const int status = runToEnd(
      {"/usr/bin/python3.11", ZPR_MANAGER_WAITS_CLIENT, ZPR_COM_PYTHON_DIR, name_, healthy, road.string(),
       held.string()},
      dir_ / "client.log", 240s, [&] {
        const std::string log = childproc::slurp(dir_ / "client.log");
        if (!holding && log.find("hold\n") != std::string::npos) {
          holding = true;
          kill(board_, SIGSTOP);
          std::ofstream(held.string()) << "held\n";
        }
        if (holding && !released && log.find("release\n") != std::string::npos) {
          released = true;
          kill(board_, SIGCONT);
        }
      });
  if (holding && !released) kill(board_, SIGCONT);
  stopBoard(healthy, healthyBoard);
  EXPECT_TRUE(holding && released);
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
  EXPECT_EQ(childproc::slurp(dir_ / "client.log"), "hold\nrelease\nok\n");
}

// The documented walk: the script in docs/examples, written from docs/manager-client.md,
// loads and runs a sequence and lists the board's sequences and variables by iterating them.
TEST_F(ManagerBoard, TheDocumentedScriptWalksTheBoardsSequencesAndVariables) {
  const fs::path walk = signedArchive(dir_, "walk_sequence", ZPR_MANAGER_WALK_SEQUENCE);
  ASSERT_FALSE(walk.empty()) << childproc::slurp(dir_ / "walk_sequence.build.log");
  startBoard(true);
  setenv("PYTHONPATH", ZPR_COM_PYTHON_DIR, 1);
  const int status =
      runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_WALK_SCRIPT, name_, walk.string()}, dir_ / "walk.log", 240s, [] {});
  unsetenv("PYTHONPATH");
  const std::string log = childproc::slurp(dir_ / "walk.log");
  EXPECT_EQ(status, 0) << log << "\n" << productLog();
  for (const char* line : {"1 sequence(s)\n", ": Terminated\n", "variable walk_gain = 2.5\n",
                           "variable walk_offset = -1\n", "as expected: 0x"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
}

// The polling passes keep their 100 ms cadence, as the trace's ticks show, while a client
// whose sink takes the sequence events is stopped and another takes 600 output lines of a
// sequence in order.
TEST_F(ManagerBoard, PollingPassesKeepTheirCadenceWhileAClientIsStopped) {
  const fs::path chatter = signedArchive(dir_, "manager_chatter", ZPR_MANAGER_CHATTER_SEQUENCE);
  ASSERT_FALSE(chatter.empty()) << childproc::slurp(dir_ / "manager_chatter.build.log");
  using namespace zpr::win32;
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings",
                           "ZPRServerLogging", "1"),
            0);
  startBoard(true);
  const pid_t stalled = childproc::spawn(
      {"/usr/bin/python3.11", ZPR_MANAGER_CADENCE_CLIENT, ZPR_COM_PYTHON_DIR, name_, "stall"}, {}, dir_ / "stall.log");
  ASSERT_GT(stalled, 0);
  bool advised = false;
  for (int i = 0; i < 6000 && !advised; ++i) {
    advised = childproc::slurp(dir_ / "stall.log").find("advised") != std::string::npos;
    if (!advised) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(advised) << childproc::slurp(dir_ / "stall.log");
  ::kill(stalled, SIGSTOP);
  const std::uint32_t from = GetTickCount();
  const int status = runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_CADENCE_CLIENT, ZPR_COM_PYTHON_DIR, name_,
                               "watch", chatter.string()},
                              dir_ / "client.log", 240s);
  const std::uint32_t to = GetTickCount();
  ::kill(stalled, SIGKILL);
  waitpid(stalled, nullptr, 0);
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
  EXPECT_EQ(childproc::slurp(dir_ / "client.log"), "ok\n");
  // The ticks of the passes while the watching client ran.
  std::vector<std::uint32_t> ticks;
  const std::string trace = childproc::slurp(dir_ / "debug.txt");
  for (std::size_t at = 0; (at = trace.find("-----> PollBoards()", at)) != std::string::npos; ++at) {
    const std::size_t line = trace.rfind('\n', at) == std::string::npos ? 0 : trace.rfind('\n', at) + 1;
    const std::size_t tick = trace.find("tick[", line);
    if (tick == std::string::npos || tick > at) continue;
    const std::uint32_t t = std::uint32_t(std::stoul(trace.substr(tick + 5)));
    if (tickDifference(t, from) <= tickDifference(to, from)) ticks.push_back(t);
  }
  ASSERT_GE(ticks.size(), 10u) << trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
  std::vector<std::uint32_t> gaps;
  for (std::size_t i = 1; i < ticks.size(); ++i) gaps.push_back(ticks[i] - ticks[i - 1]);
  std::vector<std::uint32_t> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  // A pass starts 100 ms after the one before started, plus what that pass took; a stalled
  // sink held each pass for seconds.
  std::string seen;
  for (auto g : gaps) seen += std::to_string(g) + " ";
  EXPECT_GE(sorted.front(), 99u) << seen;
  EXPECT_LE(sorted[sorted.size() / 2], 250u) << seen;
  EXPECT_LE(sorted.back(), 1000u) << seen;
}

// A board that goes while its sequence's host callback runs in the client: the board object
// goes with its call manager, and the server keeps answering all along.
TEST_F(ManagerBoard, ABoardGoingDuringAHostCallbackLeavesTheServerAnswering) {
  const fs::path calls = signedArchive(dir_, "manager_hostcall", ZPR_MANAGER_HOSTCALL_SEQUENCE);
  ASSERT_FALSE(calls.empty()) << childproc::slurp(dir_ / "manager_hostcall.build.log");
  using namespace zpr::win32;
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings",
                           "ZPRServerLogging", "1"),
            0);
  startBoard(true);
  bool stopped = false;
  const int status = runToEnd(
      {"/usr/bin/python3.11", ZPR_MANAGER_BOARDGONE_CLIENT, ZPR_COM_PYTHON_DIR, name_, calls.string()},
      dir_ / "client.log", 240s, [&] {
        if (stopped || childproc::slurp(dir_ / "client.log").find("released") == std::string::npos) return;
        stopped = true;
        stopBoard();
      });
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
  EXPECT_EQ(childproc::slurp(dir_ / "client.log"), "released\nok\n");
  EXPECT_NE(childproc::slurp(dir_ / "debug.txt").find("Call manager thread pool destroy"), std::string::npos);
}

// The model stopped under a running sequence, by the host or after an overrun the timer task
// stops the model on (its record as the frame leaves it): the client sees the sequence's
// change to Stopped, and a Start on the stopped model fails at once with what stopped it and
// how to start it (it left the sequence in Running, unstepped).
TEST_F(ManagerBoard, AClientLearnsThatTheModelStoppedWhyAndHowToStartIt) {
  const fs::path road = signedArchive(dir_, "manager_road", ZPR_MANAGER_ROAD_SEQUENCE);
  ASSERT_FALSE(road.empty()) << childproc::slurp(dir_ / "manager_road.build.log");
  const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
  struct Case {
    const char* reason;
    std::uint32_t overruns;  // written into the task's record before the stop
  };
  for (const Case& c : {Case{"stopped by the host or by the model itself)", 0},
                        Case{"stopped on a timer task overrun (3 counted): the task's overrun handling is to stop", 3}}) {
    SCOPED_TRACE(c.reason);
    startBoard(true);
    bool stopped = false;
    const int status = runToEnd(
        {"/usr/bin/python3.11", ZPR_MANAGER_MODEL_STOP_CLIENT, ZPR_COM_PYTHON_DIR, name_, road.string(), c.reason},
        dir_ / "client.log", 240s, [&] {
          if (stopped || childproc::slurp(dir_ / "client.log").find("running") == std::string::npos) return;
          stopped = true;
          const auto entry = zpr::BoardDirectory(dir_ / "boards").find(name_);
          ASSERT_TRUE(entry);
          const zpr::BoardMemory memory = zpr::BoardMemory::open(*entry);
          if (c.overruns) {
            memory.write32(memory.read32(sym.at("pMbi_TIMERA_OType")), 1);
            memory.write32(memory.read32(sym.at("pMbi_TIMERA_OCnt")), c.overruns);
          }
          const auto sim = zpr::SimulationState::find(*entry, memory);
          ASSERT_TRUE(sim);
          ASSERT_TRUE(sim->requestAndWait(zpr::SimulationState::kStop, 20s));
        });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n" << productLog();
    // The product log gives the reason beside the change.
    EXPECT_NE(productLog().find("was stopped. The model of the board '" + name_ + "' is stopped (" + c.reason),
              std::string::npos)
        << productLog();
    stopBoard();
  }
}

// A real overrun under a client's running sequence: the board runs in real time and the
// sequence holds the timer task for 30 ms every 200 steps. Those overruns are only counted
// until the client's sequence runs (so that a host stall before cannot stop the model);
// then the task's handling becomes stop, or a queue of 5 that 30 late releases overflow,
// and the next such step stops the model. The client sees the change to Stopped, and its
// next Start says which overrun stopped the model and how to start it.
TEST_F(ManagerBoard, AClientLearnsThatARealOverrunStoppedTheModel) {
  const fs::path archive = signedArchive(dir_, "overrun_step", ZPR_OVERRUN_STEP_SEQUENCE);
  ASSERT_FALSE(archive.empty()) << childproc::slurp(dir_ / "overrun_step.build.log");
  const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
  struct Case {
    std::uint32_t type, limit;  // the handling set once the sequence runs
    const char* reason;
  };
  for (const Case& c : {Case{1, 0, "stopped on a timer task overrun ("},
                        Case{2, 5, "stopped on a timer task overrun: more than 5 late releases were queued ("}}) {
    SCOPED_TRACE(c.reason);
    startBoard();
    const auto entry = zpr::BoardDirectory(dir_ / "boards").find(name_);
    ASSERT_TRUE(entry);
    const zpr::BoardMemory memory = zpr::BoardMemory::open(*entry);
    auto handling = [&](std::uint32_t type, std::uint32_t limit) {
      memory.write32(memory.read32(sym.at("pMbi_TIMERA_OMax")), limit);  // the limit first
      memory.write32(memory.read32(sym.at("pMbi_TIMERA_OType")), type);
    };
    handling(0, 0);  // count
    const auto sim = zpr::SimulationState::find(*entry, memory);
    ASSERT_TRUE(sim);
    // A host stall before the handling was set may have stopped the model already.
    if (sim->requested() != zpr::SimulationState::kRun) {
      ASSERT_TRUE(sim->requestAndWait(zpr::SimulationState::kRun, 20s));
    }
    bool armed = false;
    const int status = runToEnd(
        {"/usr/bin/python3.11", ZPR_MANAGER_MODEL_STOP_CLIENT, ZPR_COM_PYTHON_DIR, name_, archive.string(), c.reason},
        dir_ / "client.log", 240s, [&] {
          if (armed || childproc::slurp(dir_ / "client.log").find("running") == std::string::npos) return;
          armed = true;
          handling(c.type, c.limit);
        });
    EXPECT_TRUE(armed);
    EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n"
                         << productLog() << "\n"
                         << childproc::slurp(dir_ / "board.log");
    EXPECT_NE(productLog().find("was stopped. The model of the board '" + name_ + "' is stopped (" + c.reason),
              std::string::npos)
        << productLog();
    // The board's own record of it: the frame's overrun report.
    EXPECT_NE(childproc::slurp(dir_ / "board.log").find("Task Overrun: Occurred in task \"Timer Task 1\""),
              std::string::npos)
        << childproc::slurp(dir_ / "board.log");
    stopBoard();
  }
}
