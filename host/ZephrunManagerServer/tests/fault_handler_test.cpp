// A crashing child process with the fault handler: one dump, the program-fault file with
// its exact bytes, and one report to DeployKeeper.
#include <gtest/gtest.h>
#include <signal.h>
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
