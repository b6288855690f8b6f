// Coroutines: creation limits, restart on return, suspend and resume with values,
// deletion of a suspended coroutine, leaving for good, and the exit helper's stack.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "child_process.hpp"
#include "coro.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;  // no guard pages: ASan checks stacks itself
#else
constexpr bool kAsan = false;
#endif

intptr_t as_int(void* v) { return reinterpret_cast<intptr_t>(v); }
void* as_ptr(intptr_t v) { return reinterpret_cast<void*>(v); }

struct SizeCase {
  size_t size;
  bool own_stack;
  bool created;
  size_t owned;
};

unsigned char caller_stack[8192] __attribute__((aligned(16)));

void* ret_zero(void*) { return nullptr; }

TEST(Coro, CreationLimits) {
  const SizeCase cases[] = {
      {127, false, false, 0},
      {128, false, true, 4064},
      {4096, false, true, 4064},
      {4097, false, true, 8160},
      {STACK_SIZE, false, true, 524256},
      {127, true, false, 0},
      {200, true, false, 0},  // cannot hold the record, the first frame and a stack
      {sizeof caller_stack, true, true, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << (c.own_stack ? " caller's stack" : ""));
    coroutine* co = co_create(ret_zero, c.own_stack ? caller_stack : nullptr, c.size);
    ASSERT_EQ(co != nullptr, c.created);
    if (!co) continue;
    EXPECT_EQ(co->owned_bytes, c.owned);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(co) % 16, 0u);
    EXPECT_EQ(co->caller, nullptr);
    EXPECT_EQ(co->resume_target, nullptr);
    EXPECT_EQ(co->user_data, nullptr);
    if (c.own_stack) {
      EXPECT_LE(reinterpret_cast<unsigned char*>(co) + sizeof *co, caller_stack + sizeof caller_stack);
    }
    // A full-size stack carries a guard page below its usable part.
    if (c.size == STACK_SIZE && !kAsan) {
      EXPECT_NE(co->guard, nullptr);
      EXPECT_GE(co_stack_usable(co), size_t{STACK_SIZE - 3 * 4096});
    }
    EXPECT_EQ(as_int(co_call(co, nullptr)), 0);
    co_delete(co);
  }
}

std::vector<intptr_t> seen;
void* record_and_return(void* v) {
  seen.push_back(as_int(v));
  return as_ptr(as_int(v) * 10);
}

TEST(Coro, ReturningFunctionStartsAgainWithTheNewValue) {
  seen.clear();
  coroutine* co = co_create(record_and_return, nullptr, STACK_SIZE);
  ASSERT_NE(co, nullptr);
  EXPECT_EQ(as_int(co_call(co, as_ptr(1))), 10);
  EXPECT_EQ(as_int(co_call(co, as_ptr(2))), 20);
  EXPECT_EQ(as_int(co_call(co, as_ptr(3))), 30);
  EXPECT_EQ(seen, (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_FALSE(co_in_function(co));
  EXPECT_EQ(co->caller, &co_main);
  EXPECT_EQ(co_current, &co_main);
  co_delete(co);
}

void* suspend_42(void* v) {
  intptr_t first = as_int(v);
  intptr_t second = as_int(co_resume(as_ptr(42)));
  return as_ptr(first * 100 + second);
}

TEST(Coro, SuspendWith42AndContinueWithTheNewValue) {
  coroutine* co = co_create(suspend_42, nullptr, STACK_SIZE);
  ASSERT_NE(co, nullptr);
  EXPECT_EQ(as_int(co_call(co, as_ptr(3))), 42);
  EXPECT_TRUE(co_in_function(co));
  EXPECT_EQ(as_int(co_call(co, as_ptr(7))), 307);
  EXPECT_FALSE(co_in_function(co));
  // and again from the start
  EXPECT_EQ(as_int(co_call(co, as_ptr(5))), 42);
  EXPECT_EQ(as_int(co_call(co, as_ptr(1))), 501);
  co_delete(co);
}

coroutine* inner;
void* inner_fn(void* v) { return as_ptr(as_int(co_resume(as_ptr(as_int(v) + 1))) + 1); }
void* outer_fn(void* v) {
  // A nested call: the inner coroutine's resume target is this one, not the base.
  intptr_t a = as_int(co_call(inner, v));
  intptr_t b = as_int(co_call(inner, as_ptr(a * 2)));
  return as_ptr(b);
}

TEST(Coro, NestedCallsResumeTheirOwnCaller) {
  inner = co_create(inner_fn, nullptr, STACK_SIZE);
  coroutine* outer = co_create(outer_fn, nullptr, STACK_SIZE);
  ASSERT_TRUE(inner && outer);
  EXPECT_EQ(as_int(co_call(outer, as_ptr(10))), 23);  // 10+1=11, 22, 22+1=23
  EXPECT_EQ(inner->resume_target, outer);
  co_delete(inner);
  co_delete(outer);
}

// Floating-point control state belongs to each context.
void* change_rounding(void*) {
  unsigned mx = 0x1F80u | (3u << 13);  // round toward zero
  __builtin_ia32_ldmxcsr(mx);
  co_resume(nullptr);
  return as_ptr(__builtin_ia32_stmxcsr());
}

TEST(Coro, FloatingPointControlWordsStayWithTheirContext) {
  unsigned before = __builtin_ia32_stmxcsr();
  coroutine* co = co_create(change_rounding, nullptr, STACK_SIZE);
  co_call(co, nullptr);
  EXPECT_EQ(__builtin_ia32_stmxcsr(), before);
  EXPECT_EQ(as_int(co_call(co, nullptr)) & (3 << 13), 3 << 13);
  co_delete(co);
}

int unwound;
void* suspends_until_cancelled(void*) {
  for (;;) {
    co_resume(as_ptr(42));
    if (co_cancelled(co_current)) {
      ++unwound;
      return nullptr;
    }
  }
}

TEST(Coro, DeletingASuspendedCoroutineUnwindsItsFunctionFirst) {
  unwound = 0;
  coroutine* co = co_create(suspends_until_cancelled, nullptr, STACK_SIZE);
  EXPECT_EQ(as_int(co_call(co, nullptr)), 42);
  EXPECT_EQ(as_int(co_call(co, nullptr)), 42);
  co_delete(co);
  EXPECT_EQ(unwound, 1);
  EXPECT_EQ(co_current, &co_main);
}

coroutine* exit_target;
void* exits_to_target(void* v) { co_exit_to(exit_target, as_ptr(as_int(v) + 5)); }
void* target_fn(void* v) {
  for (;;) v = co_resume(as_ptr(as_int(v) * 2));
}
coroutine* exiting;
void* exiter(void* v) { co_exit(as_ptr(as_int(v) + 1)); }

TEST(Coro, ExitDeletesTheCoroutineAndEntersTheTarget) {
  exiting = co_create(exiter, nullptr, STACK_SIZE);
  ASSERT_NE(exiting, nullptr);
  // co_exit goes back to the resume target (the base) with the value.
  EXPECT_EQ(as_int(co_call(exiting, as_ptr(41))), 42);
  const coroutine* helper = co_exit_helper();
  ASSERT_NE(helper, nullptr);
  // The helper's stack never takes an interrupt; what its own work needs is small.
  size_t used = co_stack_usable(helper) - co_stack_untouched(helper);
  EXPECT_LT(used, co_stack_usable(helper) / 2) << "exit helper used " << used << " bytes";
  RecordProperty("exit_helper_stack_used", static_cast<int>(used));
}

// Bodies run only inside the child process that CoroHalts starts.
TEST(CoroHaltChild, DeleteRunning) {
  if (!zpr_test::in_child()) GTEST_SKIP();
  coroutine* co = co_create(
      [](void*) -> void* {
        co_delete(co_current);
        return nullptr;
      },
      nullptr, STACK_SIZE);
  co_call(co, nullptr);
}

TEST(CoroHaltChild, ResumeIntoExitHelper) {
  if (!zpr_test::in_child()) GTEST_SKIP();
  // A coroutine entered by the exit helper has it as caller; resuming to it is an error.
  exit_target = co_create(target_fn, nullptr, STACK_SIZE);
  coroutine* co = co_create(exits_to_target, nullptr, STACK_SIZE);
  co_call(co, as_ptr(1));
}

TEST(CoroHalts, MisuseEndsTheProgramWithItsMessage) {
  if (zpr_test::in_child()) GTEST_SKIP();
  const std::pair<const char*, const char*> cases[] = {
      {"CoroHaltChild.DeleteRunning", "coroutine deletes itself"},
      {"CoroHaltChild.ResumeIntoExitHelper", "resume to deleted coroutine"},
  };
  for (const auto& [name, text] : cases) {
    zpr_test::ChildEnd end = zpr_test::run_child_test(name);
    EXPECT_TRUE(end.signalled(SIGABRT)) << name << ": status " << end.status << "\n" << end.err;
    EXPECT_NE(end.err.find(text), std::string::npos) << name << ": " << end.err;
  }
}

}  // namespace
