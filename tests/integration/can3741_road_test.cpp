// The VT3741's CAN module across the socketcand bridge: a unit process whose description
// fits a CAN module, and a python-can script in a process of its own that finds the bridge's
// port in the unit's directory entry and sends standard and extended frames of every length,
// which the image's receive messages take and its transmit messages send back. Once polled
// on older hardware (line 5), once driven by the module's interrupt on line 20 of newer
// hardware, whose slot mask only word 148 gives. Then remote frames on the wire: the RM
// message answers python-can's remote frame, the RQTX message asks with one and its RQRX
// message takes python-can's answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "board_process.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

struct Road {
  const char* what;
  const char* description;
  const char* mode;
  const char* peer;
  const char* said; /* the peer's line when all held */
};

class Can3741Road : public ::testing::TestWithParam<Road> {};

TEST_P(Can3741Road, PythonCanFramesOnTheWire) {
  const Road& road = GetParam();
  const std::string board = zpr::test::boardName("c4");
  const fs::path runtime = fs::temp_directory_path() / ("zpr-can41-" + std::to_string(getpid()) + road.mode);
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  const zpr::test::BoardLeftovers cleanup{"/zpr." + board, runtime};
  zpr::test::BoardProcess process(
      ZPR_CAN3741_IMAGE, {"ZPR_BOARD=" + board, "ZPR_CLOCK=stepped", std::string("ZPR_VT3741=") + road.description,
                          std::string("CAN3741_ROAD=") + road.mode});
  ASSERT_GT(process.pid(), 0);
  int port = 0;
  for (int i = 0; i < 3000 && port <= 0; ++i) {
    std::ifstream entry(runtime / "boards" / board);
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    const size_t at = text.find("socketcand=");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 11);
    if (port <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(port, 0);
  int status = -1;
  const std::string out =
      run(std::string(ZPR_PYTHON) + " " + road.peer + " " + std::to_string(port) + " 2" + " 2>&1", &status);
  std::printf("%s", out.c_str());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(road.said), std::string::npos) << out;
  kill(process.pid(), SIGTERM);
  EXPECT_TRUE(process.waitFor(20s).has_value());
}

// The description's module faults as the unit process takes them at start: a text that does
// not parse, or names a slot without the module, ends it before the image runs; a sound one
// reaches the module, whose start then fails as that fault makes it.
TEST(Can3741Faults, TheUnitTakesOrRefusesTheDescriptionsFaults) {
  struct Case {
    const char* faults;
    int exit_status;
    const char* said;
  };
  const Case cases[] = {
      {"2:rings=1", 70,
       "board simulator: ZPR_SIM_CAN3741 item \"2:rings=1\": unknown key \"rings\" (version, part, never_boots, "
       "go_on_stuck, ack, rings_full, wired)"},
      {"2:ack=10,4:wired=1", 70, "board simulator: ZPR_SIM_CAN3741 names slot 4, which holds no CAN module"},
      {"2:never_boots=1", 1, "can_tp1_init(2,..) slave (CAN_Tp1_M1): Not responding."},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    const std::string board = zpr::test::boardName("cf");
    const fs::path runtime = fs::temp_directory_path() / ("zpr-can41f-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(row++));
    fs::create_directories(runtime);
    const zpr::test::BoardLeftovers cleanup{"/zpr." + board, runtime};
    // Bounded: a unit that took the faults and ran on would otherwise never end.
    const std::string command = "timeout -s KILL 120 env ZPR_RUNTIME_DIR='" + runtime.string() + "' ZPR_BOARD=" +
                                board + " ZPR_CLOCK=stepped" +
                                " ZPR_VT3741='version=1,revision=19,slot2=64 1 0x10 1 0 2 1,loader_filler=0'" +
                                " ZPR_SIM_CAN3741='" + c.faults + "' " + ZPR_CAN3741_IMAGE + " 2>&1";
    int status = -1;
    const std::string out = run(command, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Can3741Road,
    ::testing::Values(
        Road{"older hardware, polled", "version=1,revision=19,slot2=64 1 0x10 1 0 2 1,loader_filler=0", "poll",
             ZPR_CAN3741_PEER, "frames 200 failures 0"},
        Road{"newer hardware, line 20", "version=1,revision=20,slot2=64 1 0x80000 1 0 2 1,loader_filler=0", "irq",
             ZPR_CAN3741_PEER, "frames 200 failures 0"},
        Road{"remote frames", "version=1,revision=19,slot2=64 1 0x10 1 0 2 1,loader_filler=0", "remote",
             ZPR_CAN3741_REMOTE_PEER, "RQRX took the answer"}),
    [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.mode); });

}  // namespace
