// Programs loaded and removed by the background while the timer interrupt runs the
// slot's interpreter at whatever instruction the background is on: the interpreter never
// runs a freed or half-made program, and every program runs in its place in the chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "hsvc_test.hpp"
#include "zpr_sim.h"

namespace {

using hsvctest::ack;
using hsvctest::board;
using hsvctest::push_command;

constexpr uint32_t kCheck = 75;
constexpr uint32_t kMagic = 0x600DF00Du;
constexpr uint64_t kPeriod = 1000;

std::atomic<uint32_t> runs{0}, bad{0}, interrupts{0};

// A program's one entry: {75, 3, magic, serial}; the serials of one run must rise along
// the chain, since programs are appended in loading order.
uint32_t last_serial;
void check_entry(uint32_t** pos, const ts_timestamp_struct*) {
  if ((*pos)[2] != kMagic || (*pos)[3] <= last_serial) bad.fetch_add(1, std::memory_order_relaxed);
  last_serial = (*pos)[3];
  runs.fetch_add(1, std::memory_order_relaxed);
  *pos += 4;
}

void on_timer(unsigned) {
  static const ts_timestamp_struct stamp{1, 2};
  last_serial = 0;
  hsvc_serve_slot(1, &stamp);
  interrupts.fetch_add(1, std::memory_order_relaxed);
}

TEST(Race, TimerInterpreterNeverMeetsAFreedProgram) {
  hsvc_test_boot();
  ASSERT_TRUE(sim_clock_is_stepped());
  hsvc_function_table[kCheck] = check_entry;
  HostServiceStruct.flags = HostServiceStruct.flags | 2u;
  sim_irq_disable();
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_timer);
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  ASSERT_EQ(sim_timer_start(SIM_TIMER_A, kPeriod, 1, SIM_IRQ_TIMER_A), 0);
  sim_irq_enable();

  // The timer is moved from another thread: its interrupt lands anywhere in the
  // background's loading and removing.
  std::atomic<bool> quit{false};
  std::thread device([&] {
    std::minstd_rand r(7);
    while (!quit.load()) {
      sim_clock_advance(kPeriod);
      for (unsigned spin = r() % 2000; spin; --spin) asm volatile("" ::: "memory");
    }
  });

  std::mt19937 rng(42);
  uint32_t serial = 0;
  uint32_t* source = static_cast<uint32_t*>(malloc(64));
  std::vector<uint32_t> loaded;  // instances in chain order
  // At least 20000 operations, and on until the timer has interrupted enough of them: how
  // many interrupts fall into a fixed count of operations depends on the machine's load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int op = 0; op < 20000 || (interrupts.load() <= 1000u && std::chrono::steady_clock::now() < deadline); ++op) {
    const_cast<uint32_t*>(vtcmd_ack)[3] = 0;
    if (loaded.size() < 8 && (loaded.empty() || rng() % 2)) {
      const uint32_t words[] = {kCheck, 3, kMagic, ++serial, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      std::memcpy(source, words, sizeof words);
      push_command(17, 0, board(source), sizeof words, 3, 1);
      master_cmd_server();
      ASSERT_EQ(ack(3) & 0xFFFFu, 3u);
      ASSERT_LT(ack(3), 8u << 16);
      loaded.push_back(ack(3) >> 16);
    } else if (rng() % 64 == 0) {
      std::vector<uint32_t*> programs;
      for (uint32_t i : loaded)
        programs.push_back(static_cast<uint32_t*>(sim_board_to_ptr(hsvc_instance(1, i)->program)));
      push_command(30, 0, 0, 0, 3, 1);
      master_cmd_server();
      ASSERT_EQ(ack(3), 3u);
      for (uint32_t* p : programs) std::memset(p, 0xDD, 16);  // what a reuse would leave
      loaded.clear();
    } else {
      const size_t k = rng() % loaded.size();
      const uint32_t instance = loaded[k];
      uint32_t* program = static_cast<uint32_t*>(sim_board_to_ptr(hsvc_instance(1, instance)->program));
      push_command(18, 0, instance, 0, 3, 1);
      master_cmd_server();
      ASSERT_EQ(ack(3), 3u);
      std::memset(program, 0xDD, 16);
      loaded.erase(loaded.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  quit = true;
  device.join();
  sim_irq_disable();
  sim_timer_stop(SIM_TIMER_A);
  sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
  sim_irq_enable();
  master_RemoveAllServiceTables(-1);
  free(source);

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(interrupts.load(), 1000u);
  EXPECT_GT(runs.load(), interrupts.load());
}

}  // namespace
