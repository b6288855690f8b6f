// The LIN member of the hook packages across a launched board: a VT6450 in slot 5 whose
// firmware masters a LIN bus written here. Every reply kind the board's interrupts are
// armed for, and an interrupt the image requests, come through the kernel's bus service
// and the board's hook package as causes whose tasks take the replies; each kind reaches
// its channel's signal list that way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "board_process.hpp"
#include "launcher_fixture.hpp"
#include "lin_hook_probe.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zpr::test::within;

class LinHook : public zpr::test::LauncherTest {
 protected:
  LinHook() : LauncherTest("linhook") {}
};

TEST_F(LinHook, EveryArmedReplyKindAndARequestComeThroughTheHook) {
  // Channel 0 at 19200 baud: the board publishes 0x10 and (with a wrong checksum) 0x11,
  // a slave node answers 0x20; each pass through the schedule is reported.
  const fs::path bus = runtime_ / "lin.bus";
  std::ofstream(bus) << "channel 0 baud 19200 slot_us 5000\n"
                        "publish 0 0x10 ok 01 02\n"
                        "publish 0 0x11 badsum 5A\n"
                        "frame 0 0x20 nodeB ok 11 22\n"
                        "schedule 0 0x10 0x11 0x20\n";
  const std::string name = zpr::test::boardName("lh");
  ASSERT_NO_FATAL_FAILURE(startBoard<lin_hook_probe>(
      name, LHPROBE_MAGIC, {"ZPR_CLOCK=realtime", "ZPR_SIM_VT6450_BUS=5:" + bus.string()},
      {"-b", name, "-s", "5=VT6450", "--", ZPR_LIN_HOOK_BOARD}, {"ZPR_CLOCK=", "ZPR_SIM_VT6450_BUS="}));

  struct Case {
    const char* what;
    unsigned cause, reply;  // reply 0: the cause has no reply of its own
  };
  const Case cases[] = {
      {"channel information", 0, 3}, {"frame sent", 1, 5},        {"frame send error", 2, 7},
      {"schedule pass", 3, 9},       {"baud-rate scan", 4, 13},   {"requested interrupt", LHPROBE_REQUESTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t runs = offsetof(lin_hook_probe, runs) + 4 * c.cause;
    EXPECT_TRUE(within([&] { return field(runs) >= 1; })) << "the cause's task never ran; hooks "
                                                          << field(offsetof(lin_hook_probe, hooks));
    if (c.reply) {
      const std::size_t reached = offsetof(lin_hook_probe, replies) + 4 * c.reply;
      EXPECT_TRUE(within([&] { return field(reached) >= 1; })) << "the reply never reached its signal list";
    }
  }
  EXPECT_GE(field(offsetof(lin_hook_probe, hooks)), 1u) << "the line's hook is the way";
  EXPECT_EQ(field(offsetof(lin_hook_probe, baud_info)), 19200u);
  EXPECT_EQ(field(offsetof(lin_hook_probe, baud_scan)), 19200u);
  // The requested interrupt and the two answered requests come once; the schedule keeps
  // raising its kinds, pass after pass.
  EXPECT_TRUE(within([&] { return field(offsetof(lin_hook_probe, runs) + 4 * 3) >= 3; }));
  EXPECT_EQ(field(offsetof(lin_hook_probe, runs) + 4 * LHPROBE_REQUESTED), 1u);
  EXPECT_EQ(field(offsetof(lin_hook_probe, replies) + 4 * 3), 1u);
  EXPECT_EQ(field(offsetof(lin_hook_probe, replies) + 4 * 13), 1u);

  stopBoard();
}

}  // namespace
