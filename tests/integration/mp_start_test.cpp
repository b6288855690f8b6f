// The multiprocessor start across three processes: processor 0 on board X, joined by a
// fibre to processor 1, which shares the two-core board Y with processor 2. Each runs
// the frame's order in its own process; this host process reads what they report and the
// registry entries in their board memory. No processor leaves the start barrier before
// the master has entered it (the master waits a second first); a required processor that
// never comes ends the start; an optional one that the host tool reports absent is
// dropped and the others start without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_pair.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

// Launches launcher processes, waits on the text they print to their log files, then compares that
// text, the exit codes and the words in shared board memory with fixed expectations. A System owns
// the two launchers and their names; its start calls go through spawn, and within polls the logs
// until a condition holds. Registry checks open a board by its directory name and search its entry
// tree with find_entry. A board that has started runs on until stop asks each of its cores to end,
// so the tests call stop before they wait for the launchers.
extern char** environ;

namespace {

// ---- board processes -------------------------------------------------------------------------

struct Launched {
  std::string name;
  pid_t pid = -1;
  std::string log;
  // Stays -2 until wait() has reaped the launcher, so a process that was never waited for can't
  // pass for one that exited with 0.
  int exit_code = -2;
  // Reads the whole log afresh on each call, so polling sees lines added since the last one. A log
  // that can't be opened gives an empty string.
  std::string out() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  // The caller's settings go in front of the inherited ones: a lookup that takes the first match,
  // as glibc's getenv does, then prefers them over an inherited variable of the same name.
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> argv, envp;
  // argv needs writable char pointers, hence the copy. The pointers are taken only once the
  // strings' vectors have stopped growing, as a reallocation would leave them dangling.
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: descriptor 1 is already the log when 2 is made
  // a copy of it, so both streams share one file offset and don't overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified on failure. Setting -1 lets
  // wait() and the destructor skip the process.
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Boards X and Y of this test run, cleaned up whatever happens.
class System {
 public:
  System() : tag_(std::to_string(getpid())) {
    x_.name = zpr::test::boardName("", 2);
    y_.name = zpr::test::boardName("", 2);
  }
  // SIGKILL leaves the launchers no chance to tidy up, so the shared memory, directory entries and
  // logs are removed here by name. Killing comes first, and the directory is asked for each core's
  // process before its entry is deleted.
  ~System() {
    for (Launched* b : {&x_, &y_})
      if (b->pid > 0) {
        kill(b->pid, SIGKILL);
        waitpid(b->pid, nullptr, 0);
      }
    for (const std::string& n : {x_.name, y_.name, y_.name + ".2"}) {
      if (auto e = zpr::BoardDirectory().find(n)) kill(e->pid, SIGKILL);
      shm_unlink(("/zpr." + n).c_str());
      std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / n).c_str());
    }
    for (const std::string& n : {x_.name, y_.name}) shm_unlink((ZPR_BASEMOD_SHM_PREFIX + n).c_str());
    // Must name the same two ends as the links in start_x and start_y: port 1 of X and port 2 of
    // Y.
    shm_unlink(linkpair::fibre_name(x_.name + ":1", y_.name + ":2").c_str());
    std::remove(x_.log.c_str());
    std::remove(y_.log.c_str());
  }
  Launched& x() { return x_; }
  Launched& y() { return y_; }

  void start_x(const std::vector<std::string>& env) { start(x_, 1, "link 1 = " + y_.name + ":2", "0", env); }
  // The processor list is "1,2" whatever the number of cores. With one core, processor 2 simply
  // has nowhere to run, which the optional-processor case relies on.
  void start_y(unsigned cores, const std::vector<std::string>& env) {
    start(y_, cores, "link 2 = " + x_.name + ":1", "1,2", env);
  }

  // Blocks without a time limit, so the board must be ending by itself or have been asked to stop.
  // Clearing pid makes a second call do nothing and keeps the destructor from signalling a number
  // the system may have reused. Death by a signal is reported as 128 plus its number, so SIGKILL
  // (9) gives 137.
  void wait(Launched& b) {
    if (b.pid <= 0) return;
    int status = 0;
    waitpid(b.pid, &status, 0);
    b.pid = -1;
    b.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void start(Launched& b, unsigned cores, const std::string& link, const std::string& cpus,
             std::vector<std::string> env) {
    b.log = "/tmp/zpr_mp_" + b.name + ".log";
    env.push_back("MP_CPUS=" + cpus);
    b.pid = spawn({ZPR_BOARD_LAUNCHER, "-b", b.name, "-n", std::to_string(cores), "-s", link, "--", ZPR_MP_BOARD}, env,
                  b.log);
  }
  std::string tag_;
  Launched x_, y_;
};

// The condition is tested before the clock, so it runs at least once, and once more after the last
// sleep. The limit isn't checked while done() itself is running.
template <typename F>
bool within(F done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every "<what> <digit> <number>" in out, by digit. (Parsed by hand: std::regex's automaton
// makes GCC 12 warn, maybe-uninitialized inside the library, in the sanitizer builds.)
std::map<int, unsigned long long> times(const std::string& out, const char* what) {
  std::map<int, unsigned long long> t;
  const std::string key = std::string(what) + " ";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    std::size_t p = at + key.size();
    // Skips matches of another shape: "left 1 250" gives t[1] = 250, while in "triggers 0: from" a
    // colon follows the digit. The length test comes first, so that a line cut off at the log's
    // end isn't read past.
    if (p + 2 >= out.size() || !digit(out[p]) || out[p + 1] != ' ' || !digit(out[p + 2])) continue;
    std::size_t end = p + 2;
    while (end < out.size() && digit(out[end])) ++end;
    t[out[p] - '0'] = std::stoull(out.substr(p + 2, end - p - 2));
  }
  return t;
}

// ---- the registry as a host reads it ----------------------------------------------------------

constexpr std::uint32_t kConfig = 0x27FF0000u;  // the configuration block, uncached window

// With found false the other fields keep their defaults, so callers check found before they trust
// a status of 0 or empty data.
struct Entry {
  std::uint32_t status = 0, user = 0;
  std::vector<std::uint32_t> data;
  bool found = false;
};

// Walks a tree whose links are byte offsets from kConfig, with 0 for no link. An unexpected marker
// word, or an offset whose 88 bytes aren't inside the memory, ends the search as not found. The
// limit of 4096 visits ends it too if the links form a loop.
Entry find_entry(const zpr::BoardMemory& m, std::int32_t id) {
  Entry e;
  if (m.loadAcquire32(kConfig + 0x458 + 0x10) != 0xA56BDCE7u) return e;
  std::vector<std::uint32_t> todo = {m.read32(kConfig + 0x458 + 0x14)};
  for (int guard = 0; !todo.empty() && guard < 4096; guard++) {
    std::uint32_t off = todo.back();
    todo.pop_back();
    if (!off) continue;
    const std::uint32_t at = kConfig + off;
    if (!m.contains(at, 88)) return e;
    if (static_cast<std::int32_t>(m.read32(at)) == id) {
      e.found = true;
      e.status = m.read32(at + 4);
      e.user = m.read32(at + 36);
      const std::uint32_t data = m.read32(at + 40), size = m.read32(at + 44);
      // The size is in bytes: 64 gives 16 words. No more than 64 words are copied, whatever size
      // the entry states.
      for (std::uint32_t k = 0; data && k < size / 4 && k < 64; k++) e.data.push_back(m.read32(kConfig + data + 4 * k));
      return e;
    }
    todo.push_back(m.read32(at + 24));  // next
    // Pushed last and so popped first: an entry's children are searched before its next sibling.
    todo.push_back(m.read32(at + 28));  // first child
  }
  return e;
}

std::optional<zpr::BoardMemory> board(const std::string& name) {
  auto e = zpr::BoardDirectory().find(name);
  if (!e) return std::nullopt;
  return zpr::BoardMemory::open(*e);
}

// Does nothing when the board has already left the directory. The request's outcome shows only
// later, in the launcher's exit code.
void stop(const std::string& name) {
  if (auto m = board(name)) m->requestStop(std::chrono::seconds(20));
}

int run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> a = {ZPRMPOPT_EXE};
  a.insert(a.end(), args.begin(), args.end());
  pid_t pid = spawn(a, {}, "/dev/null");
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the cases ----------------------------------------------------------------------------------

TEST(MultiprocessorStart, ThreeProcessorsOnTwoBoardsStartTogether) {
  System s;
  s.start_y(2, {"MP_TRIGGERS=1"});
  s.start_x({"MP_MASTER_DELAY=1", "MP_TRIGGERS=1"});
  ASSERT_TRUE(within(
      [&] {
        // A processor that reports an early end also stops the polling, so a failed start doesn't
        // use up the 120 seconds; the count of three is asserted again below.
        std::string all = s.x().out() + s.y().out();
        return times(all, "left").size() == 3 || all.find("ended with") != std::string::npos;
      },
      120))
      << s.x().out() << s.y().out();
  const std::string xo = s.x().out(), yo = s.y().out();
  auto left = times(xo + yo, "left");
  auto enter = times(xo, "enter");
  ASSERT_EQ(left.size(), 3u) << xo << yo;
  ASSERT_EQ(enter.count(0), 1u) << xo;
  for (int cpu : {1, 2}) EXPECT_GT(left[cpu], enter[0]) << "processor " << cpu << " left before the master came";
  // Column k holds the port that leads directly to processor k, or -1 for none. Processor 1 prints
  // "2 -1 0": port 2 to processor 0, nothing to itself, port 0 to processor 2. Processors 0 and 2
  // have no direct link and reach each other through 1.
  EXPECT_NE(xo.find("connections 0: -1 1 -1"), std::string::npos) << xo;
  EXPECT_NE(yo.find("connections 1: 2 -1 0"), std::string::npos) << yo;
  EXPECT_NE(yo.find("connections 2: -1 0 -1"), std::string::npos) << yo;
  // Model triggers travel the routing tree both ways, over the fibre and the virtual link.
  ASSERT_TRUE(within(
      [&] {
        return s.x().out().find("triggers 0") != std::string::npos &&
               s.y().out().find("triggers 2") != std::string::npos;
      },
      60));
  EXPECT_NE(s.x().out().find("triggers 0: from 2 1, from 0 1"), std::string::npos) << s.x().out();
  EXPECT_NE(s.y().out().find("triggers 1: from 2 1, from 0 1"), std::string::npos) << s.y().out();
  EXPECT_NE(s.y().out().find("triggers 2: from 2 1, from 0 1"), std::string::npos) << s.y().out();

  // What a host sees in the registry of each processor.
  struct Want {
    std::string board;
    unsigned port;
    std::uint32_t serial, partner_port, partner_cpu;
  };
  // Each row describes the partner at the far end of a port. In these rows the serial is 100 plus
  // the partner's processor number: X's port 1 sees 101, port 2, processor 1.
  for (const Want& w : {Want{s.x().name, 1, 101, 2, 1}, Want{s.y().name, 2, 100, 1, 0}, Want{s.y().name, 0, 102, 0, 2},
                        Want{s.y().name + ".2", 0, 101, 0, 1}}) {
    SCOPED_TRACE(w.board + " port " + std::to_string(w.port));
    auto m = board(w.board);
    ASSERT_TRUE(m.has_value());
    Entry mp = find_entry(*m, 4619), scanner = find_entry(*m, 4098);
    EXPECT_TRUE(mp.found);
    EXPECT_EQ(mp.status, 1u);
    ASSERT_TRUE(scanner.found);
    EXPECT_EQ(scanner.user, 1u) << "a port is linked";
    ASSERT_EQ(scanner.data.size(), 16u);
    // Four words per port, 16 for four ports: port 2 starts at word 8, with the serial, the
    // partner's port and the partner's processor in words 8, 9 and 10.
    EXPECT_EQ(scanner.data[4 * w.port], w.serial);
    EXPECT_EQ(scanner.data[4 * w.port + 1], w.partner_port);
    EXPECT_EQ(scanner.data[4 * w.port + 2], w.partner_cpu);
    EXPECT_FALSE(find_entry(*m, 4620).found) << "no optional-member section was written";
  }
  // Each core is asked by its own name, though Y's two cores share one launcher and so one exit
  // code.
  for (const std::string& n : {s.x().name, s.y().name, s.y().name + ".2"}) stop(n);
  s.wait(s.x());
  s.wait(s.y());
  EXPECT_EQ(s.x().exit_code, 0) << s.x().out();
  EXPECT_EQ(s.y().exit_code, 0) << s.y().out();
}

TEST(MultiprocessorStart, AMissingRequiredProcessorEndsTheStart) {
  System s;
  // Y is never started. The short timeout and two attempts let X give up by itself, so the
  // unlimited wait below returns.
  s.start_x({"MP_TIMEOUT=0.2", "MP_ATTEMPTS=2"});
  s.wait(s.x());
  const std::string out = s.x().out();
  EXPECT_EQ(s.x().exit_code, 1) << out;
  EXPECT_NE(out.find("Unable to configure velolink from CPU_0-VL_1 to CPU_1-VL_2"), std::string::npos) << out;
  EXPECT_NE(out.find("vtvl_mp_init(): setting up velolink topology failed!"), std::string::npos) << out;
  EXPECT_EQ(out.find("left"), std::string::npos) << out;
}

TEST(MultiprocessorStart, AnAbsentOptionalProcessorIsDroppedAndTheOthersStart) {
  System s;
  // The third kind, 1, marks processor 2 as the optional one, and Y gets a single core so that it
  // is really absent.
  const std::vector<std::string> env = {"MP_KINDS=2,2,1", "MP_WAIT_SECTION=1"};
  s.start_y(1, env);
  s.start_x(env);
  for (const std::string& n : {s.x().name, s.y().name}) {
    // The tool finds a board by name, so the directory entry must exist first. Both boards are
    // told, as each holds its own registry.
    ASSERT_TRUE(within([&] { return zpr::BoardDirectory().find(n).has_value(); }, 30)) << n;
    EXPECT_EQ(run_tool({n, "--present", "1,1,0", "--version", "1.2.0"}), 0) << n;
  }
  ASSERT_TRUE(within([&] { return times(s.x().out() + s.y().out(), "left").size() == 2; }, 120))
      << s.x().out() << s.y().out();
  EXPECT_NE(s.x().out().find("connections 0: -1 1 -1"), std::string::npos) << s.x().out();
  // The last column is -1 here, where the three-processor start has port 0.
  EXPECT_NE(s.y().out().find("connections 1: 2 -1 -1"), std::string::npos) << s.y().out();
  for (const std::string& n : {s.x().name, s.y().name}) {
    SCOPED_TRACE(n);
    auto m = board(n);
    ASSERT_TRUE(m.has_value());
    Entry opt = find_entry(*m, 4620);
    ASSERT_TRUE(opt.found);
    EXPECT_EQ(opt.status, 1u);
    EXPECT_EQ(opt.data, (std::vector<std::uint32_t>{1, 1, 0}));
    EXPECT_NE(m->read32(kConfig + 0x7020), 0xB5ECF013u) << "the section counts as applied";
  }
  for (const std::string& n : {s.x().name, s.y().name}) stop(n);
  s.wait(s.x());
  s.wait(s.y());
  EXPECT_EQ(s.x().exit_code, 0) << s.x().out();
  EXPECT_EQ(s.y().exit_code, 0) << s.y().out();
}

}  // namespace
