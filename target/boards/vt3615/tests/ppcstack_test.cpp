// Stack control: the text rewrite and its exact restore, the system call's limits.
#include <gtest/gtest.h>

#include <vector>

#include "ppcstack.h"
#include "vt3615.h"

namespace {

TEST(Vt3615Stack, RewriteTouchesOnlyFrameAllocationsAndRestoresExactlyThose) {
  struct Row {
    uint32_t before, rewritten;
  };
  const Row rows[] = {
      {0x9421FFF0u, 0x47FFFFF2u},  // stwu r1,-16(r1)
      {0x9421FF80u, 0x47FFFF82u},  // stwu r1,-128(r1)
      {0x94210000u, 0x47FF0002u},
      {0x9420FFFFu, 0x9420FFFFu},  // r0 through r1: not a frame allocation
      {0x94220000u, 0x94220000u},  // r1 through r2
      {0x47FEFFFFu, 0x47FEFFFFu},
      {0x47FF1234u, 0x47FF1234u},  // a system-call-like constant the rewrite never wrote
      {0x7C0802A6u, 0x7C0802A6u},  // mflr r0
  };
  std::vector<uint32_t> text;
  for (const auto& r : rows) text.push_back(r.before);
  ASSERT_EQ(ppc_stack_text_rewrite(text.data(), text.size()), 3);
  for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(text[i], rows[i].rewritten) << i;
  EXPECT_EQ(ppc_stack_text_rewrite(text.data(), text.size()), -1) << "a second rewrite would record the calls";
  // A constant that reads as a frame allocation after the rewrite is no word it changed.
  text[7] = 0x9421ABCDu;
  ASSERT_EQ(ppc_stack_text_restore(), 3);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(text[i], rows[i].before) << i;
  EXPECT_EQ(text[7], 0x9421ABCDu);
  EXPECT_EQ(ppc_stack_text_restore(), 0);
}

TEST(Vt3615Stack, SystemCallChecksTheNewStackPointerAgainstBothLimits) {
  const uint32_t bottom = 0x07E00000u, init = 0x07E80000u;
  const uint32_t frame16 = 0x47FFFFF2u;  // the call for stwu r1,-16(r1)
  struct Row {
    uint32_t word, sp;
    int code;
  } rows[] = {
      {frame16, bottom + 32, PPC_STACK_OK},        // the allocation lands at bottom + 16
      {frame16, bottom + 28, PPC_STACK_OVERFLOW},  // at bottom + 12
      {frame16, bottom + 16, PPC_STACK_OVERFLOW},
      {frame16, init + 32, PPC_STACK_OK},          // checked at the initial pointer
      {frame16, init + 36, PPC_STACK_UNDERFLOW},   // above it
      {0x44000002u, bottom + 0x1000, PPC_STACK_NOT_OURS},  // a plain sc
      {0x47FE0002u, bottom + 0x1000, PPC_STACK_NOT_OURS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.word << " sp " << r.sp);
    vt3615_stack_ctrl_overflow = 0;
    uint32_t sp = 0;
    EXPECT_EQ(ppc_stack_call_check(r.word, r.sp, bottom, init, &sp), r.code);
    EXPECT_EQ(vt3615_stack_ctrl_overflow, r.code == PPC_STACK_OVERFLOW);
    if (r.code == PPC_STACK_OK) {
      EXPECT_EQ(sp, r.sp + int32_t(int16_t(r.word & 0xFFFCu)));
    }
  }
}

TEST(Vt3615Stack, SizesComeFromTheBoardStack) {
  EXPECT_EQ(ppc_stack_size_get(), 0x80000u);
  uint32_t free_bytes = ppc_available_stack_size_get();
  EXPECT_GT(free_bytes, 0u);
  EXPECT_LT(free_bytes, 0x80000u);
  // Measured from frames a few bytes apart.
  EXPECT_NEAR(ppc_available_relative_stack_size_get(), free_bytes / double(0x80000), 1.0 / 256);
  ppc_stack_control_enable();
  EXPECT_TRUE(ppc_stack_control_enabled());
  ppc_stack_control_disable();
  EXPECT_FALSE(ppc_stack_control_enabled());
}

}  // namespace
