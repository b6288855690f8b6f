// The command-line tools refuse an unknown option, or one without its value, with their usage
// text and status 2, before they do anything else (zprnetboard would serve, zprdevaccsvc would
// listen, zprxpbcfg would read the image).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Refused {
  int status = -1;
  std::string error;
};

// Runs the tool with its standard input on /dev/null, as a script's background job has it;
// what it writes to standard error (or, with out, to standard output) is kept.
Refused run(const std::vector<std::string>& command, bool out = false) {
  int err[2];
  if (::pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, out ? 2 : 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], out ? 1 : 2);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  Refused r;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.error.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

TEST(ToolOptions, UnknownOrIncompleteOptionsAreRefusedWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {ZPRNETBOARD_EXE, "--bogus"},
      {ZPRNETBOARD_EXE, "--type"},
      {ZPRNETBOARD_EXE, "--type", "many"},
      {ZPRNETBOARD_EXE, "--stdin", "--id", "1", "--bogus", "x"},
      {ZPRDEVACCSVC_EXE, "--bogus"},
      {ZPRDEVACCSVC_EXE, "--event-port"},
      {ZPRRUN_EXE, "board", "a.bcg", "--timeout"},
      {ZPRXPBCFG_EXE, "/no/such/image", "--bogus"},
      {ZPRXPBCFG_EXE, "/no/such/image", "--add"},
      {ZPRBOARD_EXE, "--bogus"},
      {ZPRDAQ_EXE, "--signal"},
      {ZPRLINK_EXE, "--bogus"},
      {ZPRMPOPT_EXE, "board", "--present"},
      {ZPR_BOARD_LAUNCHER_EXE, "-b"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c) line += a + " ";
    SCOPED_TRACE(line);
    const Refused r = run(c);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.error.find("usage:"), std::string::npos) << r.error;
  }
}

// --help and --version are asked for: the usage, or the tool's name and the project's
// version, go to standard output, and the tool ends with 0 without doing anything else.
TEST(ToolOptions, HelpAndVersionGoToStandardOutput) {
  const char* tools[] = {ZPRNETBOARD_EXE, ZPRDEVACCSVC_EXE, ZPRRUN_EXE,    ZPRXPBCFG_EXE,  ZPRBOARD_EXE,
                         ZPRDAQ_EXE,      ZPRLINK_EXE,      ZPRMPOPT_EXE,  ZPRPACK_EXE,    ZPRSTICK_EXE,
                         ZPRFPGABIT_EXE,  ZPRFLASH_EXE,     ZPR_BOARD_LAUNCHER_EXE};
  for (const char* tool : tools) {
    SCOPED_TRACE(tool);
    const std::string name = std::string(tool).substr(std::string(tool).rfind('/') + 1);
    const Refused help = run({tool, "--help"}, true);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.error.rfind("usage: " + name, 0), 0u) << help.error;
    const Refused version = run({tool, "--version"}, true);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.error, name + " " + ZPR_VERSION_TEXT + "\n");
  }
}

}  // namespace
