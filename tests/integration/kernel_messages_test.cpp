// The message ring read by a host process while the board writes from its background and
// from timer interrupts: every message arrives, whole, in order, with its codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kernel_board.hpp"
#include "kernel_probe.h"
#include "msg_ring_reader.hpp"

namespace {

namespace fs = std::filesystem;

class KernelMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-kmsg-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

TEST_F(KernelMessages, HostReadsEveryMessageInOrderWithItsCodes) {
  kprobe::ProbeBoard board("messages", runtime_);
  ASSERT_TRUE(board.ready());
  kprobe::HostMemory memory{board.memory()};
  ktest::MessageRingReader<kprobe::HostMemory> reader(memory);
  for (int i = 0; i < 500 && !reader.attach(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(reader.ring_address(), 0u);
  EXPECT_EQ(reader.mode(), 1u);

  std::uint32_t last = 0, background = 0, interrupts = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (background < KPROBE_BG_MESSAGES || interrupts < KPROBE_IRQ_MESSAGES) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << background << " " << interrupts;
    for (const auto& m : reader.poll()) {
      ASSERT_EQ(m.counter, last + 1);
      last = m.counter;
      if (m.module == 5) {
        EXPECT_EQ(m.code, 0x11000587u);  // information, default dialog 0, module 5
        EXPECT_EQ(m.number, static_cast<int>(background));
        char want[64];
        snprintf(want, sizeof want, "bg %u %.3f", background, background * 0.5);
        ASSERT_EQ(m.text, want);
        background++;
      } else {
        EXPECT_EQ(m.code, 0x12001787u);  // warning, dialog 0, module 23
        EXPECT_EQ(m.number, static_cast<int>(interrupts));
        ASSERT_EQ(m.text, "irq " + std::to_string(interrupts));
        interrupts++;
      }
    }
    board.setProbe(12, last);  // tells the board how far the host has read
  }
  EXPECT_EQ(reader.missed(), 0u);
  for (int i = 0; i < 500 && board.probe(4) != KPROBE_DONE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(board.probe(16), KPROBE_BG_MESSAGES);
  EXPECT_EQ(board.probe(20), KPROBE_IRQ_MESSAGES);
  EXPECT_EQ(reader.header_counter(), last);
  EXPECT_EQ(board.stop(), 0);
}

}  // namespace
