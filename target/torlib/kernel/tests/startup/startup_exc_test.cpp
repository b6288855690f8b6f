// Processor exceptions on the board: the division skip over the encodings that occur,
// each executed for real in a fresh board process; the instruction decoder's table; the
// dump's modes; what happens to faults the board does not take.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "init3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "x86exc.h"
#include "zpr_sim_board.h"

extern "C" {
alignas(64) volatile std::uint32_t zpr_div_zero_word[4];
}

namespace {

alignas(64) volatile std::uint8_t zero_area[0x200];

// Each row divides 0x1111 by a zero operand of its encoding, then loads a 10-byte marker:
// a skip of the wrong length lands inside an instruction and never produces it.
#define DIVISION(fn, insn)                                               \
  bool fn() {                                                            \
    std::uint64_t rax = 0x1111, rdx = 0, marker = 0;                     \
    __asm__ volatile(                                                    \
        "movq %[z], %%rsi\n\t"                                           \
        "xorl %%ecx, %%ecx\n\t"                                          \
        "xorl %%r9d, %%r9d\n\t"                                          \
        "movq %%rsi, %%r12\n\t" insn                                     \
        "\n\t"                                                           \
        "movabsq $0x1122334455667788, %%r11\n\t"                         \
        "movq %%r11, %[m]"                                               \
        : [m] "=&r"(marker), "+a"(rax), "+d"(rdx)                        \
        : [z] "r"(zero_area)                                             \
        : "rsi", "rcx", "r9", "r10", "r11", "r12", "memory", "cc");      \
    return marker == 0x1122334455667788ull && rax == 0x1111 && rdx == 0; \
  }

DIVISION(reg32, "divl %%ecx")
DIVISION(reg8, "divb %%cl")
DIVISION(reg16, "divw %%cx")
DIVISION(reg64, "divq %%rcx")
DIVISION(rex_b, "divl %%r9d")
DIVISION(mem, "divl (%%rsi)")
DIVISION(disp8, "divl 8(%%rsi)")
DIVISION(disp32, "divl 0x100(%%rsi)")
DIVISION(sib, "divl (%%rsi,%%rcx,4)")
DIVISION(sib_disp8, "divl 8(%%rsi,%%rcx,4)")
DIVISION(sib_r12, "divl (%%r12)")
DIVISION(sib_no_base, "leaq -0x10(%%rsi), %%rcx\n\tshrq $2, %%rcx\n\tdivl 0x10(,%%rcx,4)")
DIVISION(rip_relative, "divl zpr_div_zero_word(%%rip)")
DIVISION(addr32, "divl (%%esi)")
DIVISION(rex_w_sib_disp32, "subq $0x12345678, %%rsi\n\tdivq 0x12345678(%%rsi,%%rcx,8)")
DIVISION(signed_mem, "idivl (%%rsi)")
DIVISION(rex_before_prefix, ".byte 0x48, 0x66, 0xF7, 0xF1")
DIVISION(segment_prefix, "divl %%ds:8(%%rsi)")

struct Row {
  const char* name;
  bool (*run)();
};

const Row rows[] = {
    {"reg32", reg32},
    {"reg8", reg8},
    {"reg16", reg16},
    {"reg64", reg64},
    {"rex_b", rex_b},
    {"mem", mem},
    {"disp8", disp8},
    {"disp32", disp32},
    {"sib", sib},
    {"sib_disp8", sib_disp8},
    {"sib_r12", sib_r12},
    {"sib_no_base", sib_no_base},
    {"rip_relative", rip_relative},
    {"addr32", addr32},
    {"rex_w_sib_disp32", rex_w_sib_disp32},
    {"signed_mem", signed_mem},
    {"rex_before_prefix", rex_before_prefix},
    {"segment_prefix", segment_prefix},
};

// In a fresh board process: one row, by the index in the environment.
TEST(DivisionChild, DISABLED_Row) {
  ktest_boot();
  vt_exception_handling_init();
  const char* index = getenv("ZPR_DIVISION_ROW");
  ASSERT_NE(index, nullptr);
  const Row& row = rows[std::atoi(index)];
  // A wrong skip that faults ends the application; the stop asked for now then ends the
  // process before this test could pass.
  *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = VT3626_STOP_REQUEST;
  ktest::MessageCapture capture;
  EXPECT_TRUE(row.run()) << row.name;
  EXPECT_TRUE(row.run()) << row.name;
  EXPECT_EQ(ptExcCounterTable[1], 2u);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID), 0u);
}

TEST(Division, EveryEncodingIsSkippedWholeAndCountedOnly) {
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    setenv("ZPR_DIVISION_ROW", std::to_string(i).c_str(), 1);
    ktest::ChildResult r = ktest::run_disabled_test("DivisionChild.DISABLED_Row");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[       OK ] DivisionChild.DISABLED_Row"), std::string::npos) << r.err;
  }
  unsetenv("ZPR_DIVISION_ROW");
}

TEST(Division, DecoderTable) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    unsigned length;
  };
  const Case cases[] = {
      {{0xF7, 0xF1}, 2},                                // div ecx
      {{0xF6, 0xF9}, 2},                                // idiv cl
      {{0x66, 0xF7, 0xF1}, 3},                          // div cx
      {{0x48, 0xF7, 0xF9}, 3},                          // idiv rcx
      {{0xF7, 0x30}, 2},                                // div [rax]
      {{0xF7, 0x35, 1, 2, 3, 4}, 6},                    // div [rip + disp32]
      {{0xF7, 0x70, 0x08}, 3},                          // div [rax + disp8]
      {{0xF7, 0xB0, 1, 2, 3, 4}, 6},                    // div [rax + disp32]
      {{0xF7, 0x34, 0x24}, 3},                          // div [rsp]
      {{0xF7, 0x74, 0x24, 0x08}, 4},                    // div [rsp + disp8]
      {{0xF7, 0x34, 0x85, 1, 2, 3, 4}, 7},              // div [rax*4 + disp32]
      {{0xF7, 0x75, 0x00}, 3},                          // div [rbp + 0]
      {{0x67, 0x41, 0xF7, 0xB4, 0xC8, 1, 2, 3, 4}, 9},  // div [r8d + ecx*8 + disp32]
      {{0x2E, 0x66, 0x48, 0xF7, 0x30}, 5},              // prefixes before REX
      {{0xF7, 0xC1, 1, 2, 3, 4}, 0},                    // test ecx, imm32: no division
      {{0xF7, 0xE1}, 0},                                // mul ecx
      {{0x90}, 0},                                      // nop
      {{0xD4, 0x00}, 0},                                // aam 0: invalid in 64-bit mode
      {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xF7, 0xB0, 1, 2, 3, 4}, 0},
  };
  for (const Case& c : cases) {
    std::uint8_t code[32] = {};
    std::memcpy(code, c.bytes.data(), c.bytes.size());
    std::uint8_t op = 0;
    EXPECT_EQ(vt_exc_division_length(code, &op), c.length)
        << "first byte " << int(c.bytes[0]) << ", size " << c.bytes.size();
  }
}

// An opcode the decoder does not know is not resumed inside: the application ends with
// the report (the stop, asked for beforehand, then ends the process).
TEST(DivisionChild, DISABLED_UnknownOpcode) {
  ktest_boot();
  static const std::uint8_t code[] = {0x90, 0x90, 0x90};
  vt_exc_frame f{};
  f.rip = reinterpret_cast<std::uintptr_t>(code);
  *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = VT3626_STOP_REQUEST;
  vt_ignore_zero_divide_handler(&f);
  ADD_FAILURE() << "resumed";
}

TEST(Division, UnknownOpcodeEndsTheApplication) {
  ktest::ChildResult r = ktest::run_disabled_test("DivisionChild.DISABLED_UnknownOpcode");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("error (5, 0): got an divide by zero exception caused by an unknow opcode 90"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error (5, 0): (vt_standard_exception_handler) Caught exception!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error (5, 14): Application terminated."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("resumed"), std::string::npos) << r.err;
}

// ---- the record's modes --------------------------------------------------------------------

vt_exc_frame frame_with(std::uint64_t rip, std::uint64_t rbx) {
  vt_exc_frame f{};
  f.rip = rip;
  f.rbx = rbx;
  f.rsp = reinterpret_cast<std::uintptr_t>(&zero_area[0]);
  f.cs = 0x33;
  f.ss = 0x2B;
  return f;
}

std::uint32_t dump_word(std::uint32_t offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(0x00700000u + offset);
}

TEST(ExceptionModes, CountRecordDumpAndFirstOnly) {
  ktest_boot();
  std::memset(reinterpret_cast<void*>(0x00700000u), 0, 0x8000);
  ptExcOccuredFlag = 0;

  // Mode 0: counted, nothing recorded, and the call returns.
  EXPECT_EQ(x86_exception_mode_set(7, 0), 0u);
  vt_exc_frame a = frame_with(0x40001000u, 0xAAAA);
  dump_exc_info(7, &a);
  EXPECT_EQ(ptExcCounterTable[7], 1u);
  EXPECT_EQ(dump_word(0), 0u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID), 0u);

  // Record and dump, first only.
  ptExcOccuredFlag = 0;
  x86_exception_mode_set(14, VT_EXC_MODE_RECORD | VT_EXC_MODE_DUMP | VT_EXC_MODE_FIRST_ONLY);
  vt_exc_frame first = frame_with(0x40002000u, 0x1111);
  dump_exc_info(14, &first);
  EXPECT_EQ(dump_word(0x00), 0x00700020u);
  EXPECT_EQ(dump_word(0x04), 60u);
  EXPECT_EQ(dump_word(0x08), 0x00700200u);
  EXPECT_EQ(dump_word(0x10), 0x00700100u);
  EXPECT_EQ(dump_word(0x14), sizeof "general protection fault exception");
  EXPECT_STREQ(reinterpret_cast<const char*>(0x00700100u), "general protection fault exception");
  EXPECT_EQ(dump_word(0x20), 0x1111u);               // ebx, the frame's first word
  EXPECT_EQ(dump_word(0x20 + 10 * 4), 0x40002000u);  // eip
  EXPECT_EQ(dump_word(0x0C), 8192u - reinterpret_cast<std::uintptr_t>(&zero_area[0]) % 8192u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID), 14u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXC_IP), 0x40002000u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXC_FRAME), 0x1111u);

  // A second exception with mode bit 8 only counts: the first dump stays.
  vt_exc_frame second = frame_with(0x40003000u, 0x2222);
  dump_exc_info(14, &second);
  EXPECT_EQ(ptExcCounterTable[14], 2u);
  EXPECT_EQ(dump_word(0x20), 0x1111u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXC_IP), 0x40002000u);

  // Without bit 8 the next one is recorded over it.
  x86_exception_mode_set(14, VT_EXC_MODE_RECORD | VT_EXC_MODE_DUMP);
  dump_exc_info(14, &second);
  EXPECT_EQ(dump_word(0x20), 0x2222u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_EXC_IP), 0x40003000u);

  EXPECT_EQ(x86_exception_mode_get(14), static_cast<std::uint32_t>(VT_EXC_MODE_RECORD | VT_EXC_MODE_DUMP));
  EXPECT_EQ(x86_exception_mode_set(38, 7), 0xFFFFFFFFu);
  EXPECT_EQ(x86_exception_mode_get(38), 0xFFFFFFFFu);
}

TEST(ExceptionModes, TextsById) {
  EXPECT_STREQ(vt_exception_text(0), "no exception");
  EXPECT_STREQ(vt_exception_text(15), "page fault exception");
  EXPECT_STREQ(vt_exception_text(16), "");
  EXPECT_STREQ(vt_exception_text(20), "SSE floating point exception");
  EXPECT_STREQ(vt_exception_text(21), "unknwon exception");
}

// ---- faults the board does not take -----------------------------------------------------------

volatile int* volatile bad_pointer = reinterpret_cast<int*>(0x10);

void own_handler(int, siginfo_t*, void*) { _exit(42); }

// Given back: the process's handler from before the board took the exceptions.
TEST(GivenBack, DISABLED_AfterDeinstall) {
  struct sigaction sa {};
  sa.sa_sigaction = own_handler;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, nullptr);
  ktest_boot();
  vt_exception_handling_init();
  vt_deinstall_exception_handling();
  *bad_pointer = 1;
}

// A thread of the process that is not the board's CPU faults as it would without it.
TEST(GivenBack, DISABLED_OtherThread) {
  ktest_boot();
  vt_exception_handling_init();
  std::thread t([] { *bad_pointer = 1; });
  t.join();
}

TEST(GivenBack, FaultsOutsideTheBoardReachTheProcess) {
  EXPECT_EQ(ktest::run_disabled_test("GivenBack.DISABLED_AfterDeinstall").exit_code, 42);
  ktest::ChildResult r = ktest::run_disabled_test("GivenBack.DISABLED_OtherThread");
  EXPECT_EQ(r.exit_code, -1) << r.err;  // killed by its signal
  EXPECT_EQ(r.err.find("page-fault"), std::string::npos) << r.err;
}

}  // namespace
