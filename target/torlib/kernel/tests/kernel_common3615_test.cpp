// The board-neutral modules built for the VT3615, on a board the boot firmware stand-in
// prepared: the global heap goes on from the firmware's pool, the registry's offsets are
// the firmware's (a host walks it from the section's host address), the message ring is
// found where a host reader looks, and time stamps count the time base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg_ring_reader.hpp"
#include "vt3615.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

uint32_t cfg_word(uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(ZPR_VT3615_CFG_HOST + offset));
}

class Common3615 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_irq_disable();
    vt3615_clocks_init();
    vtmem_init();
    root = vcm_module_register(4354, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
    msg_init();
    ts_init(0, 0.0);
  }
  static inline vcm_module_descriptor_struct* root = nullptr;
};

TEST_F(Common3615, GlobalHeapGoesOnFromTheFirmwarePool) {
  const uint32_t end = cfg_word(0x27C), brk = cfg_word(0x280);
  ASSERT_NE(end, 0u);
  void* a = malloc_global(100);
  ASSERT_NE(a, nullptr);
  const uint32_t at = sim_ptr_to_board(a);
  EXPECT_GE(at, cfg_word(0x278));
  EXPECT_LT(at, end);
  EXPECT_GT(cfg_word(0x280), brk - 1);
  EXPECT_EQ(at % 8, 0u);
}

// The host's walk: from the section's host address along the chain, the firmware's entry
// first, then the library's root and the modules registered below it.
TEST_F(Common3615, RegistryWalkedFromTheHostWindow) {
  ASSERT_NE(root, nullptr);
  std::string ids;
  uint32_t offset = cfg_word(0x46C);
  for (int n = 0; offset && n < 64; ++n) {
    const uint32_t entry = ZPR_VT3615_CFG_HOST + offset;
    ids += std::to_string(*reinterpret_cast<volatile int32_t*>(static_cast<uintptr_t>(entry))) + " ";
    offset = *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(entry + 32));  // chain_next
  }
  EXPECT_EQ(ids.rfind("4096 ", 0), 0u) << ids;
  EXPECT_NE(ids.find(" 4354 4369 4368 "), std::string::npos) << ids;  // root, messages, time stamps
  vcm_module_descriptor_struct* m = vcm_module_find(4369, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(vcm_entry_at(root->first_child), m);
  EXPECT_EQ(vcm_memory_ptr_get(m), static_cast<void*>(msg_ring()));
  EXPECT_EQ(vcm_module_status_get(m), 1u);
}

TEST_F(Common3615, MessagesReachTheHostReader) {
  ktest::MessageRingReader<ktest::LocalMemory> reader{ktest::LocalMemory{}};
  ASSERT_TRUE(reader.attach());
  EXPECT_EQ(sim_board_to_ptr(reader.ring_address()), static_cast<void*>(msg_ring()));
  reader.poll();
  msg_echo_set(0);
  msg_error_printf(5, 20, "Stack overflow %d", 3);
  msg_echo_set(1);
  const auto got = reader.poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].number, 20);
  EXPECT_EQ(got[0].text, "Stack overflow 3");
  EXPECT_EQ(msg_last_error_number(), 20);
}

TEST_F(Common3615, TimeStampsCountTheTimeBase) {
  EXPECT_DOUBLE_EQ(ts_micro_period(), vt3615_decr_prd);
  const double t0 = ts_time_read(), b0 = vt3615_timebase_fltread();
  sim_clock_advance(3000000);  // 3 ms
  const double t1 = ts_time_read(), b1 = vt3615_timebase_fltread();
  EXPECT_NEAR(t1 - t0, b1 - b0, 4 * vt3615_decr_prd);
  EXPECT_NEAR(t1 - t0, 3e-3, 1e-4);
}

}  // namespace
