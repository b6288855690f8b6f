// Data streams on the whole road: zadirera_3626 on its stepped clock, paced by the test, ZephrunManagerServer
// activated on a private bus by a Python client, and the data streaming server the manager
// starts, which replays two streams of one MAT file written by scipy into the model while the
// sequence checks every sample. The client's own checks are in manager_datastream_client.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "private_bus.hpp"
#include "server_registration.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "zpr/win32/registry.hpp"
#include "board_name.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kSamples = 2000;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using childproc::runToEnd;

// The processes that carry this runtime folder in their environment (the bus starts the
// manager, the manager the streaming server, both with the test's environment).
std::vector<pid_t> processesOf(const fs::path& runtime) {
  std::vector<pid_t> found;
  const std::string mark = "ZPR_RUNTIME_DIR=" + runtime.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
    const std::string env = childproc::slurp(e.path() / "environ");
    const std::string exe = childproc::slurp(e.path() / "cmdline");
    if (exe.find("Zephrun") == std::string::npos) continue;
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = env.find('\0', at);
      if (env.compare(at, end == std::string::npos ? std::string::npos : end - at, mark) == 0) {
        found.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

// The servers among them: a server's fault reporter is forked from it and, until it has
// renamed itself, looks like its parent; such a child is not counted.
std::vector<pid_t> serversOf(const fs::path& runtime) {
  const std::vector<pid_t> all = processesOf(runtime);
  std::vector<pid_t> servers;
  for (pid_t pid : all) {
    const std::string stat = childproc::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t close = stat.rfind(')');
    const pid_t parent = close == std::string::npos ? 0 : pid_t(std::atoi(stat.c_str() + close + 4));
    const bool forked = std::find(all.begin(), all.end(), parent) != all.end() &&
                        childproc::slurp(fs::path("/proc") / std::to_string(pid) / "cmdline") ==
                            childproc::slurp(fs::path("/proc") / std::to_string(parent) / "cmdline");
    if (!forked) servers.push_back(pid);
  }
  return servers;
}

class ManagerDataStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpr-mstream-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("ZPR_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("ZPR_HLIB_PATH", ZPR_HLIB_DIR, 1);
    setenv("ZPR_OBJECT_NAMESPACE", ("it_mstream." + std::to_string(getpid())).c_str(), 1);
    setenv("ZPR_MSGSVC_LOG", (dir_ / "msgsvc.log").c_str(), 1);
    setenv("ZPR_DEBUG_OUTPUT", (dir_ / "debug.txt").c_str(), 1);
    setenv("ZPR_RPC_MUTEX", ("zpr-mstream-" + std::to_string(getpid())).c_str(), 1);
    // Where a fault's dump goes, and the installation manager that takes its report.
    setenv("TMPDIR", dir_.c_str(), 1);
    const fs::path keeper = dir_ / "common" / "Vantor" / "DeployKeeper" / "bin";
    fs::create_directories(keeper);
    fs::create_symlink(ZPR_DEPLOYKEEPER, keeper / "DeployKeeper");
    setenv("ZPR_COMMON_PROGRAM_FILES", (dir_ / "common").c_str(), 1);
    setenv("ZPR_DEPLOYKEEPER_LOG", (dir_ / "deploykeeper.log").c_str(), 1);
    bus_ = std::make_unique<zpr::com::testing::PrivateBus>();
    // In the bus's registry, which the servers read.
    // The build's MATLAB installation: the shim libraries over libmatio.
    zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks\\MATLAB\\R2010a", "MATLABROOT",
                               std::string(ZPR_MATLAB_ROOT) + "/");
    // Both servers' traces, for the reasons of a failure.
    for (const char* s : {"ZPRDataStreamLogging", "ZPRServerLogging"})
      zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE,
                                 "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings", s, "1");
    zpr::test::registerServer(ZPR_MANAGER_SERVER, dir_ / "reg.log");
  }
  void TearDown() override {
    stopBoard();
    bus_.reset();
    // The manager and its streaming servers end with the bus; whatever did not is ended here.
    for (int i = 0; i < 100 && !processesOf(dir_).empty(); ++i) std::this_thread::sleep_for(50ms);
    for (pid_t pid : processesOf(dir_)) kill(pid, SIGKILL);
    for (const char* v : {"ZPR_RUNTIME_DIR", "ZPR_HLIB_PATH", "ZPR_OBJECT_NAMESPACE", "ZPR_MSGSVC_LOG",
                          "ZPR_DEBUG_OUTPUT", "ZPR_RPC_MUTEX", "TMPDIR", "ZPR_COMMON_PROGRAM_FILES",
                          "ZPR_DEPLOYKEEPER_LOG"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // The named mutexes of this run's namespace and engine-call mutex outlive their processes.
    const std::string pid = std::to_string(getpid()), rpc = ".zpr-mstream-" + pid;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
      const std::string name = e.path().filename().string();
      const bool ours = name.find(".it_mstream." + pid + ".") != std::string::npos ||
                        (name.size() > rpc.size() && name.compare(name.size() - rpc.size(), rpc.size(), rpc) == 0);
      if (ours) fs::remove(e.path(), ec);
    }
  }
  std::string productLog() const { return childproc::slurp(dir_ / "msgsvc.log"); }

  void startBoard() {
    stopPacer_ = false;
    const fs::path image = dir_ / "zadirera_3626";
    if (!fs::exists(image)) {
      fs::copy_file(ZPR_ZADIRERA_IMAGE, image);
      fs::copy_file(ZPR_ZADIRERA_TRC, dir_ / "zadirera_3626.trc");
      fs::create_symlink(image, dir_ / "zadirera_3626.map");
    }
    board_ = childproc::spawn({image.string()}, {"ZPR_BOARD=" + name_, "ZPR_CLOCK=stepped"}, dir_ / "board.log");
    ASSERT_GT(board_, 0);
    const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    zpr::BoardDirectory directory(dir_ / "boards");
    std::optional<zpr::BoardMemory> memory;
    for (int i = 0; i < 4000 && !memory; ++i) {
      if (auto e = directory.find(name_)) memory.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(memory) << childproc::slurp(dir_ / "board.log");
    bool up = false;
    for (int i = 0; i < 4000 && !up; ++i) {
      up = memory->read32(sym.at("pMbi_TIMERA_TState")) != 0;
      if (!up) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(up) << childproc::slurp(dir_ / "board.log");
    // One step every 2 ms, each after the last has ended: a busy machine slows the model
    // down instead of overrunning its task, and the model never runs away from the host
    // that feeds its streams (a free run would empty their pipes).
    memory_ = std::move(memory);
    pacer_ = std::thread([this] {
      while (!stopPacer_) {
        memory_->waitSteps(memory_->requestSteps(1), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Killed: no stop request, the board's registration stays behind as after a crash.
  void killBoard() {
    stopPacer_ = true;
    if (pacer_.joinable()) pacer_.join();
    kill(board_, SIGKILL);
    waitpid(board_, nullptr, 0);
    board_ = -1;
    memory_.reset();
  }
  void stopBoard() {
    stopPacer_ = true;
    if (pacer_.joinable()) pacer_.join();
    if (board_ <= 0) return;
    if (auto e = zpr::BoardDirectory(dir_ / "boards").find(name_))
      zpr::BoardMemory::open(*e).requestStop(std::chrono::milliseconds(10000));
    for (int i = 0; i < 1000 && waitpid(board_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(board_, nullptr, WNOHANG) == 0) {
      kill(board_, SIGKILL);
      waitpid(board_, nullptr, 0);
    }
    board_ = -1;
    memory_.reset();
  }
  // The sequence's source with the MAT file's path and the sample count in front, built and
  // signed as the archive builder does.
  fs::path archive(const fs::path& recorded) {
    const fs::path source = dir_ / "manager_datastreams.py";
    std::ofstream(source) << "RECORDED = " << std::quoted(recorded.string()) << "\nSAMPLES = " << kSamples << "\n"
                          << childproc::slurp(ZPR_MANAGER_DATASTREAM_SEQUENCE);
    const fs::path bcg = dir_ / "manager_datastreams.bcg";
    if (runToEnd({"/usr/bin/python3.11", ZPR_ARCHIVE_BUILDER, "sequence", bcg.string(), source.string()},
                 dir_ / "build.log", 120s) != 0 ||
        runToEnd({"/usr/bin/python3.11", ZPR_ARCHIVE_BUILDER, "sign", "--signer", ZPR_BCGSIGN, bcg.string()},
                 dir_ / "sign.log", 60s) != 0)
      return {};
    return bcg;
  }

  // The sequence archive of a MAT file written by scipy.
  fs::path scipyArchive() {
    const fs::path recorded = dir_ / "recorded.mat";
    std::ofstream(dir_ / "write.py") << "import numpy as np, scipy.io, sys\n"
                                     << "i = np.arange(" << kSamples << ", dtype=float)\n"
                                     << "scipy.io.savemat(sys.argv[1], {'time': 0.001 * i, 'setpoint': 1.0 + 0.01 * i, "
                                        "'disturbance': -1.0 - 0.001 * i})\n";
    if (runToEnd({"/usr/bin/python3.11", (dir_ / "write.py").string(), recorded.string()}, dir_ / "write.log", 60s) !=
        0)
      return {};
    return archive(recorded);
  }

  const std::string name_ = zpr::test::boardName("st");
  fs::path dir_;
  std::unique_ptr<zpr::com::testing::PrivateBus> bus_;
  pid_t board_ = -1;
  std::optional<zpr::BoardMemory> memory_;
  std::thread pacer_;
  std::atomic<bool> stopPacer_{false};
};

}  // namespace

TEST_F(ManagerDataStreams, TwoStreamsOfAScipyFileReachTheModelThroughOneStreamingServer) {
  const fs::path recorded = dir_ / "recorded.mat";
  std::ofstream(dir_ / "write.py") << "import numpy as np, scipy.io, sys\n"
                                   << "i = np.arange(" << kSamples << ", dtype=float)\n"
                                   << "scipy.io.savemat(sys.argv[1], {'time': 0.001 * i, 'setpoint': 1.0 + 0.01 * i, "
                                      "'disturbance': -1.0 - 0.001 * i})\n";
  ASSERT_EQ(runToEnd({"/usr/bin/python3.11", (dir_ / "write.py").string(), recorded.string()}, dir_ / "write.log", 60s),
            0)
      << childproc::slurp(dir_ / "write.log");
  const fs::path bcg = archive(recorded);
  ASSERT_FALSE(bcg.empty()) << childproc::slurp(dir_ / "build.log") << childproc::slurp(dir_ / "sign.log");
  startBoard();
  const int status = runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_DATASTREAM_CLIENT, ZPR_COM_PYTHON_DIR, name_,
                               bcg.string(), recorded.string(), std::to_string(kSamples), dir_.string()},
                              dir_ / "client.log", 600s);
  const std::string log = productLog();
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << "\n"
                       << log << "\n"
                       << childproc::slurp(dir_ / "debug.txt");
  EXPECT_EQ(log.find("Inconsistent data stream"), std::string::npos) << log;
  // Every replay the streaming servers started has ended (the stop and the sequences' ends),
  // but the two of the process killed while it fed them.
  const std::string trace = childproc::slurp(dir_ / "debug.txt");
  EXPECT_GE(count(trace, "Replay() -- Start."), 14u) << trace;  // seven runs of two streams
  EXPECT_EQ(count(trace, "Replay() -- Start."), count(trace, "Replay() -- End.") + 2) << trace;
}

namespace {

// The finding a process of that id left in its sanitizer report, when the run collects them
// (as scripts/test counts them: a sanitizer's own trouble is no finding).
std::string sanitizerReportOf(pid_t pid) {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string o = options ? options : "";
  const auto at = o.find("log_path=");
  if (at == std::string::npos) return {};
  const std::string prefix = o.substr(at + 9, o.find(':', at) == std::string::npos ? std::string::npos
                                                                                    : o.find(':', at) - at - 9);
  const std::string report = childproc::slurp(prefix + "." + std::to_string(pid));
  for (const char* finding : {"ERROR: ", "CHECK failed", "runtime error:"})
    if (report.find(finding) != std::string::npos) return report;
  return {};
}

}  // namespace

// The server's idle exit after a sequence with data streams: the manager and its streaming
// server end on their own within their quiet spells, without a fault on the way out.
TEST_F(ManagerDataStreams, BothServersEndOnTheirOwnAfterAStreamedSequence) {
  const fs::path bcg = scipyArchive();
  ASSERT_FALSE(bcg.empty()) << childproc::slurp(dir_ / "write.log") << childproc::slurp(dir_ / "build.log");
  startBoard();
  std::vector<pid_t> servers;
  const int status = runToEnd(
      {"/usr/bin/python3.11", ZPR_MANAGER_DATASTREAM_LEAVE_CLIENT, ZPR_COM_PYTHON_DIR, name_, bcg.string(), "idle",
       dir_.string()},
      dir_ / "client.log", 300s, [&] {
        for (pid_t pid : serversOf(dir_))
          if (std::find(servers.begin(), servers.end(), pid) == servers.end()) servers.push_back(pid);
      });
  ASSERT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << productLog();
  ASSERT_EQ(servers.size(), 2u);  // the manager and one streaming server
  // 5 s without clients and a 1 s pause for the manager, 5 s for the streaming server once
  // its objects are gone: a bound well past both.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!processesOf(dir_).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(processesOf(dir_), std::vector<pid_t>{}) << childproc::slurp(dir_ / "debug.txt");
  for (pid_t pid : servers) EXPECT_EQ(sanitizerReportOf(pid), "") << pid;
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().extension() == ".dmp") << childproc::slurp(e.path());
  EXPECT_NE(childproc::slurp(dir_ / "debug.txt").find("has exited"), std::string::npos);
}

// A client holds a sequence with data streams while its board is killed and started again:
// the server finds the board anew (and lets the old board object go), then the client
// leaves and the server releases the old sequence, whose objects outlived their board.
TEST_F(ManagerDataStreams, AClientLeavingAfterItsBoardRestartedIsReleasedWithoutAFault) {
  const fs::path bcg = scipyArchive();
  ASSERT_FALSE(bcg.empty()) << childproc::slurp(dir_ / "write.log") << childproc::slurp(dir_ / "build.log");
  startBoard();
  std::vector<pid_t> servers;
  bool killed = false, restarted = false;
  const int status = runToEnd(
      {"/usr/bin/python3.11", ZPR_MANAGER_DATASTREAM_LEAVE_CLIENT, ZPR_COM_PYTHON_DIR, name_, bcg.string(), "restart",
       dir_.string()},
      dir_ / "client.log", 300s, [&] {
        for (pid_t pid : serversOf(dir_))
          if (std::find(servers.begin(), servers.end(), pid) == servers.end()) servers.push_back(pid);
        const std::string said = childproc::slurp(dir_ / "client.log");
        if (!killed && said.find("kill\n") != std::string::npos) {
          killed = true;
          killBoard();
        }
        if (!restarted && said.find("restart\n") != std::string::npos) {
          restarted = true;
          startBoard();
        }
      });
  ASSERT_EQ(status, 0) << childproc::slurp(dir_ / "client.log") << productLog();
  ASSERT_TRUE(restarted);
  // Releasing what the client held comes before the server's quiet spell: its idle exit
  // then shows that the release went through.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!processesOf(dir_).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processesOf(dir_).empty());
  EXPECT_NE(childproc::slurp(dir_ / "debug.txt").find("has exited"), std::string::npos) << productLog();
  for (pid_t pid : servers) EXPECT_EQ(sanitizerReportOf(pid), "") << pid;
}

// A fault in the data streaming server leaves a dump and a report, as one in the manager
// does, and the process ends.
TEST_F(ManagerDataStreams, AFaultInTheStreamingServerLeavesADumpAndAReport) {
  const fs::path bcg = scipyArchive();
  ASSERT_FALSE(bcg.empty()) << childproc::slurp(dir_ / "write.log") << childproc::slurp(dir_ / "build.log");
  startBoard();
  pid_t streaming = 0;
  const int status = runToEnd(
      {"/usr/bin/python3.11", ZPR_MANAGER_DATASTREAM_LEAVE_CLIENT, ZPR_COM_PYTHON_DIR, name_, bcg.string(), "crash",
       dir_.string()},
      dir_ / "client.log", 300s, [&] {
        if (streaming || childproc::slurp(dir_ / "client.log").find("created\n") == std::string::npos) return;
        for (pid_t pid : processesOf(dir_))
          if (childproc::slurp(fs::path("/proc") / std::to_string(pid) / "cmdline").find("ZephrunDataStreaming") !=
              std::string::npos) {
            streaming = pid;
            kill(pid, SIGSEGV);
          }
      });
  ASSERT_GT(streaming, 0);
  EXPECT_EQ(status, 0) << childproc::slurp(dir_ / "client.log");
  EXPECT_EQ(childproc::slurp(dir_ / "client.log"), "created\ngone\n");
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().extension() == ".dmp") dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(dumps[0].filename().string().starts_with("ZephrunDataStreaming")) << dumps[0];
  EXPECT_TRUE(childproc::slurp(dumps[0]).starts_with("ZephrunDataStreaming dump\nsignal 11\n"));
  // DeployKeeper runs on its own: its line, within a bound.
  for (int i = 0; i < 1500 && childproc::slurp(dir_ / "deploykeeper.log").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(childproc::slurp(dir_ / "deploykeeper.log").starts_with("/ProgramFault:" + dir_.string() + "/PFI"))
      << childproc::slurp(dir_ / "deploykeeper.log");
}

// A server connecting a board that holds a sequence with data streams (left there by the
// last server) waits for the streaming server's hand-over, serving calls meanwhile: a second
// client's GetBoard for that board, answered in that wait, gets the board object the first
// client's connect then returns, not a second one. The streaming server is held stopped
// from its start until the second client has its answer.
TEST_F(ManagerDataStreams, AGetBoardAnsweredWhileTheConnectWaitsForTheStreamingServerGetsTheSameBoard) {
  const fs::path bcg = scipyArchive();
  ASSERT_FALSE(bcg.empty()) << childproc::slurp(dir_ / "write.log") << childproc::slurp(dir_ / "build.log");
  startBoard();
  const auto client = [&](const char* road, const std::string& log) {
    return childproc::spawn({"/usr/bin/python3.11", ZPR_MANAGER_DATASTREAM_LEAVE_CLIENT, ZPR_COM_PYTHON_DIR, name_,
                             bcg.string(), road, dir_.string()},
                            {}, dir_ / log);
  };
  ASSERT_EQ(runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_DATASTREAM_LEAVE_CLIENT, ZPR_COM_PYTHON_DIR, name_,
                      bcg.string(), "leave", dir_.string()},
                     dir_ / "leave.log", 300s),
            0)
      << childproc::slurp(dir_ / "leave.log") << productLog();
  // Both servers end on their own; the sequence stays on the board.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !processesOf(dir_).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(processesOf(dir_), std::vector<pid_t>{});

  const pid_t first = client("get", "first.log");
  ASSERT_GT(first, 0);
  for (int i = 0; i < 6000 && childproc::slurp(dir_ / "first.log").find("connected\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::vector<pid_t> servers = serversOf(dir_);
  ASSERT_EQ(servers.size(), 1u) << childproc::slurp(dir_ / "first.log");
  // The streaming server once it runs its own program (before, the manager is still inside
  // its spawn and serves nothing).
  const fs::path children = fs::path("/proc") / std::to_string(servers[0]) / "task" / std::to_string(servers[0]) /
                            "children";
  std::ofstream(dir_ / "go") << "";
  pid_t streaming = 0;
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       !streaming && std::chrono::steady_clock::now() < until;) {
    std::istringstream pids(childproc::slurp(children));
    for (pid_t pid = 0; pids >> pid;)
      if (childproc::slurp(fs::path("/proc") / std::to_string(pid) / "cmdline").find("ZephrunDataStreaming") !=
          std::string::npos) {
        kill(pid, SIGSTOP);
        streaming = pid;
      }
  }
  ASSERT_GT(streaming, 0) << childproc::slurp(dir_ / "first.log") << productLog();
  const std::size_t handed = count(childproc::slurp(dir_ / "debug.txt"), "OnCopyData");
  const pid_t second = client("get", "second.log");
  ASSERT_GT(second, 0);
  const auto boardLine = [&](const std::string& log) {
    const std::string text = childproc::slurp(dir_ / log);
    const std::size_t at = text.find("board /");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  for (int i = 0; i < 6000 && boardLine("second.log").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(boardLine("second.log").empty()) << childproc::slurp(dir_ / "second.log");
  // Answered inside the wait: nothing was handed over yet.
  EXPECT_EQ(count(childproc::slurp(dir_ / "debug.txt"), "OnCopyData"), handed);
  kill(streaming, SIGCONT);
  for (int i = 0; i < 12000 && boardLine("first.log").empty(); ++i) std::this_thread::sleep_for(10ms);
  std::ofstream(dir_ / "leave") << "";
  int status = 0;
  EXPECT_TRUE(childproc::waitEnd(second, 60s, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << childproc::slurp(dir_ / "second.log");
  EXPECT_TRUE(childproc::waitEnd(first, 60s, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << childproc::slurp(dir_ / "first.log") << productLog();
  ASSERT_FALSE(boardLine("first.log").empty()) << childproc::slurp(dir_ / "first.log");
  EXPECT_EQ(boardLine("second.log"), boardLine("first.log")) << productLog();
  // One board object for each server: the leaving client's and the first client's.
  EXPECT_EQ(count(productLog(), "info 72.7 "), 2u) << productLog();
}
