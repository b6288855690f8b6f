// The VT3741's CAN module UART seen from a host process: a unit process whose description
// fits a CAN module, and a pyserial script in a process of its own that finds UART 0's
// pseudo-terminal ("uart 2.0") in the unit's directory entry, writes blocks at 115200 and
// reads the unit's answers (each byte plus one) back.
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

TEST(Uart3741Road, PyserialBlocksComeBackFromTheUnit) {
  const std::string board = zpr::test::boardName("u4");
  const fs::path runtime = fs::temp_directory_path() / ("zpr-uart41-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  const zpr::test::BoardLeftovers cleanup{"/zpr." + board, runtime};
  zpr::test::BoardProcess process(ZPR_UART3741_IMAGE, {"ZPR_BOARD=" + board, "ZPR_CLOCK=stepped",
                                                       "ZPR_VT3741=slot2=64 1 0x10 1 0 2 1,loader_filler=0"});
  ASSERT_GT(process.pid(), 0);
  std::string pty;
  for (int i = 0; i < 3000 && pty.empty(); ++i) {
    std::ifstream entry(runtime / "boards" / board);
    std::string line;
    while (std::getline(entry, line))
      if (line.rfind("uart 2.0=", 0) == 0) pty = line.substr(9);
    if (pty.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pty.empty());
  int status = -1;
  const std::string out = run(std::string(ZPR_PYTHON) + " " + ZPR_UART3741_PEER + " " + pty + " 2>&1", &status);
  std::printf("%s", out.c_str());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("200 bytes, 200 back, ok"), std::string::npos) << out;
  kill(process.pid(), SIGTERM);
  EXPECT_TRUE(process.waitFor(20s).has_value());
}

}  // namespace
