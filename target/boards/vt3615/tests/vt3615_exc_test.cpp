// Exceptions: the floating-point classification, the enables, the per-kind modes, and the
// backtrace over PowerPC frames and over the image's own frame-pointer chain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ppcexc.h"

// Feeds status words, modes and stacks built by hand to the exception module and compares its
// registers, its section and its backtrace blocks. Classification is a plain function of two
// words, but enables, modes, counters and flags are globals, so those tests set a known state
// first and put settings back at the end. Backtraces are checked twice: over a synthetic
// big-endian stack in a byte vector, and over real calls of this program, bounded by the linker's
// symbols declared here.
extern "C" char __executable_start[], etext[];

namespace {

// FEX is part of both, since without it a word is not taken as a floating-point exception; the
// invalid kinds need their summary and the shared enable as well.
constexpr uint32_t kFex = PPC_FPSCR_FEX, kVx = PPC_FPSCR_VX | PPC_FPSCR_VE | kFex;

TEST(Vt3615Exc, ClassificationOfFpscrWords) {
  const uint32_t all_enabled = 0;
  const struct {
    // A set mask bit k masks kind k, so 0 enables all. Only the invalid kinds look at it: 0x080 is
    // bit 7 and hides VXZDZ. The first invalid bit in table order decides alone: with 0x010,
    // VXSNAN is masked and the unmasked VXISI behind it is not reported.
    uint32_t fpscr, mask;
    int kind;
  } rows[] = {
      {kFex | PPC_FPSCR_ZX | PPC_FPSCR_ZE, all_enabled, 0},
      {kFex | PPC_FPSCR_OX | PPC_FPSCR_OE, all_enabled, 1},
      {kFex | PPC_FPSCR_UX | PPC_FPSCR_UE, all_enabled, 2},
      {kFex | PPC_FPSCR_XX | PPC_FPSCR_XE, all_enabled, 3},
      {kVx | PPC_FPSCR_VXSNAN, all_enabled, 4},
      {kVx | PPC_FPSCR_VXISI, all_enabled, 5},
      {kVx | PPC_FPSCR_VXIDI, all_enabled, 6},
      {kVx | PPC_FPSCR_VXZDZ, all_enabled, 7},
      {kVx | PPC_FPSCR_VXIMZ, all_enabled, 8},
      {kVx | PPC_FPSCR_VXVC, all_enabled, 9},
      {kVx | PPC_FPSCR_VXSQRT, all_enabled, 10},
      {kVx | PPC_FPSCR_VXCVI, all_enabled, 11},
      // FEX clear: no enabled floating-point exception, whatever else is set.
      {PPC_FPSCR_ZX | PPC_FPSCR_ZE, all_enabled, PPC_EXC_NOT_FP},
      {kVx, all_enabled, PPC_EXC_NOT_FP},                                // no detail bit
      {kFex | PPC_FPSCR_ZX, all_enabled, PPC_EXC_NOT_FP},                // status without enable
      {kVx | PPC_FPSCR_VXZDZ, 0x080u, PPC_EXC_IGNORED},                 // masked invalid kind
      {kFex | PPC_FPSCR_ZX | PPC_FPSCR_ZE, 0x001u, 0},                   // kinds 0-3 go by enable bits
      // Several at once: underflow, overflow, invalid in table order, zero divide, inexact.
      {kVx | PPC_FPSCR_UX | PPC_FPSCR_UE | PPC_FPSCR_OX | PPC_FPSCR_OE | PPC_FPSCR_VXZDZ, all_enabled, 2},
      {kVx | PPC_FPSCR_OX | PPC_FPSCR_OE | PPC_FPSCR_VXZDZ, all_enabled, 1},
      {kVx | PPC_FPSCR_ZX | PPC_FPSCR_ZE | PPC_FPSCR_VXCVI | PPC_FPSCR_VXISI, all_enabled, 5},
      {kFex | PPC_FPSCR_ZX | PPC_FPSCR_ZE | PPC_FPSCR_XX | PPC_FPSCR_XE, all_enabled, 0},
      {kVx | PPC_FPSCR_VXSNAN | PPC_FPSCR_VXISI, 0x010u, PPC_EXC_IGNORED},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ppc_exc_classify(r.fpscr, r.mask), r.kind) << std::hex << r.fpscr << " mask " << r.mask;
}

TEST(Vt3615Exc, EnablesFollowTheMaskAndTheInvalidRule) {
  // Masks every kind, whatever an earlier test left in this global.
  ppc_exc_mask_register = 0xFFFFFFFFu;
  // Old status bits are set on purpose: enabling a kind whose status is still set would raise an
  // exception at once, so the global enable has to clear them.
  ppc_fpscr_set(PPC_FPSCR_ZX | PPC_FPSCR_VXZDZ);
  ppc_exception_enable(0);
  EXPECT_EQ(ppc_fpscr_get() & PPC_FPSCR_ENABLES, 0u) << "not globally enabled: the mask alone";
  ppc_global_exception_enable();
  EXPECT_EQ(ppc_fpscr_get(), PPC_FPSCR_ZE) << "status cleared, only kind 0 enabled";
  // The eight invalid kinds share the one enable bit VE, which stays set until the last of them is
  // disabled.
  for (int k = 4; k < 12; ++k) ppc_exception_enable(k);
  EXPECT_EQ(ppc_fpscr_get(), PPC_FPSCR_ZE | PPC_FPSCR_VE);
  ppc_exception_disable(7);
  EXPECT_TRUE(ppc_fpscr_get() & PPC_FPSCR_VE) << "other invalid kinds still wanted";
  // With VE still set the processor goes on trapping for kind 7, so the mask has to sort it out in
  // the classification.
  EXPECT_EQ(ppc_exc_classify(kVx | PPC_FPSCR_VXZDZ, ppc_exc_mask_register), PPC_EXC_IGNORED);
  for (int k = 4; k < 12; ++k) ppc_exception_disable(k);
  EXPECT_FALSE(ppc_fpscr_get() & PPC_FPSCR_VE);
  ppc_exception_disable(0);
  EXPECT_EQ(ppc_fpscr_get() & PPC_FPSCR_ENABLES, 0u);
  ppc_exception_enable(1);
  ppc_global_exception_disable();
  EXPECT_EQ(ppc_fpscr_get() & PPC_FPSCR_ENABLES, 0u);
  // Kinds run from 0 to 11; a kind on either side returns all ones.
  EXPECT_EQ(ppc_exception_mode_set(12, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ppc_exception_mode_set(-1, 0), 0xFFFFFFFFu);
  // Masks the last kind still enabled, so no later test starts with one.
  ppc_exception_disable(1);
  ppc_fpscr_set(0);
}

TEST(Vt3615Exc, ModesDecideCountRecordDumpAndStop) {
  struct zpr_vt3615_cfg* cfg = vt3615_cfg_section;
  ppc_exc_regs regs{};
  // Each row: the mode of kind 0 for this exception; what it leaves in the section.
  const struct {
    // Modes 5 and 4 leave the same record, and only 5 asks for the stop. Mode 0 still counts the
    // exception but leaves just the flag in the section.
    uint32_t mode;
    bool reset_first, dumped, recorded, counter_copied;
    int todo;
  } rows[] = {
      {5, true, true, true, true, PPC_EXC_DO_STOP},
      {0, false, false, false, false, 0},
      {4, true, true, true, true, 0},
      {4, false, false, false, true, 0},  // a second exception of mode 4 dumps nothing more
      {0xC, false, true, true, true, 0},  // every exception is a first one
  };
  uint32_t count = 0;
  ppc_exception_counter_reset(0);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(i);
    // Makes the next exception a first one again. The second row of mode 4 keeps the flag set by
    // the row before it, and so dumps nothing.
    if (r.reset_first) FirstExceptionFlag = 0;
    ppc_exception_mode_set(0, r.mode);
    std::memset((void*)cfg->register_dump, 0, sizeof cfg->register_dump);
    // A filler that differs from the recorded values; the summary is recorded as 0, so clearing it
    // would hide a missing write.
    cfg->exc_addr = cfg->exc_summary = 0xEEEEEEEEu;
    cfg->exc_counter[0] = 0;
    cfg->except_flag = 0;
    // Values that change with the row, so a dump left from an earlier row cannot pass.
    regs.r[5] = 0x500u + uint32_t(i);
    regs.f[1] = 1.5 + double(i);
    EXPECT_EQ(ppc_exc_fp_account(0, 0x1000u + uint32_t(i), 0x2030u, &regs), r.todo);
    // The count rises in every mode; the third row, for example, expects 3 here and in the
    // section, while mode 0 leaves the section's copy at 0.
    EXPECT_EQ(ppc_exception_counter_get(0), ++count);
    EXPECT_EQ(cfg->except_flag, uint32_t(PPC_EXC_FP));
    EXPECT_EQ(cfg->register_dump[5], r.dumped ? 0x500u + i : 0u);
    double f1;
    // The dump holds 32 general registers of one word, then the doubles of two words each, so f1
    // starts at word 32 + 2.
    std::memcpy(&f1, (const void*)&cfg->register_dump[34], sizeof f1);
    EXPECT_EQ(f1, r.dumped ? 1.5 + double(i) : 0.0);
    EXPECT_EQ(cfg->exc_addr, r.recorded ? 0x1000u + i : 0xEEEEEEEEu);
    EXPECT_EQ(cfg->exc_summary, r.recorded ? 0u : 0xEEEEEEEEu);
    EXPECT_EQ(cfg->exc_counter[0], r.counter_copied ? count : 0u);
  }
  // The total equals the count of kind 0 because no other kind was raised.
  EXPECT_EQ(ppc_total_exception_count_get(), count);
  EXPECT_EQ(ppc_exception_counter_reset(0), count);
  EXPECT_EQ(ppc_exception_flag_reset(), uint32_t(PPC_EXC_FP));
  EXPECT_EQ(ppc_exception_flag_get(), 0u);
  ppc_exception_mode_set(0, 5);
}

// A big-endian stack of 40 frames of 32 bytes, one of them the interrupt entry's save frame.
struct SyntheticStack {
  static constexpr uint32_t kBase = 0x07E00000u, kTextStart = 0x00010000u, kTextEnd = 0x0001FFFFu;
  // Byte 0 stands for address kBase. The frames end far below kBase + 0x3000, which the walk takes
  // as the initial stack pointer.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x4000);
  std::vector<uint32_t> frames;
  void put(uint32_t address, uint32_t v) {
    // Writes the bytes one by one, so the stack is big-endian on any host; the address must lie
    // inside the vector.
    uint8_t* p = &bytes[address - kBase];
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  // Builds the frames upwards, each with its back chain at offset 0 and its return address at 4.
  // An interrupt_at of -1 matches no frame and gives a plain chain.
  SyntheticStack(int interrupt_at) {
    uint32_t f = kBase + 0x100;
    for (int i = 0; i < 40; ++i) {
      frames.push_back(f);
      uint32_t size = i == interrupt_at ? 176u : 32u;
      put(f, f + size);
      if (i == interrupt_at) {
        // A zero return address marks the save frame. The walk then goes on at 208 bytes above it,
        // not at the 176 its back chain names, and takes the address at offset 12.
        put(f + 4, 0);
        put(f + 12, kTextStart + 0x800);  // the interrupted instruction
        frames.push_back(f + 208);         // the walk's next stop
        f += 208;
        put(f, f + 32);
        put(f + 4, kTextStart + 0x10 * (i + 1) + 4);
        size = 32;
        // The frame above the save frame is written in this same round, so it uses up an index and
        // the total stays at 40.
        ++i;
      } else {
        put(f + 4, kTextStart + 0x10 * i + 4);
      }
      f += size;
    }
  }
  ppc_bt_walk walk() {
    ppc_bt_walk w{};
    // The walk points into the vector, so a later put is seen by it, and the stack must outlive
    // it.
    w.bytes = bytes.data(), w.base = kBase, w.size = uint32_t(bytes.size()), w.big_endian = 1;
    w.stack_init = kBase + 0x3000, w.lower_bound = kBase + 0x100, w.text_start = kTextStart, w.text_end = kTextEnd;
    return w;
  }
};

TEST(Vt3615Exc, PowerPcWalkThroughAnInterruptFrameStopsAt32Entries) {
  SyntheticStack s(3);
  ppc_bt_walk w = s.walk();
  uint8_t block[PPC_BT_BLOCK_SIZE] = {};
  // 40 frames are more than a block holds, so the full block ends this walk, not the stack limit.
  EXPECT_EQ(ppc_bt_fill(&w, s.frames[0], 0x12345u, block), PPC_BT_MAX);
  EXPECT_EQ(ppc_bt_word(block, PPC_BT_COUNT), PPC_BT_MAX);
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
  // Frames 0 to 4 are listed; reaching the limit itself already ends the walk.
  w.stack_init = s.frames[5];
  uint8_t block[PPC_BT_BLOCK_SIZE] = {};
  EXPECT_EQ(ppc_bt_fill(&w, s.frames[0], 0, block), 5u) << "the next frame at the initial stack pointer ends it";
  w = s.walk();
  s.put(s.frames[2], s.frames[0] - 8);  // a chain pointing below the walk's lower bound
  // Frame 2 is still listed, since only its link to the next frame is bad.
  EXPECT_EQ(ppc_bt_fill(&w, s.frames[0], 0, block), 3u);
  w = s.walk();
  // 8 past the end stays outside the text even after the 4 bytes are taken off.
  s.put(s.frames[1] + 4, SyntheticStack::kTextEnd + 8);
  EXPECT_EQ(ppc_bt_get_return_address(&w, s.frames[1]), 0u);
  s.put(s.frames[1] + 4, 0);
  EXPECT_EQ(ppc_bt_get_return_address(&w, s.frames[1]), 0u);
}

// A native chain of three: each records where its callee returns to.
uint32_t returns[3];
// Outlives the calls, since the test reads it after the chain has returned.
uint8_t native_block[PPC_BT_BLOCK_SIZE];

__attribute__((noinline)) void depth3() {
  returns[0] = uint32_t(uintptr_t(__builtin_return_address(0)));
  ppc_native_backtrace(native_block, vt3615_stack_pointer_init, uint32_t(uintptr_t(__executable_start)),
                       uint32_t(uintptr_t(etext)));
  // Work after the call keeps it from becoming a tail jump, which would drop this frame from the
  // chain; noinline keeps the frame for the same reason.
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
  // Fatal, since the loop below reads three entries.
  ASSERT_GE(n, 3u);
  EXPECT_LE(n, PPC_BT_MAX);
  for (uint32_t i = 0; i < 3; ++i) {
    // Entry 0 is the return into depth2, entry 1 into depth1 and entry 2 into this test, here
    // without the 4 taken off.
    EXPECT_EQ(ppc_bt_word(native_block, PPC_BT_RETURNS + 4 * i), returns[i]) << i;
    EXPECT_GT(ppc_bt_word(native_block, PPC_BT_FRAMES + 4 * i), ppc_bt_word(native_block, 8));
  }
  EXPECT_EQ(ppc_bt_word(native_block, 12), vt3615_stack_pointer_init);
}

}  // namespace
