// Two boards joined by a fibre, port 0 to port 0: the master pi_3626_sl and the slave
// pt1_3626_sl (or images of theirs), each in a launcher process of its own on the stepped
// clock, stepped through the master only; every master step releases one slave step. Or
// the two cores of one board, joined by a virtual link, both running one image that takes
// its role from its core.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "board_name.hpp"

extern char** environ;

namespace mppair {

using namespace std::chrono_literals;

constexpr std::uint32_t kStartedUp = 24;  // diagnostic word: past the start barrier

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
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

#ifdef ZPR_PI_IMAGE  // the pair's images; other users take the helpers above only
class Pair {
 public:
  // Logs carry the prefix and this process's id. With two_core_image, one board of two
  // cores runs it (core 1's directory entry is the board's name + ".2", within the 8
  // characters of a board name), and a host reaches each core by name.
  explicit Pair(const std::string& prefix = "mpf", const std::string& two_core_image = "")
      : cores_(!two_core_image.empty()) {
    const std::string tag = std::to_string(getpid());
    master_.name = zpr::test::boardName(prefix, cores_ ? 2 : 1);
    master_.image = cores_ ? two_core_image : ZPR_PI_IMAGE;
    master_.log = "/tmp/zpr_" + prefix + "_M" + tag + ".log";
    slave_.name = cores_ ? master_.name + ".2" : zpr::test::boardName(prefix);
    slave_.image = cores_ ? two_core_image : ZPR_PT1_IMAGE;
    slave_.log = cores_ ? master_.log : "/tmp/zpr_" + prefix + "_S" + tag + ".log";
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
      std::remove((zpr::BoardDirectory::runtimeDir() / "flash" / (p->name + ".img")).c_str());
      shm_unlink((ZPR_BASEMOD_SHM_PREFIX + p->name).c_str());
      std::remove(p->log.c_str());
    }
    shm_unlink(fibre().c_str());
  }
  Processor& master() { return master_; }
  Processor& slave() { return slave_; }
  // Launcher options ("-p" lines) of both boards, e.g. a board's firmware version.
  void launcherOptions(std::vector<std::string> options) { options_ = std::move(options); }
  std::string fibre() const { return linkpair::fibre_name(master_.name + ":0", slave_.name + ":0"); }

  bool start(const std::vector<std::string>& master_env = {}, const std::vector<std::string>& slave_env = {}) {
    if (cores_) {
      launch_cores(master_env);
    } else {
      launch(slave_, master_, slave_env, options_);
      launch(master_, slave_, master_env, options_);
    }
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
    if (slave_.pid > 0) {
      kill(slave_.pid, SIGKILL);
      waitpid(slave_.pid, nullptr, 0);
      slave_.pid = -1;
    }
    if (auto e = zpr::BoardDirectory().find(slave_.name)) kill(e->pid, SIGKILL);
  }

 private:
  static void launch(Processor& p, const Processor& partner, std::vector<std::string> env,
                     const std::vector<std::string>& options) {
    env.push_back("ZPR_CLOCK=stepped");
    env.push_back("ZPR_XPB_SCANNER=");
    std::vector<std::string> args{ZPR_BOARD_LAUNCHER, "-b", p.name, "-n", "1", "-s", "link 0 = " + partner.name + ":0"};
    for (const std::string& o : options) args.insert(args.end(), {"-p", o});
    args.insert(args.end(), {"--", p.image});
    p.pid = spawn(args, env, p.log);
  }
  // One launcher for both cores: its process is kept as the master's.
  void launch_cores(std::vector<std::string> env) {
    env.push_back("ZPR_CLOCK=stepped");
    env.push_back("ZPR_XPB_SCANNER=");
    master_.pid = spawn({ZPR_BOARD_LAUNCHER, "-b", master_.name, "-n", "2", "--", master_.image}, env, master_.log);
  }
  bool cores_;
  Processor master_, slave_;
  std::vector<std::string> options_;
};
#endif

}  // namespace mppair
