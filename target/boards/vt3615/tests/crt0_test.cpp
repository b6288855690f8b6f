// VT3615 start-up as it ran for this process, and its layout, keyword and thermal rules.
#include <gtest/gtest.h>

#include <vector>

#include "vt3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

namespace {

// A static constructor of the image: it runs in the C start-up, after the start-up's
// steps and on the board's stack.
struct Constructed {
  uint32_t boot_state = 0, stack_word = 0;
  Constructed() {
    // A local's address shows which stack the constructor runs on.
    int here = 0;
    boot_state = vt3615_cfg_section->bs_boot_state;
    stack_word = uint32_t(uintptr_t(&here));
  }
} constructed;

// Compares what the static constructor saw with the state in the test itself, then checks the
// recorded steps, the memory layout, the tables and the cache register.
TEST(Vt3615Startup, RanToMainOnTheBoardStack) {
  EXPECT_EQ(constructed.boot_state, 41u);
  EXPECT_GT(constructed.stack_word, vt3615_stack_bottom);
  EXPECT_LT(constructed.stack_word, vt3615_stack_pointer_init);
  const std::vector<uint32_t> states(vt3615_boot_trace, vt3615_boot_trace + vt3615_boot_trace_count);
  EXPECT_EQ(states, (std::vector<uint32_t>{10, 33, 34, 35, 36, 37, 39, 40, 41}));
  EXPECT_EQ(vt3615_cfg_section->bs_boot_state, 41u);
  int here = 0;
  const auto at = uint32_t(uintptr_t(&here));
  EXPECT_GT(at, vt3615_stack_bottom);
  EXPECT_LT(at, vt3615_stack_pointer_init);
  // The lowest stack word still holds the fill pattern, so nothing has written over it.
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(uintptr_t(vt3615_stack_bottom)), ZPR_VT3615_STACK_FILL);
  EXPECT_EQ(_HEAP_END + 16, vt3615_stack_bottom);
  EXPECT_EQ(_VT_HEAP_END - _VT_HEAP_START, 0xFFF0u);
  EXPECT_EQ(vt3615_cfg_section->stacksize, 0x80000u);
  EXPECT_EQ(ptVecTable, VecTable);
  EXPECT_EQ(ptSaveRegTable, SaveRegTable);
  EXPECT_EQ(ptPMVecTable, PMVecTable);
  EXPECT_EQ(ptExcTable, ExcTable);
  EXPECT_EQ(ptExcCounterTable, ExcCounterTable);
  EXPECT_EQ(ptExcModeTable, ExcModeTable);
  for (uint32_t mode : ExcModeTable) EXPECT_EQ(mode, 5u);
  EXPECT_EQ(vt3615_cfg_section->cpu_temp, 0xFFFF0000u);
  // The start-up adds the top bit, the cache's enable, to the configured code.
  EXPECT_EQ(sim_ppc_spr_read(SIM_SPR_L2CR), vt3615_cfg_section->cache_init_code | 0x80000000u);
  // The heap serves from between the small heap and the stack.
  std::vector<char> block(1 << 20);
  const auto b = uint32_t(uintptr_t(block.data()));
  EXPECT_GE(b, _HEAP_START);
  EXPECT_LT(b + block.size(), _HEAP_END);
}

// Expected stack pointers are the highest multiple of 16 below the host memory's start less
// 0x20000000: 0x27000008 gives 0x07000000, while 0x27000000 gives 0x06FFFFF0. The heap starts
// 0x10000 above the first multiple of 16 past the program's end: 0x00512345 goes to 0x00512350,
// then 0x00522350.
TEST(Vt3615Startup, LayoutRows) {
  const struct {
    uint32_t program_end, hostmem_start;
    bool fits;
    uint32_t sp, heap_start;
  } rows[] = {
      {0x004FFFFFu, 0x27000000u, true, 0x06FFFFF0u, 0x00510000u},
      {0x00512345u, 0x27000008u, true, 0x07000000u, 0x00522350u},
      {0x01000000u, 0x27FF0000u, true, 0x07FEFFF0u, 0x01010010u},
      {0x06000000u, 0x26080000u, false, 0, 0},  // the heaps run into the stack
      {0x004FFFFFu, 0x00000000u, false, 0, 0},  // no host memory: the stack would wrap
      {0x004FFFFFu, 0x20400000u, false, 0, 0},  // below local memory
      {0x004FFFFFu, 0x28000000u, false, 0, 0},  // past it
      {0x00100000u, 0x27000000u, false, 0, 0},  // a program in the unmapped low memory
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.program_end << " " << r.hostmem_start);
    vt3615_layout l{};
    const char* why = nullptr;
    const int rc = vt3615_layout_compute(r.program_end, r.hostmem_start, &l, &why);
    ASSERT_EQ(rc == 0, r.fits) << (why ? why : "");
    if (!r.fits) {
      // A refusal must give its reason; the layout is not examined then.
      EXPECT_NE(why, nullptr);
      continue;
    }
    EXPECT_EQ(l.stack_pointer, r.sp);
    EXPECT_EQ(l.stack_bottom, r.sp - 0x80000u);
    EXPECT_EQ(l.heap_end + 16, l.stack_bottom);
    EXPECT_EQ(l.vt_heap_end - l.vt_heap_start, 0xFFF0u);
    EXPECT_EQ(l.heap_start, r.heap_start);
  }
}

// The threshold is level less correction, placed from bit 23 up, with the low two bits set: 95
// less 10 gives 85. A correction above the level gives 0. The last row shows that the correction
// is unsigned: 0xFFFFFFF6 clamps to 0 rather than acting as -10 and giving 20.
TEST(Vt3615Startup, ThermalThresholdClampsAtZero) {
  const struct {
    uint32_t level, correction, thrm1;
  } rows[] = {{95, 0, (95u << 23) | 3}, {95, 10, (85u << 23) | 3}, {95, 95, 3}, {95, 96, 3}, {10, 0xFFFFFFF6u, 3}};
  for (const auto& r : rows) EXPECT_EQ(vt3615_thermal_thrm1(r.level, r.correction), r.thrm1) << r.correction;
}

// The first matching words are right and the others have their low bit flipped. With two right,
// words 0 and 1 are consumed, words 2 and 3 keep their wrong values and the breakpoint register
// stays 0.
TEST(Vt3615Startup, KeywordArmsTheBreakpointOnlyWhenWhole) {
  for (int matching = 0; matching <= 4; ++matching) {
    SCOPED_TRACE(matching);
    // Cleared each round, so that a value from an earlier round cannot pass for this one's.
    sim_ppc_spr_write(SIM_SPR_IABR, 0);
    vt3615_cfg_section->iabr = 0x00123450u;
    for (int i = 0; i < 4; ++i) vt3615_cfg_section->kw_iabr[i] = vt3615_keyword()[i] ^ (i >= matching ? 1u : 0u);
    EXPECT_EQ(vt3615_keyword_check(), matching == 4);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(vt3615_cfg_section->kw_iabr[i], i < matching ? ZPR_VT3615_KEYWORD_CONSUMED : vt3615_keyword()[i] ^ 1u);
    // Arming sets the low two bits of the configured address: 0x00123450 becomes 0x00123453.
    EXPECT_EQ(sim_ppc_spr_read(SIM_SPR_IABR), matching == 4 ? 0x00123453u : 0u);
  }
}

}  // namespace
