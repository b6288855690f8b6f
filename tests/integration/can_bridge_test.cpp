// The CAN road across the socketcand bridge: a board process with a VT6442 in slot 3 whose
// image echoes frames on channel 0, and a python-can script in a process of its own that
// finds the bridge's port in the board's directory entry, sends standard and extended
// frames of every length and checks the echoes, an unknown bus and a malformed send; at its
// stop the board reports what its slave's service counted.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "board_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has(const std::vector<zpr::BoardMessage>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.text == text) return true;
  return false;
}

std::string slurp(const char* file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether README.md holds the file as one of its code blocks (indented by four blanks).
bool shownInReadme(const char* file) {
  const std::string script = slurp(file);
  std::string indented;
  for (std::size_t at = 0; at < script.size();) {
    const std::size_t end = script.find('\n', at);
    const std::string line = script.substr(at, end - at);
    indented += (line.empty() ? "" : "    ") + line + "\n";
    at = end == std::string::npos ? script.size() : end + 1;
  }
  return !script.empty() && slurp(ZPR_README).find(indented) != std::string::npos;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

TEST(CanBridge, PythonCanTalksToTheBoardsChannel) {
  const std::string board = zpr::test::boardName("cb");
  const fs::path runtime = fs::temp_directory_path() / ("zpr-can-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  const zpr::test::BoardLeftovers cleanup{"/zpr." + board, runtime};

  zpr::test::BoardProcess process(ZPR_CAN_BOARD_IMAGE, {"ZPR_BOARD=" + board, "ZPR_CLOCK=stepped"});
  ASSERT_GT(process.pid(), 0);
  zpr::BoardDirectory dir;
  std::optional<zpr::BoardEntry> entry;
  for (int i = 0; i < 1000 && !entry; ++i) {
    entry = dir.find(board);
    if (!entry) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(entry);
  zpr::BoardMemory memory = zpr::BoardMemory::open(*entry);
  std::vector<zpr::BoardMessage> messages;
  for (int i = 0; i < 3000 && !has(messages, "CAN ready"); ++i) {
    std::this_thread::sleep_for(10ms);
    messages = zpr::boardMessages(memory);
  }
  ASSERT_TRUE(has(messages, "CAN ready"));

  std::ifstream entry_file(runtime / "boards" / board);
  std::string text((std::istreambuf_iterator<char>(entry_file)), std::istreambuf_iterator<char>());
  const size_t at = text.find("socketcand=");
  ASSERT_NE(at, std::string::npos) << text;
  const int port = std::atoi(text.c_str() + at + 11);
  ASSERT_GT(port, 0);

  int status = -1;
  const std::string out =
      run(std::string(ZPR_PYTHON) + " " + ZPR_CAN_CLIENT + " " + std::to_string(port) + " 2>&1", &status);
  std::printf("%s", out.c_str());
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;

  // The README's python-can script (and its pyserial one, run by the serial road's test), as
  // the README shows them: its frame comes back as 0x101.
  for (const char* file : {ZPR_CAN_SCRIPT, ZPR_SERIAL_SCRIPT})
    EXPECT_TRUE(shownInReadme(file)) << "README.md shows " << file << " as it is";
  const std::string echo =
      run(std::string(ZPR_PYTHON) + " " + ZPR_CAN_SCRIPT + " " + std::to_string(port) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << echo;
  EXPECT_NE(echo.find("ID: 00000101"), std::string::npos) << echo;
  EXPECT_NE(echo.find("01 02 03"), std::string::npos) << echo;

  messages = zpr::boardMessages(memory);
  for (const auto& m : messages) EXPECT_NE(m.messageClass, 3) << zpr::describe(m);
  EXPECT_EQ(memory.requestStop(20s), zpr::StopResult::Acknowledged);
  const int exit_status = process.wait();
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  // The client's 200 frames and the one after its malformed send, each echoed, and the frame
  // channel 2 passed on; the extended frame of the raw client; the 2000 counted frames and the
  // verdict on them; the remote frame and its answer; the frame that set channel 1 off; the
  // README script's frame and its echo.
  messages = zpr::boardMessages(memory);
  EXPECT_TRUE(has(messages, "CAN service state 0 sent 206 received 2205"));
  for (const auto& m : messages)
    if (m.text.rfind("CAN service", 0) == 0) std::printf("%s\n", m.text.c_str());
}

}  // namespace
