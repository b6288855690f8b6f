// The HIL road across processes: the launcher starts the HIL test image on a board
// described with a VT6230 (revisions 5/2 in its id), a VT6204 and a VT6402, on the stepped
// clock; a Python host program finds the board's pins page through its directory entry,
// writes ADC, bit, PWM and frequency inputs, asks for one model step and reads the DAC,
// bit and timing outputs to the word, then steps the clock one angle step at a time for a
// cycle, checking samples, window bits and position interrupts; a scripted ignition
// train comes back in the next cycle's capture read, in the image's variables. The board
// stops on request; its objects are removed also when the test fails.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;

std::string entryValue(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

class HilRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-hilroad-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    if (board_ > 0) {  // the launcher ends its cores and removes the board's object
      kill(board_, SIGTERM);
      waitpid(board_, nullptr, 0);
    }
    if (!pins_.empty()) shm_unlink(("/" + pins_).c_str());
    zpr::BoardDirectory(runtime_ / "boards").list();  // removes a killed board's memory object
    fs::remove_all(runtime_);
  }
  fs::path runtime_;
  std::string pins_;
  pid_t board_ = -1, host_ = -1;
};

TEST_F(HilRoad, HostProgramDrivesTheBoardsPinsStepByStep) {
  const std::string name = "hilroad-" + std::to_string(getpid());
  board_ = spawn({ZPR_BOARD_LAUNCHER, "-b", name, "-s", "3=VT6230 0xED000A04", "-s", "4=VT6204", "-s", "5=VT6402", "--",
                  ZPR_HIL_BOARD_IMAGE},
                 {"ZPR_RUNTIME_DIR=" + runtime_.string(), "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
  ASSERT_GT(board_, 0);
  const fs::path entry = runtime_ / "boards" / name;
  for (int i = 0; i < 2000 && pins_.empty(); ++i) {
    pins_ = entryValue(slurp(entry), "vt6230 3");
    if (pins_.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(pins_.empty()) << slurp(entry) << slurp(runtime_ / "board.log");

  host_ = spawn({ZPR_PYTHON, ZPR_HIL_HOST, pins_}, {std::string("PYTHONPATH=") + ZPR_PINS_PYTHON_DIR},
                runtime_ / "host.log");
  ASSERT_GT(host_, 0);
  int status = 0;
  ASSERT_EQ(waitpid(host_, &status, 0), host_);
  host_ = -1;
  const std::string out = slurp(runtime_ / "host.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << slurp(runtime_ / "board.log");
  EXPECT_NE(out.find("io vectors: 0 failures"), std::string::npos) << out;
  EXPECT_NE(out.find("angle cycle: 8192 steps, 0 wrong"), std::string::npos) << out;
  EXPECT_NE(out.find("ignition train: 3 pulses"), std::string::npos) << out;

  std::optional<zpr::BoardMemory> m;
  if (auto e = zpr::BoardDirectory(runtime_ / "boards").find(name)) m.emplace(zpr::BoardMemory::open(*e));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  ASSERT_EQ(waitpid(board_, &status, 0), board_);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(runtime_ / "board.log");
  EXPECT_FALSE(fs::exists("/dev/shm/" + pins_)) << "the board removed its pins page";
  if (!fs::exists("/dev/shm/" + pins_)) pins_.clear();
}

}  // namespace
