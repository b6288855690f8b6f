// The main road as a host program drives it, with the tool in a process of its own and the
// fake engine in this one: initialise, create, run and watch a sequence, one that raises,
// remove and create again in the same registry entry, read a model variable, stop the board.
#include <regex.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

extern char** environ;

using namespace zpr::test;

namespace {

struct ToolRun {
  int exit = -1;
  std::vector<std::string> lines;
};

ToolRun zprrun(const std::vector<std::string>& args) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv{const_cast<char*>(ZPRRUN_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, ZPRRUN_EXE, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ToolRun r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  return r;
}

// A POSIX extended expression. (std::regex's automaton makes GCC 12 warn, maybe-uninitialized
// inside the library, in the sanitizer builds.)
class Pattern {
 public:
  explicit Pattern(const std::string& text) : ok_(regcomp(&re_, text.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  ~Pattern() {
    if (ok_) regfree(&re_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool ok() const { return ok_; }
  bool found(const std::string& line) const { return ok_ && regexec(&re_, line.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t re_{};
  bool ok_;
};

// The lines matching the patterns, in this order (other lines may come between them).
void expectInOrder(const ToolRun& r, const std::vector<std::string>& patterns) {
  std::size_t at = 0;
  for (const std::string& p : patterns) {
    const Pattern re(p);
    ASSERT_TRUE(re.ok()) << "not an expression: " << p;
    while (at < r.lines.size() && !re.found(r.lines[at])) ++at;
    ASSERT_LT(at, r.lines.size()) << "no line matching \"" << p << "\" in order; the output was:\n"
                                  << [&] {
                                       std::string all;
                                       for (const auto& l : r.lines) all += "  " + l + "\n";
                                       return all;
                                     }();
    ++at;
  }
}

std::string waits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "wait\n";
  return s;
}

TEST(ZprrunRoad, RunsWatchesAndStops) {
  const std::string name = uniqueBoardName("road");
  FakeEngineBoard board(name);
  board.hlib().board().startServing();  // the simulator's half: it answers the stop request
  const auto trz = writeTestFile("road.trz", std::string(70000, 'z'));
  const auto library = writeTestFile("road_stdlib.bcg", std::string(150000, 's'));
  const auto hello = writeTestFile("hello.bcg", waits(200) + "print Hello from the board: 21 * 2 = 42\n" + waits(10) +
                                                    "write 0x00B00000 42.5\nprint Done.\n" + waits(10));
  const auto raising = writeTestFile("raise.bcg", waits(5) + "raise ZeroDivisionError: float division by zero\n");

  const ToolRun r = zprrun({"--trz", trz.string(), "--stdlib", library.string(), "--remove", "--read",
                            "Model Root/Gain/Out=0x00B00000", "--stop-board", name, hello.string(), raising.string()});
  EXPECT_EQ(r.exit, 1) << "the second sequence ended in Error";
  expectInOrder(
      r, {
             "^Connected to the engine of board " + name,
             "^Engine initialised with .*road.trz \\(70000 bytes\\) and .*road_stdlib.bcg \\(150000 bytes\\)",
             "^Sequence ZPRSequence_0 created from .*hello.bcg \\(id 0x2[0-9A-F]{7}\\)\\.$",
             "^ZPRSequence_0 state: New$",
             "^ZPRSequence_0 started\\.",
             "^ZPRSequence_0 says: Hello from the board: 21 \\* 2 = 42$",
             "^ZPRSequence_0 says: Done\\.$",
             "^ZPRSequence_0 state: Terminated$",
             "^ZPRSequence_0 removed\\.",
             "^Sequence ZPRSequence_1 created from .*raise.bcg .*in the registry entry of a removed sequence\\.$",
             "^ZPRSequence_1 state: Error$",
             "^ZPRSequence_1 raised ZeroDivisionError: float division by zero$",
             "^  File \".*raise.bcg\", line 6, in MainGenerator$",
             "^ZPRSequence_1 removed\\.",
             "^Model variable Model Root/Gain/Out = 42.5$",
             "^Board " + name + " stopped\\.",
         });
  // A poll reports the sequence's output before its state: one that comes late on a busy
  // machine finds the first lines printed already when it sees the sequence running.
  expectInOrder(r,
                {"^ZPRSequence_0 started\\.", "^ZPRSequence_0 state: Running$", "^ZPRSequence_0 state: Terminated$"});
  EXPECT_EQ(board.fake()->received().inits, 1);
  EXPECT_TRUE(board.fake()->sequences().empty());
}

TEST(ZprrunRoad, TellsWhatWentWrong) {
  const std::string name = uniqueBoardName("bad");
  FakeEngineBoard board(name);
  const auto broken = writeTestFile("broken.bcg", "importerror ImportError: No module named spam\n");
  ToolRun r = zprrun({name, broken.string()});
  EXPECT_EQ(r.exit, 1) << "a sequence that could not be imported";
  expectInOrder(r, {"^ZPRSequence_0 could not be imported \\(engine status -8206\\)",
                    "^ZPRSequence_0 raised ImportError: No module named spam$"});
  r = zprrun({"noboard", broken.string()});
  EXPECT_EQ(r.exit, 1);
  expectInOrder(r, {"^No board named noboard is running: start it first"});
  r = zprrun({name});
  EXPECT_EQ(r.exit, 2);
}

// A sequence that does not end within --timeout is stopped and, with --remove, removed; the
// tool tells the time-out by its status. The one that ends fine before it gives 0 alone.
TEST(ZprrunRoad, ATimeOutStopsAndRemoves) {
  const std::string name = uniqueBoardName("slow");
  FakeEngineBoard board(name);
  const auto quick = writeTestFile("quick.bcg", waits(3) + "print quick\n");
  const auto endless = writeTestFile("endless.bcg", waits(1000000));
  ToolRun r = zprrun({"--remove", name, quick.string()});
  EXPECT_EQ(r.exit, 0);
  r = zprrun({"--remove", "--timeout", "1", name, quick.string(), endless.string()});
  EXPECT_EQ(r.exit, 3);
  expectInOrder(r, {"^ZPRSequence_[0-9]+ says: quick$", "^ZPRSequence_[0-9]+ removed\\.",
                    "^ZPRSequence_[0-9]+ did not end within 1 seconds; stopping it\\.$",
                    "^ZPRSequence_[0-9]+ stopped\\.$", "^ZPRSequence_[0-9]+ removed\\.$"});
  EXPECT_TRUE(board.fake()->sequences().empty()) << "nothing stays lent on the board";
}

// All that a sequence wrote comes before its final state, also what it wrote in its last steps.
TEST(ZprrunRoad, OutputComesBeforeTheFinalState) {
  const std::string name = uniqueBoardName("late");
  FakeEngineBoard board(name);
  std::string script = waits(20);
  for (int i = 0; i < 40; ++i) script += "print line " + std::to_string(i) + "\n";
  const auto talkative = writeTestFile("talkative.bcg", script);
  const ToolRun r = zprrun({"--remove", name, talkative.string()});
  EXPECT_EQ(r.exit, 0);
  expectInOrder(r, {"^ZPRSequence_0 says: line 39$", "^ZPRSequence_0 state: Terminated$", "^ZPRSequence_0 removed"});
}

// Boards are looked up by their first 8 characters: a run drives the board it names or none.
TEST(ZprrunRoad, DrivesOnlyTheBoardItNames) {
  const std::string base = uniqueBoardName("");  // 6 characters, this process's own
  const auto hello = writeTestFile("named.bcg", waits(3) + "print mine\n");
  const auto trz = writeTestFile("named.trz", std::string(100, 'z'));
  const auto library = writeTestFile("named_stdlib.bcg", std::string(100, 's'));
  {
    // Entries told apart only by their 9th character, as a board of an older build wrote
    // them: the names are refused, no engine is touched.
    FakeEngineBoard one(base + "ab1"), two(base + "ab2");
    for (const std::string& name : {base + "ab2", base + "ab1"}) {
      const ToolRun r = zprrun({"--trz", trz.string(), "--stdlib", library.string(), name, hello.string()});
      EXPECT_EQ(r.exit, 2);
      expectInOrder(r, {"^zprrun: board name \"" + name + "\" is longer than 8 characters"});
    }
    EXPECT_EQ(one.fake()->received().inits + two.fake()->received().inits, 0);
  }
  // Names of exactly 8 told apart by their last: each run initialises its own board's engine.
  FakeEngineBoard one(base + "a1"), two(base + "a2");
  for (FakeEngineBoard* board : {&two, &one}) {
    const std::string name = board == &one ? base + "a1" : base + "a2";
    const ToolRun r = zprrun({"--trz", trz.string(), "--stdlib", library.string(), "--remove", name, hello.string()});
    EXPECT_EQ(r.exit, 0) << name;
    expectInOrder(r, {"^Connected to the engine of board " + name + " \\(board index " + std::to_string(board->index()) +
                          "\\)", "^Engine initialised with ", "^ZPRSequence_0 says: mine$"});
    EXPECT_EQ(board->fake()->received().inits, 1) << name;
  }
  EXPECT_NE(one.index(), two.index());
}

}  // namespace
