// A crashing child process with the fault handler: one dump, the program-fault file with
// its exact bytes, and one report to DeployKeeper.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FaultHandler.hpp"
#include "ServerModule.hpp"

namespace fs = std::filesystem;
using namespace zpr::manager;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for the child's end within the bound; false when it is still there (then killed).
bool endsWithin(pid_t child, int& status, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(child, &status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

}  // namespace

TEST(FaultHandler, ACrashLeavesOneDumpOneFaultFileAndOneReport) {
  char tmpl[] = "/tmp/zpr-fault-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path log = dir / "deploykeeper.log";
  const pid_t child = fork();
  if (child == 0) {
    setenv("ZPR_DEPLOYKEEPER_LOG", log.c_str(), 1);
    if (!installFaultHandler({"Zephrun <a&b>", dir.string(), ZPR_DEPLOYKEEPER})) _exit(3);
    // Two threads fault at once: still one dump and one report.
    std::thread other([] { raise(SIGSEGV); });
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    other.join();
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  // DeployKeeper runs on its own; wait for its line (a bound, not a margin).
  for (int i = 0; i < 1500 && readFile(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<fs::path> dumps, faults;
  for (auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".dmp")) dumps.push_back(e.path());
    if (name.starts_with("PFI")) faults.push_back(e.path());
  }
  ASSERT_EQ(dumps.size(), 1u);
  ASSERT_EQ(faults.size(), 1u);
  const std::string program = fs::path(modulePath()).filename().string();
  EXPECT_TRUE(dumps[0].filename().string().starts_with(program));
  const std::string dump = readFile(dumps[0]);
  for (const char* part : {"signal 11", "registers\n", "backtrace\n", "maps\n"})
    EXPECT_NE(dump.find(part), std::string::npos) << part;

  const std::string golden = utf16le(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<ProgramFault>\n"
      "<ProductName>Zephrun &lt;a&amp;b&gt;</ProductName>\n"
      "<ModulePath>" +
      modulePath() +
      "</ModulePath>\n"
      "<DumpFile>" +
      dumps[0].string() +
      "</DumpFile>\n"
      "</ProgramFault>\n");
  EXPECT_EQ(readFile(faults[0]), golden);
  EXPECT_EQ(readFile(log), "/ProgramFault:" + faults[0].string() + "\n");
  fs::remove_all(dir);
}

TEST(FaultHandler, FaultFileLeavesOutEmptyValues) {
  EXPECT_EQ(programFaultXml("", "", ""),
            utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<ProgramFault>\n</ProgramFault>\n"));
  EXPECT_EQ(programFaultXml("", "/x/a>b", ""),
            utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<ProgramFault>\n<ModulePath>/x/a&gt;b</ModulePath>\n"
                    "</ProgramFault>\n"));
}

// A heap that failed holds the allocator's locks, which a fork waits for (its prepare
// handlers take them): here a prepare handler that never returns stands for them. The
// fault still ends the process in bounded time, with its dump reported.
TEST(FaultHandler, AFaultWhereAForkWouldWaitForeverStillEndsAndIsReported) {
  char tmpl[] = "/tmp/zpr-fault-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path log = dir / "deploykeeper.log";
  const pid_t child = fork();
  if (child == 0) {
    setenv("ZPR_DEPLOYKEEPER_LOG", log.c_str(), 1);
    if (!installFaultHandler({"", dir.string(), ZPR_DEPLOYKEEPER})) _exit(3);
    pthread_atfork([] { pause(); }, nullptr, nullptr);
    abort();
  }
  int status = 0;
  ASSERT_TRUE(endsWithin(child, status, std::chrono::seconds(60))) << "the faulting process never ended";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  for (int i = 0; i < 1500 && readFile(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(readFile(log).starts_with("/ProgramFault:" + dir.string() + "/PFI")) << readFile(log);
  fs::remove_all(dir);
}

// Without a fault the reporter ends with the process and starts nothing.
TEST(FaultHandler, TheReporterEndsWithAProcessThatDidNotFault) {
  char tmpl[] = "/tmp/zpr-fault-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path log = dir / "deploykeeper.log";
  // The reporter is the child's child: orphaned, it becomes this process's to wait for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t child = fork();
  if (child == 0) {
    setenv("ZPR_DEPLOYKEEPER_LOG", log.c_str(), 1);
    _exit(installFaultHandler({"", dir.string(), ZPR_DEPLOYKEEPER}) ? 0 : 3);
  }
  int status = 0;
  ASSERT_TRUE(endsWithin(child, status, std::chrono::seconds(60)));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Any other child left is the reporter.
  pid_t reporter = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    reporter = waitpid(-1, &status, WNOHANG);
    if (reporter != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_GT(reporter, 0) << "the reporter is still there";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(log), "");
  fs::remove_all(dir);
}
