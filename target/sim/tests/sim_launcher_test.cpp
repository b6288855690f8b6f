// The board launcher: one object per board, shared by core processes that it starts with
// their core ids; what each core finds there; exit status and refusals. The cores are
// this executable again, running one disabled case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zpr_base.h"
#include "zpr_xpb_sim.h"

// Runs the launcher binary as a child process and judges it by its exit status and its collected
// output. The same executable plays both sides: the Launcher cases are the parent, and self()
// builds the command line that makes each core run one Launched case. The cores meet through a
// counter in the shared object, then each prints one line describing what it sees, and the parent
// searches the output for the exact text it expects. A failed check inside a core reaches the
// parent only through that status and output.
extern char** environ;

namespace {

// This process's id in base 36: short enough for a board name of 8 with a tag and ".2".
std::string pidTag() {
  // Digits come out lowest first, hence the insertion at the front: 1295 is 35 * 36 + 35 and gives
  // "zz". The s.empty() test makes zero yield one digit.
  std::string s;
  for (unsigned long v = static_cast<unsigned long>(getpid()); v || s.empty(); v /= 36)
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  return s;
}

// exit_code stays -1 when the launcher could not be started or was ended by a signal, so it
// matches no expected status.
struct LaunchResult {
  int exit_code = -1;
  std::string out;
};

LaunchResult launch(std::vector<std::string> args) {
  LaunchResult r;
  int p[2];
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error share one pipe, so r.out holds the cores' reports as well
  // as the launcher's own messages.
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  args.insert(args.begin(), ZPR_BOARD_LAUNCHER);
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, ZPR_BOARD_LAUNCHER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or read() would never report the end of
  // the output. Reading comes before waitpid() because a child blocked on a full pipe would never
  // exit.
  close(p[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  close(p[0]);
  return r;
}

// This executable by its path (the launcher's /proc/self/exe would be the launcher).
std::vector<std::string> self(const std::string& test) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink() adds no terminator, which is why one byte was held back; a failure leaves an empty
  // path.
  path[n > 0 ? n : 0] = 0;
  return {"--", path, "--gtest_also_run_disabled_tests", "--gtest_filter=Launched." + test};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Word i lies 4 * i bytes into the scratch area. It is accessed as an atomic because the cores are
// separate processes updating the same memory.
std::atomic<uint32_t>& scratch(unsigned i) {
  return *reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(sim_basemod_object()) + ZPR_BM_SCRATCH + 4 * i);
}

// Every core counts itself in and waits (bounded) until all are there.
bool all_cores_arrive() {
  // The counter is never lowered, so a core that polls late still sees the full number. The wait
  // gives up after 5000 sleeps of at least 1 ms.
  scratch(0).fetch_add(1);
  for (int i = 0; i < 5000; ++i) {
    if (scratch(0).load() == sim_basemod_cores()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Launched, DISABLED_Report) {
  ASSERT_TRUE(all_cores_arrive());
  const char* object = getenv(ZPR_BASEMOD_ENV);
  std::string line = "core=" + std::to_string(sim_core_id()) + " cores=" + std::to_string(sim_basemod_cores()) +
                     " cfg=" + std::to_string(*sim_cfg_word(SIM_CFG_MP_CORES)) + " name=" + sim_board_name();
  // The parent's descriptions use these two slots. The scanner list holds two words per slot, and
  // the first is printed signed so that an empty slot shows as -1.
  for (unsigned s : {3u, 9u}) {
    char text[64];
    std::snprintf(text, sizeof text, " slot%u=%08x/%d list%u=%d", s,
                  sim_reg_read32(SIM_XPB_SLOT_BASE + s * 0x40 + 0x3C), sim_xpb_slot_type(s), s,
                  static_cast<int32_t>(sim_xpb_scanner_list()[2 * s]));
    line += text;
  }
  line += std::string(" object=") + (object ? object : "") + "\n";
  // One write() for the whole line keeps the cores' reports from mixing, since a pipe takes a
  // write this short in one piece.
  ASSERT_EQ(write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST(Launched, DISABLED_SecondCoreFails) {
  // Core ids start at 0 while the launcher's message counts from 1, so id 1 is reported as "core
  // 2".
  if (sim_core_id() == 1) std::exit(3);
}

TEST(Launcher, StartsEveryCoreOnOneObject) {
  std::string board = "lt" + pidTag();
  LaunchResult r =
      launch(std::vector<std::string>{"-b", board, "-n", "2", "-s", "3=VT6230", "-s", "slot 9 = 0xEE120000"} +
             self("DISABLED_Report"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string object = "/zpr-base." + board;
  for (unsigned core : {0u, 1u}) {
    // The first core bears the plain board name, and the second adds ".2".
    std::string name = core == 0 ? board : board + ".2";
    std::string want = "core=" + std::to_string(core) + " cores=2 cfg=2 name=" + name +
                       " slot3=ed000000/29 list3=29 slot9=ee120000/0 list9=0 object=" + object + "\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  }
  int fd = shm_open(object.c_str(), O_RDONLY, 0);  // removed once the cores are gone
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(Launcher, ReadsADescriptionFileAndLetsTheCommandLineDecideTheCores) {
  char path[] = "/tmp/zpr_launch_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file asks for 4 cores, but -n 1 wins even though it stands before -f. With no -b the name
  // is empty, and the undescribed slot 3 reads as all ones with type -1.
  const char text[] = "cores = 4\nslot 9 = VT6231\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  LaunchResult r = launch(std::vector<std::string>{"-n", "1", "-f", path} + self("DISABLED_Report"));
  unlink(path);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("core=0 cores=1 cfg=1 name= slot3=ffffffff/-1 list3=-1 slot9=ed060000/33 list9=33"),
            std::string::npos)
      << r.out;
}

TEST(Launcher, ReportsTheFirstCoreThatFailed) {
  LaunchResult r = launch(std::vector<std::string>{"-n", "3"} + self("DISABLED_SecondCoreFails"));
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.out.find("zpr_board_launcher: core 2 ended with 3"), std::string::npos) << r.out;
}

TEST(Launcher, RefusesBadDescriptionsAndARunningBoard) {
  LaunchResult bad = launch(std::vector<std::string>{"-s", "3=VT9999"} + self("DISABLED_Report"));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.out.find("zpr_board_launcher: unknown board 'VT9999'"), std::string::npos) << bad.out;
  // Status 2 stands for refused arguments, here a missing command; failing to start an image or
  // finding the board running gives 1.
  EXPECT_EQ(launch({"-n", "2"}).exit_code, 2);
  EXPECT_EQ(launch({"-b", "../x", "--", "/bin/true"}).exit_code, 2);
  // Host programs tell boards apart by 8 characters: a longer name, a core's too, is refused.
  struct {
    std::vector<std::string> args;
    const char* says;
  } const names[] = {
      {{"-b", "longname1", "--", "/bin/true"}, "board name \"longname1\" is longer than 8 characters"},
      {{"-b", "longnam2", "-n", "2", "--", "/bin/true"}, "core 2's name \"longnam2.2\" is longer than 8 characters"},
  };
  // "longnam2" has exactly 8 characters and fits by itself; the second core's "longnam2.2" has 10,
  // so the refusal names that core.
  for (const auto& n : names) {
    LaunchResult r = launch(n.args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find(n.says), std::string::npos) << r.out;
  }
  LaunchResult missing = launch({"--", "/nonexistent/image"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("cannot start /nonexistent/image"), std::string::npos) << missing.out;

  // An object whose launcher still runs (this process) is refused; one left behind by a
  // launcher that is gone is replaced.
  std::string board = "lr" + pidTag();
  std::string object = "/zpr-base." + board;
  // The second id lies above the highest process id Linux hands out, so it can belong to no
  // running process.
  for (pid_t owner : {getpid(), pid_t{0x7FFFFFF0}}) {
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, ZPR_BASEMOD_SIZE), 0);
    uint32_t pid = static_cast<uint32_t>(owner);
    // Only the owner's id is filled in; ftruncate() leaves the rest of the object zero.
    ASSERT_EQ(pwrite(fd, &pid, sizeof pid, ZPR_BM_LAUNCHER_PID), static_cast<ssize_t>(sizeof pid));
    close(fd);
    LaunchResult r = launch({"-b", board, "--", "/bin/true"});
    if (owner == getpid()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.out.find("board " + board + " is running"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out;
    }
  }
  shm_unlink(object.c_str());
}

}  // namespace
