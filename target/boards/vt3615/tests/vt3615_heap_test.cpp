// The heap library on the VT3615, on a board its boot firmware stand-in prepared: without
// the root entry it refuses, with it entry 4403 describes the heap behind the program, the
// break it takes over from the start-up keeps the block current, and a request is answered
// by the background hook with the allocator's figures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "background.h"
#include "dlmalloc.h"
#include "vt3615.h"
#include "vtmem.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

class Heap3615 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_irq_disable();
    vt3615_clocks_init();
    vtmem_init();
    refused = dlmalloc_init();
    refused_entry = vcm_module_find(4403, nullptr);
    root = vcm_module_register(4354, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
    accepted = dlmalloc_init();
  }
  static inline int refused = -1, accepted = -1;
  static inline vcm_module_descriptor_struct *refused_entry = nullptr, *root = nullptr;
};

TEST_F(Heap3615, WithoutTheRootEntryNothingIsRegistered) {
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(refused_entry, nullptr);
}

TEST_F(Heap3615, TheEntryDescribesTheHeapBehindTheProgramAndFollowsItsBreak) {
  ASSERT_EQ(accepted, 0);
  vcm_module_descriptor_struct* e = vcm_module_find(4403, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vcm_entry_at(root->first_child), e) << "the first module below the root";
  EXPECT_EQ(vcm_module_find(4403, e), nullptr) << "registered once";
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_EQ(e->user_word, static_cast<uint32_t>(VT_MALLOC_STATS_IDLE));
  EXPECT_EQ(dlmalloc_init(), 0) << "a second call keeps the entry";
  EXPECT_EQ(vcm_module_find(4403, e), nullptr);

  ASSERT_EQ(e->data_size, sizeof(vt_heap_info));
  const auto* info = static_cast<const vt_heap_info*>(vcm_memory_ptr_get(e));
  ASSERT_EQ(info, vt_heap_info_block);
  EXPECT_EQ(info->start, _HEAP_START);
  EXPECT_EQ(info->end, _HEAP_END);
  const uint32_t before = info->brk;
  // More than the allocator keeps on top before it trims: the heap has to grow.
  void* big = malloc(4u << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_GE(sim_ptr_to_board(big), _HEAP_START);
  EXPECT_GT(info->brk, before) << "the heap grew through the library's break";
  EXPECT_EQ(info->brk, _HEAP);
  EXPECT_EQ(info->remaining, _HEAP_END - _HEAP);
  free(big);
}

// The start-up's rule: the break may reach the end but not pass it, nor fall below the
// start; a refusal changes nothing. Checked after the heap lock is released (a failing
// check allocates).
TEST_F(Heap3615, TheBreakStaysInsideTheHeap) {
  ASSERT_EQ(accepted, 0);
  unsigned long f = sim_heap_lock();
  const uint32_t brk = _HEAP;
  const intptr_t room = static_cast<intptr_t>(_HEAP_END - brk), below = static_cast<intptr_t>(brk - _HEAP_START);
  void* const none = reinterpret_cast<void*>(-1);
  void* const now = bgheap_sbrk(0);
  void* const past_end = bgheap_sbrk(room + 1);
  void* const below_start = bgheap_sbrk(-below - 1);
  const uint32_t after_refusals = _HEAP;
  void* const to_end = bgheap_sbrk(room);
  const uint32_t remaining_at_end = vt_heap_info_block->remaining;
  void* const back = bgheap_sbrk(-room);
  const uint32_t brk_back = _HEAP, remaining_back = vt_heap_info_block->remaining;
  sim_heap_unlock(f);
  EXPECT_EQ(sim_ptr_to_board(now), brk);
  EXPECT_EQ(past_end, none);
  EXPECT_EQ(below_start, none);
  EXPECT_EQ(after_refusals, brk);
  EXPECT_EQ(sim_ptr_to_board(to_end), brk);
  EXPECT_EQ(remaining_at_end, 0u);
  EXPECT_EQ(sim_ptr_to_board(back), _HEAP_END);
  EXPECT_EQ(brk_back, brk);
  EXPECT_EQ(remaining_back, _HEAP_END - brk);
}

TEST_F(Heap3615, ARequestIsAnsweredWithTheAllocatorsFigures) {
  ASSERT_EQ(accepted, 0);
  vcm_module_descriptor_struct* e = vcm_module_find(4403, nullptr);
  ASSERT_NE(e, nullptr);
  vt_heap_info* info = vt_heap_info_block;
  info->used = info->peak = 0xDEADu;
  torlib_background_hook_process();
  EXPECT_EQ(info->used, 0xDEADu) << "idle: nothing computed";
  e->user_word = VT_MALLOC_STATS_REQUESTED;
  torlib_background_hook_process();
  EXPECT_EQ(e->user_word, static_cast<uint32_t>(VT_MALLOC_STATS_IDLE));
  unsigned long f = sim_heap_lock();
  const size_t used = dlmalloc_used_bytes(), peak = dlmalloc_max_footprint();
  sim_heap_unlock(f);
  EXPECT_EQ(info->used, used);
  EXPECT_EQ(info->peak, peak);
  EXPECT_GE(info->peak, info->used);
}

}  // namespace
