// The two-processor application on two boards joined by a fibre, port 0 to port 0: the
// master pi_3626_sl and the slave pt1_3626_sl, both on the stepped clock, which this host
// process moves on the master only; every master step releases one slave step through
// the link. The host reads both boards' frames (symbols of their images) and message
// rings, and writes the master's simState.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_pair.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kRun = 2, kPause = 1, kStop = 0;
constexpr int kExecRunning = 20, kExecIdle = 30;
constexpr std::uint32_t kStartedUp = 24, kReinitialised = 20, kTaskRuns = 26;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ZPR_CLOCK=", 10) != 0) envs.emplace_back(*e);
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

template <typename F>
bool within(F done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One processor's board: its launcher process, memory and the frame's words.
struct Processor {
  std::string name, image, log;
  pid_t pid = -1;
  std::optional<zpr::BoardMemory> memory;
  std::uint32_t simState = 0, execState = 0, diag = 0, pointsDone = 0;

  bool open() {
    if (!within([&] { return zpr::BoardDirectory().find(name).has_value(); }, 60s)) return false;
    memory.emplace(zpr::BoardMemory::open(*zpr::BoardDirectory().find(name)));
    auto symbol = [&](const char* s) { return zpr::imageSymbol(image, s).value_or(0); };
    simState = symbol("simState");
    execState = symbol("execState");
    diag = symbol("mpDiagStruct");
    pointsDone = symbol("mbimp_points_done");
    return simState && execState && diag && pointsDone;
  }
  std::int32_t word(std::uint32_t address) const { return static_cast<std::int32_t>(memory->loadAcquire32(address)); }
  int exec() const { return word(execState); }
  int requested() const { return word(simState); }
  std::uint32_t diagWord(std::uint32_t k) const { return memory->loadAcquire32(diag + 4 * k); }
  std::uint32_t points() const { return memory->loadAcquire32(pointsDone); }
  std::size_t count(int number, const std::string& text = "") const {
    std::size_t n = 0;
    for (const auto& m : zpr::boardMessages(*memory))
      n += m.module == 2 && m.number == number && (text.empty() || m.text == text);
    return n;
  }
  std::string out() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

class Pair {
 public:
  Pair() {
    const std::string tag = std::to_string(getpid());
    master_.name = "mpfM" + tag;
    master_.image = ZPR_PI_IMAGE;
    master_.log = "/tmp/zpr_mpf_M" + tag + ".log";
    slave_.name = "mpfS" + tag;
    slave_.image = ZPR_PT1_IMAGE;
    slave_.log = "/tmp/zpr_mpf_S" + tag + ".log";
  }
  ~Pair() {
    for (Processor* p : {&master_, &slave_}) {
      if (p->pid > 0) {
        kill(p->pid, SIGKILL);
        waitpid(p->pid, nullptr, 0);
      }
      if (auto e = zpr::BoardDirectory().find(p->name)) kill(e->pid, SIGKILL);
      p->memory.reset();
      shm_unlink(("/zpr." + p->name).c_str());
      std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / p->name).c_str());
      shm_unlink((ZPR_BASEMOD_SHM_PREFIX + p->name).c_str());
      std::remove(p->log.c_str());
    }
    shm_unlink(linkpair::fibre_name(master_.name + ":0", slave_.name + ":0").c_str());
  }
  Processor& master() { return master_; }
  Processor& slave() { return slave_; }

  bool start(const std::vector<std::string>& master_env = {}, const std::vector<std::string>& slave_env = {}) {
    launch(slave_, master_, slave_env);
    launch(master_, slave_, master_env);
    // Both past the start barrier and in idle mode: from here each master point releases
    // one slave point.
    return master_.open() && slave_.open() &&
           within([&] { return master_.diagWord(kStartedUp) == 1 && slave_.diagWord(kStartedUp) == 1; }, 60s);
  }

  // One master step, and the slave's step it releases, both to their ends.
  bool step() {
    const std::uint32_t m = master_.points(), s = slave_.points();
    if (!master_.memory->waitSteps(master_.memory->requestSteps(1), 20s)) return false;
    if (master_.points() == m) return true;  // not a step of the step timer
    return within([&] { return slave_.points() > s; }, 20s);
  }
  bool steps(int n) {
    for (int i = 0; i < n; ++i)
      if (!step()) return false;
    return true;
  }
  template <typename F>
  bool stepUntil(F done, int limit = 400) {
    for (int i = 0; i < limit && !done(); ++i)
      if (!step()) return false;
    return done();
  }
  void kill_slave() {
    kill(slave_.pid, SIGKILL);
    waitpid(slave_.pid, nullptr, 0);
    slave_.pid = -1;
    if (auto e = zpr::BoardDirectory().find(slave_.name)) kill(e->pid, SIGKILL);
  }

 private:
  static void launch(Processor& p, const Processor& partner, std::vector<std::string> env) {
    env.push_back("ZPR_CLOCK=stepped");
    env.push_back("ZPR_XPB_SCANNER=");
    p.pid = spawn({ZPR_BOARD_LAUNCHER, "-b", p.name, "-n", "1", "-s", "link 0 = " + partner.name + ":0", "--", p.image},
                  env, p.log);
  }
  Processor master_, slave_;
};

bool both(Pair& p, int exec) { return p.master().exec() == exec && p.slave().exec() == exec; }

TEST(TwoProcessorFrame, RunPauseStopAndRestartReachBothAtTheSamePoint) {
  Pair pair;
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  Processor &m = pair.master(), &s = pair.slave();

  // Without host action both reach RUN; from there their timer tasks run step for step.
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  EXPECT_EQ(m.count(700, "Simulation state: RUN"), 1u);
  EXPECT_EQ(s.count(700, "Simulation state: RUN"), 1u);
  const std::uint32_t m0 = m.diagWord(kTaskRuns), s0 = s.diagWord(kTaskRuns);
  ASSERT_TRUE(pair.steps(25)) << m.out() << s.out();
  EXPECT_EQ(m.diagWord(kTaskRuns) - m0, 25u);
  EXPECT_EQ(s.diagWord(kTaskRuns) - s0, 25u);

  // Pause: sent at one point, executed at the next, by both; the tasks stop at the same
  // run and stay stopped.
  m.memory->storeRelease32(m.simState, kPause);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecIdle); }, 50));
  const std::uint32_t mp = m.diagWord(kTaskRuns), sp = s.diagWord(kTaskRuns);
  EXPECT_EQ(mp - m0, sp - s0);
  // The write is taken at the background pass after the next step (or one before it), the
  // pause is sent at the point after that and executed one later: one or two more runs.
  EXPECT_GE(mp - m0, 25u + 1u);
  EXPECT_LE(mp - m0, 25u + 2u);
  ASSERT_TRUE(pair.steps(10));
  EXPECT_EQ(m.diagWord(kTaskRuns), mp);
  EXPECT_EQ(s.diagWord(kTaskRuns), sp);
  EXPECT_EQ(s.requested(), kPause);

  // Run again from the pause: both go on together.
  m.memory->storeRelease32(m.simState, kRun);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); }, 50));
  ASSERT_TRUE(pair.steps(5));
  EXPECT_EQ(m.diagWord(kTaskRuns) - mp, s.diagWord(kTaskRuns) - sp);

  // Stop: both terminate their applications.
  m.memory->storeRelease32(m.simState, kStop);
  ASSERT_TRUE(pair.stepUntil(
      [&] {
        return m.count(1101, "Application 'pi_3626_sl' terminated") == 1 &&
               s.count(1101, "Application 'pt1_3626_sl' terminated") == 1;
      },
      50))
      << m.out() << s.out();
  EXPECT_EQ(m.diagWord(kTaskRuns) - mp, s.diagWord(kTaskRuns) - sp);

  // RUN re-initialises both models and restarts both.
  const std::uint32_t mi = m.diagWord(kReinitialised), si = s.diagWord(kReinitialised);
  m.memory->storeRelease32(m.simState, kRun);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); }, 50));
  EXPECT_EQ(m.diagWord(kReinitialised), mi + 1);
  EXPECT_EQ(s.diagWord(kReinitialised), si + 1);
  EXPECT_EQ(m.count(1102, "Re-starting application 'pi_3626_sl'"), 1u);
  EXPECT_EQ(s.count(1102, "Re-starting application 'pt1_3626_sl'"), 1u);
  const std::uint32_t mr = m.diagWord(kTaskRuns), sr = s.diagWord(kTaskRuns);
  ASSERT_TRUE(pair.steps(10));
  EXPECT_EQ(m.diagWord(kTaskRuns) - mr, 10u);
  EXPECT_EQ(s.diagWord(kTaskRuns) - sr, 10u);

  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
  EXPECT_NE(s.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

// An overrun on either processor stops both. The master's own (its timer raised inside a
// run of its model's outputs by the probe image) is reported as 502; the slave's (its CPU
// kept away from its 40th timer expiry for three periods) reaches the master through the
// slave's error word as one "Error on CPU 'SLAVE'". The host then steps the master without
// waiting for the slave, which, behind, must still take the stop.
TEST(TwoProcessorFrame, AnOverrunOnEitherProcessorStopsBoth) {
  struct Case {
    const char* what;
    bool on_master;
  };
  const Case cases[] = {{"master", true}, {"slave", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    if (c.on_master) pair.master().image = ZPR_OVERRUN_MASTER;
    ASSERT_TRUE(c.on_master ? pair.start() : pair.start({}, {"ZPR_SIM_STALL=40:3"}));
    Processor &m = pair.master(), &s = pair.slave();
    ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
    if (c.on_master) {
      ASSERT_TRUE(pair.steps(5));
      const std::uint32_t request = zpr::imageSymbol(m.image, "mp_overrun_request").value_or(0);
      ASSERT_NE(request, 0u);
      m.memory->storeRelease32(request, 1);
    }
    auto master_step = [&] { return m.memory->waitSteps(m.memory->requestSteps(1), 20s); };
    for (int i = 0; i < 400 && !(m.count(1101) == 1 && s.count(1101) == 1); ++i) ASSERT_TRUE(master_step());
    EXPECT_EQ(m.count(1101, "Application 'pi_3626_sl' terminated"), 1u) << m.out();
    EXPECT_EQ(s.count(1101, "Application 'pt1_3626_sl' terminated"), 1u) << s.out();
    EXPECT_EQ(m.count(502), c.on_master ? 1u : 0u) << m.out();
    EXPECT_EQ(m.count(1002, "Error on CPU 'SLAVE'"), c.on_master ? 0u : 1u) << m.out();
    EXPECT_EQ(m.requested(), kStop);
    EXPECT_EQ(m.exec(), kExecIdle);
    EXPECT_EQ(s.exec(), kExecIdle);
  }
}

TEST(TwoProcessorFrame, AMasterWhoseSlaveDiedReportsItAndAnswersTheStopRequest) {
  Pair pair;
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  Processor& m = pair.master();
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out();

  pair.kill_slave();
  // A stop and a new run: the master waits for a ready word that never comes, point by
  // point, and reports the slave after the bound instead of hanging.
  m.memory->storeRelease32(m.simState, kStop);
  auto master_step = [&] { return m.memory->waitSteps(m.memory->requestSteps(1), 20s); };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(master_step());
  ASSERT_EQ(m.count(1101, "Application 'pi_3626_sl' terminated"), 1u) << m.out();
  m.memory->storeRelease32(m.simState, kRun);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(master_step());
  EXPECT_EQ(m.exec(), 10);
  ASSERT_TRUE(m.memory->waitSteps(m.memory->requestSteps(2100), 120s));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(master_step());
  EXPECT_EQ(m.count(1002, "Error on CPU 'SLAVE'"), 1u) << m.out();
  EXPECT_EQ(m.requested(), kStop);
  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

}  // namespace
