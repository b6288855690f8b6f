// Stack control on the unit: the request switched on and off, the rewrite of PowerPC text
// words and its restore, and the stack-check system call against the unit's own stack (the
// start-up's bottom and initial pointer), on which this test runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ppcstack.h"
#include "vt3741.h"
#include "zpr_vt3741_abi.h"

namespace {

constexpr uint32_t stack_call(int16_t d) { return PPC_STACK_CALL | (static_cast<uint16_t>(d) & 0xFFFCu) | 2u; }

TEST(Vt3741Stack, RequestIsSwitchedOnAndOff) {
  ppc_stack_control_enable();
  EXPECT_EQ(ppc_stack_control_enabled(), 1);
  ppc_stack_control_disable();
  EXPECT_EQ(ppc_stack_control_enabled(), 0);
}

TEST(Vt3741Stack, SizesAreTheUnitsStack) {
  EXPECT_EQ(ppc_stack_size_get(), ZPR_VT3741_STACK_SIZE);
  const uint32_t available = ppc_available_stack_size_get();
  EXPECT_GT(available, 0u) << "this test runs on the unit's stack";
  EXPECT_LT(available, ZPR_VT3741_STACK_SIZE);
  EXPECT_GT(ppc_available_relative_stack_size_get(), 0.0);
}

TEST(Vt3741Stack, RewriteChangesOnlyFrameAllocationsAndComesBack) {
  std::vector<uint32_t> text = {0x7C0802A6u, 0x9421FFE0u, 0x93E1001Cu, 0x9421FF80u, 0x4E800020u};
  const std::vector<uint32_t> original = text;
  ASSERT_EQ(ppc_stack_text_rewrite(text.data(), text.size()), 2);
  EXPECT_EQ(text[1], stack_call(-32));
  EXPECT_EQ(text[3], stack_call(-128));
  EXPECT_EQ(text[2], original[2]);
  EXPECT_EQ(ppc_stack_text_rewrite(text.data(), text.size()), -1) << "already rewritten";
  EXPECT_EQ(ppc_stack_text_restore(), 2);
  EXPECT_EQ(text, original);
}

TEST(Vt3741Stack, SystemCallChecksTheUnitsLimits) {
  const uint32_t bottom = vt3741_stack_bottom, init = vt3741_stack_pointer_init;
  ASSERT_LT(bottom, init);
  EXPECT_EQ(ppc_stack_system_call(stack_call(-64), 0x00401000u, init - 256), init - 256 - 64);
  struct Row {
    uint32_t sp;
    int16_t d;
    int result;
  };
  for (const Row &r : {Row{bottom + 64, -32, PPC_STACK_OK}, Row{bottom + 32, -32, PPC_STACK_OVERFLOW},
                       Row{init + 64, -32, PPC_STACK_UNDERFLOW}}) {
    SCOPED_TRACE(r.sp - bottom);
    uint32_t sp = 0;
    EXPECT_EQ(ppc_stack_call_check(stack_call(r.d), r.sp, bottom, init, &sp), r.result);
  }
}

}  // namespace
