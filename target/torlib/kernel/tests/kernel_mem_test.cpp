// Memory: the global heap's units, growth, limit and merging; the service-table heap;
// the background heap's adoption, information block, statistics and its use from
// interrupt context; the word-safe copy; background hooks; registration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "dlmalloc.h"
#include "init3626.h"
#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_base.h"
#include "zpr_sim.h"

namespace {

// The word directly before a block holds its size in units of 8 bytes, the header's own unit
// included. It is valid only for pointers returned by the unit-based heaps, not for torlib_malloc.
uint32_t units_of(const void* block) { return static_cast<const uint32_t*>(block)[-1]; }
uint32_t global_break() { return *vt3626_cfg_word(VT3626_CFG_GLOBAL_HEAP_BREAK); }
bool in_global_memory(const void* p, size_t n) {
  uint32_t a = sim_ptr_to_board(p);
  // The host pointer must lie below 4 GiB, because a board address has only 32 bits. The sum a + n
  // is computed in 64 bits on a 64-bit host, so it cannot wrap past the end of the region.
  return reinterpret_cast<uintptr_t>(p) < (1ull << 32) && a >= ZPR_VT3626_GLOBAL_MEM &&
         a + n <= ZPR_VT3626_GLOBAL_MEM_END;
}

class Memory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
};

// Nothing is freed into the global list except by the merge test, which takes its
// blocks back, so every request here grows the heap by exactly its units.
TEST_F(Memory, GlobalHeapTakesUnitsOfEightBytesPlusTheHeader) {
  struct Case {
    size_t size;
    uint32_t units;
  };
  // The units are the size rounded up to 8 bytes plus one for the header: 9 bytes need 2 + 1 = 3,
  // 100 need 13 + 1 = 14, and 0 bytes still take the header alone.
  for (Case c : {Case{1, 2}, Case{8, 2}, Case{9, 3}, Case{0, 1}, Case{100, 14}, Case{4096, 513}}) {
    uint32_t before = global_break();
    void* p = malloc_global(c.size);
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(units_of(p), c.units) << c.size;
    EXPECT_EQ(global_break() - before, c.units * 8) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_TRUE(in_global_memory(p, c.size));
  }
  EXPECT_EQ(malloc_global(0xFFFFFFFFull), nullptr);
  // Rounding this size up would overflow, so it must be refused rather than wrap round to a tiny
  // block.
  EXPECT_EQ(malloc_global(SIZE_MAX), nullptr);
}

TEST_F(Memory, GlobalHeapAtItsLimitRefusesOnlyWhatDoesNotFit) {
  volatile uint32_t* limit = vt3626_cfg_word(VT3626_CFG_GLOBAL_HEAP_LIMIT);
  // The limit is shared by the whole process and has to be put back for later tests. The checks in
  // between are EXPECT, which carry on after a failure, so the restore is reached in any case.
  uint32_t saved = *limit;
  *limit = global_break() + 64;
  EXPECT_EQ(malloc_global(100), nullptr);  // 112 bytes
  EXPECT_EQ(malloc_global(56), nullptr);   // 64 bytes would reach the limit
  EXPECT_NE(malloc_global(40), nullptr);   // 48 bytes
  *limit = saved;
}

TEST_F(Memory, FreedGlobalBlocksMergeWithBothNeighbours) {
  char* a = static_cast<char*>(malloc_global(24));
  char* b = static_cast<char*>(malloc_global(24));
  char* c = static_cast<char*>(malloc_global(24));
  // 24 bytes take 3 + 1 = 4 units, or 32 bytes, so this distance shows that the blocks lie
  // directly next to each other; merging needs that.
  ASSERT_EQ(b - a, 32);
  ASSERT_EQ(c - b, 32);
  free_global(a);
  free_global(c);
  // The middle block goes last, when both neighbours are already free, so this single call has to
  // join in both directions.
  free_global(b);
  uint32_t before = global_break();
  void* whole = malloc_global(88);  // 12 units: the three blocks as one
  // Three blocks of 4 units make exactly the 12 units asked for. Getting the first address back
  // with the break unmoved shows one merged block, and it also leaves the free list as it was
  // before the test.
  EXPECT_EQ(whole, a);
  EXPECT_EQ(global_break(), before);
}

TEST_F(Memory, BackgroundHeapIsTheAdoptedSegmentAndItsBlockIsKeptCurrent) {
  uint32_t start, end;
  sim_bgheap_region(&start, &end);
  EXPECT_EQ(_BG_HEAP_START, start);
  EXPECT_EQ(_BG_HEAP_END, end);
  vt_heap_info* info = vt_heap_info_block;
  ASSERT_NE(info, nullptr);
  // The block describing the background heap lies in global memory, outside the heap it describes.
  EXPECT_TRUE(in_global_memory(info, sizeof *info));
  EXPECT_EQ(info->start, start);
  EXPECT_EQ(info->end, end);
  std::vector<void*> big;
  for (int i = 0; i < 4; ++i) {
    // Four blocks of 4 MiB push the break at least 16 MiB past the start, so the compare below
    // sees an information block that had to follow real growth.
    void* p = torlib_malloc(4u << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(sim_mem_is_board(p, 4u << 20));
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + (4u << 20), 1ull << 32);
    big.push_back(p);
  }
  EXPECT_EQ(info->brk, _BG_HEAP);
  // The remaining bytes are counted from the break to the end; freed blocks below the break are
  // not part of them.
  EXPECT_EQ(info->remaining, _BG_HEAP_END - _BG_HEAP);
  EXPECT_GE(_BG_HEAP - start, 16u << 20);
  for (void* p : big) torlib_free(p);
  // The region beyond the break still holds the fill.
  const unsigned char* beyond = static_cast<const unsigned char*>(sim_board_to_ptr(_BG_HEAP));
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(beyond[i], 0x7F);
}

TEST_F(Memory, StatisticsAreComputedOnRequestAndMatchTheAllocator) {
  vcm_module_descriptor_struct* e = vcm_module_find(4403, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Malloc Library");
  EXPECT_EQ(vcm_memory_ptr_get(e), vt_heap_info_block);
  vt_heap_info* info = vt_heap_info_block;

  // The planted value shows that an update without a request leaves the block alone.
  info->used = info->peak = 0xDEADu;
  e->user_word = VT_MALLOC_STATS_IDLE;
  update_malloc_statistics();
  EXPECT_EQ(info->used, 0xDEADu);

  auto requested = [&] {
    e->user_word = VT_MALLOC_STATS_REQUESTED;
    // The user word is the handshake: the requester sets it, and the next background pass computes
    // the numbers and sets it back to idle.
    torlib_background_hook_process();  // the hook serves the request
    EXPECT_EQ(e->user_word, static_cast<uint32_t>(VT_MALLOC_STATS_IDLE));
    // Both numbers are read under the heap lock, so no allocation from an interrupt can fall
    // between them.
    unsigned long f = sim_heap_lock();
    size_t used = dlmalloc_used_bytes(), peak = dlmalloc_max_footprint();
    sim_heap_unlock(f);
    EXPECT_EQ(info->used, used);
    EXPECT_EQ(info->peak, peak);
    return info->used;
  };
  uint32_t before = requested();
  void* p = torlib_malloc(1u << 20);
  uint32_t during = requested();
  torlib_free(p);
  // The figure may grow by more than 1 MiB because the allocator adds its own overhead, so only
  // the lower bound is fixed.
  EXPECT_GE(during - before, 1u << 20);
  EXPECT_LT(requested(), during);
}

// Interrupt handlers and the background allocate from the one heap at the same time.
struct Block {
  // A null pointer marks a free slot; n and tag then still hold old values and mean nothing.
  unsigned char* p = nullptr;
  size_t n = 0;
  unsigned char tag = 0;
};
// Every byte of a live block holds its tag, so a block overlapped by another, or written over by
// the allocator, shows up the next time it is checked.
bool intact(const Block& b) {
  for (size_t i = 0; i < b.n; ++i)
    if (b.p[i] != b.tag) return false;
  return true;
}
bool board_pointer(const void* p, size_t n) {
  return sim_mem_is_board(p, n) && reinterpret_cast<uintptr_t>(p) + n <= (1ull << 32);
}
// While interrupts are on, these slots belong to the handler. The test reads them only after the
// interrupt has been disabled.
Block irq_blocks[32];
// The handler has its own generator, because it can interrupt the test in the middle of an update
// of the test's generator.
unsigned irq_seed = 7, irq_ops;
// The handler only notes a failure here, and the test reports it once the interrupts are over.
bool irq_bad;

void allocating_handler() {
  irq_seed = irq_seed * 1103515245u + 12345u;
  // The slot comes from bits 8 upwards, as the low bits of such a generator repeat after few
  // steps. An empty slot is filled and a full one freed, so at most 32 blocks are live.
  Block& b = irq_blocks[(irq_seed >> 8) % 32];
  if (b.p) {
    if (!intact(b)) irq_bad = true;
    torlib_free(b.p);
    b.p = nullptr;
  } else {
    b.n = 1 + (irq_seed >> 12) % 4000;
    b.tag = static_cast<unsigned char>(irq_seed >> 20);
    b.p = static_cast<unsigned char*>(torlib_malloc(b.n));
    // A failed allocation leaves the slot null, so it counts as empty and is tried again later.
    if (!b.p || !board_pointer(b.p, b.n)) irq_bad = true;
    else memset(b.p, b.tag, b.n);
  }
  irq_ops++;
}

TEST_F(Memory, InterruptAndBackgroundAllocationsDoNotDisturbEachOther) {
  // The vector is set before the interrupt is enabled, so that the first one already finds its
  // handler.
  vt3626_set_interrupt_vector(VT3626_INT_HOST, allocating_handler, 1);
  vt3626_enable_hardware_int(VT3626_INT_HOST);
  std::atomic<bool> stop{false};
  // The thread plays the device: it raises the interrupt and waits until the flag has dropped
  // before raising the next one, so that requests do not merge into one. Testing stop in the inner
  // loop as well lets it end when the flag stays up.
  std::thread device([&] {
    while (!stop) {
      sim_intc_raise(VT3626_INT_HOST);
      while (!stop && vt3626_get_interrupt_flag(VT3626_INT_HOST)) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // leave the background its share
    }
  });
  std::mt19937 rng(3);
  std::vector<Block> live(128);
  // At least 20000 operations, and on until enough interrupts have come between them (their
  // number in a fixed count of operations depends on the machine's load).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline only stops the wait for interrupts; if it runs out with 500 or fewer, the
  // EXPECT_GT below fails instead of the test hanging.
  for (int op = 0; op < 20000 || (irq_ops <= 500u && std::chrono::steady_clock::now() < deadline); ++op) {
    Block& b = live[rng() % live.size()];
    if (b.p) {
      ASSERT_TRUE(intact(b)) << op;
      if (rng() % 3 == 0) {
        size_t n = 1 + rng() % 30000;
        auto* q = static_cast<unsigned char*>(torlib_realloc(b.p, n));
        ASSERT_NE(q, nullptr);
        // The reallocation keeps the old bytes, so only the added part needs the tag: growing from
        // 100 to 150 bytes fills bytes 100 to 149. After shrinking there is nothing to fill, and
        // the next check covers the shorter length.
        if (n > b.n) memset(q + b.n, b.tag, n - b.n);
        b.p = q;
        b.n = n;
        ASSERT_TRUE(board_pointer(q, n));
      } else {
        torlib_free(b.p);
        b.p = nullptr;
      }
    } else {
      b.n = 1 + rng() % 30000;
      b.tag = static_cast<unsigned char>(rng());
      b.p = static_cast<unsigned char*>(rng() % 2 ? torlib_malloc(b.n) : torlib_calloc(1, b.n));
      ASSERT_NE(b.p, nullptr);
      ASSERT_TRUE(board_pointer(b.p, b.n));
      memset(b.p, b.tag, b.n);
    }
  }
  // The order matters: the raising thread ends first, then the interrupt is disabled and a request
  // still pending is dropped. After that the handler no longer runs, and its counters and slots
  // can be read.
  stop = true;
  device.join();
  vt3626_disable_hardware_int(VT3626_INT_HOST);
  vt3626_reset_interrupt_flag(VT3626_INT_HOST);
  EXPECT_GT(irq_ops, 500u);
  EXPECT_FALSE(irq_bad);
  for (auto& b : live) {
    if (b.p) { EXPECT_TRUE(intact(b)); }
    torlib_free(b.p);
  }
  for (auto& b : irq_blocks) {
    if (b.p) { EXPECT_TRUE(intact(b)); }
    torlib_free(b.p);
    b.p = nullptr;
  }
  // The heap's own structure is checked after the last block has gone back, when all the merging
  // has been done.
  EXPECT_EQ(sim_heap_check(), 0);
}

TEST_F(Memory, WordSafeCopyChangesOnlyTheTargetBytes) {
  // The alignment makes the offsets d and s below the real positions within a word, so all 16
  // pairings are tried. The fills, 0x10 to 0x27 and 0xA0 to 0xB7, do not overlap, so a stray
  // copied byte cannot pass for an old one.
  alignas(4) unsigned char dst[24], src[24];
  for (unsigned i = 0; i < sizeof src; ++i) src[i] = static_cast<unsigned char>(0x10 + i);
  for (unsigned d = 0; d < 4; ++d)
    for (unsigned s = 0; s < 4; ++s)
      for (unsigned n = 0; n <= 9; ++n) {
        for (unsigned i = 0; i < sizeof dst; ++i) dst[i] = static_cast<unsigned char>(0xA0 + i);
        // The target begins at least 4 bytes into the buffer and ends at byte 16 at most (4 + 3 +
        // 9), which leaves room on both sides to see whole words written too far.
        EXPECT_EQ(vt_memcpyx(dst + 4 + d, src + s, n), dst + 4 + d);
        for (unsigned i = 0; i < sizeof dst; ++i) {
          bool inside = i >= 4 + d && i < 4 + d + n;
          // With d = 1, s = 2 and n = 3, bytes 5 to 7 must hold src[2] to src[4].
          unsigned char want = inside ? src[s + (i - 4 - d)] : static_cast<unsigned char>(0xA0 + i);
          ASSERT_EQ(dst[i], want) << "dst+" << d << " src+" << s << " n=" << n << " byte " << i;
        }
      }
}

std::vector<char> hook_order;
void hook_a() { hook_order.push_back('A'); }
void hook_b() { hook_order.push_back('B'); }
void hook_late() { hook_order.push_back('L'); }
void hook_c() {
  hook_order.push_back('C');
  static bool once;
  // A registered hook stays registered, so without this flag each pass would add another copy of
  // hook_late.
  if (!once) {
    once = true;
    torlib_background_hook(hook_late);  // runs from the next pass on
  }
}

TEST_F(Memory, BackgroundHooksRunLastRegisteredFirst) {
  ASSERT_EQ(torlib_background_hook(hook_a), 0);
  ASSERT_EQ(torlib_background_hook(hook_b), 0);
  ASSERT_EQ(torlib_background_hook(hook_c), 0);
  hook_order.clear();
  torlib_background_hook_process();
  // The hook added by C during this pass goes in front of C, where the pass has already been, so L
  // is missing here and comes first in the next pass.
  EXPECT_EQ(std::string(hook_order.begin(), hook_order.end()), "CBA");
  hook_order.clear();
  torlib_background_hook_process();
  EXPECT_EQ(std::string(hook_order.begin(), hook_order.end()), "LCBA");
}

TEST_F(Memory, ModuleEntriesRegisterOnce) {
  // These calls may find the entries already registered and must return 0 either way; the count is
  // taken only afterwards, so that the repeated calls have a fixed number to keep.
  ASSERT_EQ(vtmem_vcm_register(), 0);
  ASSERT_EQ(vtstd_vcm_register(), 0);
  uint32_t count = vcm_header()->entry_count;
  EXPECT_EQ(vtmem_vcm_register(), 0);
  EXPECT_EQ(vtstd_vcm_register(), 0);
  EXPECT_EQ(vcm_header()->entry_count, count);
  struct Want {
    int32_t id;
    const char* name;
    uint32_t version;
  };
  for (Want w : {Want{4384, "Memory Management Module", 0x0102000Fu}, Want{4385, "Standard API", 0x010A000Fu}}) {
    vcm_module_descriptor_struct* e = vcm_module_find(w.id, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(const_cast<const char*>(e->name), w.name);
    EXPECT_EQ(e->version_word, w.version);
    EXPECT_EQ(e->status, 1u);
    // Searching on from the entry just found shows that there is no second one with the same id.
    EXPECT_EQ(vcm_module_find(w.id, e), nullptr);
  }
}

// ---- in fresh board processes ------------------------------------------------------------

TEST(ServiceTableHeap, DISABLED_Child) {
  ktest_boot();
  uint32_t start = _VT_HEAP_START;
  ASSERT_NE(start, 0u);
  ASSERT_EQ(_VT_HEAP_END - start, VT_HEAP_SIZE);
  EXPECT_EQ(vt_sbrk(0), sim_board_to_ptr(start));
  void* zero = vt_malloc(0);
  ASSERT_NE(zero, nullptr);
  // A request for 0 bytes still gets a block, made of the header unit alone.
  EXPECT_EQ(units_of(zero), 1u);
  EXPECT_EQ(_VT_HEAP - start, 1024u);  // the first growth is 128 units
  EXPECT_EQ(vt_malloc(0xFFFFFFF8ull), nullptr);

  // Fill the heap up to its last kilobytes and free the block at the break. Asking for
  // more than that block and what is left together fails at first; the retry asks only
  // for the units the free block lacks.
  std::vector<void*> blocks;
  while (_VT_HEAP_END - _VT_HEAP > 2048) blocks.push_back(vt_malloc(1016));
  vt_free(blocks.back());
  blocks.pop_back();
  uint32_t left = _VT_HEAP_END - _VT_HEAP;
  uint32_t units = left / 8 + 64;
  // The size is chosen so that the block takes exactly `units` units with its header: 512 bytes
  // more than is left above the break, which only the freed block can supply.
  void* tail = vt_malloc((units - 1) * 8);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(units_of(tail), units);
  // The free block has 128 units, so the retry grows the heap by left / 8 + 64 - 128 units, which
  // is 64 units less than was left: 512 bytes.
  EXPECT_EQ(_VT_HEAP_END - _VT_HEAP, 512u);
  // Growing by exactly what is left is refused, so the break cannot reach the end; the next line
  // shows that it cannot be moved back to the start either.
  EXPECT_EQ(vt_sbrk(static_cast<intptr_t>(_VT_HEAP_END - _VT_HEAP)), reinterpret_cast<void*>(-1));
  EXPECT_EQ(vt_sbrk(-static_cast<intptr_t>(_VT_HEAP - start)), reinterpret_cast<void*>(-1));
  EXPECT_EQ(vt_malloc(4096), nullptr);

  vt_free(blocks[2]);
  vt_free(blocks[2]);  // already free: left alone
  EXPECT_FALSE(vt_heap_corrupt());
  // The second free must not have entered the block twice or set the corruption flag, and its
  // units are available again.
  EXPECT_NE(vt_malloc(1016), nullptr);
  vt_free(blocks[4]);
  vt_free(static_cast<char*>(blocks[4]) + 64);  // overlaps a free block
  EXPECT_TRUE(vt_heap_corrupt());
  // Once corruption has been noticed even a small request is refused, while freeing null is still
  // accepted.
  EXPECT_EQ(vt_malloc(8), nullptr);
  vt_free(nullptr);
}

TEST(ServiceTableHeap, GrowsRetriesAndRefusesAsSpecified) {
  // gtest skips names with DISABLED_ in a normal run, so the child test runs only here, in a
  // process of its own, where the full heap and the corruption flag cannot affect other tests.
  ktest::ChildResult r = ktest::run_disabled_test("ServiceTableHeap.DISABLED_Child");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(BackgroundHeapSize, DISABLED_Refused) {
  // The limit has to be in place before bgheap_init, which takes the segment only once per
  // process; the two sizes therefore need separate child processes.
  sim_segment_limit(MIN_HEAP_SIZE - 1);
  EXPECT_EQ(bgheap_init(), 1);
  EXPECT_EQ(_BG_HEAP_START, 0u);
}

TEST(BackgroundHeapSize, DISABLED_Accepted) {
  sim_segment_limit(MIN_HEAP_SIZE);
  ASSERT_EQ(bgheap_init(), 0);
  EXPECT_EQ(_BG_HEAP_END - _BG_HEAP_START, MIN_HEAP_SIZE);
  const unsigned char* p = static_cast<const unsigned char*>(sim_board_to_ptr(_BG_HEAP));
  for (uint32_t i = 0; i < _BG_HEAP_END - _BG_HEAP; ++i) ASSERT_EQ(p[i], 0x7F) << i;
  // The volatile pointer keeps the compiler from dropping a malloc whose result is only compared
  // with null.
  void* (*volatile allocate)(size_t) = malloc;
  EXPECT_EQ(allocate(MIN_HEAP_SIZE), nullptr);  // the heap now ends with the segment
  EXPECT_EQ(bgheap_init(), 0);                  // once
}

TEST(BackgroundHeapSize, NeedsAtLeastTheMinimumSegment) {
  ktest::ChildResult refused = ktest::run_disabled_test("BackgroundHeapSize.DISABLED_Refused");
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  // The refusal must also be reported on the child's error output, so its text is compared as well
  // as its exit code.
  EXPECT_NE(refused.err.find("error (5, 15):  unable allocate heap memory "), std::string::npos) << refused.err;
  ktest::ChildResult accepted = ktest::run_disabled_test("BackgroundHeapSize.DISABLED_Accepted");
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
}

}  // namespace
