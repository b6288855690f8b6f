// The HTML error log: the page written for a fixed set of reports against a golden file, and
// the log path refusing to follow a planted link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ManagerProbe.h"
#include "VtErrorHandling/VtHostMessages.h"

namespace {

// 117647059 ticks of 8.5 ns make 1.0000000015 s. A constant stamp keeps the page the same from run
// to run, which the byte-for-byte comparison needs.
std::uint64_t oneSecond() { return 117647059; }  // 8.5 ns a tick

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// differing page and not as an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps test processes running side by side apart; clearing the directory first
// removes what an earlier process with the same id may have left.
std::filesystem::path scratch(const char* what) {
  const auto dir =
      std::filesystem::temp_directory_path() / (std::string("errlib-") + what + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(LogFileDeathTest, PageMatchesTheGoldenFile) {
  // In this style the child starts the test binary afresh, so the manager has no settings from
  // other tests. The changed directory, send mode and node id end with the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto dir = scratch("golden");
        if (chdir(dir.c_str()) != 0) std::_Exit(3);
        VtCErrorManager& em = manager();
        em.setSendMode(VtCErrorManager::LogFile);
        em.setTimeStampCallback(&oneSecond);
        em.setMyNodeId(2);
        em.sendInfo(0x100001, 10, "VtCLog::open");
        em.sendWarning("disk %d%% full", 93);
        msg_info_set(5, 17, "Board <b> & 'started'");
        VtCErrorListPool* pool = em.createErrorList(0, 3, 20, 4, 300);
        pool->setError(0x12000001, 20, "VtCBoard::load", "file %s not found", "a.bcg");
        pool->setError(0x101000, 1439, "VtCMessage::deSerialize", "%08X%08X%08x", 0x12ABCDu, 1, 2);
        em.sendErrorList(*pool, 0);
        const std::string page = readFile(em.getLogFilePath());
        const std::string golden = readFile(VTERR_GOLDEN_DIR "/error_log.html");
        if (page != golden) {
          // The child's stderr is shown when the expectation fails, so the whole page can be read
          // there. Exit code 1 means a difference, 3 an unusable scratch directory.
          std::fprintf(stderr, "page differs:\n%s", page.c_str());
          std::_Exit(1);
        }
        std::filesystem::remove_all(dir);
        std::fputs("same", stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^same$");
}

// The log name holds the process id, so the child itself has to ask for the path before it can
// plant the link. stdout is joined to stderr because the death test matches stderr alone, and the
// pattern wants the notice first and the verdict on the victim file after it.
TEST(LogFileDeathTest, NeverFollowsALinkAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto dir = scratch("link");
        if (chdir(dir.c_str()) != 0) std::_Exit(3);
        const std::string log = manager().getLogFilePath();
        std::ofstream("victim") << "untouched";
        std::filesystem::create_symlink("victim", log);
        dup2(2, 1);
        manager().sendInfo(VtCErrorManager::LogFile, 0x12000001, 1, "redirect?");
        const bool untouched = readFile("victim") == "untouched";
        std::filesystem::remove_all(dir);
        std::fputs(untouched ? "|untouched" : "|overwritten", stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "\\./Error_errlib_reporting_[0-9]+\\.log not writable\\.\n\\|untouched$");
}

}  // namespace
