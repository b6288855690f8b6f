// Exceptions: the floating-point classification, the enables, the per-kind modes, and the
// backtrace over PowerPC frames and over the image's own frame-pointer chain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ppcexc.h"
#include "vt3615_cases.h"

// Checks the exception code through its results: FPSCR words are classified, enable steps and
// accounting modes are run in table order on state that carries over from row to row, and stacks
// are walked. The PowerPC walks read a byte image that SyntheticStack lays out, with the expected
// frame addresses kept beside it. The native walk runs on the real stack under three nested calls
// and is compared with the return addresses those calls noted themselves. The two linker symbols
// bound the image's text; they are arrays so that the name itself is the address.
extern "C" char __executable_start[], etext[];

namespace {

TEST(Vt3615Exc, ClassificationOfFpscrWords) {
  for (const vt3615_class_case& r : vt3615_class_cases)
    EXPECT_EQ(ppc_exc_classify(r.fpscr, r.mask), r.kind) << std::hex << r.fpscr << " mask " << r.mask;
}

TEST(Vt3615Exc, EnablesFollowTheMaskAndTheInvalidRule) {
  // The steps are applied on top of each other, so the first one needs a known start: enables off,
  // a full mask and two exception bits already standing in the FPSCR.
  ppc_global_exception_disable();
  ppc_exc_mask_register = 0xFFFFFFFFu;
  ppc_fpscr_set(PPC_FPSCR_ZX | PPC_FPSCR_VXZDZ);
  for (size_t i = 0; i < VT3615_ENABLE_STEPS; ++i) {
    SCOPED_TRACE(i);
    vt3615_enable_step_apply(&vt3615_enable_steps[i]);
    EXPECT_EQ(ppc_fpscr_get(), vt3615_enable_steps[i].fpscr);
    EXPECT_EQ(ppc_exc_mask_register, vt3615_enable_steps[i].mask);
  }
  // Kinds 12 and -1 have no mode; the all-ones result is the answer to an index outside the range.
  EXPECT_EQ(ppc_exception_mode_set(12, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ppc_exception_mode_set(-1, 0), 0xFFFFFFFFu);
  ppc_fpscr_set(0);
}

TEST(Vt3615Exc, ModesDecideCountRecordDumpAndStop) {
  struct zpr_vt3615_cfg* cfg = vt3615_cfg_section;
  ppc_exc_regs regs{};
  uint32_t count = 0;
  ppc_exception_counter_reset(0);
  for (size_t i = 0; i < VT3615_MODE_CASES; ++i) {
    const vt3615_mode_case& r = vt3615_mode_cases[i];
    SCOPED_TRACE(i);
    // Rows without reset_first inherit FirstExceptionFlag from the row before, so reordering the
    // table changes what they test.
    if (r.reset_first) FirstExceptionFlag = 0;
    ppc_exception_mode_set(0, r.mode);
    std::memset((void*)cfg->register_dump, 0, sizeof cfg->register_dump);
    // The marker tells "left alone" from "written": a recorded summary is 0, which a cleared field
    // could not show.
    cfg->exc_addr = cfg->exc_summary = 0xEEEEEEEEu;
    cfg->exc_counter[0] = 0;
    cfg->except_flag = 0;
    // Values differ by row, so a dump left from an earlier row cannot pass: row 2 expects r5 =
    // 0x502 and f1 = 3.5.
    regs.r[5] = 0x500u + uint32_t(i);
    regs.f[1] = 1.5 + double(i);
    EXPECT_EQ(ppc_exc_fp_account(0, 0x1000u + uint32_t(i), 0x2030u, &regs), r.todo);
    // The count goes up in each row whatever its mode, while the copy in the section follows
    // counter_copied.
    EXPECT_EQ(ppc_exception_counter_get(0), ++count);
    EXPECT_EQ(cfg->except_flag, uint32_t(PPC_EXC_FP));
    EXPECT_EQ(cfg->register_dump[5], r.dumped ? 0x500u + i : 0u);
    double f1;
    std::memcpy(&f1, (const void*)&cfg->register_dump[34], sizeof f1);
    EXPECT_EQ(f1, r.dumped ? 1.5 + double(i) : 0.0);
    EXPECT_EQ(cfg->exc_addr, r.recorded ? 0x1000u + i : 0xEEEEEEEEu);
    EXPECT_EQ(cfg->exc_summary, r.recorded ? 0u : 0xEEEEEEEEu);
    EXPECT_EQ(cfg->exc_counter[0], r.counter_copied ? count : 0u);
  }
  EXPECT_EQ(ppc_total_exception_count_get(), count);
  EXPECT_EQ(ppc_exception_counter_reset(0), count);
  // Both resets return the value from before the reset, so the flag reads 0 only on the next get.
  EXPECT_EQ(ppc_exception_flag_reset(), uint32_t(PPC_EXC_FP));
  EXPECT_EQ(ppc_exception_flag_get(), 0u);
  // Leaves kind 0 in mode 5 instead of the mode of the last table row, since the mode outlives the
  // test.
  ppc_exception_mode_set(0, 5);
}

// A big-endian stack of 40 frames of 32 bytes, one of them the interrupt entry's save frame.
struct SyntheticStack {
  static constexpr uint32_t kBase = 0x07E00000u, kTextStart = 0x00010000u, kTextEnd = 0x0001FFFFu;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000);
  std::vector<uint32_t> frames;
  void put(uint32_t address, uint32_t v) {
    uint8_t* p = &bytes[address - kBase];
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  SyntheticStack(int interrupt_at) {
    uint32_t f = kBase + 0x100;
    for (int i = 0; i < 40; ++i) {
      frames.push_back(f);
      uint32_t size = i == interrupt_at ? 176u : 32u;
      put(f, f + size);
      if (i == interrupt_at) {
        put(f + 4, 0);
        put(f + 12, kTextStart + 0x800);  // the interrupted instruction
        // The save frame's own chain word says f + 176, but the walk is expected 32 bytes further
        // on, at f + 208. With the entry at index 3, frames[3] is kBase + 0x160 and frames[4] is
        // kBase + 0x230. The extra ++i keeps the index in frames equal to i.
        frames.push_back(f + 208);         // the walk's next stop
        f += 208;
        put(f, f + 32);
        put(f + 4, kTextStart + 0x10 * (i + 1) + 4);
        size = 32;
        ++i;
      } else {
        // The saved return address lies 4 past the call, and the walk reports the call: frame 2
        // stores kTextStart + 0x24 and gives kTextStart + 0x20.
        put(f + 4, kTextStart + 0x10 * i + 4);
      }
      f += size;
    }
  }
  ppc_bt_walk walk() {
    ppc_bt_walk w{};
    // The walk points into bytes, so it is valid only while this object lives and the vector is
    // not resized.
    w.bytes = bytes.data(), w.base = kBase, w.size = uint32_t(bytes.size()), w.big_endian = 1;
    w.stack_init = kBase + 0x3000, w.lower_bound = kBase + 0x100, w.text_start = kTextStart, w.text_end = kTextEnd;
    return w;
  }
};

TEST(Vt3615Exc, PowerPcWalkThroughAnInterruptFrameStopsAt32Entries) {
  SyntheticStack s(3);
  ppc_bt_walk w = s.walk();
  uint8_t block[PPC_BT_BLOCK_SIZE] = {};
  EXPECT_EQ(ppc_bt_fill(&w, s.frames[0], 0x12345u, block), PPC_BT_MAX);
  EXPECT_EQ(ppc_bt_word(block, PPC_BT_COUNT), PPC_BT_MAX);
  // The walk takes text_end as the last address inside the text; the block holds the first one
  // after it.
  EXPECT_EQ(ppc_bt_word(block, 20), SyntheticStack::kTextEnd + 1);
  EXPECT_EQ(ppc_bt_word(block, PPC_BT_RETURNS), 0x12345u);
  for (uint32_t i = 1; i < PPC_BT_MAX; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ppc_bt_word(block, PPC_BT_FRAMES + 4 * i), s.frames[i]);
    // The save frame has no return address; the entry after it returns to the interrupted
    // instruction.
    uint32_t ret = i == 3   ? 0u
                   : i == 4 ? SyntheticStack::kTextStart + 0x800
                            : SyntheticStack::kTextStart + 0x10 * i;
    EXPECT_EQ(ppc_bt_word(block, PPC_BT_RETURNS + 4 * i), ret);
  }
}

TEST(Vt3615Exc, PowerPcWalkEndsAtTheStackLimitsAndOutsideTheText) {
  SyntheticStack s(-1);
  ppc_bt_walk w = s.walk();
  w.stack_init = s.frames[5];
  uint8_t block[PPC_BT_BLOCK_SIZE] = {};
  EXPECT_EQ(ppc_bt_fill(&w, s.frames[0], 0, block), 5u) << "the next frame at the initial stack pointer ends it";
  w = s.walk();
  s.put(s.frames[2], s.frames[0] - 8);  // a chain pointing below the walk's lower bound
  EXPECT_EQ(ppc_bt_fill(&w, s.frames[0], 0, block), 3u);
  w = s.walk();
  // Less the 4 bytes back to the call this is still kTextEnd + 4, outside the text, so the result
  // is 0 as for an empty slot.
  s.put(s.frames[1] + 4, SyntheticStack::kTextEnd + 8);
  EXPECT_EQ(ppc_bt_get_return_address(&w, s.frames[1]), 0u);
  s.put(s.frames[1] + 4, 0);
  EXPECT_EQ(ppc_bt_get_return_address(&w, s.frames[1]), 0u);
}

// A native chain of three: each records where its callee returns to.
uint32_t returns[3];
uint8_t native_block[PPC_BT_BLOCK_SIZE];

// noinline gives each depth a frame of its own, and the empty asm after the call keeps it from
// becoming a tail call, which would drop the caller's frame from the chain.
__attribute__((noinline)) void depth3() {
  returns[0] = uint32_t(uintptr_t(__builtin_return_address(0)));
  ppc_native_backtrace(native_block, vt3615_stack_pointer_init, uint32_t(uintptr_t(__executable_start)),
                       uint32_t(uintptr_t(etext)));
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void depth2() {
  returns[1] = uint32_t(uintptr_t(__builtin_return_address(0)));
  depth3();
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void depth1() {
  returns[2] = uint32_t(uintptr_t(__builtin_return_address(0)));
  depth2();
  asm volatile("" ::: "memory");
}

TEST(Vt3615Exc, NativeChainGivesItsReturnAddresses) {
  depth1();
  uint32_t n = ppc_bt_word(native_block, PPC_BT_COUNT);
  ASSERT_GE(n, 3u);
  EXPECT_LE(n, PPC_BT_MAX);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ppc_bt_word(native_block, PPC_BT_RETURNS + 4 * i), returns[i]) << i;
    EXPECT_GT(ppc_bt_word(native_block, PPC_BT_FRAMES + 4 * i), ppc_bt_word(native_block, 8));
  }
  EXPECT_EQ(ppc_bt_word(native_block, 12), vt3615_stack_pointer_init);
}

}  // namespace
