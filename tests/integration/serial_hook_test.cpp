// Serial members of the hook packages across a launched board: a VT6430S (channel 1) or a
// VT6222 (its port, line 7) in slot 5, served by the kernel's bus service with the board's
// hook package; bytes a host process writes to the channel's pseudo-terminal release the
// task bound to the receive cause, which takes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "board_process.hpp"
#include "launcher_fixture.hpp"
#include "serial_hook_probe.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zpr::test::within;

// The pseudo-terminal the board's directory entry names for a UART ("uart 5.1=/dev/pts/N").
std::string uart_path(const fs::path& entry, const std::string& label) {
  std::ifstream in(entry);
  const std::string key = "uart " + label + "=";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

class SerialHook : public zpr::test::LauncherTest {
 protected:
  SerialHook() : LauncherTest("serhook") {}
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    LauncherTest::TearDown();
  }
  int fd_ = -1;
};

struct Board {
  const char* slot;
  const char* uart;
};

class SerialHookOf : public SerialHook, public ::testing::WithParamInterface<Board> {};

TEST_P(SerialHookOf, BytesOnTheChannelReleaseTheTaskOfItsReceiveCause) {
  const Board b = GetParam();
  const std::string name = zpr::test::boardName("sh");
  ASSERT_NO_FATAL_FAILURE(startBoard<serial_hook_probe>(name, SHPROBE_MAGIC, {"ZPR_CLOCK=realtime"},
                                                        {"-b", name, "-s", b.slot, "--", ZPR_SERIAL_HOOK_BOARD},
                                                        {"ZPR_CLOCK="}));

  const std::string pty = uart_path(runtime_ / "boards" / name, b.uart);
  ASSERT_FALSE(pty.empty());

  fd_ = open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd_, 0) << pty;
  termios t;
  ASSERT_EQ(tcgetattr(fd_, &t), 0);
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);  // the package's configuration
  ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);

  // As many bytes as the channel's trigger level (14, the package's configuration): the
  // driver reports the receive cause once that many are in.
  const std::string sent = "serial member!";
  ASSERT_EQ(write(fd_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  EXPECT_TRUE(within([&] { return field(offsetof(serial_hook_probe, count)) >= sent.size(); }))
      << field(offsetof(serial_hook_probe, count)) << " bytes, " << field(offsetof(serial_hook_probe, runs))
      << " runs, path " << field(offsetof(serial_hook_probe, path)) << ", hooks "
      << field(offsetof(serial_hook_probe, hooks));
  std::string got;
  const std::uint32_t n = field(offsetof(serial_hook_probe, count));
  for (std::uint32_t i = 0; i < n && i < 64; ++i)
    got += static_cast<char>(board_->read32(probe_ + offsetof(serial_hook_probe, bytes) + (i & ~3u)) >> (8 * (i & 3)));
  EXPECT_EQ(got, sent);
  EXPECT_GE(field(offsetof(serial_hook_probe, runs)), 1u);
  EXPECT_EQ(field(offsetof(serial_hook_probe, path)), SHPROBE_MASTER) << "the driver's handler owns the line";
  EXPECT_EQ(field(offsetof(serial_hook_probe, hooks)), 0u) << "so the line's own hook is not on the way";

  stopBoard();
}

INSTANTIATE_TEST_SUITE_P(Boards, SerialHookOf, ::testing::Values(Board{"5=VT6430S", "5.1"}, Board{"5=VT6222", "5.0"}),
                         [](const ::testing::TestParamInfo<Board>& i) { return i.index == 0 ? "VT6430S" : "VT6222"; });

}  // namespace
