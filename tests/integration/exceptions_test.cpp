// Processor exceptions of a board image seen from the host: each case a fresh board that
// faults after its initialisation; the host reads the report from the message ring and
// the dump from board memory with its own reader, sees the board still serving in the
// exit handler, and stops it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "exc_dump_reader.hpp"
#include "msg_ring_reader.hpp"
#include "startup_host.hpp"

namespace {

namespace fs = std::filesystem;
using startup::Board;

constexpr std::uint32_t kImageText = 0x40000000u;

std::vector<ktest::RingMessage> messages(const Board& b) {
  startup::HostMemory mem{b.memory()};
  ktest::MessageRingReader<startup::HostMemory> reader(mem);
  if (!reader.attach()) return {};
  return reader.poll();
}

std::string listing(const std::vector<ktest::RingMessage>& all) {
  std::string s;
  for (const auto& m : all)
    s += "(" + std::to_string(m.module) + ", " + std::to_string(m.number) + ") " + m.text + "\n";
  return s;
}

bool has(const std::vector<ktest::RingMessage>& all, int message_class, const std::string& text) {
  for (const auto& m : all)
    if (m.module == 5 && m.number == 0 && m.message_class == message_class && m.text == text) return true;
  return false;
}

class Exceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-exc-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

struct Case {
  const char* what;
  std::uint32_t id;
  const char* text;
  std::vector<std::string> lines;  // warnings of the page-fault handler, or errors
};

TEST_F(Exceptions, FaultsAreReportedDumpedAndEndTheApplication) {
  const Case cases[] = {
      {"pf-read",
       15,
       "page fault exception",
       {" A page-fault exception occured: ",
        " The instruction performed a read operation to the memory address 0x00000010. ",
        " This exception was probably caused by an uninitialized pointer."}},
      {"pf-write",
       15,
       "page fault exception",
       {" The instruction performed a write operation to the memory address 0x00000010. ",
        " This exception was probably caused by an uninitialized pointer."}},
      {"pf-call", 15, "page fault exception", {" Exception ErrCode: 0x10, address: 00000004 "}},
      {"invalid-op", 7, "invalid opcode exception", {"(vt_standard_exception_handler) Caught exception!"}},
      {"gp", 14, "general protection fault exception", {"(vt_standard_exception_handler) Caught exception!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(ZPR_STARTUP_BOARD, c.what, runtime_);
    ASSERT_TRUE(b.ready());
    // The exit handler's loop runs: the application has ended.
    ASSERT_TRUE(b.waitFor([&] { return b.cfg(0x488) == 1u; }));

    startup::HostMemory mem{b.memory()};
    excdump::Reader<startup::HostMemory> reader(mem);
    std::optional<excdump::Dump> dump = reader.dump();
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->text, c.text);
    excdump::LastException last = reader.last();
    EXPECT_EQ(last.id, c.id);
    if (std::string(c.what) == "pf-call") EXPECT_EQ(last.ip, 4u);  // the fault is at the pointer itself
    else EXPECT_GE(last.ip, kImageText);
    EXPECT_EQ(dump->frame.eip, last.ip);
    EXPECT_EQ(last.frame.eip, dump->frame.eip);
    EXPECT_EQ(last.frame.esp, dump->frame.esp);
    EXPECT_EQ(last.frame.cs, dump->frame.cs);
    EXPECT_NE(dump->frame.cs, 0u);
    EXPECT_NE(dump->frame.esp, 0u);
    EXPECT_EQ(last.mxcsr & 0xFFC0u, 0x1F80u);  // the interrupted code's SSE state
    // The stack copy runs from the interrupted stack pointer towards its 8 KB boundary,
    // no further than the stack itself.
    EXPECT_GT(dump->stack.size(), 0u);
    EXPECT_LE(dump->stack.size(), 8192u - dump->frame.esp % 8192u);

    std::vector<ktest::RingMessage> all = messages(b);
    for (const std::string& line : c.lines)
      EXPECT_TRUE(has(all, c.id == 15 ? 2 : 3, line)) << line << "\n" << listing(all);
    char reported[96];
    snprintf(reported, sizeof reported, "An exception occured: (Exception ID = %u, Instruction Pointer = 0x%08X)", c.id,
             last.ip);
    EXPECT_TRUE(has(all, 3, reported)) << listing(all);
    bool terminated = false;
    for (const auto& m : all) terminated |= m.module == 5 && m.number == 14 && m.text == "Application terminated.";
    EXPECT_TRUE(terminated) << listing(all);

    Board::Stopped s = b.stop();
    EXPECT_EQ(s.result, zpr::StopResult::Acknowledged);
    EXPECT_EQ(s.exit_code, 0);
  }
}

// A call through a bad pointer: the fault is at the pointer itself, and the word at the
// stack pointer is the return address into the caller.
TEST_F(Exceptions, CallThroughABadPointerNamesTheCaller) {
  Board b(ZPR_STARTUP_BOARD, "pf-call", runtime_);
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(b.waitFor([&] { return b.cfg(0x488) == 1u; }));
  startup::HostMemory mem{b.memory()};
  excdump::Reader<startup::HostMemory> reader(mem);
  std::optional<excdump::Dump> dump = reader.dump();
  ASSERT_TRUE(dump);
  ASSERT_GE(dump->stack.size(), 4u);
  std::uint32_t return_address =
      dump->stack[0] | dump->stack[1] << 8 | dump->stack[2] << 16 | static_cast<std::uint32_t>(dump->stack[3]) << 24;
  EXPECT_GE(return_address, kImageText);
  char line[96];
  snprintf(line, sizeof line, " This was probably caused by invalid function pointer at 0x%08X ", return_address);
  std::vector<ktest::RingMessage> all = messages(b);
  EXPECT_TRUE(has(all, 2, line)) << listing(all);
  EXPECT_EQ(b.stop().exit_code, 0);
}

}  // namespace
