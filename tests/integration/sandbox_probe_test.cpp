// Probe sequences against the sandbox of the board's interpreter, through the host tool:
// for each probe a fresh zadirera_3626 on the stepped clock (a read of its clock in the timer
// task costs a microsecond, so that computing uses up budgets), zprrun initialises the engine, runs the
// probe and then a correct sequence, and asks the board to stop, while this process runs
// the model step by step. Each probe must fail only itself, with its exception on the host.
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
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

// Whether the POSIX extended expression occurs in text. (std::regex's automaton makes GCC 12
// warn, maybe-uninitialized inside the library, in the sanitizer builds.)
bool found(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "not an expression: " << pattern;
    return false;
  }
  const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return hit;
}

struct Probe {
  const char* name;
  std::string outcome;  // what zprrun prints of the probe, as a pattern
};

void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

// The line of a probe that fails with an exception.
std::string raised(const std::string& exception) { return " raised " + exception; }

std::string refused(const char* function) {
  return raised(std::string("OSError: Function '") + function + "' not supported on realtime hardware\\.");
}

std::string changed(const char* what) {
  return raised(std::string("RuntimeError: A sequence cannot change ") + what +
                " on realtime hardware; the engine's are back\\.");
}

class SandboxProbe : public ::testing::TestWithParam<Probe> {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-sandbox-" + std::to_string(getpid()) + "-" + GetParam().name);
    fs::create_directories(runtime_);
  }
  void TearDown() override {
    reap();
    fs::remove_all(runtime_);
  }
  void reap() {
    for (pid_t* p : {&tool_, &board_})
      if (*p > 0) {
        kill(*p, SIGKILL);
        waitpid(*p, nullptr, 0);
        *p = -1;
      }
  }
  // A fresh board, zprrun on it, and the model stepped until zprrun has ended; zprrun's
  // output and exit status, and the board's exit status once it has gone.
  void runOnFreshBoard(const Probe& probe, std::string& out, int& tool_status, int& board_status);

  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1;
};

void SandboxProbe::runOnFreshBoard(const Probe& probe, std::string& out, int& tool_status, int& board_status) {
  const std::string name = zpr::test::boardName("sb");
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  board_ =
      spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, runtime_env, "ZPR_CLOCK=stepped", "ZPR_CLOCK_IRQ_READ_NS=1000"},
            runtime_ / "board.log");
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m;
  zpr::BoardDirectory dir(runtime_ / "boards");
  for (int i = 0; i < 2000 && !m; ++i) {
    if (auto e = dir.find(name)) m.emplace(zpr::BoardMemory::open(*e));
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(m) << slurp(runtime_ / "board.log");
  // The host can reach the engine once the frame has set up its timer task.
  static const auto sym = symbols(ZPR_ZADIRERA_IMAGE);
  ASSERT_TRUE(sym.count("pMbi_TIMERA_TState"));
  bool up = false;
  for (int i = 0; i < 2000 && !(up = m->read32(sym.at("pMbi_TIMERA_TState")) != 0); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(up) << slurp(runtime_ / "board.log");
  tool_ = spawn({ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "120", "--arg", probe.name,
                 "--remove", "--stop-board", name, ZPR_PROBE_BCG, ZPR_STEADY_BCG},
                {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR,
                 // The engine-call mutex is one for every host program of the user: one of
                 // its own, so that other tests' tools cannot hold these calls up.
                 "ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.sandbox." + std::to_string(getpid())},
                runtime_ / "zprrun.log");
  ASSERT_GT(tool_, 0);

  // One model step at a time, each run by the board to its end, until the tool has ended;
  // once it asked the board to stop, the board leaves and there is nothing more to step.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (waitpid(tool_, &tool_status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << slurp(runtime_ / "zprrun.log") << slurp(runtime_ / "board.log");
    if (m->ownerGone()) std::this_thread::sleep_for(10ms);
    else if (!m->waitRun(m->startRun(ZPR_RUN_STEPS, 1), 20s)) m->cancelRun();
  }
  tool_ = -1;
  out = slurp(runtime_ / "zprrun.log");
  // Once it has acknowledged the stop, the board ends by itself.
  if (out.find(" stopped.\n") != std::string::npos) {
    waitpid(board_, &board_status, 0);
    board_ = -1;
  }
}

TEST_P(SandboxProbe, FailsOnlyItselfAndTheBoardServesOn) {
  const Probe& probe = GetParam();
  std::string out;
  int tool_status = 0, board_status = -1;
  runOnFreshBoard(probe, out, tool_status, board_status);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(found(out, std::string(probe.outcome) + "\n")) << out;
  EXPECT_NE(out.find("says: steady: 10 steps"), std::string::npos) << out;
  EXPECT_NE(out.find(" stopped.\n"), std::string::npos) << out;
  // 1 when the probe ended in Error (or was not imported), 0 when it ended well.
  const int failed =
      out.find(" state: Error\n") != std::string::npos || out.find(" could not be imported") != std::string::npos;
  EXPECT_TRUE(WIFEXITED(tool_status) && WEXITSTATUS(tool_status) == failed) << out;
  EXPECT_TRUE(WIFEXITED(board_status) && WEXITSTATUS(board_status) == 0) << slurp(runtime_ / "board.log");
}

std::vector<Probe> probes() {
  const std::string overrun = raised("TestOverrunError: Test overrun occurred in interpreter main loop\\.");
  const std::string recursion = raised("RecursionError: maximum recursion depth exceeded.*");
  return {
      {"lock_taken_twice",
       raised("RuntimeError: <locked _thread.lock object at 0x[0-9a-f]+> is already held: a lock never waits on "
              "realtime hardware")},
      {"imp_create_dynamic", raised("ModuleNotFoundError: No module named '_imp'")},
      {"extension_loader", raised("ModuleNotFoundError: No module named '_bz2'")},
      {"gc_enable", refused("gc.enable")},
      {"busy_loop", overrun},
      {"loop_in_finally", overrun},
      {"deep_recursion", recursion},
      {"recursion_through_c", recursion},
      {"c_recursion_at_import", recursion},
      {"gib_allocation", raised("MemoryError: ")},
      {"posix_exit", refused("os._exit")},
      {"open_file", raised("FileNotFoundError: \\[Errno 2\\] No such file or directory: '/etc/passwd'")},
      {"ctypes_import", raised("ModuleNotFoundError: No module named 'ctypes'")},
      {"meta_path_finder", changed("sys.meta_path")},
      {"meta_path_entry_replaced", changed("sys.meta_path")},
      {"posix_created_again", refused("os._exit")},
      {"modules_replaced", changed("sys.modules")},
      {"builtins_replaced", changed("the builtins")},
      {"at_import", changed("the builtins")},
      {"long_sleep", raised("TestOverrunError: Test overrun occurred\\.")},
      // Its finaliser changes the builtins while the sequence is removed: they are put
      // back, so the correct sequence after it still prints.
      {"finaliser_at_removal", "ZPRSequence_0 removed\\."},
  };
}

INSTANTIATE_TEST_SUITE_P(Routes, SandboxProbe, ::testing::ValuesIn(probes()),
                         [](const ::testing::TestParamInfo<Probe>& info) { return std::string(info.param.name); });

// A recursion in C that the interpreter's limit does not count (hashing a deeply nested
// tuple crashes a desktop python3.11) ends on the guard of the slice's stack: the probe
// fails with its exception record read over the host pipe, the engine then refuses new
// sequences until RESET (its interpreter was left mid-call), and the board serves on to
// its stop.
using SandboxGuard = SandboxProbe;

TEST_P(SandboxGuard, AStackGuardHitFailsTheSequenceAndTheBoardServesOn) {
  std::string out;
  int tool_status = 0, board_status = -1;
  runOnFreshBoard(GetParam(), out, tool_status, board_status);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(found(out, raised("RecursionError: C stack exhausted") + "\n")) << out;
  EXPECT_TRUE(found(out, "Could not create a sequence from .*Steady\\.bcg \\(status -8204\\)\\.\n")) << out;
  EXPECT_NE(out.find(" stopped.\n"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(tool_status) && WEXITSTATUS(tool_status) == 1) << out;
  EXPECT_TRUE(WIFEXITED(board_status) && WEXITSTATUS(board_status) == 0) << slurp(runtime_ / "board.log");
}

INSTANTIATE_TEST_SUITE_P(Guard, SandboxGuard, ::testing::Values(Probe{"c_recursion_unseen", ""}),
                         [](const ::testing::TestParamInfo<Probe>& info) { return std::string(info.param.name); });

}  // namespace
