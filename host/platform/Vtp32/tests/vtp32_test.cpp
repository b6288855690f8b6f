/*
 * Drives the Vtp32 library from outside, as an application would: load the shared object, fetch an
 * operation by its ordinal, call it through a typed pointer, then compare status and outputs with
 * what a fake board holds. The fixture keeps the bus variant loaded for its whole suite and
 * registers one application per test, while the network tests load their own copies of either
 * variant. All of them share one temporary runtime directory, whose environment variable must be
 * set before a library first opens its registry. Registry, board slots and fault modes outlive a
 * single test, so tests undo what they take. Forked children stand in for other processes and for
 * boards that can be killed.
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_board.hpp"
#include "zpr/board_directory.hpp"
#include "vtp32/vtp32.h"

namespace fs = std::filesystem;
using zpr::test::FakeBoard;

namespace {

// The library keeps its registry in the runtime directory it sees first: one per process.
struct RuntimeDir {
  RuntimeDir() {
    // mkdtemp overwrites the six X in place, so it needs a writable string rather than a literal
    // or a temporary.
    std::string pattern = (fs::temp_directory_path() / "vtp32.XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("ZPR_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() {
    // The error_code form does not throw, which matters in a destructor that runs at process exit;
    // a failed removal just leaves the directory behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

fs::path runtimeDir() {
  // Created on the first call and removed when the process exits normally. Forked children must
  // therefore leave by _exit or a signal, or they would delete the directory under the parent.
  static const RuntimeDir dir;
  return dir.path;
}

class Library {
 public:
  // RTLD_LOCAL keeps the symbols of the bus and network variants apart, since both export the same
  // names and may be loaded together. A failed load throws, so a test never runs on a null handle.
  explicit Library(const char* file) {
    handle_ = ::dlopen((std::string(ZPR_HLIB_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(::dlerror());
    entry_ = reinterpret_cast<Vtp32GetProcAddressFn>(::dlsym(handle_, VTP32_ENTRY_NAME));
  }
  // Function pointers obtained from op or hook must not be called after this, as the code they
  // point to may be unmapped.
  ~Library() { ::dlclose(handle_); }
  // The cast is unchecked: Fn must match the signature of that ordinal. A hidden or unknown
  // ordinal yields null, so tests of absence ask for void* and compare instead of calling.
  template <typename Fn>
  Fn op(int ordinal) const {
    return reinterpret_cast<Fn>(entry_(ordinal));
  }
  // Finds the fault and debug functions, which are exported by name and have no ordinal.
  template <typename Fn>
  Fn hook(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
  Vtp32GetProcAddressFn entry_;
};

// Fixture for the bus variant: the library is loaded once per suite, and app_ is a fresh
// registration for each test. Library state carries over between tests, so registrations, locks
// and fault modes made in a test body have to be undone there.
class Vtp32 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Sets the runtime directory first: the library picks its registry path at its first
    // registration and keeps it from then on.
    runtimeDir();
    lib_ = new Library(VTP32_LIBRARY_BUS);
  }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(op<Vtp32RegisterFn>(1)(&app_, "testapplication", &word_), 0); }
  void TearDown() override {
    // A test whose registration is already gone sets app_ to -1 so that nothing is unregistered
    // here.
    if (app_ > 0) op<Vtp32UnregisterFn>(2)(&app_);
  }
  template <typename Fn>
  static Fn op(int ordinal) {
    return lib_->op<Fn>(ordinal);
  }
  // A fake board in the directory, and its index in the library (an entry of a longer name
  // answers to its first 8 characters).
  std::uint32_t publish(FakeBoard& board, const std::string& type = "VT3626", bool big = false) {
    // The lookup by ordinal 85 rereads the board directory, which is how a board published a
    // moment ago gets its index. A failed lookup leaves the index at 99.
    board.publish(runtimeDir() / "boards", type, big);
    std::uint32_t index = 99;
    EXPECT_EQ(op<Vtp32BoardByNameFn>(85)(app_, board.name().substr(0, VTP32_NAME_CHARS).c_str(), &index), 0);
    return index;
  }

  static Library* lib_;
  std::int32_t app_ = -1;
  std::int32_t word_ = -1;
};
Library* Vtp32::lib_ = nullptr;

TEST_F(Vtp32, RegistersApplicationsFromIndexOne) {
  // Index 0 has to stay unused by applications: the lock owner query answers 0 for a free board,
  // and unregistering sets the caller's index to 0.
  EXPECT_GE(app_, 1);
  EXPECT_EQ(word_, 0);
  // Eight characters and the terminator, exactly what ordinal 80 may write.
  char name[9];
  ASSERT_EQ(op<Vtp32AppNameFn>(80)(app_, app_, name), 0);
  EXPECT_STREQ(name, "testappl");  // cut to 8

  std::int32_t second = -1;
  ASSERT_EQ(op<Vtp32RegisterFn>(1)(&second, "two", nullptr), 0);
  EXPECT_NE(second, app_);
  ASSERT_EQ(op<Vtp32AppNameFn>(80)(app_, second, name), 0);
  EXPECT_STREQ(name, "two");
  ASSERT_EQ(op<Vtp32UnregisterFn>(2)(&second), 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(op<Vtp32AppNameFn>(80)(app_, 7777, name), VTP32_INVALID_CLIENT);
  EXPECT_EQ(op<Vtp32AppFn>(67)(4242), VTP32_INVALID_CLIENT);  // not a registered index

  // Fills the table until registration is refused. The fixture's own application holds one slot,
  // hence the + 1 in the count below.
  std::vector<std::int32_t> many;
  std::int32_t idx = 0, status = 0;
  while ((status = op<Vtp32RegisterFn>(1)(&idx, "filler", nullptr)) == 0) many.push_back(idx);
  EXPECT_EQ(status, VTP32_NO_FREE_HOST_APP_IDX);
  EXPECT_EQ(many.size() + 1, std::size_t{VTP32_MAX_APPS});
  for (auto i : many) EXPECT_GE(i, 1);
  // The table outlives this test; without this the next SetUp would find no free index.
  for (auto& i : many) op<Vtp32UnregisterFn>(2)(&i);
}

TEST_F(Vtp32, RegistrationResetIsReported) {
  // An index that was valid before the reset answers differently from one never handed out, which
  // gives VTP32_INVALID_CLIENT, so an application can tell that it has to register again.
  ASSERT_EQ(lib_->hook<int32_t (*)()>("Vtp32FaultResetRegistrations")(), 0);
  char name[9];
  EXPECT_EQ(op<Vtp32AppNameFn>(80)(app_, app_, name), VTP32_SVC_NET_ERROR);
  EXPECT_EQ(op<Vtp32AppFn>(57)(app_), VTP32_SVC_NET_ERROR);
  app_ = -1;  // nothing left to unregister
}

TEST_F(Vtp32, FindsBoardsByNameAndReportsTheirState) {
  // Three cases in one: a name longer than 8 characters, a big-endian board, and a type the
  // library has no number for.
  FakeBoard board("longboardname"), other("vt41"), odd("odd");
  std::uint32_t index = publish(board);
  std::uint32_t index41 = publish(other, "VT3741", true);
  std::uint32_t oddIndex = publish(odd, "VT9999");
  EXPECT_LT(index, std::uint32_t{VTP32_MAX_BOARDS});
  EXPECT_NE(index, index41);

  std::uint32_t again = 99;
  EXPECT_EQ(op<Vtp32BoardByNameFn>(85)(app_, "longboar", &again), 0);  // names are cut to 8
  EXPECT_EQ(again, index);
  EXPECT_EQ(op<Vtp32BoardByNameFn>(85)(app_, "nosuch", &again), VTP32_BOARD_NOT_PRESENT);

  // Entries of names only their 9th character tells apart (not of boards of ours, which
  // refuse such names): a name is never cut to one that finds another board, and 8
  // characters that two boards answer to find neither. Names of exactly 8 find their own.
  FakeBoard twin1("longname1"), twin2("longname2"), own1("longnam1"), own2("longnam2");
  // Published directly, not through the helper: the helper expects its lookup to succeed, but
  // "longname" is what both twins are cut to and must find neither.
  for (FakeBoard* b : {&twin1, &twin2}) b->publish(runtimeDir() / "boards");
  const std::uint32_t own1Index = publish(own1), own2Index = publish(own2);
  EXPECT_NE(own1Index, own2Index);
  struct {
    const char* name;
    std::int32_t status;
    std::uint32_t index;
  } const lookups[] = {
      {"longname1", VTP32_INVALID_NAME, 0}, {"longname2", VTP32_INVALID_NAME, 0},
      {"longname", VTP32_INVALID_NAME, 0},  {"longboardname", VTP32_INVALID_NAME, 0},
      {"longnam1", VTP32_OK, own1Index},    {"longnam2", VTP32_OK, own2Index},
  };
  for (const auto& l : lookups) {
    // Reset before each lookup to show that a failed one leaves the caller's index untouched.
    again = 99;
    EXPECT_EQ(op<Vtp32BoardByNameFn>(85)(app_, l.name, &again), l.status) << l.name;
    EXPECT_EQ(again, l.status == VTP32_OK ? l.index : 99u) << l.name;
  }

  char name[12];
  ASSERT_EQ(op<Vtp32BoardNameFn>(8)(app_, index, name), 0);
  EXPECT_STREQ(name, "longboar");
  std::uint16_t type = 0;
  ASSERT_EQ(op<Vtp32BoardTypeFn>(12)(app_, index, &type), 0);
  EXPECT_EQ(type, 12);
  ASSERT_EQ(op<Vtp32BoardTypeFn>(12)(app_, index41, &type), 0);
  EXPECT_EQ(type, 9);
  // An unknown type string is reported as an error instead of as type 0.
  EXPECT_EQ(op<Vtp32BoardTypeFn>(12)(app_, oddIndex, &type), VTP32_INVALID_BOARD_TYPE);

  std::int32_t flag = -1;
  ASSERT_EQ(op<Vtp32FlagFn>(VTP32_ORD_BYTE_ORDER)(app_, index, &flag), 0);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(op<Vtp32FlagFn>(VTP32_ORD_BYTE_ORDER)(app_, index41, &flag), 0);
  EXPECT_EQ(flag, 1);

  // Ordinal 15 asks for reset and 17 for running. Both come from the same test of a live process
  // and a running state, so for one board they must be opposite.
  ASSERT_EQ(op<Vtp32FlagFn>(15)(app_, index, &flag), 0);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(op<Vtp32FlagFn>(17)(app_, index, &flag), 0);
  EXPECT_EQ(flag, 1);
  // The process still lives here, so this shows that the state word alone is enough to turn both
  // flags round.
  board.ctl().state = ZPR_SIM_STOPPED;
  ASSERT_EQ(op<Vtp32FlagFn>(15)(app_, index, &flag), 0);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(op<Vtp32FlagFn>(17)(app_, index, &flag), 0);
  EXPECT_EQ(flag, 0);

  // The range check comes before the lookup: VTP32_MAX_BOARDS is no index at all, while one less
  // is a proper index whose slot is expected to be empty.
  EXPECT_EQ(op<Vtp32FlagFn>(15)(app_, VTP32_MAX_BOARDS, &flag), VTP32_INVALID_BOARD_INDEX);
  EXPECT_EQ(op<Vtp32FlagFn>(15)(app_, VTP32_MAX_BOARDS - 1, &flag), VTP32_BOARD_NOT_PRESENT);
  // The fake board is served by this very process, so a reset that was not refused would kill the
  // test.
  EXPECT_EQ(op<Vtp32BoardFn>(14)(app_, index), VTP32_INVALID_FUNCTION);
}

TEST_F(Vtp32, ReadsAndWritesBoardMemoryInBothViews) {
  FakeBoard board("memory");
  std::uint32_t b = publish(board);
  auto writeWord = op<Vtp32WriteWordFn>(41);
  auto readWord = op<Vtp32ReadWordFn>(43);
  auto writeBlock = op<Vtp32WriteBlockFn>(42);
  auto readBlock = op<Vtp32ReadBlockFn>(44);

  std::uint32_t bell = board.ctl().doorbell;
  ASSERT_EQ(writeWord(app_, b, 0x00812340, 0xA1B2C3D4), 0);
  EXPECT_GT(board.ctl().doorbell, bell);  // a write wakes an idle board
  EXPECT_EQ(board.physWord(0x00812340), 0xA1B2C3D4u);
  std::uint32_t v = 0;
  // The same word through the alias 0x20000000 higher: 0x20812340 and 0x00812340 are one place in
  // board memory.
  ASSERT_EQ(readWord(app_, b, 0x20812340, &v), 0);
  EXPECT_EQ(v, 0xA1B2C3D4u);

  board.physWord(0x07FF026C) = 0x00900000;  // the configuration block through its alias
  ASSERT_EQ(readWord(app_, b, 0x27FF026C, &v), 0);
  EXPECT_EQ(v, 0x00900000u);

  std::vector<std::uint32_t> out(VTP32_MAX_WORDS), in(VTP32_MAX_WORDS);
  // The odd multiplier gives every index its own 32-bit value, so a shifted, repeated or dropped
  // word in the transfer breaks the comparison.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i * 2654435761u);
  ASSERT_EQ(writeBlock(app_, b, 0x01000000, VTP32_MAX_WORDS, out.data()), 0);
  ASSERT_EQ(readBlock(app_, b, 0x21000000, VTP32_MAX_WORDS, in.data()), 0);
  EXPECT_EQ(in, out);

  // The count is refused before anything is copied, so the buffer, one word too short for this
  // request, is not overrun.
  EXPECT_EQ(readBlock(app_, b, 0x01000000, VTP32_MAX_WORDS + 1, in.data()), VTP32_TOO_MUCH_DATA);
  EXPECT_EQ(readWord(app_, b, 0x00001000, &v), VTP32_ADDRESS_ERROR);
  EXPECT_EQ(writeWord(app_, b, 0x28000000, 1), VTP32_ADDRESS_ERROR);
  // Four words from 0x07FFFFF8 would end at 0x08000008, 8 bytes past the memory, and the whole
  // block is refused. The two words read below end exactly at 0x08000000 and are accepted.
  EXPECT_EQ(readBlock(app_, b, 0x07FFFFF8, 4, in.data()), VTP32_ADDRESS_ERROR);
  EXPECT_EQ(readBlock(app_, b, 0x07FFFFF8, 2, in.data()), 0);
}

// The wait for what the board has served: the count as it is, a sleep that ends after its
// bound when nothing moves, and one that the board's count ends (woken, not timed out).
TEST_F(Vtp32, WaitForServedEndsWhenTheBoardCounts) {
  FakeBoard board("served");
  std::uint32_t b = publish(board);
  auto wait = op<Vtp32WaitServedFn>(VTP32_ORD_WAIT_SERVED);
  ASSERT_NE(wait, nullptr);
  // With a timeout of 0 the value passed in does not matter and is just overwritten. For the
  // sleeping calls below it is the count last seen, which the sleep compares against.
  std::uint32_t count = 99;
  ASSERT_EQ(wait(app_, b, &count, 0), 0);
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(wait(app_, b, &count, 2000), 0);  // nothing moves: the bound ends it
  EXPECT_EQ(count, 0u);

  // A board that counts while the host sleeps: the sleep ends with the new count long
  // before its bound of a minute.
  std::thread server([&] {
    while (std::atomic_ref<std::uint32_t>(board.ctl().host_served_sleepers).load() == 0) std::this_thread::yield();
    // Counting only after a sleeper has shown up makes sure the wait really slept; an earlier
    // count would let it return at once and prove nothing about waking.
    board.hostServed();
  });
  const auto t1 = std::chrono::steady_clock::now();
  // The timeout is in microseconds, so this is 60 seconds. Returning in under 30 can then only
  // mean a wake-up, even on a slow machine.
  ASSERT_EQ(wait(app_, b, &count, 60'000'000), 0);
  server.join();
  EXPECT_EQ(count, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));
  EXPECT_EQ(wait(app_, VTP32_MAX_BOARDS, &count, 0), VTP32_INVALID_BOARD_INDEX);
}

TEST_F(Vtp32, BigEndianBoardsAndTheCompactUnitView) {
  // Callers pass and receive words in host order whatever the board's byte order, so these checks
  // look at the raw bytes in board memory as well as at values read back.
  FakeBoard board("bigunit");
  std::uint32_t b = publish(board, "VT3741", true);
  ASSERT_EQ(op<Vtp32WriteWordFn>(41)(app_, b, 0x0300009C, 0x11223344), 0);  // the section's CQP word
  const auto* bytes = reinterpret_cast<const unsigned char*>(board.phys(0x0300009C));
  EXPECT_EQ(bytes[0], 0x11);  // stored most significant byte first
  EXPECT_EQ(bytes[3], 0x44);
  std::uint32_t words[2] = {0x01020304, 0x05060708}, back[2] = {};
  // Each word is swapped on its own and the order of the words stays: 0x01020304 lies first as 01
  // 02 03 04, then 05 06 07 08.
  ASSERT_EQ(op<Vtp32WriteBlockFn>(42)(app_, b, 0x00900000, 2, words), 0);
  EXPECT_EQ(std::memcmp(board.phys(0x00900000), "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  ASSERT_EQ(op<Vtp32ReadBlockFn>(44)(app_, b, 0x20900000, 2, back), 0);
  EXPECT_EQ(back[1], 0x05060708u);
  std::uint32_t v = 0;
  ASSERT_EQ(op<Vtp32ReadWordFn>(43)(app_, b, 0x2300009C, &v), 0);  // the uncached alias
  EXPECT_EQ(v, 0x11223344u);
}

TEST_F(Vtp32, BoardLocksAcrossApplicationsAndProcesses) {
  FakeBoard board("locks");
  std::uint32_t b = publish(board);
  auto lock = op<Vtp32BoardFn>(4);
  auto unlock = op<Vtp32BoardFn>(5);
  auto owner = op<Vtp32LockOwnerFn>(81);

  std::int32_t who = -1;
  ASSERT_EQ(owner(app_, b, &who), 0);
  EXPECT_EQ(who, 0);
  ASSERT_EQ(lock(app_, b), 0);
  // Locks are not counted: after these two, the single unlock below is enough for the other
  // application to get the board.
  EXPECT_EQ(lock(app_, b), 0);  // the holder may lock again
  ASSERT_EQ(owner(app_, b, &who), 0);
  EXPECT_EQ(who, app_);

  std::int32_t other = 0;
  ASSERT_EQ(op<Vtp32RegisterFn>(1)(&other, "other", nullptr), 0);
  EXPECT_EQ(lock(other, b), VTP32_BOARD_IS_LOCKED);
  // Someone who does not hold the lock cannot release it, and is told so by a status other than
  // the one for a refused lock.
  EXPECT_EQ(unlock(other, b), VTP32_BOARD_NOT_LOCKED);
  ASSERT_EQ(unlock(app_, b), 0);
  ASSERT_EQ(lock(other, b), 0);
  EXPECT_EQ(lock(app_, b), VTP32_BOARD_IS_LOCKED);
  ASSERT_EQ(op<Vtp32UnregisterFn>(2)(&other), 0);  // unregistering releases its locks
  EXPECT_EQ(lock(app_, b), 0);
  ASSERT_EQ(unlock(app_, b), 0);

  // Another process holds the board while it lives; its lock goes with it.
  int ready[2], done[2];
  // One pipe tells the parent that the child has the lock, the other tells the child to exit, so
  // the order of events does not depend on timing.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The object is already loaded, so dlopen gives the child the instance it inherited through
    // the fork. Registering again gives the child an application index under its own process.
    Library own(VTP32_LIBRARY_BUS);
    std::int32_t mine = 0;
    // The chain stops at the first failure and still sends one character, so the parent hears of a
    // failed step instead of waiting for a lock that never comes. The index goes into the child's
    // own copy of b.
    char c = own.op<Vtp32RegisterFn>(1)(&mine, "child", nullptr) == 0 &&
                     own.op<Vtp32BoardByNameFn>(85)(mine, "locks", &b) == 0 && own.op<Vtp32BoardFn>(4)(mine, b) == 0
                 ? 'y'
                 : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);  // dies holding the lock
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(lock(app_, b), VTP32_BOARD_IS_LOCKED);
  char name[12] = {};
  ASSERT_EQ(owner(app_, b, &who), 0);
  ASSERT_EQ(op<Vtp32AppNameFn>(80)(app_, who, name), 0);
  EXPECT_STREQ(name, "child");
  (void)!::write(done[1], &c, 1);
  ::waitpid(child, nullptr, 0);
  // The child neither unlocked nor unregistered. Once waitpid has reaped it, the lock of the dead
  // process must no longer keep others out.
  EXPECT_EQ(lock(app_, b), 0);
  EXPECT_EQ(unlock(app_, b), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  // Program locks are separate.
  EXPECT_EQ(op<Vtp32BoardFn>(6)(app_, b), 0);
  EXPECT_EQ(lock(app_, b), 0);
  EXPECT_EQ(op<Vtp32BoardFn>(7)(app_, b), 0);
  EXPECT_EQ(unlock(app_, b), 0);
}

// A use of a held range (206 ... 207) lets go of the board lock it took, and of nothing
// it did not take: the lock it found the holder's already goes as ordinal 5 lets it go; one
// a reset of the registrations handed to another application stays that application's.
TEST_F(Vtp32, AHeldUseLetsGoOfTheBoardLockItTookAndNoOther) {
  struct Case {
    // lockedBefore takes the board lock by ordinal 4 before the use; resetBetween wipes the
    // registrations between 206 and 207; the last two fields are the status of 207 and whether the
    // other application still owns the lock afterwards.
    const char* what;
    bool lockedBefore, resetBetween;
    std::int32_t giveStatus;
    bool otherHoldsAfter;
  };
  const Case cases[] = {
      {"taken from free", false, false, VTP32_OK, false},
      {"the holder's already", true, false, VTP32_OK, false},
      {"another's after a reset", false, true, VTP32_BOARD_NOT_LOCKED, true},
  };
  auto lock = op<Vtp32BoardFn>(4);
  auto owner = op<Vtp32LockOwnerFn>(81);
  auto holdLock = lib_->hook<int32_t (*)(uint32_t, const char*, int32_t*)>("Vtp32FaultHoldLock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that resets the registrations leaves app_ at -1, so a case following it needs a new
    // one.
    if (app_ < 0) {
      ASSERT_EQ(op<Vtp32RegisterFn>(1)(&app_, "testapplication", &word_), 0);
    }
    FakeBoard board(std::string("hlock") + std::to_string(&c - cases));
    const std::uint32_t b = publish(board);
    Vtp32Mapping mapping{};
    Vtp32Hold* hold = nullptr;
    // Making the hold pins the board but takes no lock; the lock comes with 206 below, which also
    // notes whether it found the lock free.
    ASSERT_EQ(op<Vtp32HoldMemoryFn>(VTP32_ORD_HOLD_MEMORY)(app_, b, 0x00812340, 64, &mapping, &hold), 0);
    if (c.lockedBefore) {
      ASSERT_EQ(lock(app_, b), 0);
    }
    std::int32_t reset = -1;
    ASSERT_EQ(op<Vtp32TakeHoldFn>(VTP32_ORD_TAKE_HOLD)(hold, &reset), 0);
    std::int32_t who = -1;
    ASSERT_EQ(owner(app_, b, &who), 0);
    EXPECT_EQ(who, app_);

    std::int32_t filler = 0, other = 0;
    if (c.resetBetween) {
      ASSERT_EQ(lib_->hook<int32_t (*)()>("Vtp32FaultResetRegistrations")(), 0);
      // The first index goes to a filler, so that the new holder's index is not the old one.
      ASSERT_EQ(op<Vtp32RegisterFn>(1)(&filler, "filler", nullptr), 0);
      ASSERT_EQ(holdLock(b, "ZPRDataStreaming", &other), 0);
      ASSERT_NE(other, app_);
    }
    // In the reset case the hold still remembers taking the lock from free, yet the table now
    // names another owner, so the release must check the owner and fail.
    EXPECT_EQ(op<Vtp32GiveHoldFn>(VTP32_ORD_GIVE_HOLD)(hold, 0), c.giveStatus);
    // After a reset app_ is no longer registered and its query would be refused, so the filler
    // asks instead.
    const std::int32_t asker = c.resetBetween ? filler : app_;
    ASSERT_EQ(owner(asker, b, &who), 0);
    EXPECT_EQ(who, c.otherHoldsAfter ? other : 0);

    // Releasing takes no application index, so a hold can be given back even after its
    // registration is gone.
    EXPECT_EQ(op<Vtp32ReleaseHoldFn>(VTP32_ORD_RELEASE_HOLD)(hold), 0);
    if (c.resetBetween) {
      EXPECT_EQ(op<Vtp32BoardFn>(5)(other, b), 0);
      EXPECT_EQ(op<Vtp32UnregisterFn>(2)(&other), 0);
      EXPECT_EQ(op<Vtp32UnregisterFn>(2)(&filler), 0);
      app_ = -1;  // its registration went with the reset
    }
  }
}

TEST_F(Vtp32, TransferBlocksComeFromTheApplicationsSlab) {
  FakeBoard board("blocks");
  std::uint32_t b = publish(board);
  auto alloc = op<Vtp32AllocFn>(45);
  auto release = op<Vtp32FreeFn>(46);
  // Slabs lie one after another by application index: application 1 starts at the base of the
  // transfer area, application 2 one VTP32_XFER_SLAB further.
  const std::uint32_t slab = ZPR_VT3626_UNCACHED_BASE + VTP32_XFER_PHYS + (app_ - 1) * VTP32_XFER_SLAB;

  std::uint32_t a = 0, c = 0, d = 0;
  ASSERT_EQ(alloc(app_, b, 0x10000, &a), 0);
  ASSERT_EQ(alloc(app_, b, 20, &c), 0);
  EXPECT_EQ(a, slab);
  EXPECT_EQ(c, slab + 0x10000);
  // A request of the full slab size cannot fit while two blocks are out.
  EXPECT_EQ(alloc(app_, b, VTP32_XFER_SLAB, &d), VTP32_NO_FREE_MEM);
  EXPECT_EQ(alloc(app_, b, 0, &d), VTP32_INVALID_PARAMETER);
  EXPECT_EQ(lib_->hook<int32_t (*)(int32_t, uint32_t)>("Vtp32DebugBlocksHeld")(app_, b), 2);

  // The block is board memory: what the library writes there the board sees.
  std::uint32_t value = 0x5A5A0001;
  ASSERT_EQ(op<Vtp32WriteBlockFn>(42)(app_, b, c, 1, &value), 0);
  EXPECT_EQ(board.physWord(c - ZPR_VT3626_UNCACHED_BASE), value);

  ASSERT_EQ(release(app_, b, a), 0);
  // Freeing twice is reported and leaves the other block alone.
  EXPECT_EQ(release(app_, b, a), VTP32_MEMB_NOT_FOUND);
  ASSERT_EQ(alloc(app_, b, 0x100, &d), 0);
  EXPECT_EQ(d, slab);  // first fit reuses the hole
  ASSERT_EQ(release(app_, b, d), 0);
  ASSERT_EQ(release(app_, b, c), 0);
  EXPECT_EQ(lib_->hook<int32_t (*)(int32_t, uint32_t)>("Vtp32DebugBlocksHeld")(app_, b), 0);
}

TEST_F(Vtp32, FaultHooksHideOrdinalsAndHoldLocks) {
  // Mode 1 hides an ordinal, mode 2 answers a pointer into data that must never be called, and
  // mode 0 restores it. The modes belong to the library, so leaving 45 faulted would break later
  // tests that allocate.
  auto fault = lib_->hook<int32_t (*)(int32_t, int32_t)>("Vtp32FaultOrdinal");
  ASSERT_NE(op<void*>(45), nullptr);
  fault(45, 1);
  EXPECT_EQ(op<void*>(45), nullptr);
  fault(45, 2);
  EXPECT_NE(op<void*>(45), nullptr);
  EXPECT_NE(op<void*>(45), reinterpret_cast<void*>(op<Vtp32AllocFn>(46)));
  fault(45, 0);
  EXPECT_NE(op<void*>(45), nullptr);
  EXPECT_EQ(op<void*>(3), nullptr);  // never had one

  FakeBoard board("held");
  std::uint32_t b = publish(board);
  std::int32_t holder = 0;
  ASSERT_EQ(
      lib_->hook<int32_t (*)(uint32_t, const char*, int32_t*)>("Vtp32FaultHoldLock")(b, "ZPRDataStreaming", &holder),
      0);
  EXPECT_EQ(op<Vtp32BoardFn>(4)(app_, b), VTP32_BOARD_IS_LOCKED);
  EXPECT_EQ(op<Vtp32BoardFn>(5)(holder, b), 0);
  EXPECT_EQ(op<Vtp32UnregisterFn>(2)(&holder), 0);
}

TEST(Vtp32Net, ConnectsBeforeNamingTheClient) {
  // These tests do not use the fixture, so they have to set up the runtime directory themselves
  // before loading.
  runtimeDir();
  Library net(VTP32_LIBRARY_NET);
  FakeBoard target("target1");
  // Connecting looks the target up in the board directory and needs a live entry.
  target.publish(runtimeDir() / "boards");
  std::int32_t app = 0;
  ASSERT_EQ(net.op<Vtp32RegisterFn>(1)(&app, "netclient", nullptr), 0);
  char name[16];
  EXPECT_EQ(net.op<Vtp32ClientNameFn>(68)(app, name), VTP32_NOT_CONNECTED_TO_BOX);
  ASSERT_EQ(net.op<Vtp32ConnectFn>(109)(app, "target1", nullptr), 0);
  ASSERT_EQ(net.op<Vtp32ClientNameFn>(68)(app, name), 0);
  EXPECT_STREQ(name, "netclien");
  EXPECT_EQ(net.op<Vtp32AppFn>(67)(app), 0);
  // Disconnecting drops the connection but not the registration, which is why unregistering still
  // succeeds.
  EXPECT_EQ(net.op<Vtp32ClientNameFn>(68)(app, name), VTP32_NOT_CONNECTED_TO_BOX);
  EXPECT_EQ(net.op<Vtp32UnregisterFn>(2)(&app), 0);
}


// A fake board served by a child process, which a processor reset can end.
class ChildBoard {
 public:
  // Returns once the child has published its board or its pipe has closed, so a lookup straight
  // afterwards finds the entry. Tests must check ok() first.
  explicit ChildBoard(const std::string& name) : name_(name) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      FakeBoard board(name);
      // Marks the memory with the low 16 bits of the child's process id, so a test can tell which
      // image it is reading: process id 0x12345 gives 0x600D2345.
      board.physWord(0x00812340) = 0x600D0000u + static_cast<std::uint32_t>(::getpid() & 0xFFFF);
      board.publish(runtimeDir() / "boards");
      char c = 'y';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  // A killed child runs no destructors, so the parent removes its shared memory and directory
  // entry. The kill is harmless after a reset: until waitpid reaps the child, its process id
  // cannot go to another process.
  ~ChildBoard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::shm_unlink(("/zpr.test." + std::to_string(pid_) + "." + name_).c_str());
    std::error_code ec;
    fs::remove(runtimeDir() / "boards" / name_, ec);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Ended, and not yet reaped.
  bool ended() const {
    // WNOWAIT leaves the child to be reaped by the destructor. With WNOHANG the call also succeeds
    // when nothing has ended, and si_pid then stays 0, hence the comparison.
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST_F(Vtp32, ProcessorResetEndsTheImageAndKeepsItsIndex) {
  std::uint32_t index = 99, again = 99;
  std::int32_t flag = -1;
  std::uint32_t word = 0;
  pid_t first = 0;
  {
    ChildBoard board("resetme");
    ASSERT_TRUE(board.ok());
    first = board.pid();
    ASSERT_EQ(op<Vtp32BoardByNameFn>(85)(app_, "resetme", &index), 0);
    ASSERT_EQ(op<Vtp32FlagFn>(15)(app_, index, &flag), 0);
    EXPECT_EQ(flag, 0);

    ASSERT_EQ(op<Vtp32BoardFn>(14)(app_, index), 0);
    EXPECT_TRUE(board.ended());  // at once, without a stop handshake
    ASSERT_EQ(op<Vtp32FlagFn>(15)(app_, index, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(op<Vtp32FlagFn>(17)(app_, index, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(op<Vtp32ReadWordFn>(43)(app_, index, 0x00812340, &word), 0);  // memory stays
    EXPECT_EQ(word, 0x600D0000u + static_cast<std::uint32_t>(first & 0xFFFF));
    // Ordinal 91 fills the file path first and the stamp second, whatever these locals are called.
    // Both start as "x" to show that they are emptied for a board with no application.
    char name[256] = "x", path[256] = "x";
    ASSERT_EQ(op<Vtp32ApplicationFn>(91)(app_, index, name, path), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(path, "");
    ASSERT_EQ(op<Vtp32BoardByNameFn>(85)(app_, "resetme", &again), 0);
    EXPECT_EQ(again, index);
    // A reset board has no live process but can still be locked, unlike one that simply went away.
    EXPECT_EQ(op<Vtp32BoardFn>(4)(app_, index), 0);
    EXPECT_EQ(op<Vtp32BoardFn>(5)(app_, index), 0);
  }
  // A new image under the name takes the index back, running.
  ChildBoard board("resetme");
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(op<Vtp32BoardByNameFn>(85)(app_, "resetme", &again), 0);
  EXPECT_EQ(again, index);
  ASSERT_EQ(op<Vtp32FlagFn>(15)(app_, index, &flag), 0);
  EXPECT_EQ(flag, 0);
  // The new process id in the word shows that the library has dropped the dead image's mapping and
  // reads the new one.
  ASSERT_EQ(op<Vtp32ReadWordFn>(43)(app_, index, 0x00812340, &word), 0);
  EXPECT_EQ(word, 0x600D0000u + static_cast<std::uint32_t>(board.pid() & 0xFFFF));
  // The running image's file and stamp.
  char path[256] = "", stamp[256] = "";
  ASSERT_EQ(op<Vtp32ApplicationFn>(91)(app_, index, path, stamp), 0);
  EXPECT_EQ(std::string(path), std::filesystem::read_symlink("/proc/" + std::to_string(board.pid()) + "/exe").string());
  EXPECT_EQ(std::string(stamp), zpr::applicationStamp(path));
  EXPECT_EQ(std::strlen(stamp), 15u);

  FakeBoard own("ownboard");  // served by this process: not reset
  EXPECT_EQ(op<Vtp32BoardFn>(14)(app_, publish(own)), VTP32_INVALID_FUNCTION);
}

// Boards reset under ever new names do not use up the table: a new board still gets an
// index once every slot has held a reset board.
TEST_F(Vtp32, ResetBoardsOfGoneNamesLeaveRoomForNewOnes) {
  for (int i = 0; i < VTP32_MAX_BOARDS; ++i) {
    // Destroyed at the end of each pass, after the reset, so its slot is marked reset while its
    // name is gone from the directory.
    ChildBoard board("gone" + std::to_string(i));
    ASSERT_TRUE(board.ok());
    std::uint32_t index = 99;
    ASSERT_EQ(op<Vtp32BoardByNameFn>(85)(app_, ("gone" + std::to_string(i)).c_str(), &index), 0) << i;
    ASSERT_EQ(op<Vtp32BoardFn>(14)(app_, index), 0) << i;
  }
  FakeBoard fresh("freshbrd");
  EXPECT_LT(publish(fresh), std::uint32_t{VTP32_MAX_BOARDS});
}

TEST_F(Vtp32, EraseFlashFillsWholeBlocksOfTheDeclaredWindow) {
  FakeBoard board("flashy"), plain("noflash");
  // The window runs from 0x01000000 to 0x01040000 in four blocks of 0x10000. It is published
  // directly because the helper has no argument for this line.
  board.publish(runtimeDir() / "boards", "VT3626", false, "flash=0x01000000,0x40000,0x10000\n");
  std::uint32_t b = 99;
  ASSERT_EQ(op<Vtp32BoardByNameFn>(85)(app_, "flashy", &b), 0);
  // Covers the window and one block's length on either side, so a stray erase outside it would
  // show.
  std::memset(board.phys(0x00FF0000), 0x55, 0x60000);
  auto erase = op<Vtp32EraseFlashFn>(108);

  // Bytes 0x01010004 to 0x0101000B lie in the second block, so the start is rounded down to
  // 0x01010000 and the end up to 0x01020000.
  ASSERT_EQ(erase(app_, b, 0x01010004, 8), 0);
  auto byteAt = [&](std::uint32_t a) { return static_cast<unsigned>(*board.phys(a)); };
  // The uneven step samples different offsets and last hits 0x0101FFF8; the final byte of the
  // block is checked on its own below.
  for (std::uint32_t a = 0x01010000; a < 0x01020000; a += 0x1FFF) EXPECT_EQ(byteAt(a), 0xFFu) << std::hex << a;
  EXPECT_EQ(byteAt(0x0101FFFF), 0xFFu);
  EXPECT_EQ(byteAt(0x0100FFFF), 0x55u);  // neighbours untouched
  EXPECT_EQ(byteAt(0x01020000), 0x55u);

  // In order: runs 16 bytes past the end, starts 16 bytes before the base, starts right at the
  // end, lies wholly before the base.
  const struct {
    std::uint32_t address, bytes;
  } outside[] = {{0x0103FFF0, 0x20}, {0x00FFFFF0, 0x20}, {0x01040000, 4}, {0x00FF0000, 4}};
  for (const auto& o : outside) {
    EXPECT_EQ(erase(app_, b, o.address, o.bytes), VTP32_ADDRESS_ERROR) << std::hex << o.address;
  }
  // A range that is partly inside is refused as a whole, so its inner part keeps the old bytes.
  EXPECT_EQ(byteAt(0x0103FFF0), 0x55u);
  EXPECT_EQ(byteAt(0x00FFFFF0), 0x55u);
  EXPECT_EQ(erase(app_, publish(plain), 0x01000000, 4), VTP32_ADDRESS_ERROR);  // no window declared
}

// Runs fn in a forked child; true when it returns true there.
bool inChild(const std::function<bool()>& fn) {
  pid_t child = ::fork();
  // _exit skips the static destructors, which would delete the parent's runtime directory. A child
  // ended by a signal counts as false.
  if (child == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Vtp32Net, BusAndNetworkApplicationsShareOneTable) {
  runtimeDir();
  Library bus(VTP32_LIBRARY_BUS), net(VTP32_LIBRARY_NET);
  FakeBoard board("shared");
  board.publish(runtimeDir() / "boards");
  std::int32_t a = 0, n = 0;
  ASSERT_EQ(bus.op<Vtp32RegisterFn>(1)(&a, "busapp", nullptr), 0);
  ASSERT_EQ(net.op<Vtp32RegisterFn>(1)(&n, "netapp", nullptr), 0);
  EXPECT_NE(a, n);
  // Different starting values, so two failed lookups could not pass as the same index.
  std::uint32_t ib = 99, in = 98;
  ASSERT_EQ(bus.op<Vtp32BoardByNameFn>(85)(a, "shared", &ib), 0);
  ASSERT_EQ(net.op<Vtp32BoardByNameFn>(85)(n, "shared", &in), 0);
  EXPECT_EQ(ib, in);
  ASSERT_EQ(bus.op<Vtp32BoardFn>(4)(a, ib), 0);
  EXPECT_EQ(net.op<Vtp32BoardFn>(4)(n, in), VTP32_BOARD_IS_LOCKED);
  ASSERT_EQ(bus.op<Vtp32BoardFn>(5)(a, ib), 0);
  ASSERT_EQ(net.op<Vtp32BoardFn>(4)(n, in), 0);
  EXPECT_EQ(bus.op<Vtp32BoardFn>(4)(a, ib), VTP32_BOARD_IS_LOCKED);
  std::int32_t owner = 0;
  ASSERT_EQ(bus.op<Vtp32LockOwnerFn>(81)(a, ib, &owner), 0);
  EXPECT_EQ(owner, n);
  ASSERT_EQ(net.op<Vtp32BoardFn>(5)(n, in), 0);
  EXPECT_EQ(net.op<Vtp32UnregisterFn>(2)(&n), 0);
  EXPECT_EQ(bus.op<Vtp32UnregisterFn>(2)(&a), 0);
}

TEST(Vtp32Net, NetworkErrorsAreReportedWithTheirReason) {
  runtimeDir();
  Library net(VTP32_LIBRARY_NET), bus(VTP32_LIBRARY_BUS);
  EXPECT_EQ(bus.op<void*>(69), nullptr);  // the bus variant has no network errors
  std::int32_t app = 0;
  ASSERT_EQ(net.op<Vtp32RegisterFn>(1)(&app, "neterr", nullptr), 0);
  std::int32_t error = -1, ordinal = -1;
  auto netError = net.op<Vtp32NetErrorFn>(69);
  char detail[32];
  // Filled with non-zero bytes so that the terminator found below must have been written by the
  // library.
  std::memset(detail, 'x', sizeof detail);
  ASSERT_EQ(net.op<Vtp32ConnectFn>(109)(app, "nosuchboardanywhere", detail), VTP32_NET_ERROR);
  ASSERT_NE(std::memchr(detail, 0, sizeof detail), nullptr);
  // The text is cut to 31 characters plus the terminator: 17 for "no running board " leave 14 for
  // the name.
  EXPECT_EQ(std::string(detail), std::string("no running board nosuchboardany"));
  ASSERT_EQ(netError(app, &error, &ordinal), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(ordinal, 109);
  EXPECT_EQ(net.op<Vtp32UnregisterFn>(2)(&app), 0);

  // A runtime directory that cannot hold the table: registration answers 3002 and errno.
  fs::path file = runtimeDir() / "notadirectory";
  { std::ofstream(file) << "x"; }
  // Loading the original path again would return the instance already in use, whose registry is
  // open; a copy under another path starts with none.
  fs::path copy = runtimeDir() / "libVtp32n.copy.so";  // a fresh instance of the library
  fs::copy_file(std::string(ZPR_HLIB_DIR) + "/" + VTP32_LIBRARY_NET, copy, fs::copy_options::overwrite_existing);
  // Done in a child so that the changed environment variable does not reach the tests that follow.
  EXPECT_TRUE(inChild([&] {
    ::setenv("ZPR_RUNTIME_DIR", file.c_str(), 1);
    void* h = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    auto entry = reinterpret_cast<Vtp32GetProcAddressFn>(::dlsym(h, VTP32_ENTRY_NAME));
    std::int32_t index = 0, word = 0;
    // A path through a regular file fails with ENOTDIR, and the network variant passes that errno
    // on in the second output.
    return reinterpret_cast<Vtp32RegisterFn>(entry(1))(&index, "nodir", &word) == VTP32_NET_ERROR && word == ENOTDIR;
  }));
  fs::remove(copy);
}

}  // namespace

// The VT3626's boot-state register answers what the board mirrors in its configuration
// block's first word; other types have no such register there.
TEST_F(Vtp32, Vt3626BootStateRegisterReadsTheMirroredWord) {
  FakeBoard board("bootreg");
  // Physical 0x07FF0000 is the word the library reads through the alias 0x27FF0000 in place of the
  // register.
  board.physWord(0x07FF0000) = 41;
  std::uint32_t word = 0;
  ASSERT_EQ(op<Vtp32ReadWordFn>(43)(app_, publish(board), 0x10000058, &word), 0);
  EXPECT_EQ(word, 41u);
  FakeBoard other("bootreg9");
  other.physWord(0x07FF0000) = 41;
  // For another type the address is not redirected, and 0x10000058 lies outside board memory.
  EXPECT_EQ(op<Vtp32ReadWordFn>(43)(app_, publish(other, "VT3615"), 0x10000058, &word), VTP32_ADDRESS_ERROR);
}
