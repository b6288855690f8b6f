// zprxpbcfg on a copy of a real board image: entries written, listed and cleared, refused
// specifications, and the image's own base table built from what the tool wrote.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The code stays -1 when the program could not be started or did not exit normally.
struct Result {
  int code = -1;
  std::string out;
};

// Runs args[0], which must be a path since posix_spawn does not search PATH. Standard output and
// standard error share one pipe, so error messages can be checked in the result too.
Result run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  Result r;
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go before the loop below, or read would never report
  // the end.
  close(p[1]);
  if (rc == 0) {
    // The output is drained before waitpid: a child blocked on a full pipe would not exit while
    // the parent waited for it.
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  }
  close(p[0]);
  return r;
}

// Gives each test its own copy of the board image, so that the tool's writes do not reach the
// built one.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zprxpbcfg." + std::to_string(getpid()));
    fs::create_directories(dir);
    image = (dir / "image").string();
    fs::copy_file(ZPR_BOARD_IMAGE, image, fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir); }
  Result tool(std::vector<std::string> args) {
    args.insert(args.begin(), {ZPRXPBCFG_EXE, image});
    return run(args);
  }
  fs::path dir;
  std::string image;
};

TEST_F(Tool, EntriesWrittenIntoTheImageBuildItsBaseTable) {
  EXPECT_EQ(tool({"--list"}).out, "no custom configuration\n");
  ASSERT_EQ(tool({"--add", "VT6501:2:2:real", "VT6230:1:5:either"}).code, 0);
  // The marker is set by now, so the count goes on from 2. The type is given by index: 29 is
  // VT6230.
  ASSERT_EQ(tool({"--add", "29:2:5:virtual"}).code, 0);  // appended
  Result list = tool({"--list"});
  EXPECT_EQ(list.out, "[0] VT6501:2:2:real\n[1] VT6230:1:5:either\n[2] VT6230:2:5:virtual\n");

  // Runs the changed image itself, with the one disabled test that prints its table, to show that
  // the board code reads the entries as the tool wrote them.
  Result board = run({image, "--gtest_also_run_disabled_tests", "--gtest_filter=ImageFile.DISABLED_PrintTheTable"});
  ASSERT_EQ(board.code, 0) << board.out;
  EXPECT_NE(board.out.find("custom=1\n"), std::string::npos) << board.out;
  EXPECT_NE(board.out.find("VT6501_2 0x11000080\n"), std::string::npos) << board.out;
  // Slot 5 is empty: the "either" board and the virtual one share the emulated slot 0.
  EXPECT_NE(board.out.find("VT6230_1 0x08000000 virtual\n"), std::string::npos) << board.out;
  EXPECT_NE(board.out.find("VT6230_2 0x08000000 virtual\n"), std::string::npos) << board.out;

  ASSERT_EQ(tool({"--clear"}).code, 0);
  EXPECT_EQ(tool({"--list"}).out, "no custom configuration\n");
  // After the clear the image reports board number 1 at the address where number 2 was configured,
  // so the added entries no longer count.
  board = run({image, "--gtest_also_run_disabled_tests", "--gtest_filter=ImageFile.DISABLED_PrintTheTable"});
  EXPECT_NE(board.out.find("custom=0\n"), std::string::npos) << board.out;
  EXPECT_NE(board.out.find("VT6501_1 0x11000080\n"), std::string::npos) << board.out;
}

TEST_F(Tool, RefusesWhatIsNoEntry) {
  // Each specification breaks one rule: unknown type, number below and above 1 to 16, slot above
  // 15, unknown mode, missing part.
  const char* bad[] = {"VT9999:1:2:real",  "VT6501:0:2:real",      "VT6501:17:2:real",
                       "VT6501:1:16:real", "VT6501:1:2:sometimes", "VT6501:1:2"};
  for (const char* spec : bad) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(tool({"--add", spec}).code, 2);
  }
  // The refusals must have left the block unwritten.
  EXPECT_EQ(tool({"--list"}).out, "no custom configuration\n");
  // The tool's own executable serves as an image without the block. The arguments are in order, so
  // the code is 1 and not 2.
  Result not_an_image = run({ZPRXPBCFG_EXE, ZPRXPBCFG_EXE, "--list"});
  EXPECT_EQ(not_an_image.code, 1);
  EXPECT_NE(not_an_image.out.find("holds no custom bus configuration block"), std::string::npos);
}

}  // namespace
