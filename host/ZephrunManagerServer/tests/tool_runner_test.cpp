// The tool runner against real child processes: large outputs on both pipes, exit codes,
// a tool that is missing or hangs, arguments that hold quotes and blanks, and UTF-8 text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ToolRunner.hpp"

using namespace zpr::manager;
using zpr::com::E_FAIL;
using zpr::com::S_OK;

namespace {

struct ToolRun {
  zpr::com::HRESULT hr;
  std::string out, err;
  // No process exits with -99, so finding it afterwards means that the runner didn't write an exit
  // code.
  std::int32_t exit = -99;
};

// With sh -c the argument after the script becomes $0. The extra "sh" fills that place, so the
// elements of extra start at $1 and appear in "$@".
ToolRun sh(const std::string& script, std::vector<std::string> extra = {}, unsigned timeoutMs = kToolTimeoutMs) {
  ToolRun r;
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  r.hr = RunExternalTool("/bin/sh", args, true, r.out, r.err, r.exit, timeoutMs);
  return r;
}

// The iterator's own descriptor is counted too. It is there in every call, so two counts can still
// be compared.
std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(ToolRunner, MuchOutputOnBothPipesIsReadToTheEnd) {
  // One MiB is far more than a pipe holds by default, so a runner that waited for the exit before
  // reading would block for good along with its child.
  const auto r = sh("head -c 1048576 /dev/zero | tr '\\0' a; head -c 10240 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, std::string(1 << 20, 'a'));
  EXPECT_EQ(r.err, std::string(10240, 'b'));
}

TEST(ToolRunner, ExitCodesAndStartFailures) {
  auto r = sh("echo out; echo err >&2; exit 3");
  // A non-zero exit code makes the call fail, yet both texts and the code are still delivered.
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  ToolRun m;
  m.hr = RunExternalTool("/nonexistent/platformmanager", {"-p"}, true, m.out, m.err, m.exit);
  EXPECT_EQ(m.hr, E_FAIL);
  // When the start fails, the output text carries the errno value and its message, and the exit
  // code stays untouched.
  EXPECT_EQ(m.out, "2: No such file or directory");
  EXPECT_EQ(m.exit, -99);
}

TEST(ToolRunner, ArgumentsArriveWhole) {
  const auto r = sh("printf '%s|' \"$@\"", {"-d", "C:/my files/app \"v2\".ppc", "a;b", "$HOME", ""});
  EXPECT_EQ(r.hr, S_OK);
  // printf repeats its format for each argument, so the empty last one shows as a bar with nothing
  // before it. $HOME and the semicolon arrive literally, as no shell parses the arguments.
  EXPECT_EQ(r.out, "-d|C:/my files/app \"v2\".ppc|a;b|$HOME||");
}

TEST(ToolRunner, AHungToolIsKilledAtTheTimeOut) {
  const auto t0 = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so one process holds the pipes and killing it closes them.
  // What was printed before the kill must still be returned.
  const auto r = sh("echo started; exec sleep 600", {}, 300);
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_NE(r.err.find("did not end"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));  // a bound, not a margin
}

TEST(ToolRunner, Utf8TextSurvivesChunkBordersAndBadBytesAreMarked) {
  // Every "€" (three bytes) straddles a 4096-byte read border at some point.
  const auto r = sh("i=0; while [ $i -lt 3000 ]; do printf 'a€'; i=$((i+1)); done");
  EXPECT_EQ(r.hr, S_OK);
  std::string want;
  for (int i = 0; i < 3000; ++i) want += "a€";
  EXPECT_EQ(r.out, want);
  // Each byte that can't be part of a valid sequence becomes one U+FFFD: the cut sequence has two
  // bytes left and gives two marks. The literals with \xFF are split because the b after it would
  // be read as another hex digit.
  struct Row {
    std::string in, out;
  } rows[] = {{"plain", "plain"},
              {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
              {"a\xFF"
               "b",
               "a\xEF\xBF\xBD"
               "b"},
              {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
              {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong '/'
              {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}};  // a surrogate
  for (const auto& row : rows) EXPECT_EQ(decodeToolOutput(row.in), row.out) << row.in;
}

TEST(ToolRunner, WithoutWaitingNothingIsReadAndNoPipeIsLeftOpen) {
  const auto before = openFds();
  std::string out = "kept", err;
  std::int32_t exit = 42;
  // The sleep outlasts a prompt return, so the child is normally still running when the checks
  // below are made.
  EXPECT_EQ(RunExternalTool("/bin/sh", {"-c", "echo ignored; sleep 0.2"}, false, out, err, exit), S_OK);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(exit, 42);
  EXPECT_EQ(openFds(), before);
}
