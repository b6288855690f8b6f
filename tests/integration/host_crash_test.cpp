// Host programs that die on their road leave the board usable. zadirera_3626 runs on the
// stepped clock, stepped by this process; zprrun runs in processes of its own, stopped at
// an exact step by a pause point and killed there, and then a second zprrun runs the whole
// road on the same board. Also: a run interrupted with SIGINT or SIGTERM, a second host
// whose sequence keeps running while another dies mid-transfer, and a board that dies
// under a run.
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "timer_task.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;

// A pause point of the test's own environment never reaches a child that is not given one.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra, int out) {
  return childproc::spawn(args, extra, out, [](const char* e) { return strncmp(e, "ZPR_PAUSE_AT=", 13) != 0; });
}
using Clock = std::chrono::steady_clock;

// Far above what each takes on an idle machine (well under a second to a few seconds).
constexpr auto kPauseReached = 120s;
constexpr auto kWholeRoad = 240s;
constexpr auto kSignalHandled = 20s;
constexpr auto kBoardGoneNoticed = 20s;

// The simulated board, stepped one model step after the other by a thread of this process.
class Board {
 public:
  Board(const fs::path& runtime, const std::string& name)
      : runtime_(runtime), name_(name), log_(runtime / (name + ".log")) {
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn({ZPR_ZADIRERA_IMAGE},
                 {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string(), "ZPR_CLOCK=stepped"}, out);
    close(out);
    if (pid_ <= 0) return;
    const zpr::BoardDirectory dir(runtime / "boards");
    for (auto until = Clock::now() + 60s; !memory_ && Clock::now() < until;) {
      if (auto e = dir.find(name)) memory_.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    if (!memory_) return;
    task_.emplace(*memory_, childproc::symbols(ZPR_ZADIRERA_IMAGE));
    if (task_->found(60s) && task_->waitRunning(60s)) stepper_ = std::thread([this] { step(); });
  }
  ~Board() {
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
    if (pid_ > 0) {
      if (!killed_ && memory_) memory_->requestStop(20s);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    memory_.reset();
    // A board killed before its own end removed it leaves its entry and memory object.
    (void)zpr::BoardDirectory(runtime_ / "boards").list();
  }
  bool up() const { return stepper_.joinable(); }
  const std::string& name() const { return name_; }
  std::string log() const { return slurp(log_); }
  void killProcess() {
    killed_ = true;
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
    kill(pid_, SIGKILL);
  }

 private:
  // Each step after the last has ended: a step's interrupt during a step would be an overrun.
  void step() {
    double steps = task_->runs();
    while (!stop_) {
      if (!memory_->waitSteps(memory_->requestSteps(1), 1s)) continue;
      steps += 1;
      while (!stop_ && !task_->doneWith(steps)) std::this_thread::yield();
    }
  }

  fs::path runtime_;
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<zpr::BoardMemory> memory_;
  std::optional<TimerTask> task_;
  std::atomic<bool> stop_{false};
  bool killed_ = false;
  std::thread stepper_;
};

// The first match of the POSIX extended expression in text, ^ and $ at line ends: its
// position and length. (std::regex's automaton makes GCC 12 warn, maybe-uninitialized
// inside the library, in the sanitizer builds.)
std::optional<std::pair<std::size_t, std::size_t>> search(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) {
    ADD_FAILURE() << "not an expression: " << pattern;
    return std::nullopt;
  }
  regmatch_t m[1];
  const bool hit = regexec(&re, text.c_str(), 1, m, 0) == 0;
  regfree(&re);
  if (!hit) return std::nullopt;
  return std::pair{static_cast<std::size_t>(m[0].rm_so), static_cast<std::size_t>(m[0].rm_eo - m[0].rm_so)};
}

// One zprrun process, its standard output and error read as they come.
class ToolRun {
 public:
  ToolRun(const fs::path& runtime, const Board& board, const std::vector<std::string>& extra,
          const char* pause = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args{ZPRRUN_EXE, "--trz",    ZPR_ZADIRERA_TRZ, "--stdlib",
                                  ZPR_STDLIB, "--remove", "--timeout",      "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(board.name());
    args.push_back(ZPR_CRASH_SEQUENCE);
    // The engine-call mutex of this test's runs only: a paused run holds it.
    std::vector<std::string> env{"ZPR_RUNTIME_DIR=" + runtime.string(), std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR,
                                 "ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.crash." + std::to_string(getpid())};
    if (pause) env.push_back(std::string("ZPR_PAUSE_AT=") + pause);
    pid_ = spawn(args, env, fds[1]);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ToolRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Reads until a line matches, the output ends or the time is up.
  bool waitFor(const std::string& pattern, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!search(text_, pattern)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return false;
    }
    return true;
  }
  void signal(int s) const { kill(pid_, s); }
  // The wait status once the process has ended within the limit, else nothing.
  std::optional<int> finish(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (readSome(static_cast<int>(
        std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count())))) {
      if (Clock::now() > until) return std::nullopt;
    }
    for (; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
    }
    return std::nullopt;
  }
  const std::string& text() const { return text_; }

 private:
  bool readSome(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The lines of a whole road, in this order.
void expectWholeRoad(const std::string& text, const std::string& board, int ticks) {
  std::vector<std::string> lines{"^Connected to the engine of board " + board,
                                 "^(Engine initialised with|The engine of board " + board + " is initialised already)",
                                 "^Sequence ZPRSequence_[0-9]+ created from "};
  for (int i = 0; i < ticks; ++i)
    lines.push_back("says: tick " + std::to_string(i) + " of " + std::to_string(ticks) + "$");
  lines.push_back("says: done after " + std::to_string(ticks) + " ticks$");
  lines.push_back("state: Terminated$");
  lines.push_back("^ZPRSequence_[0-9]+ removed\\.$");
  std::size_t at = 0;
  for (const std::string& l : lines) {
    const auto m = search(text.substr(at), l);
    ASSERT_TRUE(m) << "no line \"" << l << "\" in order in:\n" << text;
    at += m->first + m->second;
  }
}

void runWholeRoad(const fs::path& runtime, const Board& board) {
  ToolRun again(runtime, board, {});
  const auto status = again.finish(kWholeRoad);
  ASSERT_TRUE(status) << "the second run did not end:\n" << again.text() << "\nboard:\n" << board.log();
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << again.text() << "\nboard:\n" << board.log();
  expectWholeRoad(again.text(), board.name(), 5);
}

class HostCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-crash-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  std::string boardName(const std::string& what) const { return zpr::test::boardName(what); }
  fs::path runtime_;
};

struct Step {
  const char* road;   // the step of the road
  const char* pause;  // the pause point that makes it exact
  int signal;         // what the host process gets there
};

// Each on a board of its own: the engine takes INIT once in its life.
const Step kSteps[] = {
    {"registration", "register", SIGKILL},
    {"connect", "board-transfer", SIGKILL},
    {"INIT's TRZ transfer", "init-trz", SIGKILL},
    {"INIT's library transfer", "init-library", SIGKILL},
    {"creation's archive transfer", "create-archive", SIGKILL},
    {"RUN", "command-20", SIGKILL},
    {"reading output", "output", SIGKILL},
    {"removal", "command-1", SIGKILL},
    {"INIT's library transfer", "init-library", SIGINT},
    {"creation's archive transfer", "create-archive", SIGTERM},
    {"reading output", "output", SIGINT},
};

TEST_F(HostCrash, AHostStoppedAtAnyStepLeavesTheBoardUsable) {
  int row = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.road) + " with " + strsignal(step.signal));
    Board board(runtime_, boardName("s" + std::to_string(row++)));
    ASSERT_TRUE(board.up()) << board.log();
    {
      ToolRun victim(runtime_, board, {}, step.pause);
      ASSERT_TRUE(victim.waitFor(std::string("^pause point ") + step.pause + "$", kPauseReached))
          << victim.text() << "\nboard:\n"
          << board.log();
      victim.signal(step.signal);
      const auto status = victim.finish(step.signal == SIGKILL ? kWholeRoad : kSignalHandled);
      ASSERT_TRUE(status) << "did not end after " << strsignal(step.signal) << ":\n" << victim.text();
      if (step.signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(*status));
      } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + step.signal) << victim.text();
        EXPECT_NE(victim.text().find(std::string("Disconnected from board ") + board.name() + " after " +
                                     (step.signal == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << victim.text();
      }
    }
    runWholeRoad(runtime_, board);
    if (HasFatalFailure()) return;
  }
}

TEST_F(HostCrash, AnotherHostsSequenceRunsOnWhileOneDiesMidTransfer) {
  Board board(runtime_, boardName("two"));
  ASSERT_TRUE(board.up()) << board.log();
  ToolRun survivor(runtime_, board, {"--arg", "30"});
  ASSERT_TRUE(survivor.waitFor("says: tick 1 of 30$", kWholeRoad)) << survivor.text() << "\nboard:\n" << board.log();
  {
    ToolRun victim(runtime_, board, {}, "create-archive");
    ASSERT_TRUE(victim.waitFor("^pause point create-archive$", kPauseReached)) << victim.text();
    victim.signal(SIGKILL);
    ASSERT_TRUE(victim.finish(kWholeRoad));
  }
  // Its sequence started before and goes on after: every line comes, the last ones too.
  const auto status = survivor.finish(kWholeRoad);
  ASSERT_TRUE(status) << survivor.text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << survivor.text() << "\nboard:\n" << board.log();
  expectWholeRoad(survivor.text(), board.name(), 30);
  runWholeRoad(runtime_, board);
}

TEST_F(HostCrash, ABoardThatDiesUnderARunIsNamedAsGone) {
  Board board(runtime_, boardName("gone"));
  ASSERT_TRUE(board.up()) << board.log();
  ToolRun run(runtime_, board, {"--arg", "1000"});
  ASSERT_TRUE(run.waitFor("says: tick 1 of 1000$", kWholeRoad)) << run.text() << "\nboard:\n" << board.log();
  board.killProcess();
  const auto status = run.finish(kBoardGoneNoticed);
  ASSERT_TRUE(status) << "zprrun did not notice:\n" << run.text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << run.text();
  EXPECT_NE(run.text().find("Board " + board.name() + " has gone: its process ended."), std::string::npos)
      << run.text();
}

}  // namespace
