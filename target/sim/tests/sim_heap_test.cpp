// The board heap from interrupt context while the background is inside the allocator,
// and from a second thread: no deadlock, no corruption.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "zpr_sim.h"

// Runs random malloc, realloc and free calls on the main thread while a second thread allocates
// too and a raiser thread keeps interrupting into a handler that does the same. Blocks of the main
// thread and the handler are filled with one tag byte and compared with it before they are resized
// or freed, so a stray write shows as a mismatch. The handler only records its findings in
// atomics, which the main thread judges once both helper threads have been joined.
extern "C" int sim_heap_check(void);

namespace {

struct Block {
  unsigned char* p = nullptr;
  size_t n = 0;
  unsigned char tag = 0;
};

bool intact(const Block& b) {
  for (size_t i = 0; i < b.n; ++i)
    if (b.p[i] != b.tag) return false;
  return true;
}

Block irq_blocks[64];
std::atomic<unsigned> irq_allocs;
std::atomic<bool> irq_corrupt;
unsigned irq_seed = 1;

void allocating_handler(unsigned) {
  // Not reentrant: the raiser never stops, so this handler keeps the flag off.
  unsigned long flag = sim_irq_save();
  // Unsigned arithmetic wraps, so the generator never overflows, and its state needs no atomic
  // because only this handler touches it, with the flag off. The size below falls between 1 and
  // 3000.
  irq_seed = irq_seed * 1103515245u + 12345u;
  Block& b = irq_blocks[(irq_seed >> 8) % 64];
  if (b.p) {
    if (!intact(b)) irq_corrupt = true;
    free(b.p);
    b.p = nullptr;
  } else {
    b.n = 1 + (irq_seed >> 12) % 3000;
    b.tag = static_cast<unsigned char>(irq_seed >> 20);
    b.p = static_cast<unsigned char*>(malloc(b.n));
    if (b.p) memset(b.p, b.tag, b.n);
  }
  irq_allocs.fetch_add(1, std::memory_order_relaxed);
  sim_irq_restore(flag);
}

TEST(SimHeap, InterruptAllocationsInterleaveWithBackgroundAndThreadAllocations) {
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_HOST, allocating_handler);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_HOST - 1)));
  std::atomic<bool> stop{false};
  std::thread raiser([&] {  // one at a time, every few microseconds
    while (!stop) {
      sim_intc_raise(SIM_IRQ_HOST);
      while (!stop && (sim_reg_read32(SIM_VT3626_INT_FLAGS) & (1u << (SIM_IRQ_HOST - 1)))) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(5));
    }
  });
  std::thread other([&] {  // a simulator-side thread allocating too
    std::mt19937 rng(7);
    while (!stop) {
      void* p = malloc(1 + rng() % 5000);
      memset(p, 0x33, 1);
      free(p);
    }
  });

  std::mt19937 rng(42);
  std::vector<Block> live(256);
  // At least 100000 operations, and on until enough interrupts have allocated between them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline counts only after 100000 operations; it ends the loop when interrupts stay away,
  // and the count check below then fails instead of the test hanging.
  for (int op = 0; op < 100000 || (irq_allocs.load() <= 1000u && std::chrono::steady_clock::now() < deadline); ++op) {
    Block& b = live[rng() % live.size()];
    if (b.p) {
      ASSERT_TRUE(intact(b)) << "background block corrupted at op " << op;
      if (rng() % 4 == 0) {
        size_t n = 1 + rng() % 20000;
        auto* q = static_cast<unsigned char*>(realloc(b.p, n));
        ASSERT_NE(q, nullptr);
        // realloc keeps the old bytes, so only a grown tail needs the tag: from 100 to 150 bytes,
        // 50 are filled at offset 100.
        if (n > b.n) memset(q + b.n, b.tag, n - b.n);
        b.p = q;
        b.n = n;
      } else {
        free(b.p);
        b.p = nullptr;
      }
    } else {
      b.n = 1 + rng() % 20000;
      b.tag = static_cast<unsigned char>(rng());
      b.p = static_cast<unsigned char*>(malloc(b.n));
      ASSERT_NE(b.p, nullptr);
      memset(b.p, b.tag, b.n);
    }
  }
  stop = true;
  raiser.join();
  other.join();
  // Masked before the cleanup, which frees irq_blocks without switching the flag off.
  sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
  EXPECT_GT(irq_allocs.load(), 1000u);
  EXPECT_FALSE(irq_corrupt.load());
  for (auto& b : live) {
    if (b.p) { EXPECT_TRUE(intact(b)); }
    free(b.p);
  }
  for (auto& b : irq_blocks) free(b.p);
  EXPECT_EQ(sim_heap_check(), 0);
}

}  // namespace
