// The run-time layer (exit handler tables, exit, _Exit, abort, the assertion report), the
// background check (stack and stop), the once-only initialisations and the small
// services of the start-up. Every way out of the application halts or parks: those cases
// run in fresh board processes that ask for the stop first, so that the halted board ends
// (status 73) and the parked one answers (status 0).
#include <gtest/gtest.h>

#include <alloca.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crt0_c.h"
#include "init3626.h"
#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vtvcm.h"
#include "zpr_base.h"
#include "zpr_linux.h"
#include "zpr_sim_board.h"

namespace {

// Writes straight to descriptor 2, with no stdio buffer in between, because the calling process
// may halt right afterwards and buffered text would be lost to the parent that searches it.
void say(const char* what) {
  ssize_t w = write(2, what, strlen(what));
  (void)w;
}

void ask_for_the_stop() { *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = VT3626_STOP_REQUEST; }

// ---- exit handler tables -------------------------------------------------------------------

void record_atexit(int n) {
  char line[32];
  snprintf(line, sizeof line, "<atexit %d>\n", n);
  say(line);
}

// An atexit handler takes no argument, so the number is built into the function: each N gives a
// separate handler that can name itself in the output.
template <int N>
void atexit_handler() {
  record_atexit(N);
}

// The argument is not an address but the registration number cast to a pointer. The angle brackets
// let marks() pick these lines out of the board's other messages.
void cxa_handler(void* argument, int status) {
  char line[48];
  snprintf(line, sizeof line, "<cxa %d status %d>\n", static_cast<int>(reinterpret_cast<std::intptr_t>(argument)),
           status);
  say(line);
  // The third registered exits again: the rest runs with its status.
  if (reinterpret_cast<std::intptr_t>(argument) == 3) vt_exit(9);
}

// Fills both tables to the brim, ten plain handlers and 32 with an argument, and checks how each
// refuses one more: vt_atexit with 1, vt_cxa_atexit with -1.
void register_all() {
  EXPECT_EQ(vt_atexit(atexit_handler<0>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<1>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<2>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<3>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<4>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<5>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<6>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<7>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<8>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<9>), 0);
  EXPECT_EQ(vt_atexit(atexit_handler<10>), 1);  // the eleventh is refused
  for (std::intptr_t i = 0; i < 32; ++i) EXPECT_EQ(vt_cxa_atexit(cxa_handler, reinterpret_cast<void*>(i), nullptr), 0);
  EXPECT_EQ(vt_cxa_atexit(cxa_handler, reinterpret_cast<void*>(99), nullptr), -1);
  EXPECT_EQ(vt_cxa_atexit(nullptr, nullptr, nullptr), -1);
}

TEST(RuntimeChild, DISABLED_Exit) {
  ktest_boot();
  register_all();
  ask_for_the_stop();
  // Does not return, so the child prints no result of its own; the parent judges it by exit status
  // and marks.
  vt_exit(5);
}

TEST(RuntimeChild, DISABLED_UnderscoreExit) {
  ktest_boot();
  register_all();
  ask_for_the_stop();
  // Unlike the standard _Exit, this one runs the registered handlers too: the parent expects as
  // many marks as from vt_exit.
  vt_Exit(6);
}

// Collects the text between each '<' and the next '>', in order of output: "<cxa 31 status 5>"
// becomes "cxa 31 status 5". An opening bracket without a closing one ends the search.
std::vector<std::string> marks(const std::string& out) {
  std::vector<std::string> v;
  for (std::size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
    std::size_t end = out.find('>', at);
    if (end == std::string::npos) break;
    v.push_back(out.substr(at + 1, end - at - 1));
  }
  return v;
}

// Handler 3 prints its mark with the old status before it calls vt_exit(9), so the change shows
// from handler 2 on. No handler runs twice: 29 + 3 + 10 = 42 marks in all.
std::vector<std::string> expected_order(int status) {
  std::vector<std::string> v;
  for (int i = 31; i >= 3; --i) v.push_back("cxa " + std::to_string(i) + " status " + std::to_string(status));
  for (int i = 2; i >= 0; --i) v.push_back("cxa " + std::to_string(i) + " status 9");
  for (int i = 9; i >= 0; --i) v.push_back("atexit " + std::to_string(i));
  return v;
}

TEST(Runtime, ExitRunsTheTablesNewestFirstThenReportsAndHalts) {
  ktest::ChildResult r = ktest::run_disabled_test("RuntimeChild.DISABLED_Exit");
  EXPECT_EQ(r.exit_code, SIM_EXIT_HALTED) << r.err;
  EXPECT_EQ(marks(r.err), expected_order(5));
  EXPECT_NE(r.err.find("__cxa_atexit: table now contains 32 entries"), std::string::npos);
  EXPECT_NE(r.err.find("__cxa_atexit call: fcn* 0x"), std::string::npos);
  // The nested exit reports first, with its status, after the rest of the handlers.
  EXPECT_NE(r.err.find("error (0, 0):  program called exit() with status 9"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("EXIT: program called exit() with status 9"), std::string::npos) << r.err;

  ktest::ChildResult u = ktest::run_disabled_test("RuntimeChild.DISABLED_UnderscoreExit");
  EXPECT_EQ(u.exit_code, SIM_EXIT_HALTED) << u.err;
  EXPECT_EQ(marks(u.err).size(), expected_order(6).size());
  // The first mark carries the status given to vt_Exit, before the nested exit replaces it with 9.
  EXPECT_EQ(marks(u.err).front(), "cxa 31 status 6");
}

TEST(RuntimeChild, DISABLED_Abort) {
  ktest_boot();
  // Registered only so that the parent can tell from the missing mark that an abort runs no
  // handlers.
  EXPECT_EQ(vt_atexit(atexit_handler<0>), 0);
  ask_for_the_stop();
  vt_abort();
}

TEST(RuntimeChild, DISABLED_Assert) {
  ktest_boot();
  ask_for_the_stop();
  vt_assert("count > 0", "frame.c", 42, "mbi_step");
}

TEST(Runtime, AbortAndAssertionHaltWithoutHandlers) {
  ktest::ChildResult a = ktest::run_disabled_test("RuntimeChild.DISABLED_Abort");
  EXPECT_EQ(a.exit_code, SIM_EXIT_HALTED) << a.err;
  EXPECT_NE(a.err.find("error (0, 0):  real-time application aborted"), std::string::npos) << a.err;
  EXPECT_TRUE(marks(a.err).empty()) << a.err;

  ktest::ChildResult b = ktest::run_disabled_test("RuntimeChild.DISABLED_Assert");
  EXPECT_EQ(b.exit_code, SIM_EXIT_HALTED) << b.err;
  EXPECT_NE(b.err.find("error (0, 0):  assertion 'count > 0' failed "), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("error (0, 0):   in function 'mbi_step' of file 'frame.c' at line 42"), std::string::npos)
      << b.err;
}

// ---- background check ----------------------------------------------------------------------

TEST(BackgroundCheck, OtherValuesInTheStopWordAreLeftAlone) {
  ktest_boot();
  vInitStackCheck();
  // Only the exact stop request may have an effect. Each of these must come back unchanged with
  // result 0, as the word is shared and another value in it is not the check's to clear.
  for (std::uint32_t v : {0u, 1u, 0x69233D27u, 0x444F4E45u, 0xFFFFFFFFu}) {
    *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = v;
    EXPECT_EQ(kthread_service_func(), 0);
    EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_STOP_WORD), v);
  }
  *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = 0;
}

// Another stack (a coroutine's, the interrupt stack) is not the background stack: the
// check does not count its depth.
ucontext_t main_context, side_context;
// Starts at -1, so that a 0 shows the check really ran on the side stack and returned.
int side_result = -1;
void on_side_stack() { side_result = kthread_service_func(); }

TEST(BackgroundCheck, OnlyTheBackgroundStackIsChecked) {
  ktest_boot();
  vInitStackCheck();
  // Static storage lies apart from the thread's own stack, so a check that merely compared the
  // stack pointer with the background limit could misjudge it.
  static std::uint8_t stack[256 * 1024];
  getcontext(&side_context);
  side_context.uc_stack.ss_sp = stack;
  side_context.uc_stack.ss_size = sizeof stack;
  // Where control goes when on_side_stack returns; with a null link the thread would end there.
  // swapcontext fills main_context, so the test goes on right after that call.
  side_context.uc_link = &main_context;
  makecontext(&side_context, on_side_stack, 0);
  swapcontext(&main_context, &side_context);
  EXPECT_EQ(side_result, 0);
  EXPECT_GT(vt3626_stack_top(), vt3626_stack_limit());
}

// Takes enough stack to end 64 KB below the limit: with the frame 1024 KB above it, need is 1088
// KB. It must not be inlined, since the size is worked out from its own frame address.
__attribute__((noinline)) void deep_call() {
  std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::size_t need = here - vt3626_stack_limit() + 64 * 1024;
  volatile char* low = static_cast<volatile char*>(alloca(need));
  low[0] = 1;  // the stack grows down to here
  // Called while the block from alloca is still held, so the check runs with the stack pointer
  // already below the limit.
  kthread_service_func();
  say("<returned>");
}

TEST(RuntimeChild, DISABLED_StackOverflow) {
  ktest_boot();
  vInitStackCheck();
  // With a huge or unlimited stack, deep_call would have to claim all of it, so the case is
  // skipped above 64 MB.
  if (vt3626_stack_top() - vt3626_stack_limit() > 64u * 1024 * 1024) GTEST_SKIP() << "stack without a usable limit";
  ask_for_the_stop();  // the overflow comes first, and halts
  deep_call();
}

TEST(BackgroundCheck, DeepBackgroundStackIsReportedAndHalts) {
  ktest::ChildResult r = ktest::run_disabled_test("RuntimeChild.DISABLED_StackOverflow");
  // A skip in the child is passed on as a skip here; otherwise the missing halt would count as a
  // failure.
  if (r.err.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.exit_code, SIM_EXIT_HALTED) << r.err;
  EXPECT_NE(r.err.find("error (0, 0):  *** background stack overflow (stacksize 8K) ***"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error (0, 0):   CPU = 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error (0, 0):   begin of stack = 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error (0, 0):   current stack pointer = 0x"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("<returned>"), std::string::npos) << r.err;
}

// ---- once-only initialisations ----------------------------------------------------------------

std::uint32_t entries() { return vcm_header()->entry_count; }

// Does without ktest_boot, because the initialisations are themselves under test and have to be
// made here for the first time, in this order: interrupts off, interrupt handling, pre-main, then
// vt3626_init.
TEST(RuntimeChild, DISABLED_InitialisedOnce) {
  sim_irq_disable();
  vt3626_debug = 1;
  ASSERT_EQ(vt3626_init_interrupt_handling(), 0);
  vt3626_pre_main_init();
  ASSERT_NE(vcm_module_find(VCM_ID_TORLIB, nullptr), nullptr);
  // Begins after the first pre-main call, so the "Only the first" message found below must come
  // from the second.
  ktest::MessageCapture capture;
  std::uint32_t after_pre_main = entries();
  vt3626_pre_main_init();
  EXPECT_EQ(entries(), after_pre_main);
  EXPECT_TRUE(
      capture.contains(1, 5, 0, "vt3626_pre_main_init(): Only the first of multiple calls was actually performed."));
  EXPECT_EQ(vt3626_init(), 0);
  EXPECT_TRUE(capture.contains(1, 5, 0, "Host services initialized."));
  EXPECT_TRUE(capture.contains(1, 5, 0, "Exit handler initialized."));
  EXPECT_TRUE(capture.contains(1, 5, 0, "Inizializing XPB-basetable array..."));
  EXPECT_TRUE(capture.contains(1, 5, 0, "Event Logging module initialized."));
  EXPECT_TRUE(capture.contains(1, 5, 0, "VT3626 initialization completed."));
  std::uint32_t after_init = entries();
  std::uint32_t changes =
      *static_cast<volatile std::uint32_t*>(vcm_memory_ptr_get(vcm_module_find(VCM_ID_REGISTRY, nullptr)));
  // Quietly (a message counts as a registry change too): nothing changes at all.
  vt3626_debug = 0;
  // The first call returned 0, a repeated one returns 1. With messages off, both the entry count
  // and the registry's change word must stay as they were.
  EXPECT_EQ(vt3626_init(), 1);
  EXPECT_EQ(entries(), after_init);
  EXPECT_EQ(*static_cast<volatile std::uint32_t*>(vcm_memory_ptr_get(vcm_module_find(VCM_ID_REGISTRY, nullptr))),
            changes);
  // With messages on, the repeat announces itself, so only the number of entries is compared this
  // time.
  vt3626_debug = 1;
  EXPECT_EQ(vt3626_init(), 1);
  EXPECT_TRUE(capture.contains(1, 5, 0, "vt3626_init(): Only the first of multiple calls was actually performed."));
  EXPECT_EQ(entries(), after_init);
  EXPECT_EQ(vcm_module_status_get(vcm_module_find(VCM_ID_TORLIB, nullptr)), 1u);
  EXPECT_EQ(sim_reg_read32(0x10000018u) & 0x20u, 0u);
}

TEST(Initialisation, SecondCallsChangeNothing) {
  ktest::ChildResult r = ktest::run_disabled_test("RuntimeChild.DISABLED_InitialisedOnce");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The OK line shows that the child test ran to its end; status 0 alone would not, as a parked
  // board also answers with it.
  EXPECT_NE(r.err.find("[       OK ]"), std::string::npos) << r.err;
}

// ---- small services ------------------------------------------------------------------------------

TEST(Services, CacheLoadStaysInsideTheImageAndTheCache) {
  ktest_boot();
  const std::uintptr_t start = sim_module_start(), end = start + __this_module.size;
  ASSERT_GT(__this_module.size, 0u);
  // Outside the image: unchanged.
  EXPECT_EQ(vt3626_cache_load(0x00400000u, 64), 0x00400000u);
  // The end address is the first byte past the image and so already counts as outside.
  EXPECT_EQ(vt3626_cache_load(end, 64), end);
  // Inside: the block, cut at the image's end and at 1 MB on this (second-generation) board.
  EXPECT_EQ(vt3626_cache_load(start, 256), start + 256);
  std::uintptr_t near_end = end - 100;
  // Only 100 bytes are left of the 4096 asked for. The length is rounded down to a multiple of
  // four, which 100 already is, so the result is the image's end.
  EXPECT_EQ(vt3626_cache_load(near_end, 4096), near_end + ((end - near_end) & ~std::uintptr_t{3}));
  std::uintptr_t expect = start + std::min<std::uintptr_t>(end - start, 0x100000u);
  // The largest size is cut to the image or 1 MB, whichever is less, and then to whole words: an
  // image of 0x2345 bytes would give start + 0x2344.
  EXPECT_EQ(vt3626_cache_load(start, 0xFFFFFFFFu), start + ((expect - start) & ~std::uintptr_t{3}));
}

TEST(Services, SlaveBootAndPageDirectory) {
  ktest_boot();
  *vt3626_cfg_word(VT3626_CFG_SLAVE_BOOT_FLAG) = 1;
  vt3626_slv_boot_finished();
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_SLAVE_BOOT_WORD), 0x07FF0078u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_SLAVE_BOOT_FLAG), 0u);
  // Each directory entry covers 4 MB, so the address is the index times 0x400000: 0x300 gives
  // 0xC0000000, printed with its index in decimal as 768.
  print_pde(0x300);  // 0xC0000000: nothing there
  EXPECT_STREQ(sim_printk_last(), "PDE[768] 0xC0000000: empty\n");
  print_pde(2);  // 0x00800000: global memory
  EXPECT_STREQ(sim_printk_last(), "PDE[2] 0x00800000: 4 MB page\n");
}

// ---- configured firmware --------------------------------------------------------------------------

TEST(RuntimeChild, DISABLED_Nothing) {}

// The child test is empty on purpose: the settings are judged while its process starts up, so
// status 70 must come before any test matters.
TEST(Firmware, MalformedSettingsEndTheBoardBeforeItsImage) {
  struct Case {
    const char* key;
    const char* value;
  };
  // The version strings fail in different ways: a part that is no number, nothing after the colon,
  // and a part above 255.
  const Case cases[] = {{"ZPR_FW_VERSION", "2.x"}, {"ZPR_FW_VERSION", "2.3.0:"}, {"ZPR_FW_VERSION", "2.256.0"},
                        {"ZPR_FW_LOCATION", "-1"}, {"ZPR_FW_BOARD_GEN", "3"},    {"ZPR_FW_DATA", "some"},
                        {"ZPR_FW_SERIAL", "12ab"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    setenv(c.key, c.value, 1);
    ktest::ChildResult r = ktest::run_disabled_test("RuntimeChild.DISABLED_Nothing");
    // Removed before the next case, so that each child inherits one bad setting and the message
    // can be matched to its key.
    unsetenv(c.key);
    EXPECT_EQ(r.exit_code, 70) << r.err;
    EXPECT_NE(r.err.find(std::string(c.key) + "=\"" + c.value + "\" is not a valid setting"), std::string::npos)
        << r.err;
  }
  // The counterpart to the table: a well-formed version with a number after the colon lets the
  // same empty test pass.
  setenv("ZPR_FW_VERSION", "2.2.9:11", 1);
  ktest::ChildResult ok = ktest::run_disabled_test("RuntimeChild.DISABLED_Nothing");
  unsetenv("ZPR_FW_VERSION");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// Looks at this process itself, not at a child, so the expected values hold only when it was
// started without firmware settings that change them.
TEST(Firmware, ConfiguredWordsReachTheConfigurationBlock) {
  // This process's own firmware ran with the defaults.
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER), 362601u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_APPLICATION_LOCATION), 2u);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_MAX_TEMPERATURE), 90u);
  const vcm_module_descriptor_struct* fw = vcm_module_find(VCM_ID_FIRMWARE, nullptr);
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->version_word, 0x0204000Fu);
}

}  // namespace
