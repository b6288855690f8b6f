// The platform services over the common modules: the exception-handling module's registry
// entry and the backtrace the host reads from it, stack control's reports through the
// message module and the exit, the gathered RPC send's room check against a real pipe.
// Cases that end the application or need a board without the library's root run in a
// fresh board process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ktest_child.hpp"
#include "mpipe.h"
#include "ppcexc.h"
#include "ppcstack.h"
#include "vt3615.h"
#include "vt3615_build.h"
#include "vtmsg.h"
#include "vtvcm.h"

// Exercises the exception module, stack control and the RPC helpers through their results and the
// text they leave behind. A case that ends its process or needs a registry without the root is a
// DISABLED_ child test, which a parent test runs in a process of its own and judges by exit code
// and captured text. Such a child installs print_message first, so that library messages reach
// that text in a form the parent can match. The stack child takes its parameters from environment
// variables, and an exit handler prints the state it ends in. The send test needs no child.
extern "C" char __executable_start[], etext[];

namespace {

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// The parents match this exact layout: class, module, number, text. The second argument is left
// out, so no expected line can refer to it.
int print_message(int message_class, int, int module, int number, const char* text) {
  std::fprintf(stderr, "msg %d %d %d %s\n", message_class, module, number, text);
  return 1;
}

uint32_t word_of(const vcm_module_descriptor_struct* e, uint32_t offset) {
  return ppc_bt_word(static_cast<const uint8_t*>(vcm_memory_ptr_get(e)), offset);
}

// Counts direct children only. A lookup by id returns one entry, so it takes a count to show a
// registration made twice.
int children_with_id(const vcm_module_descriptor_struct* parent, int32_t id) {
  int n = 0;
  for (const vcm_module_descriptor_struct* e = vcm_entry_at(parent->first_child); e; e = vcm_entry_at(e->next_sibling))
    n += e->id == id;
  return n;
}

// A chain of three below the backtrace: each notes where it returns to in its caller.
uint32_t returns_to[3];

// The address noted is where depth3 returns to in depth2. The empty asm after the call keeps that
// call from becoming a plain jump, and noinline keeps the function apart from its caller; without
// them the chain could lose an entry.
__attribute__((noinline)) void depth3() {
  returns_to[0] = uint32_t(uintptr_t(__builtin_return_address(0)));
  EXPECT_EQ(ppc_write_backtrace(), 1);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void depth2() {
  returns_to[1] = uint32_t(uintptr_t(__builtin_return_address(0)));
  depth3();
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void depth1() {
  returns_to[2] = uint32_t(uintptr_t(__builtin_return_address(0)));
  depth2();
  asm volatile("" ::: "memory");
}

TEST(Vt3615Platform, DISABLED_ExceptionModuleChild) {
  msg_debug_hook_set(print_message);
  ASSERT_EQ(vcm_module_find(VCM_ID_TORLIB, nullptr), nullptr) << "a board without the library's root";
  // With no root to hang the entry under, initialisation returns 1 and registers nothing, and the
  // backtrace returns 0. These checks have to come before the root is registered below.
  EXPECT_EQ(ppc_exception_init(), 1);
  EXPECT_EQ(vcm_module_find(PPC_EXC_VCM_ID, nullptr), nullptr);
  EXPECT_EQ(ppc_write_backtrace(), 0);

  vcm_module_descriptor_struct* root =
      vcm_module_register(VCM_ID_TORLIB, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(ppc_exception_init(), 0);
  ASSERT_EQ(ppc_exception_init(), 0) << "a second call";
  EXPECT_EQ(children_with_id(root, PPC_EXC_VCM_ID), 1);
  const vcm_module_descriptor_struct* e = vcm_module_find(PPC_EXC_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "PPC Exception Handling Module");
  EXPECT_EQ(e->version_word, 0x0103000Fu) << "1.3.0 release";
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  ASSERT_EQ(e->data_size, PPC_BT_BLOCK_SIZE);
  EXPECT_EQ(word_of(e, 16), uint32_t(uintptr_t(__executable_start)));
  EXPECT_EQ(word_of(e, 20), uint32_t(uintptr_t(etext)));
  EXPECT_EQ(word_of(e, PPC_BT_COUNT), 0u);

  // Without an exception: the caller of the backtrace with the address it called from,
  // then the frames above it, going up the stack.
  depth1();
  const uint32_t n = word_of(e, PPC_BT_COUNT);
  // The address inside depth3 and the three noted returns make the minimum of four; frames further
  // up may add more.
  ASSERT_GE(n, 4u);
  EXPECT_LE(n, PPC_BT_MAX);
  const uint32_t in_depth3 = word_of(e, PPC_BT_RETURNS);
  // The call sits early in depth3, so its return address lies less than 256 bytes past the
  // function's start. A much longer body would break this bound.
  EXPECT_GT(in_depth3, uint32_t(uintptr_t(&depth3)));
  EXPECT_LT(in_depth3, uint32_t(uintptr_t(&depth3)) + 0x100);
  EXPECT_GE(word_of(e, PPC_BT_FRAMES), word_of(e, 8));
  // Entry 1 is depth3's return into depth2 and entry 3 is depth1's return into this test, hence
  // the index i - 1. The stack grows down, so each caller's frame must lie higher than the one
  // before.
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(word_of(e, PPC_BT_RETURNS + 4 * i), returns_to[i - 1]) << i;
    EXPECT_GT(word_of(e, PPC_BT_FRAMES + 4 * i), word_of(e, PPC_BT_FRAMES + 4 * (i - 1))) << i;
  }
  EXPECT_EQ(word_of(e, 4), 0u);
  EXPECT_EQ(word_of(e, 12), vt3615_stack_pointer_init);
  EXPECT_GE(word_of(e, 8), vt3615_stack_bottom);

  // After an exception whose frame is not on the stack: its address alone, and the dump.
  vt3615_cfg_section->except_flag = PPC_EXC_DSI;
  vt3615_cfg_section->exc_addr = in_depth3;
  vt3615_exc_frame = 0;
  EXPECT_EQ(ppc_write_backtrace(), 1);
  // The trace before had at least four entries, so a count of 1 shows that the block was written
  // afresh.
  EXPECT_EQ(word_of(e, PPC_BT_COUNT), 1u);
  EXPECT_EQ(word_of(e, PPC_BT_RETURNS), in_depth3);
  EXPECT_EQ(word_of(e, 4), ZPR_VT3615_CFG + 0x290u);
  vt3615_cfg_section->except_flag = 0;
}

TEST(Vt3615Platform, ExceptionModuleEntryAndBacktraceForTheHost) {
  const ktest::ChildResult c = ktest::run_disabled_test("Vt3615Platform.DISABLED_ExceptionModuleChild");
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_TRUE(has(c.err, "msg 1 0 0  no stacktrace module available ")) << c.err;
}

uint32_t text_words[2];

// Runs from the exit, so it also reports when the library ends the child inside the system call.
void after_exit() {
  std::fprintf(stderr, "after flag %x enabled %d text %08x overflow %d\n", unsigned(vt3615_cfg_section->except_flag),
               ppc_stack_control_enabled(), text_words[0], int(vt3615_stack_ctrl_overflow));
  std::fflush(stderr);
}

TEST(Vt3615Platform, DISABLED_StackCallChild) {
  msg_debug_hook_set(print_message);
  std::atexit(after_exit);
  vt3615_cfg_section->except_flag = 0;
  text_words[0] = 0x9421FFF0u;
  ppc_stack_control_enable();
  ASSERT_EQ(ppc_stack_text_rewrite(text_words, 1), 1);
  // Both variables must be set, as their text goes straight to the conversion. The word is read as
  // hexadecimal, the stack pointer as an offset from the stack bottom.
  const uint32_t word = uint32_t(std::strtoul(std::getenv("STACK_WORD"), nullptr, 16));
  const uint32_t sp = vt3615_stack_bottom + uint32_t(std::strtol(std::getenv("STACK_SP"), nullptr, 0));
  std::fprintf(stderr, "sp %08x\n", ppc_stack_system_call(word, 0x00401234u, sp));
  std::exit(0);
}

TEST(Vt3615Platform, StackCallPassesOrReportsAndEndsTheApplication) {
  // An offset like those in the other rows, because the child adds the stack bottom back: the
  // pointer becomes its initial value plus 36, or plus 20 once the 16-byte frame is taken off.
  const uint32_t above_init = vt3615_stack_pointer_init - vt3615_stack_bottom + 36;
  const struct {
    const char* word;
    uint32_t sp;
    int exit_code;
    std::string expected;
  } rows[] = {
      {"47FFFFF2", 32, 0,
       "sp " +
           [] {
             char t[16];
             std::snprintf(t, sizeof t, "%08x", vt3615_stack_bottom + 16);
             return std::string(t);
           }()},  // stwu r1,-16(r1) landing at bottom + 16
      {"47FFFFF2", 28, 1, "msg 3 5 21 Stack overflow at address 0x00401234!"},
      {"47FFFFF2", above_init, 1, "msg 3 5 22 Stack underflow detected at address 0x00401234!"},
      {"44000002", 0x1000, 1, "after flag c00"},  // another system call
  };
  // The 16-byte frame decides the first two rows: 32 - 16 lands at bottom + 16 and passes, while
  // 28 - 16 lands at bottom + 12 and is reported as an overflow.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.word) + " at " + std::to_string(r.sp));
    setenv("STACK_WORD", r.word, 1);
    setenv("STACK_SP", std::to_string(r.sp).c_str(), 1);
    const ktest::ChildResult c = ktest::run_disabled_test("Vt3615Platform.DISABLED_StackCallChild");
    EXPECT_EQ(c.exit_code, r.exit_code) << c.err;
    EXPECT_TRUE(has(c.err, r.expected)) << c.err;
    // True for the overflow and underflow rows alone. Number 21 must leave the overflow flag at 1,
    // number 22 at 0.
    if (r.expected.rfind("msg 3", 0) == 0) {
      EXPECT_TRUE(has(c.err, "enabled 0 text 9421fff0")) << "stack control off, the text restored\n" << c.err;
      EXPECT_TRUE(has(c.err, std::string("overflow ") + (has(r.expected, " 21 ") ? "1" : "0"))) << c.err;
    }
  }
  unsetenv("STACK_WORD");
  unsetenv("STACK_SP");
}

// Passes the library's result on unchanged; the error code tells the caller at which stage the
// send stopped.
int send(mpipe_struct* pipe, const char* format, uint32_t length) {
  static std::vector<uint8_t> bytes(4096, 0x5A);
  vtrpc_bytes r{length, bytes.data()};
  return vtrpc_send_identifier_and_args(pipe, 1, 2, 3, format, &r);
}

TEST(Vt3615Platform, GatheredSendChecksTheOutgoingRoomFirst) {
  mpipe_struct* pipe = nullptr;
  ASSERT_EQ(mpipe_create(4, 64, 16, nullptr, 0, 0, &pipe), 0);
  ASSERT_NE(pipe, nullptr);
  mqueue_properties out{};
  ASSERT_EQ(mqueue_get_properties(pipe->out_queue, &out), 0);
  ASSERT_EQ(out.used, 0u);
  // "%r" accounts 16 + 12 + its length: free bytes equal to the account are no room.
  EXPECT_EQ(send(pipe, "%r", out.size - 28), VTRPC_ERR_ROOM);
  EXPECT_EQ(vtrpc_message_vector_count(), 0) << "freed at the room check";
  // 28 + (size - 29) is size - 1, which fits, so this error comes from a stage after the room
  // check.
  EXPECT_EQ(send(pipe, "%r", out.size - 29), VTRPC_ERR_NO_GATHER) << "one byte more: on to the send";
  const uint32_t message[2] = {7, 8};
  ASSERT_EQ(mpipe_send(pipe, message, sizeof message), int(sizeof message));
  // The properties are a snapshot and must be read again after the send. The limits below use the
  // reported fill, not the message's 8 bytes, so they hold whatever the queue adds to a message.
  ASSERT_EQ(mqueue_get_properties(pipe->out_queue, &out), 0);
  ASSERT_GT(out.used, 0u);
  EXPECT_EQ(send(pipe, "%r", out.size - out.used - 28), VTRPC_ERR_ROOM);
  EXPECT_EQ(send(pipe, "%r", out.size - out.used - 29), VTRPC_ERR_NO_GATHER);
  EXPECT_EQ(vtrpc_message_vector_count(), 0);
  // The format is refused before the queue is looked at; no pipe is no valid queue.
  EXPECT_EQ(send(pipe, "%x", 0), VTRPC_ERR_FORMAT);
  EXPECT_EQ(send(nullptr, "%x", 0), VTRPC_ERR_FORMAT);
  EXPECT_EQ(send(nullptr, "%r", 4), MQUEUE_BAD_HEADER);
  EXPECT_EQ(vtrpc_message_vector_count(), 0);
  mpipe_destroy(pipe);
}

TEST(Vt3615Platform, DISABLED_ReallocChild) {
  msg_debug_hook_set(print_message);
  void* p = vtrpc_xrealloc(nullptr, 64);
  ASSERT_NE(p, nullptr);
  std::fprintf(stderr, "grown\n");
  // Asks for 1 TiB, which is expected to fail. If the call returned, the child would exit with 0
  // and the parent's check for 1 would fail.
  vtrpc_xrealloc(p, size_t{1} << 40);
  std::exit(0);
}

TEST(Vt3615Platform, ReallocThatFailsEndsTheApplication) {
  const ktest::ChildResult c = ktest::run_disabled_test("Vt3615Platform.DISABLED_ReallocChild");
  EXPECT_EQ(c.exit_code, 1) << c.err;
  EXPECT_TRUE(has(c.err, "grown\nmsg 3 0 0  out of memory during remote procedure call (realloc) ")) << c.err;
}

}  // namespace
