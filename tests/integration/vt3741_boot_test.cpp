// A VT3741 board process on the stepped clock, its configuration section filled by the
// firmware stand-in from a unit description and seen from a host process through its
// memory object: the progress codes of the start-up, the program's end and heaps by the
// application's location, the stack at the top of local RAM, the cache preload by revision,
// the start-up breakpoint keyword, the memory checks' stop codes held until the host stops
// the unit, and the machine-check stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_vt3741_abi.h"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;

// The condition is tested before the deadline, also after the last sleep, so it is evaluated at
// least once even with a limit of 0 and a late success still counts. Since it runs every 2 ms or
// so, a condition may also do work, such as stepping the clock.
bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One unit: the board process with its description, its log and its memory mapped.
class Vt3741Unit {
 public:
  // The unit started alone with its description in ZPR_VT3741, or under the launcher with
  // the description's items (-u) when `launcher` is set.
  explicit Vt3741Unit(const std::string& tag, const std::string& description, const std::string& mode = "",
                      const std::vector<std::string>& launcher = {})
      : name_(zpr::test::boardName("b" + tag)), log_("/tmp/zpr_" + name_ + ".log") {
    // The stepped clock holds for both ways of starting. The board's name and description go into
    // the environment only without a launcher; with one, the name goes in as -b and each item as
    // its own -u.
    std::vector<std::string> env = {"ZPR_CLOCK=stepped"};
    if (launcher.empty()) env.insert(env.end(), {"ZPR_BOARD=" + name_, "ZPR_VT3741=" + description});
    if (!mode.empty()) env.push_back("VT3741_IMAGE=" + mode);
    // The test's own environment is passed on, except for the two variables that would name
    // another board or description, so an inherited value can't compete with this unit's.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPR_BOARD=", 10) != 0 && std::strncmp(*e, "ZPR_VT3741=", 11) != 0) env.emplace_back(*e);
    std::vector<std::string> args = {ZPR_VT3741_IMAGE};
    if (!launcher.empty()) {
      args = {ZPR_BOARD_LAUNCHER, "-b", name_};
      for (const auto& i : launcher) args.insert(args.end(), {"-u", i});
      args.insert(args.end(), {"--", ZPR_VT3741_IMAGE});
    }
    std::string image = args[0];
    // These arrays point into the strings of args and env, so neither vector may change between
    // here and the spawn. Both lists end with a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 goes to the log file, truncated at each start; log() therefore shows the
    // standard error of this process alone.
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After a failed spawn pid_ is set to 0, which reaped() takes as ended, so the wait below
    // returns at once instead of running its 30 s.
    if (posix_spawn(&pid_, image.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // Waits for the memory object or for the process's end, whichever comes first. map() is tried
    // first in each round, so an object that exists is found even if its process has already
    // ended; a unit that never made one leaves mapped() false.
    within([&] { return map() || reaped(); }, 30s);
  }
  ~Vt3741Unit() {
    // The guard matters: kill() with pid 0 would signal the test's whole process group. pid_ is 0
    // once the process has been reaped.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!exited(20s)) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    }
    if (mem_) munmap(mem_, ZPR_VT3626_PHYS_SIZE);
    // The object, the directory entry, the flash image and the log are removed by name whether or
    // not the process did so itself; a name already gone is no error here. A later unit of the
    // same name thus starts without leftovers.
    shm_unlink(("/zpr." + name_).c_str());
    std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / name_).c_str());
    std::remove((zpr::BoardDirectory::runtimeDir() / "flash" / (name_ + ".img")).c_str());
    std::remove(log_.c_str());
  }

  bool mapped() const { return mem_ != nullptr; }
  // The top three address bits are dropped, so 0xA0001000 and 0x00001000 reach the same word. The
  // unit must be mapped and the masked address must lie inside the mapping; neither is checked
  // here. The reference is volatile because another process changes the word.
  volatile std::uint32_t& word(std::uint32_t address) const {
    return *reinterpret_cast<volatile std::uint32_t*>(mem_ + (address & 0x1FFFFFFFu));
  }
  const zpr_vt3741_cfg& cfg() const { return *reinterpret_cast<const zpr_vt3741_cfg*>(mem_ + ZPR_VT3741_CFG); }
  // The writable way into the configuration section, by byte offset; cfg() gives the same bytes as
  // a read-only structure.
  volatile std::uint32_t& cfg_word(std::uint32_t offset) const { return word(ZPR_VT3741_CFG + offset); }
  // Looked up in the image file, not in the running process, so it also works before a unit
  // exists. An unknown name gives 0, and at() would then read from address 0.
  std::uint32_t symbol(const char* s) const { return zpr::imageSymbol(ZPR_VT3741_IMAGE, s).value_or(0); }
  std::uint32_t at(const char* s, std::uint32_t index = 0) const { return word(symbol(s) + 4 * index); }
  std::vector<std::uint32_t> trace() const {
    std::vector<std::uint32_t> t;
    // The count is read again in each round, so codes added meanwhile are included; at most 24
    // entries are read whatever the count says.
    for (std::uint32_t i = 0; i < at("vt3741_boot_trace_count") && i < 24; ++i) t.push_back(at("vt3741_boot_trace", i));
    return t;
  }
  bool ran_main() const { return at("image_main_ran") == 1; }
  // The request is written before the doorbell rings, so a woken board finds it. True means that
  // the board acknowledged, not that its process has ended: follow with exited() before asking for
  // code().
  bool stop() {
    word(ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    ring();
    return within([&] { return word(ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD) == ZPR_STOP_ACK; }, 20s);
  }
  // Each call adds one step request and wakes the board; it doesn't wait for the step to be done,
  // so callers poll for the effect.
  void step() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->step_request, 1u, __ATOMIC_SEQ_CST);
    ring();
  }
  bool exited(std::chrono::milliseconds limit) {
    return within([&] { return reaped(); }, limit);
  }
  // Meaningful only after exited() returned true: status_ starts as 0, which reads as exit code 0.
  // A process ended by a signal gives -1.
  int code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Fails quietly while the object doesn't exist yet, so it can be polled. The mapping outlives
  // both the closed descriptor and the board process, which lets tests read the configuration
  // section after the unit has ended.
  bool map() {
    int fd = shm_open(("/zpr." + name_).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    mem_ = static_cast<std::uint8_t*>(p);
    return true;
  }
  // Collects the exit status once and then clears pid_, so later calls answer true without another
  // waitpid(). With WNOHANG a running process gives 0, which differs from pid_ and counts as not
  // ended.
  bool reaped() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }
  // The counter changes before the wake, so a board about to sleep on the old value returns at
  // once instead of missing the ring. The futex call is the shared kind, without the private flag,
  // because the sleeper is in another process.
  void ring() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
  }

  std::string name_, log_;
  pid_t pid_ = 0;
  int status_ = 0;
  std::uint8_t* mem_ = nullptr;
};

// The complete trace of a start-up that reaches main; its last code, 22, is also what stays in
// comm_flag.
const std::vector<std::uint32_t> kRanThrough = {0, 14, 15, 16, 17, 18, 19, 20, 21, 22};

TEST(Vt3741Boot, ProgressCodesStackHeapsAndPreloadForATableOfUnits) {
  struct Row {
    const char* tag;
    std::string description;
    std::uint32_t local, program_end, preloads;
  };
  // With sel_flag=2 the expected program end lies 0x2000 below end_of_prog (0x700000 gives
  // 0x6FE000); with sel_flag=1 it is unchanged. Of the first two rows, revision 8 preloads the
  // cache and revision 7 does not.
  const Row rows[] = {
      {"ram", "local_ram_size=0x800000,sel_flag=2,end_of_prog=0x700000,revision=8", 0x800000, 0x6FE000, 1},
      {"fla", "local_ram_size=0x800000,sel_flag=1,end_of_prog=0x700000,revision=7", 0x800000, 0x700000, 0},
      {"big", "local_ram_size=0x1000000,sel_flag=2,end_of_prog=0xD00000,version=1,revision=19", 0x1000000, 0xCFE000, 1},
  };
  // All units are started before the first is checked, so they are up side by side, each under the
  // name made from its tag.
  std::vector<std::unique_ptr<Vt3741Unit>> units;
  for (const Row& r : rows) units.push_back(std::make_unique<Vt3741Unit>(r.tag, r.description));
  for (size_t i = 0; i < units.size(); ++i) {
    const Row& r = rows[i];
    Vt3741Unit& u = *units[i];
    SCOPED_TRACE(r.tag);
    ASSERT_TRUE(u.mapped()) << u.log();
    ASSERT_TRUE(within([&] { return u.ran_main(); }, 30s)) << u.log();
    EXPECT_EQ(u.trace(), kRanThrough);
    EXPECT_EQ(u.cfg().comm_flag, 22u);
    EXPECT_EQ(u.cfg().end_of_prog, r.program_end);
    // For the first row: 0x6FE000 + 16 gives a heap start of 0x6FE010, and adding 0xFFFF and
    // rounding down to 16 gives a heap end of 0x70E000.
    EXPECT_EQ(u.at("_VT_HEAP_START"), (r.program_end + 16) & ~15u);
    EXPECT_EQ(u.at("_VT_HEAP_END"), (u.at("_VT_HEAP_START") + 0xFFFF) & ~15u);
    // With 0x800000 bytes of local RAM the top is 0x7FFFF0, the stack bottom 0x7EFFF0 and the end
    // of the second heap 0x7EFFE0, just under the stack.
    const std::uint32_t top = (r.local - 1) & ~15u;
    EXPECT_EQ(u.at("vt3741_stack_pointer_init"), top);
    EXPECT_EQ(u.at("vt3741_stack_bottom"), (top - 0x10000 + 3) & ~3u);
    EXPECT_EQ(u.at("_HEAP_END"), (top - 0x10000 - 1) & ~15u);
    // The lowest stack word still holds the fill pattern, so the stack has not grown down to it.
    // The 0x10000 bytes of stack are 16384 words, the flush count expected next.
    EXPECT_EQ(u.word(u.at("vt3741_stack_bottom")), ZPR_VT3741_STACK_FILL);
    EXPECT_EQ(u.at("vt3741_cache_flushes"), 16384u) << "one flush per fill word";
    EXPECT_EQ(u.cfg().stacksize, 0x10000u);
    EXPECT_EQ(u.at("vt3741_cache_preloads"), r.preloads);
    const bool newer = zpr_vt3741_is_newer(u.cfg().version, u.cfg().revision);
    // 0x7F0000 for an older processor, 0x5F0000 for a newer one, which gives up a further
    // 0x200000.
    EXPECT_EQ(u.cfg().hostmem_size, 0x800000u - 0x10000u - (newer ? 0x200000u : 0u));
  }
  for (auto& u : units) {
    ASSERT_TRUE(u->stop()) << u->log();
    ASSERT_TRUE(u->exited(20s));
    EXPECT_EQ(u->code(), 0) << u->log();
  }
}

TEST(Vt3741Boot, TheBreakpointKeywordIsConsumedWordByWord) {
  char full[160], third[160];
  std::snprintf(full, sizeof full, "iabr=0x41000,keyword=0x%08X 0x%08X 0x%08X 0x%08X", ZPR_VT3741_KEYWORD_0,
                ZPR_VT3741_KEYWORD_1, ZPR_VT3741_KEYWORD_2, ZPR_VT3741_KEYWORD_3);
  // Only the third word is wrong; the fourth is right again, which shows whether the comparison
  // goes on after a mismatch.
  std::snprintf(third, sizeof third, "iabr=0x41000,keyword=0x%08X 0x%08X 0x12345678 0x%08X", ZPR_VT3741_KEYWORD_0,
                ZPR_VT3741_KEYWORD_1, ZPR_VT3741_KEYWORD_3);
  Vt3741Unit armed("kwa", full), wrong("kwb", third);
  for (Vt3741Unit* u : {&armed, &wrong}) {
    ASSERT_TRUE(u->mapped()) << u->log();
    ASSERT_TRUE(within([&] { return u->ran_main(); }, 30s)) << u->log();
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(armed.cfg().kw_iabr[i], ZPR_VT3741_KEYWORD_CONSUMED);
  // The address 0x41000 with its two lowest bits set.
  EXPECT_EQ(armed.at("vt3741_iabr"), 0x41003u);
  EXPECT_EQ(wrong.cfg().kw_iabr[0], ZPR_VT3741_KEYWORD_CONSUMED);
  EXPECT_EQ(wrong.cfg().kw_iabr[1], ZPR_VT3741_KEYWORD_CONSUMED);
  // Consumption ends at the first mismatch: the wrong word and the correct one behind it keep
  // their values.
  EXPECT_EQ(wrong.cfg().kw_iabr[2], 0x12345678u);
  EXPECT_EQ(wrong.cfg().kw_iabr[3], ZPR_VT3741_KEYWORD_3);
  EXPECT_EQ(wrong.at("vt3741_iabr"), 0u) << "not armed";
  for (Vt3741Unit* u : {&armed, &wrong}) ASSERT_TRUE(u->stop());
}

TEST(Vt3741Boot, MemoryChecksStopWithTheirCodeUntilTheHostStopsTheUnit) {
  struct Row {
    const char* tag;
    std::string description;
    std::uint32_t code;
  };
  // In the first row 0x7F8000 + 0x10000 = 0x808000 passes the end of RAM. In the second the sum,
  // 0x7F0000, fits, but the stack's bottom is at 0x7EFFF0, so the heap would reach into it.
  const Row rows[] = {
      {"lo", "local_ram_size=0x800000,sel_flag=1,end_of_prog=0x7F8000", 242},  // program + 64 KB too large
      {"hp", "local_ram_size=0x800000,sel_flag=1,end_of_prog=0x7E0000", 242},  // fits, but the heaps run into the stack
      {"hs", "local_ram_size=0x800000,hostmem_start=0x3800000", 241},          // beyond global RAM
      {"hb", "local_ram_size=0x800000,hostmem_start=0x2FF0000", 241},          // below it
  };
  std::vector<std::unique_ptr<Vt3741Unit>> units;
  for (const Row& r : rows) units.push_back(std::make_unique<Vt3741Unit>(r.tag, r.description));
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(rows[i].tag);
    Vt3741Unit& u = *units[i];
    ASSERT_TRUE(u.mapped()) << u.log();
    ASSERT_TRUE(within([&] { return u.cfg().comm_flag == rows[i].code; }, 30s)) << u.log();
    // Held: still there, main never reached.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(u.exited(0ms));
    EXPECT_FALSE(u.ran_main());
    EXPECT_EQ(u.cfg().comm_flag, rows[i].code);
    EXPECT_EQ(u.trace().back(), rows[i].code);
  }
  for (auto& u : units) {
    ASSERT_TRUE(u->stop());
    ASSERT_TRUE(u->exited(20s));
    // The exit code after a held stop is 73 for each row; the reason, 241 or 242, is found only in
    // comm_flag and the trace.
    EXPECT_EQ(u->code(), 73);
  }
}

TEST(Vt3741Boot, MachineChecksEndTheUnitWithTheirStopCode) {
  Vt3741Unit watchdog("wd", "local_ram_size=0x800000", "wdt"), hot("mc", "local_ram_size=0x800000", "mcp:1");
  for (Vt3741Unit* u : {&watchdog, &hot}) ASSERT_TRUE(u->mapped()) << u->log();
  ASSERT_TRUE(within([&] { return watchdog.ran_main(); }, 30s)) << watchdog.log();
  // The stepped clock moves to the watchdog's expiry only when the host steps it.
  ASSERT_TRUE(within(
      [&] {
        // One step per poll, then up to 5 ms for the process to end, so the clock isn't driven far
        // ahead of the board.
        watchdog.step();
        return watchdog.exited(5ms);
      },
      30s))
      << watchdog.log();
  EXPECT_EQ(watchdog.code(), 244) << watchdog.log();
  EXPECT_EQ(watchdog.cfg().comm_flag, 244u);
  // This unit ends without a single step from the host. As with the watchdog, its stop code is
  // both the exit code and the last comm_flag.
  ASSERT_TRUE(hot.exited(30s)) << hot.log();
  EXPECT_EQ(hot.code(), 248);
  EXPECT_EQ(hot.cfg().comm_flag, 248u);
  EXPECT_EQ(hot.cfg().overtemp_flag, 2u);
}

}  // namespace

namespace {

TEST(Vt3741Boot, AFaultFillsTheExceptionDumpAndEndsTheApplication) {
  Vt3741Unit u("ex", "local_ram_size=0x800000", "nullstore");
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(u.exited(30s)) << u.log();
  EXPECT_EQ(u.code(), 1) << u.log();
  EXPECT_EQ(u.cfg().except_flag, 2u);
  EXPECT_EQ(u.cfg().exc_dar, 0x10u);
  EXPECT_GE(u.cfg().exc_addr, 0x40000000u) << "an address of the image's text";
  const std::uint32_t sp = u.cfg().register_dump[7];  // the stack pointer's place in the dump
  // The dumped stack pointer must lie within the unit's own stack: above its bottom and no higher
  // than its initial value.
  EXPECT_GT(sp, u.at("vt3741_stack_bottom"));
  EXPECT_LE(sp, u.at("vt3741_stack_pointer_init"));
}

TEST(Vt3741Boot, ALineWithoutAHandlerEndsTheApplicationAsException4) {
  Vt3741Unit u("nl", "local_ram_size=0x800000", "noline");
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(u.exited(30s)) << u.log();
  EXPECT_EQ(u.code(), 1) << u.log();
  EXPECT_EQ(u.cfg().except_flag, 4u);
  // The vector recorded is the number of the line that had no handler, the same 9 that the log
  // names.
  EXPECT_EQ(u.at("vt3741_last_int_vector"), 9u);
  EXPECT_NE(u.log().find("line 9 without a handler"), std::string::npos) << u.log();
}

TEST(Vt3741Boot, DivisionsByZeroTakeTheirKindsWayAndTheUnitGoesOn) {
  Vt3741Unit whole("id", "local_ram_size=0x800000", "intdiv"), fp("fp", "local_ram_size=0x800000", "fpgo");
  for (Vt3741Unit* u : {&whole, &fp}) {
    ASSERT_TRUE(u->mapped()) << u->log();
    // The image sets this word after its division, so the checks below see final values and know
    // that the program continued.
    ASSERT_TRUE(within([&] { return u->at("image_went_on") == 1; }, 30s)) << u->log();
  }
  // As the processor's divide: quotient 0, the remainder the dividend; nothing recorded.
  EXPECT_EQ(whole.at("image_int_quotient"), 0u);
  EXPECT_EQ(whole.at("image_int_remainder"), 7u);
  EXPECT_EQ(whole.cfg().except_flag, 0u);
  // A zero divide under record mode with a user handler: counted, handled, and on.
  EXPECT_EQ(fp.at("image_fp_calls"), 1u);
  EXPECT_EQ(fp.at("image_fp_kind"), 0u);
  EXPECT_EQ(fp.cfg().except_flag, 6u) << "the program exception's number";
  EXPECT_EQ(fp.cfg().exc_summary, 0u) << "kind 0, zero divide";
  // Kind 0 in the summary can't be told from an untouched word; the count of 1 is what shows that
  // the exception was recorded.
  EXPECT_EQ(fp.cfg().exc_counter[0], 1u);
  for (Vt3741Unit* u : {&whole, &fp}) ASSERT_TRUE(u->stop());
}

TEST(Vt3741Boot, TheStartUpBreakpointHaltsUntilTheHostNamesTheNext) {
  // The address is needed before the unit starts, because it is part of the description; the
  // lookup therefore uses the image file. It must be word-aligned, as the two low bits are not
  // part of the address.
  const std::uint32_t target = zpr::imageSymbol(ZPR_VT3741_IMAGE, "image_bp_target").value_or(0);
  ASSERT_NE(target, 0u);
  ASSERT_EQ(target & 3u, 0u);
  char description[192];
  std::snprintf(description, sizeof description,
                "local_ram_size=0x800000,iabr=0x%08X,keyword=0x%08X 0x%08X 0x%08X 0x%08X", target, ZPR_VT3741_KEYWORD_0,
                ZPR_VT3741_KEYWORD_1, ZPR_VT3741_KEYWORD_2, ZPR_VT3741_KEYWORD_3);
  Vt3741Unit u("bp", description, "breakpoint");
  ASSERT_TRUE(u.mapped()) << u.log();
  // Each poll steps the clock, since the unit doesn't advance by itself. A halt shows as exception
  // flag 14 together with an iabr that the board has set back to 0.
  auto halted = [&] {
    u.step();
    return u.cfg().except_flag == 14u && u.cfg().iabr == 0;
  };
  for (std::uint32_t calls = 0; calls < 3; ++calls) {
    SCOPED_TRACE(calls);
    ASSERT_TRUE(within(halted, 30s)) << u.log();
    EXPECT_EQ(u.cfg().exc_addr, target) << "halted at the breakpoint";
    EXPECT_EQ(u.at("image_bp_calls"), calls) << "before the target's body ran";
    // The flag is cleared before the new address is written, because that address lets the unit go
    // on. In the other order the clear could wipe out the flag of the next halt, and the wait
    // would time out.
    u.cfg_word(offsetof(zpr_vt3741_cfg, except_flag)) = 0;
    u.cfg_word(offsetof(zpr_vt3741_cfg, iabr)) = target;  // once more: one more call, then the halt
  }
  // An address the program never reaches: it runs on.
  ASSERT_TRUE(within(halted, 30s)) << u.log();
  u.cfg_word(offsetof(zpr_vt3741_cfg, except_flag)) = 0;
  // The low bits are masked off to give a word-aligned address, as for the target. With the
  // breakpoint moved there, the call count can rise to 10 without a halt.
  u.cfg_word(offsetof(zpr_vt3741_cfg, iabr)) = u.symbol("null_store") & ~3u;
  ASSERT_TRUE(within(
      [&] {
        u.step();
        return u.at("image_bp_calls") >= 10;
      },
      30s))
      << u.log();
  EXPECT_EQ(u.cfg().except_flag, 0u);
  ASSERT_TRUE(u.stop());
}

TEST(Vt3741Boot, TheLauncherFillsTheSectionFromAUnitDescriptionOrRefusesIt) {
  // The items make the constructor use the launcher, so the empty description is not used. The
  // slot number is the index into each io_config group: slot3's first, third and fifth values turn
  // up at type, map and features plus 3.
  Vt3741Unit u("la", "", "", {"local_ram_size = 0x800000", "serial = 4711", "slot3 = 64 1 0x30 1 8"});
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(within([&] { return u.ran_main(); }, 30s)) << u.log();
  EXPECT_EQ(u.trace(), kRanThrough);
  EXPECT_EQ(u.cfg().serial_nr, 4711u);
  EXPECT_EQ(u.cfg().io_config[ZPR_VT3741_IO_TYPE + 3], 64);
  EXPECT_EQ(u.cfg().io_config[ZPR_VT3741_IO_MAP_LO + 3], 0x30);
  EXPECT_EQ(u.cfg().io_config[ZPR_VT3741_IO_FEATURES + 3], 8);
  EXPECT_EQ(u.at("vt3741_stack_pointer_init"), 0x7FFFF0u);
  ASSERT_TRUE(u.stop());
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0) << u.log();

  // The launcher itself refuses these: exit code 2, the reason in the log and no memory object.
  // The constructor's wait then ends through the process's exit, not through a mapping.
  const struct {
    const char* tag;
    std::vector<std::string> items;
    const char* why;
  } refused[] = {
      {"r1", {"slot0 = 64 1 0x30 1 0", "slot1 = 16 1 0x20 1 0"}, "overlaps"},
      {"r2", {"slot0 = 64 1 0x08 1 0"}, "power-down"},
      {"r3", {"slot0 = 64 1 0x10 1 0", "slot1 = 16 1 0x20 2 0", "slot2 = 16 3 0x40 3 0"}, "access classes"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.tag);
    Vt3741Unit bad(r.tag, "", "", r.items);
    ASSERT_TRUE(bad.exited(20s));
    EXPECT_EQ(bad.code(), 2);
    EXPECT_NE(bad.log().find(r.why), std::string::npos) << bad.log();
    EXPECT_FALSE(bad.mapped());
  }
}

}  // namespace
