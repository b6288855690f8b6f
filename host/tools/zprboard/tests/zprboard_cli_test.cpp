/*
 * Runs the built command-line program as a child process against a fake board living in this
 * process, and checks exit status and standard output. Before each test the fixture makes a fresh
 * runtime directory, names it in ZPR_RUNTIME_DIR and publishes the board there, so the child finds
 * the board through the inherited environment. The tests then set or read the board's memory and
 * control block directly, which ties the program's text to what really happened on the board.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_board.hpp"

namespace fs = std::filesystem;
using zpr::test::FakeBoard;

namespace {

struct Result {
  int status;
  std::string out;
};

class ZprboardCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place, so the pattern has to be a writable string and not a
    // literal. The unique name keeps parallel runs out of each other's board entries.
    std::string pattern = (fs::temp_directory_path() / "zprcli.XXXXXX").string();
    runtime_ = ::mkdtemp(pattern.data());
    ::setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    board_.publish(runtime_ / "boards");
  }
  void TearDown() override { fs::remove_all(runtime_); }

  // Arguments are fixed strings of this test, so the shell sees nothing from outside.
  static Result run(const std::string& args) {
    // Standard error is dropped, so out holds standard output alone and a test can demand that it
    // is empty even when a message is printed.
    FILE* p = ::popen((std::string(ZPRBOARD_EXE) + " " + args + " 2>/dev/null").c_str(), "r");
    Result r{-1, {}};
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose() waits for the child, so it comes after the read loop has seen end of file; closing
    // earlier could break the child's pipe in mid-output.
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  fs::path runtime_;
  FakeBoard board_{"cli"};
};

TEST_F(ZprboardCli, ListsTheBoard) {
  auto r = run("list");
  EXPECT_EQ(r.status, 0);
  // The process id is this test's own, because the fake board was published from here.
  EXPECT_EQ(r.out, "cli VT3626 " + std::to_string(::getpid()) + " " + board_.shm() + " 0x08000000\n");
  // A board's CAN port and serial pseudo-terminals below it; the control sockets are not for scripts.
  {
    // Appending keeps the published lines intact. Of the four new lines, only uart-ctl must stay
    // out of the listing; a key may contain a space, as in "uart 5.0".
    std::ofstream entry(runtime_ / "boards" / "cli", std::ios::app);
    entry << "uart=/dev/pts/9\nsocketcand=40123\nuart-ctl=@zpr.uart.1.board\nuart 5.0=/dev/pts/10\n";
  }
  r = run("list");
  EXPECT_EQ(r.out, "cli VT3626 " + std::to_string(::getpid()) + " " + board_.shm() +
                       " 0x08000000\n  uart /dev/pts/9\n  socketcand 40123\n  uart 5.0 /dev/pts/10\n");
}

TEST_F(ZprboardCli, PokePeekAndWatch) {
  EXPECT_EQ(run("poke cli 0x00400100 0x2a").status, 0);
  // 4660 is 0x1234 in decimal, so this covers decimal values as well as the 16-bit width.
  EXPECT_EQ(run("poke -w 16 cli 0x00400104 4660").status, 0);
  EXPECT_EQ(board_.physWord(0x400100), 0x2au);

  auto r = run("peek cli 0x00400100");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0x00400100 0x0000002a\n");
  // The address differs from the poked one, yet shows the same memory. Three 16-bit items advance
  // by 2 bytes: the low half of 0x0000002a comes first, then its zero high half, then the 0x1234
  // poked at offset 4.
  r = run("peek -w 16 cli 0x20400100 3");
  EXPECT_EQ(r.out, "0x20400100 0x002a\n0x20400102 0x0000\n0x20400104 0x1234\n");
  EXPECT_EQ(run("anchor cli").status, 1);  // nothing published yet
  board_.ctl().image_anchor = 0x00400100;
  r = run("anchor cli");
  EXPECT_EQ(r.out, "0x00400100\n");
  r = run("watch cli 0x20400100 3 1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0 0x0000002a\n1 0x0000002a\n2 0x0000002a\n");
}

TEST_F(ZprboardCli, StepHostInterruptAndStop) {
  // These commands need a board that answers, unlike peek and poke, which work above without this
  // call.
  board_.startServing();
  auto r = run("step cli 4");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "step_done=4\n");
  EXPECT_EQ(board_.ctl().step_done, 4u);
  // Each pass is a new process, so a count that goes from 1 to 2 must be kept by the board.
  for (const char* want : {"host_irq_done=1\n", "host_irq_done=2\n"}) {
    r = run("irq cli");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
  }
  r = run("stop cli");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "acknowledged\n");
}

// The figures are the control block's, whichever board's step timer (timer A, or the
// PowerPC boards' decrementer) filled them.
TEST_F(ZprboardCli, StatsShowTheBoardsFigures) {
  struct Row {
    const char* type;
    std::uint32_t board_type;
  };
  for (const Row& r : {Row{"VT3626", 3626}, Row{"VT3615", 3615}, Row{"VT3741", 3741}}) {
    SCOPED_TRACE(r.type);
    FakeBoard own{std::string("cli") + r.type};
    // The fixture's board already serves as the VT3626; the other types get a board of their own,
    // published under its own name.
    FakeBoard& board = r.board_type == 3626 ? board_ : own;
    if (&board == &own) own.publish(runtime_ / "boards", r.type);
    auto& c = board.ctl();
    c.board_type = r.board_type;
    c.step_releases = 1200;
    c.step_overruns = 3;
    // Times are stored in nanoseconds and printed in microseconds with one decimal: 3500000
    // becomes 3500.0 and 1500 becomes 1.5.
    c.step_worst_lateness_ns = 3500000;
    c.step_last_lateness_ns = 1500;
    c.rt_flags = ZPR_RT_FIFO | ZPR_RT_PINNED;
    c.rt_cpu = 5;
    c.release_worst_lateness_ns = 420000;
    c.irq_off_worst_ns = 12500;
    c.irq_off_worst_ip = 0x4012a0;
    c.irq_entry_worst_ns = 640000;
    c.step_worst_ip = 0x7f0012345678;
    c.host_stalls = 2;
    c.host_stall_worst_ns = 3500000;
    c.host_stall_total_ns = 4700000;
    c.overruns_in_stall = 3;
    auto res = run("stats " + board.name());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out,
              "clock=stepped releases=1200 overruns=3 worst_lateness_us=3500.0 last_lateness_us=1.5\n"
              "scheduling=fifo memory=paged cpu=5\n"
              "release_worst_lateness_us=420.0 irq_off_worst_us=12.5 irq_off_worst_at=0x4012a0 irq_worst_us=640.0 "
              "worst_lateness_at=0x7f0012345678\n"
              "host_stalls=2 host_stall_worst_us=3500.0 host_stall_total_us=4700.0 overruns_in_host_stall=3\n");
  }
}

// Status 2 stands for a command line that is wrong in itself, such as 0x100 for an 8-bit poke;
// status 1 for a well-formed command that could not be carried out, such as an unknown board.
TEST_F(ZprboardCli, ErrorsHaveDistinctExitCodes) {
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"", 2},
      {"frobnicate", 2},
      {"peek cli", 2},
      {"peek cli 0x12345678x", 2},
      {"poke cli 0x00400100", 2},
      {"poke -w 8 cli 0x00400100 0x100", 2},
      {"peek -w 12 cli 0x00400100", 2},
      {"list extra", 2},
      {"peek nosuch 0x00400100", 1},
      {"peek cli 0x00001000", 1},
      {"peek cli 0x07FFFFFC 2", 1},
      {"poke cli 0x28000000 1", 1},
      {"stop -t 1 nosuch", 1},
      {"run cli", 2},
      {"run cli steps", 2},
      {"run cli until -1", 2},
      {"run cli free 3", 2},
      {"run -t 1 cli steps 5", 1},  // the fake board does not run commands
      {"stats", 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

}  // namespace
