/*
 * Runs the event log against a real file in a temporary directory, with a second process, with a
 * sink in place of the file, and on damaged lines. The fixture steers the library through
 * ZPR_EVENTLOG_FILE, which is read at each open, so a test can redirect it midway.
 */
#include "zpr/eventlog.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace fs = std::filesystem;
using namespace zpr::eventlog;

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("zpr-eventlog-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "Application.log";
    ::setenv("ZPR_EVENTLOG_FILE", file_.c_str(), 1);
  }
  void TearDown() override {
    // A sink may capture a test's local variables, so it must not outlive the test, even one cut
    // short by a failed assertion.
    setSink({});
    ::unsetenv("ZPR_EVENTLOG_FILE");
    fs::remove_all(dir_);
  }
  fs::path dir_, file_;
};

TEST_F(EventLogTest, EntriesOfTwoProcessesReadBackInOrderWithTheirTexts) {
  const std::string_view tricky[] = {"tab\there", "line\nbreak and back\\slash", ""};
  {
    auto source = Source::open("rpc.dll");
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->report(Type::Warning, 0, 0, tricky));
  }
  pid_t child = ::fork();
  if (child == 0) {
    auto source = Source::open("other");
    const std::string_view one[] = {"from the child"};
    // _exit skips the fixture's teardown, which would otherwise delete the directory under the
    // parent.
    _exit(source && source->report(Type::Error, 3, 77, one) ? 0 : 1);
  }
  int status = 0;
  // Waiting ensures that the child's entry is in the file before it is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto records = readLog(file_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "rpc.dll");
  EXPECT_EQ(records[0].type, Type::Warning);
  EXPECT_EQ(records[0].pid, ::getpid());
  ASSERT_EQ(records[0].strings.size(), 3u);
  EXPECT_EQ(records[0].strings[0], tricky[0]);
  EXPECT_EQ(records[0].strings[1], tricky[1]);
  EXPECT_EQ(records[0].strings[2], "");
  EXPECT_EQ(records[1].source, "other");
  EXPECT_EQ(records[1].type, Type::Error);
  EXPECT_EQ(records[1].category, 3);
  EXPECT_EQ(records[1].eventId, 77u);
  EXPECT_EQ(records[1].pid, child);
}

TEST_F(EventLogTest, SinkSeesEntriesAndKeepsASourceUsableWithoutAFile) {
  std::vector<Record> seen;
  setSink([&](const Record& r) { seen.push_back(r); });
  ::setenv("ZPR_EVENTLOG_FILE", "/proc/no-such-dir/log", 1);
  auto source = Source::open("rpc.dll");
  ASSERT_TRUE(source) << "a sink alone is enough to register";
  const std::string_view texts[] = {"a", "b"};
  EXPECT_TRUE(source->report(Type::Warning, 0, 0, texts));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].strings, (std::vector<std::string>{"a", "b"}));

  setSink({});
  EXPECT_FALSE(Source::open("rpc.dll")) << "neither file nor sink";
  EXPECT_FALSE(Source::open(""));
}

TEST(EventLogLines, DamagedLinesAreRejected) {
  Record r;
  // In turn: no fields, five instead of six, a time that is no number, the undefined type 3, an
  // unknown escape, and a lone backslash at the end.
  for (std::string_view bad : {"", "1\t2\tsrc\t2\t0", "x\t2\tsrc\t2\t0\t0", "1\t2\tsrc\t3\t0\t0",
                               "1\t2\tsrc\t2\t0\t0\tbad\\q", "1\t2\tsrc\t2\t0\t0\ttrail\\"})
    EXPECT_FALSE(parseLine(bad, r)) << bad;
  EXPECT_TRUE(parseLine("1\t2\tsrc\t4\t0\t9", r));
  EXPECT_TRUE(r.strings.empty());
  EXPECT_EQ(r.type, Type::Information);
}

}  // namespace
