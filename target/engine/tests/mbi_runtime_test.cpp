// Model-block interface runtime: the one-time initialisation in front of the board's, the
// assertion handler's reports per mode and the mode report at start-up.
#include <gtest/gtest.h>

#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "mbi.h"
#include "msg_capture.hpp"

namespace {
int board_init_calls;
int board_init_result = 0;
}  // namespace

// The test links with --wrap=vt3626_init: mbi_init's call of the board initialisation
// lands here.
extern "C" int __wrap_vt3626_init(void) {
  ++board_init_calls;
  return board_init_result;
}

namespace {

class MbiRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(MbiRuntime, InitRunsTheBoardInitialisationOnce) {
  board_init_result = 0;
  EXPECT_EQ(mbi_init(), 0);
  EXPECT_EQ(board_init_calls, 1);
  EXPECT_EQ(vtstd_init_flag, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mbi_init(), 1);
  EXPECT_EQ(board_init_calls, 1);
}

// In a fresh process: the board library says that it has been initialised already.
TEST_F(MbiRuntime, DISABLED_BoardAlreadyInitialised) {
  vtstd_init_flag = 1;
  if (mbi_init() != 1 || board_init_calls != 0 || mbi_init() != 1) return (void)std::exit(3);
  std::exit(0);
}

TEST_F(MbiRuntime, InitAfterTheBoardLibraryReportsItInitialised) {
  ktest::ChildResult r = ktest::run_disabled_test("MbiRuntime.DISABLED_BoardAlreadyInitialised");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(MbiRuntime, AssertionsReportByMode) {
  double now = 1.25;
  currentTime = &now;
  struct Case {
    int mode;
    int message_class;  // -1: no report
  } cases[] = {{MBI_ASSERT_IGNORE, -1},
               {MBI_ASSERT_WARN, MSG_CLASS_WARNING},
               {MBI_ASSERT_STOP, MSG_CLASS_ERROR},
               {3, -1},
               {-1, -1}};
  const std::string text = "Assertion detected: \"u > 0\" in model.c on line 42 at time 1.250000";
  for (const Case& c : cases) {
    ktest::MessageCapture capture;
    mbiAssertionMode = c.mode;
    mbi_assertion_handler("u > 0", "model.c", 42);
    if (c.message_class < 0) {
      EXPECT_TRUE(capture.messages().empty()) << "mode " << c.mode;
    } else {
      ASSERT_EQ(capture.messages().size(), 1u) << "mode " << c.mode;
      EXPECT_TRUE(capture.contains(c.message_class, 1, 650, text)) << capture.messages()[0].text;
    }
  }
  // Before the model has set its time pointer, and with missing texts.
  ktest::MessageCapture capture;
  currentTime = nullptr;
  mbiAssertionMode = MBI_ASSERT_WARN;
  mbi_assertion_handler(nullptr, nullptr, 7);
  EXPECT_TRUE(capture.contains(MSG_CLASS_WARNING, 1, 650, "Assertion detected: \"\" in  on line 7 at time 0.000000"));
  mbiAssertionMode = MBI_ASSERT_IGNORE;
}

TEST_F(MbiRuntime, ModeIsReportedAtStartUp) {
  struct Case {
    int mode, number;
    const char* text;
  } cases[] = {{MBI_ASSERT_IGNORE, 0, nullptr},
               {MBI_ASSERT_WARN, 651, "MBI assertion mode: WARN"},
               {MBI_ASSERT_STOP, 652, "MBI assertion mode: STOP"},
               {5, 0, nullptr}};
  for (const Case& c : cases) {
    ktest::MessageCapture capture;
    mbiAssertionMode = c.mode;
    mbi_assertion_mode_msg();
    if (!c.text) {
      EXPECT_TRUE(capture.messages().empty()) << c.mode;
    } else {
      EXPECT_EQ(capture.messages().size(), 1u);
      EXPECT_TRUE(capture.contains(MSG_CLASS_INFO, 1, c.number, c.text)) << c.mode;
    }
  }
  mbiAssertionMode = MBI_ASSERT_IGNORE;
}

}  // namespace
