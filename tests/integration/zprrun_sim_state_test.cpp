// zprrun against the image zadirera_3626 on the stepped clock when the model does not
// run: it says so with the simulation state before and after a sequence that cannot end,
// tells why a second initialisation is refused in the board's own words, and with
// --restart-simulation starts the model again so that the sequence ends; --overrun finds the
// timer task's pointers by name in the TRZ, and so does zprboard's overrun command.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;

// The board and zprrun get only the test's own board settings.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra, const fs::path& log) {
  return childproc::spawn(args, extra, log, [](const char* e) { return strncmp(e, "ZPR_", 4) != 0; });
}
using zpr::SimulationState;

class ZprrunSimState : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-zsim-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    // The engine-call mutex of this process's own: on the machine-wide name, other
    // programs' calls held its zprrun runs past their wait.
    env_ = {"ZPR_RUNTIME_DIR=" + runtime_.string(), std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR,
            "ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.zsim." + std::to_string(getpid())};
  }
  void TearDown() override {
    for (pid_t p : {tool_, board_})
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    (void)zpr::BoardDirectory(runtime_ / "boards").list();  // drops the killed board's entry and object
    fs::remove_all(runtime_);
  }
  // Runs zprrun to its end; `step` is called while it runs. Its output and exit status.
  template <typename Step>
  std::pair<std::string, int> zprrun(std::vector<std::string> args, Step step) {
    args.insert(args.begin(), ZPRRUN_EXE);
    return tool(std::move(args), step);
  }
  template <typename Step>
  std::pair<std::string, int> tool(std::vector<std::string> args, Step step) {
    const fs::path log = runtime_ / "tool.log";
    tool_ = spawn(args, env_, log);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (tool_ > 0 && waitpid(tool_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return {slurp(log) + "\n(" + args[0] + " did not end)", -1};
      step();
    }
    tool_ = -1;
    return {slurp(log), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  // Starts the image on the stepped clock and waits until the frame has published its task.
  std::optional<zpr::BoardEntry> boot(const std::string& name) {
    std::vector<std::string> board_env = env_;
    board_env.insert(board_env.end(), {"ZPR_BOARD=" + name, "ZPR_CLOCK=stepped"});
    board_ = spawn({ZPR_ZADIRERA_IMAGE}, board_env, runtime_ / "board.log");
    if (board_ <= 0) return std::nullopt;
    std::optional<zpr::BoardEntry> entry;
    for (int i = 0; i < 2000 && !entry; ++i) {
      entry = zpr::BoardDirectory(runtime_ / "boards").find(name);
      if (!entry) std::this_thread::sleep_for(5ms);
    }
    if (!entry) return std::nullopt;
    const zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
    const auto task = zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, "pMbi_TIMERA_TState");
    const auto calls = zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, "pMbi_TIMERA_TCnt");
    if (!task || !calls) return std::nullopt;
    for (int i = 0; i < 4000; ++i) {
      if (m.read32(*task) && m.read32(*calls)) return entry;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  fs::path runtime_;
  std::vector<std::string> env_;
  pid_t board_ = -1, tool_ = -1;
};

TEST_F(ZprrunSimState, AStoppedModelIsToldAndRestartedOnRequest) {
  const std::string name = zpr::test::boardName("zs");
  const auto entry = boot(name);
  ASSERT_TRUE(entry) << slurp(runtime_ / "board.log");
  const zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
  const std::uint32_t state = m.read32(*zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, "pMbi_TIMERA_TState"));
  const std::uint32_t count = m.read32(*zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, "pMbi_TIMERA_TCnt"));
  const auto sim = SimulationState::find(*entry, m);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->requestAndWait(SimulationState::kStop, 20s)) << slurp(runtime_ / "board.log");
  auto idle = [] { std::this_thread::sleep_for(5ms); };
  const std::string sim_line = "Simulation state of board " + name + ": STOP.\n";

  auto [out, code] =
      zprrun({"--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "2", name, ZPR_SHORT_BCG}, idle);
  EXPECT_EQ(code, 3) << "zprrun's status of a time-out\n" << out;
  for (const std::string& line :
       {sim_line + "Sequences do not run while the model does not; --restart-simulation starts it again.\n",
        std::string(" did not end within 2 seconds; stopping it.\n") + sim_line})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  // The engine refuses a second INIT while its interpreter runs; the same command run again
  // goes on without it.
  std::tie(out, code) = zprrun({"--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, name}, idle);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("The engine of board " + name + " is initialised already; "), std::string::npos) << out;

  // One model step at a time, each after the last has ended (a step's interrupt during a
  // running step would be an overrun).
  auto runs = [&] {
    double v;
    const std::uint64_t bits = m.read64(count);
    memcpy(&v, &bits, sizeof v);
    return v;
  };
  auto step = [&] {
    const double before = runs();
    ASSERT_TRUE(m.waitSteps(m.requestSteps(1), 20s));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (sim->acted() == SimulationState::kRun && !(m.read32(state) == 0 && runs() > before) &&
           std::chrono::steady_clock::now() < until) {}
  };
  std::tie(out, code) = zprrun({"--restart-simulation", "--timeout", "60", name, ZPR_SHORT_BCG}, step);
  EXPECT_EQ(code, 0) << out;
  for (const std::string& line : {sim_line + "Simulation of board " + name + " restarted (RUN).\n",
                                  std::string("says: short: done\n"), std::string("state: Terminated\n")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(sim->requested(), SimulationState::kRun);
  const std::string board = slurp(runtime_ / "board.log");
  EXPECT_EQ(board.find("Task Overrun"), std::string::npos) << board;
}

// A sequence that the model's stop ended did not finish: the run says so and fails with its
// own status, and runs none of the archives after it on the stopped model.
TEST_F(ZprrunSimState, ASequenceTheModelsStopEndedFailsTheRun) {
  const std::string name = zpr::test::boardName("zl");
  const auto entry = boot(name);
  ASSERT_TRUE(entry) << slurp(runtime_ / "board.log");
  const zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
  const auto sim = SimulationState::find(*entry, m);
  ASSERT_TRUE(sim);
  bool stopped = false;
  auto step = [&] {
    if (stopped) return std::this_thread::sleep_for(5ms);
    if (slurp(runtime_ / "tool.log").find("says: long: started") != std::string::npos) {
      stopped = sim->requestAndWait(SimulationState::kStop, 20s);
      return;
    }
    m.waitSteps(m.requestSteps(1), 20s);
  };
  auto [out, code] = zprrun(
      {"--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "60", name, ZPR_LONG_BCG, ZPR_SHORT_BCG}, step);
  EXPECT_TRUE(stopped) << out;
  EXPECT_EQ(code, 4) << "zprrun's status of a sequence stopped before its end\n" << out;
  for (const std::string& line : {std::string("ZPRSequence_0 state: Stopped\n"),
                                  "ZPRSequence_0 was stopped before it ended on its own.\nSimulation state of board " +
                                      name + ": STOP.\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("Sequence ZPRSequence_1 created"), std::string::npos) << out;
}

// The handling is set through the pointers the TRZ names, read back through the frame's
// own pointers; a TRZ that cannot be read is said before anything is set.
TEST_F(ZprrunSimState, OverrunHandlingFindsTheTaskPointersInTheTrz) {
  const std::string name = zpr::test::boardName("zo");
  const auto entry = boot(name);
  ASSERT_TRUE(entry) << slurp(runtime_ / "board.log");
  const zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
  auto field = [&](const char* pointer) { return m.read32(m.read32(*zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, pointer))); };
  const std::uint32_t type = field("pMbi_TIMERA_OType");
  auto idle = [] { std::this_thread::sleep_for(5ms); };

  auto [out, code] = zprrun({"--trz", (runtime_ / "none.trz").string(), "--stdlib", ZPR_STDLIB, "--overrun",
                             "queue:5", name},
                            idle);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Could not find the timer task's overrun pointers: cannot read "), std::string::npos) << out;
  EXPECT_EQ(field("pMbi_TIMERA_OType"), type);

  std::tie(out, code) =
      zprrun({"--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--overrun", "queue:5", name}, idle);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Timer task overrun handling: queue:5.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Timer task overruns: 0.\n"), std::string::npos) << out;
  EXPECT_EQ(field("pMbi_TIMERA_OType"), 2u);
  EXPECT_EQ(field("pMbi_TIMERA_OMax"), 5u);
}

// zprboard sets the same handling from the shell without the engine (the demo's road) and
// reads it back; a TRZ it cannot read or a handling it does not know changes nothing.
TEST_F(ZprrunSimState, ZprboardSetsTheOverrunHandlingByName) {
  const std::string name = zpr::test::boardName("zb");
  const auto entry = boot(name);
  ASSERT_TRUE(entry) << slurp(runtime_ / "board.log");
  const zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
  auto field = [&](const char* pointer) { return m.read32(m.read32(*zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, pointer))); };
  auto pointer = [&](const char* name) { return std::to_string(*zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, name)); };
  const std::string trz = ZPR_ZADIRERA_TRZ, none = (runtime_ / "none.trz").string();
  const std::string given =
      pointer("pMbi_TIMERA_OType") + "," + pointer("pMbi_TIMERA_OMax") + "," + pointer("pMbi_TIMERA_OCnt");
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;            // the whole output, or its start with a failure
    std::uint32_t type, limit;  // what the task holds afterwards
  };
  const Row rows[] = {
      {{"--trz", trz, "queue:5"}, 0, "handling=queue:5 type=2 limit=5 count=0\n", 2, 5},
      {{"count", "--trz", trz}, 0, "handling=count type=0 limit=5 count=0\n", 0, 5},
      {{"--task-pointers", given, "stop"}, 0, "handling=stop type=1 limit=5 count=0\n", 1, 5},
      {{"--trz", trz}, 0, "handling=stop type=1 limit=5 count=0\n", 1, 5},
      {{"--trz", none, "queue:7"}, 1, "zprboard: the timer task's overrun pointers: cannot read ", 1, 5},
      {{"--trz", trz, "queue:0"}, 2, "zprboard: wrong arguments for 'overrun'\nusage: zprboard overrun ", 1, 5},
      {{"--task-pointers", "1,2", "count"}, 2, "zprboard: wrong arguments for 'overrun'\nusage: zprboard overrun ", 1, 5},
      {{"queue:7"}, 2, "zprboard: wrong arguments for 'overrun'\nusage: zprboard overrun ", 1, 5},
  };
  auto idle = [] { std::this_thread::sleep_for(5ms); };
  for (const Row& r : rows) {
    std::vector<std::string> args = {ZPRBOARD_EXE, "overrun", name};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto [out, code] = tool(args, idle);
    SCOPED_TRACE(r.args.back());
    EXPECT_EQ(code, r.code) << out;
    EXPECT_EQ(out.substr(0, r.code ? r.out.size() : std::string::npos), r.out);
    EXPECT_EQ(field("pMbi_TIMERA_OType"), r.type);
    EXPECT_EQ(field("pMbi_TIMERA_OMax"), r.limit);
  }
  auto [out, code] = tool({ZPRBOARD_EXE, "overrun", "no-such-board", "--trz", trz}, idle);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("no running board named"), std::string::npos) << out;
}

}  // namespace
