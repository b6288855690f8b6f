// Board memory: the image's statics live in board memory, and the cached window and the
// uncached alias are one memory.
#include <gtest/gtest.h>

#include <cstring>

#include "zpr_sim.h"

namespace {

int image_static = 1234;  // .data
char image_bss[4096];     // .bss

TEST(SimMemory, StaticsHaveBoardAddressesVisibleThroughTheAlias) {
  for (const void* p : {static_cast<const void*>(&image_static), static_cast<const void*>(image_bss)}) {
    uint32_t addr = sim_ptr_to_board(p);
    EXPECT_GE(addr, ZPR_VT3626_IMAGE_DATA);
    EXPECT_LT(addr, ZPR_VT3626_IMAGE_DATA_END);
    EXPECT_TRUE(sim_mem_is_board(p, 1));
  }
  // The initial value came along with the copy into the object.
  auto* alias = static_cast<volatile int*>(sim_board_to_ptr(sim_ptr_to_board(&image_static) | ZPR_VT3626_UNCACHED_BIT));
  EXPECT_EQ(*alias, 1234);
  image_static = 99;
  EXPECT_EQ(*alias, 99);
  *alias = 7;
  EXPECT_EQ(image_static, 7);
}

TEST(SimMemory, CachedAndUncachedWindowsShareEveryByte) {
  const uint32_t offsets[] = {ZPR_VT3626_GLOBAL_MEM, ZPR_VT3626_CFG_BLOCK,
                              ZPR_VT3626_CACHED_BASE + ZPR_VT3626_CACHED_SIZE - 4};
  for (uint32_t a : offsets) {
    auto* cached = static_cast<volatile uint32_t*>(sim_board_to_ptr(a));
    auto* uncached = static_cast<volatile uint32_t*>(sim_board_to_ptr(a | ZPR_VT3626_UNCACHED_BIT));
    *cached = 0xA5A50000u ^ a;
    EXPECT_EQ(*uncached, 0xA5A50000u ^ a) << std::hex << a;
    *uncached = ~a;
    EXPECT_EQ(*cached, ~a) << std::hex << a;
  }
  // The first 4 MB of physical memory is only reachable uncached; the simulator's control
  // block lives there.
  EXPECT_EQ(sim_ctl()->magic, ZPR_SIM_CTL_MAGIC);
  EXPECT_EQ(sim_ptr_to_board(sim_ctl()), ZPR_VT3626_UNCACHED_BASE + ZPR_SIM_CTL_PHYS);
  EXPECT_FALSE(sim_mem_is_board(sim_board_to_ptr(ZPR_VT3626_CACHED_BASE - 4), 4));
  EXPECT_FALSE(sim_mem_is_board(sim_board_to_ptr(ZPR_VT3626_CACHED_BASE + ZPR_VT3626_CACHED_SIZE - 2), 4));
}

TEST(SimMemory, HeapBlocksComeFromBoardMemory) {
  std::string s(1000, 'x');
  void* p = malloc(100000);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(sim_mem_is_board(p, 100000));
  EXPECT_TRUE(sim_mem_is_board(s.data(), s.size()));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  free(p);
}

uint32_t last_write;
uint32_t model_read(void*, uint32_t off, unsigned) { return 0x1000u + off; }
void model_write(void*, uint32_t, uint32_t v, unsigned) { last_write = v; }
const sim_device_ops model_ops = {model_read, model_write};

TEST(SimRegisters, AccessorsReachTheClaimingModel) {
  ASSERT_EQ(sim_dev_register(0x13800000u, 0x100, &model_ops, nullptr, "probe"), 0);
  EXPECT_EQ(sim_dev_register(0x138000F0u, 0x100, &model_ops, nullptr, "overlap"), -1);
  EXPECT_EQ(sim_reg_read32(0x13800010u), 0x1010u);
  EXPECT_EQ(sim_reg_read16(0x13800002u), 0x1002u);
  sim_reg_write8(0x13800001u, 0x5A);
  EXPECT_EQ(last_write, 0x5Au);
  EXPECT_EQ(sim_reg_read32(0x13F00000u), 0xFFFFFFFFu);  // nobody claims it
}

}  // namespace
