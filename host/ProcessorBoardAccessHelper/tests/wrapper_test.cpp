#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"
#include "fake_board.hpp"
#include "recording_library.hpp"
#include "vtp32/vtp32.h"
#include "vtp32/vtp32_eeprom.h"

namespace fs = std::filesystem;

namespace {

// The stand-in keeps its tables in the runtime directory it sees first: one per process.
const fs::path& runtimeDir() {
  // The static initialiser runs once, so later calls give the same directory and leave the
  // environment alone.
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "pbah.XXXXXX").string();
    fs::path p = ::mkdtemp(pattern.data());
    ::setenv("ZPR_RUNTIME_DIR", p.c_str(), 1);
    return p;
  }();
  return dir;
}

// Removes the directory after all tests of the program have run, since the suites share it.
struct RuntimeDirCleanup : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(runtimeDir(), ec);
  }
};
// Registered while static objects are set up, before main runs the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new RuntimeDirCleanup);

// Holds a loaded library for as long as the object lives. A failed load throws, so a live object
// has a valid handle. Function pointers obtained from it, and wrappers attached to it, must not be
// used after it is gone.
class Module {
 public:
  explicit Module(const std::string& file) : handle_(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(::dlerror());
  }
  ~Module() { ::dlclose(handle_); }
  void* handle() const { return handle_; }
  template <typename Fn>
  Fn hook(const char* name) const {
    // The caller must name the hook's exact type, which nothing checks; an unknown name gives a
    // null pointer.
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

std::string standIn(const char* file = VTP32_LIBRARY_BUS) { return std::string(ZPR_HLIB_DIR) + "/" + file; }

class Recording : public ::testing::Test {
 protected:
  // Clears the log and any armed failure and attaches the wrapper as application 5. Tests also
  // call it between cases, so that counts start again from zero.
  void SetUp() override {
    lib_.hook<PbahRecReset>("PbahRecResetAll")();
    wrapper_.InitWrapper(5, lib_.handle());
  }
  // Returns the logged calls of one library ordinal in call order, or the whole log for 0. The
  // entries are copies, so later calls do not change them.
  std::vector<PbahRecordedCall> calls(std::int32_t ordinal = 0) const {
    std::vector<PbahRecordedCall> out;
    for (std::int32_t i = 0, n = lib_.hook<PbahRecCount>("PbahRecCallCount")(); i < n; ++i) {
      auto c = lib_.hook<PbahRecCall>("PbahRecGetCall")(i);
      if (ordinal == 0 || c.ordinal == ordinal) out.push_back(c);
    }
    return out;
  }
  void fail(std::int32_t ordinal, std::int32_t nth, std::int32_t status) const {
    lib_.hook<PbahRecFail>("PbahRecFailCall")(ordinal, nth, status);
  }
  void boardType(std::uint16_t type) const { lib_.hook<PbahRecBoardType>("PbahRecSetBoardType")(type); }

  static Module lib_;
  VTCHlibWrapper wrapper_;
};
// Loaded before main: if the library cannot be opened, the exception ends the program before any
// test runs.
Module Recording::lib_(PBAH_RECORDING_LIBRARY);

// Part of a split transfer: the offset is in the board's address units, the count in elements of
// the transfer's width.
struct Piece {
  std::uint32_t offset, count;
};

// One library call moves at most 64 KB: 0x4000 words, 0x8000 halves or 0x2000 doubles. What
// differs is the address step. For 32-bit transfers types 1, 2 and 7 count words and go on at
// 0x4000, while 3 and 10 count bytes and go on at 0x10000. The 16-bit case on type 2 steps by
// 0x10000, unlike its 32-bit case.
TEST_F(Recording, LongTransfersAreSplitByBoardType) {
  const struct {
    std::uint16_t type;
    int width;  // 32, 16 or 64 bits
    std::uint32_t count;
    std::vector<Piece> pieces;
  } cases[] = {
      {2, 32, 0x4000, {{0, 0x4000}}},
      {2, 32, 0x4001, {{0, 0x4000}, {0x4000, 1}}},
      {2, 32, 0x8001, {{0, 0x4000}, {0x4000, 0x4000}, {0x8000, 1}}},
      {1, 32, 0x4001, {{0, 0x4000}, {0x4000, 1}}},
      {7, 32, 0x4001, {{0, 0x4000}, {0x4000, 1}}},
      {3, 32, 0x4001, {{0, 0x4000}, {0x10000, 1}}},
      {10, 32, 0x4001, {{0, 0x4000}, {0x10000, 1}}},
      {10, 32, 0x8001, {{0, 0x4000}, {0x10000, 0x4000}, {0x20000, 1}}},
      {2, 16, 0x8000, {{0, 0x8000}}},
      {2, 16, 0x8001, {{0, 0x8000}, {0x10000, 1}}},
      {12, 64, 0x4001, {{0, 0x2000}, {0x10000, 0x2000}, {0x20000, 1}}},
  };
  // Sized for the widest elements and the longest count, so the same storage serves all three
  // widths.
  std::vector<std::uint64_t> buffer(0x8001);
  for (const auto& c : cases) {
    for (bool write : {false, true}) {
      SetUp();
      // The type is set after SetUp, whose reset would otherwise come in between.
      boardType(c.type);
      const std::uint32_t base = 0x01000000;
      int ordinal = 0;
      std::int32_t status = -1;
      auto* p32 = reinterpret_cast<std::uint32_t*>(buffer.data());
      auto* p16 = reinterpret_cast<std::uint16_t*>(buffer.data());
      if (c.width == 32) {
        ordinal = write ? 42 : 44;
        status = write ? wrapper_.WriteBlock(2, base, c.count, p32) : wrapper_.ReadBlock(2, base, c.count, p32);
      } else if (c.width == 16) {
        ordinal = write ? 101 : 103;
        status = write ? wrapper_.WriteBlock16(2, base, c.count, p16) : wrapper_.ReadBlock16(2, base, c.count, p16);
      } else {
        ordinal = write ? 105 : 107;
        status = write ? wrapper_.WriteBlock64(2, base, c.count, buffer.data())
                       : wrapper_.ReadBlock64(2, base, c.count, buffer.data());
      }
      EXPECT_EQ(status, 0);
      auto got = calls(ordinal);
      // The number of pieces is asserted first because the loop below indexes the expected pieces
      // by the recorded calls.
      ASSERT_EQ(got.size(), c.pieces.size()) << "type " << c.type << " count " << c.count;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].address, base + c.pieces[i].offset) << "type " << c.type << " piece " << i;
        EXPECT_EQ(got[i].count, c.pieces[i].count);
        EXPECT_EQ(got[i].app, 5u);
        EXPECT_EQ(got[i].board, 2u);
      }
    }
  }
}

// The transfer of 0x8001 words needs three calls. Failing the first leaves one in the log, failing
// the second leaves two, and the status reaches the caller unchanged.
TEST_F(Recording, AFailingPieceEndsTheTransfer) {
  std::vector<std::uint32_t> buffer(0x8001);
  boardType(10);
  fail(44, 1, 1003);
  EXPECT_EQ(wrapper_.ReadBlock(0, 0, 0x8001, buffer.data()), 1003);
  EXPECT_EQ(calls(44).size(), 1u);
  SetUp();
  fail(42, 2, 4001);
  EXPECT_EQ(wrapper_.WriteBlock(0, 0, 0x8001, buffer.data()), 4001);
  EXPECT_EQ(calls(42).size(), 2u);
  SetUp();
  fail(12, 1, 1001);  // the type unknown: byte-addressed steps
  EXPECT_EQ(wrapper_.ReadBlock(0, 0, 0x4001, buffer.data()), 0);
  ASSERT_EQ(calls(44).size(), 2u);
  EXPECT_EQ(calls(44)[1].address, 0x10000u);
}

// A thread may lock again what it already holds, and another thread waits until each of its locks
// is undone. The main thread locks twice while the other first tries a foreign unlock and then
// waits for its own lock.
TEST_F(Recording, BoardLocksNestPerThread) {
  ASSERT_EQ(wrapper_.LockBoard(1), 0);
  ASSERT_EQ(wrapper_.LockBoard(1), 0);
  EXPECT_EQ(wrapper_.m_lLockCount.load(), 2);

  std::atomic<bool> locked{false};
  // -1 stands for not tried yet. The main thread spins on it so that the foreign unlock surely
  // happens while both of its locks are held.
  std::atomic<std::int32_t> stranger{-1};
  std::thread other([&] {
    stranger = wrapper_.UnlockBoard(1);  // not its lock
    EXPECT_EQ(wrapper_.LockBoard(1), 0);
    locked = true;
    EXPECT_EQ(wrapper_.UnlockBoard(1), 0);
  });
  while (stranger.load() == -1) std::this_thread::yield();
  EXPECT_EQ(stranger.load(), VTCHlibWrapper::kNotLockOwner);
  EXPECT_EQ(calls(5).size(), 0u);  // refused without a library call
  ASSERT_EQ(wrapper_.UnlockBoard(1), 0);
  // One of the two locks is undone, so the other thread must still be waiting; it gets through
  // after the second unlock.
  EXPECT_FALSE(locked.load());  // still held once
  ASSERT_EQ(wrapper_.UnlockBoard(1), 0);
  other.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(wrapper_.m_lLockCount.load(), 0);
  // Nested locks reach the library as well: two from the main thread and one from the other make
  // three calls, with as many unlocks.
  EXPECT_EQ(calls(4).size(), 3u);
  EXPECT_EQ(calls(5).size(), 3u);

  // Without a lock held, unlock goes to the library and leaves the section alone.
  fail(5, 4, 1006);
  // Three unlocks are already in the log, so the failure armed for the fourth hits this call. The
  // count stays at 0 instead of going below it.
  EXPECT_EQ(wrapper_.UnlockBoard(1), 1006);
  EXPECT_EQ(wrapper_.m_lLockCount.load(), 0);

  // A failed lock leaves the count and the section as they were.
  fail(4, 4, 1004);
  EXPECT_EQ(wrapper_.LockBoard(1), 1004);
  EXPECT_EQ(wrapper_.m_lLockCount.load(), 0);
  // Run on a new thread because the owner could lock again anyway. If the failed lock had left the
  // section held, this thread would wait for good.
  std::thread([&] {
    EXPECT_EQ(wrapper_.LockBoard(1), 0);
    EXPECT_EQ(wrapper_.UnlockBoard(1), 0);
  }).join();
}

// A name of 12 characters reaches the library cut to 8. The rest checks which values GetNetError
// gives when the library cannot tell: a pair of ones at first, later the word kept from a
// registration that ended in 3002.
TEST_F(Recording, RegistrationCutsTheNameAndKeepsNetErrors) {
  std::uint32_t index = 0;
  std::int32_t word = -1;
  ASSERT_EQ(wrapper_.RegisterHostApp(&index, L"ABCDEFGHIJKL", &word), 0);
  ASSERT_EQ(calls(1).size(), 1u);
  EXPECT_STREQ(calls(1)[0].text, "ABCDEFGH");
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(wrapper_.GetHostAppIndex(), 7u);

  std::int32_t first = 0, second = 0;
  lib_.hook<PbahRecWords>("PbahRecSetNetError")(42, 43);
  EXPECT_EQ(wrapper_.GetNetError(&first, &second), 0);
  EXPECT_EQ(first, 42);
  EXPECT_EQ(second, 43);
  // With 0 as the number the failure is not tied to one call: this query and the one after the
  // registration both give 3004.
  fail(69, 0, 3004);
  EXPECT_EQ(wrapper_.GetNetError(&first, &second), 3004);
  EXPECT_EQ(first, 1);  // before any 3002 registration
  EXPECT_EQ(second, 1);

  lib_.hook<PbahRecWords>("PbahRecSetRegister")(9, 111);
  fail(1, 0, 3002);
  EXPECT_EQ(wrapper_.RegisterHostApp(&index, L"net", &word), 3002);
  // The index is handed out even though the registration reports 3002, and the word 111 that came
  // with it becomes the first network error, with 0 as the second.
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(wrapper_.GetNetError(&first, &second), 3004);
  EXPECT_EQ(first, 111);
  EXPECT_EQ(second, 0);

  std::uint32_t out = 99;
  // Unregistering sets the caller's index to 0. A second call succeeds without reaching the
  // library, so the log keeps a single entry.
  ASSERT_EQ(wrapper_.UnregisterHostApp(&out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(wrapper_.UnregisterHostApp(&out), 0);  // nothing registered: no call
  EXPECT_EQ(calls(2).size(), 1u);
}

// Wide texts are turned into single bytes for the library and back, so the A umlaut travels as the
// byte 0xC4. The limits differ by call: a board index is refused for a name over 8 characters,
// while a network target is cut to 15.
TEST_F(Recording, TextsConvertToAndFromTheAnsiBuffers) {
  std::wstring name;
  ASSERT_EQ(wrapper_.GetBoardName(0, name), 0);
  EXPECT_EQ(name, L"B\u00C4RD12345678");  // never beyond the 12 bytes

  std::uint32_t board = 0;
  ASSERT_EQ(wrapper_.GetBoardIndex(L"\u00C4bcdefgh", &board), 0);
  // The literal is split because a hex escape takes in all hex digits that follow, and b, c, d, e
  // and f are such digits.
  EXPECT_STREQ(calls(85)[0].text,
               "\xC4"
               "bcdefgh");
  EXPECT_EQ(board, 3u);
  // Cut to 8, a longer name could find another board: it is refused, the library not asked.
  board = 0;
  EXPECT_EQ(wrapper_.GetBoardIndex(L"\u00C4bcdefghi", &board), VTP32_INVALID_NAME);
  EXPECT_EQ(calls(85).size(), 1u);
  EXPECT_EQ(board, 0u);

  std::wstring detail = L"untouched";
  ASSERT_EQ(wrapper_.NetConnectEx(L"0123456789abcdefghij", detail), 0);
  EXPECT_STREQ(calls(109)[0].text, "0123456789abcde");
  EXPECT_EQ(detail, L"untouched");  // only a network error fills it
  fail(109, 2, 3002);
  EXPECT_EQ(wrapper_.NetConnectEx(L"t", detail), 3002);
  EXPECT_EQ(detail, L"no route");
}

// A wrapper without a library answers every call tried here with the same status instead of
// calling through a null pointer. The second half takes single ordinals away from a loaded library
// and expects the same answer for them.
TEST(Wrapper, MissingOrdinalsAndLibraryGive4004) {
  VTCHlibWrapper bare;
  std::uint32_t value = 0, index = 0;
  std::int32_t word = 0;
  EXPECT_EQ(bare.Read(0, 0, &value), VTCHlibWrapper::kOrdinalMissing);
  EXPECT_EQ(bare.LockBoard(0), VTCHlibWrapper::kOrdinalMissing);
  // A lock that never reached the library must not count as held.
  EXPECT_EQ(bare.m_lLockCount.load(), 0);
  EXPECT_EQ(bare.RegisterHostApp(&index, L"none", &word), VTCHlibWrapper::kOrdinalMissing);
  std::int32_t first = 0, second = 0;
  EXPECT_EQ(bare.GetNetError(&first, &second), VTCHlibWrapper::kOrdinalMissing);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  runtimeDir();
  Module lib(standIn());
  auto fault = lib.hook<std::int32_t (*)(std::int32_t, std::int32_t)>("Vtp32FaultOrdinal");
  VTCHlibWrapper w;
  w.SetDllHandle(lib.handle());
  ASSERT_EQ(w.RegisterHostApp(&index, L"ordinals", &word), 0);
  std::uint32_t address = 0;
  EXPECT_EQ(w.ResetSlave(0), VTCHlibWrapper::kOrdinalMissing);  // the stand-in has none
  // Mode 1 makes the ordinal absent, mode 2 gives an address outside code, and 0 restores it.
  // Ordinal 45 has to be put back before the next check, as the fault stays in the library.
  fault(45, 1);
  EXPECT_EQ(w.AllocMem(0, 16, &address), VTCHlibWrapper::kOrdinalMissing);
  fault(45, 2);  // an address that is not code
  EXPECT_EQ(w.AllocMem(0, 16, &address), VTCHlibWrapper::kOrdinalMissing);
  fault(45, 0);
  fault(5, 1);
  EXPECT_EQ(w.UnlockBoard(0), VTCHlibWrapper::kOrdinalMissing);
  fault(5, 0);
  EXPECT_EQ(w.UnregisterHostApp(&index), 0);
}

// The two tables must be the inverse of each other for the listed boards, so each pair is checked
// in both directions. Anything else gives 0, including type 7, which the split transfers above do
// handle.
TEST(Wrapper, BoardTypeTables) {
  const struct {
    std::uint32_t number;
    std::uint16_t type;
  } table[] = {{3112, 1}, {3113, 2}, {3114, 3},  {3121, 4},  {3131, 5},
               {3653, 8}, {3741, 9}, {3615, 10}, {3664, 11}, {3626, 12}};
  for (const auto& t : table) {
    EXPECT_EQ(VTCHlibWrapper::MakeHlibBoardType(t.number), t.type);
    EXPECT_EQ(VTCHlibWrapper::MakeWBBoardType(t.type), t.number);
  }
  for (std::uint16_t none : {0, 6, 7, 13}) EXPECT_EQ(VTCHlibWrapper::MakeWBBoardType(none), 0u) << none;
  for (std::uint32_t none : {0u, 3627u, 6241u}) EXPECT_EQ(VTCHlibWrapper::MakeHlibBoardType(none), 0) << none;
}

// A host application of the stand-in on a fake board, through the wrapper.
class StandIn : public ::testing::Test {
 protected:
  // The library is loaded once for the suite. A derived suite runs this again for itself, and the
  // shared pointer is cleared in between.
  static void SetUpTestSuite() {
    runtimeDir();
    lib_ = new Module(standIn());
  }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  // Each test registers its own application, as the boards are reached through a registered host,
  // and TearDown gives the place back even when the test failed.
  void SetUp() override {
    wrapper_.SetDllHandle(lib_->handle());
    std::uint32_t index = 0;
    std::int32_t word = 0;
    ASSERT_EQ(wrapper_.RegisterHostApp(&index, L"wrapper", &word), 0);
  }
  void TearDown() override {
    std::uint32_t index = 0;
    wrapper_.UnregisterHostApp(&index);
  }
  // Makes the board visible in the runtime directory and returns the index under which the library
  // finds it by name. The name must be at most 8 characters, or the lookup refuses it. If the
  // lookup fails, the starting value 99 remains.
  std::uint32_t publish(zpr::test::FakeBoard& board) {
    board.publish(runtimeDir() / "boards");
    std::uint32_t index = 99;
    EXPECT_EQ(wrapper_.GetBoardIndex(std::wstring(board.name().begin(), board.name().end()), &index), 0);
    return index;
  }
  static Module* lib_;
  VTCHlibWrapper wrapper_;
};
Module* StandIn::lib_ = nullptr;

// 0x8001 words take three library calls each way, so the round trip goes across two joints.
TEST_F(StandIn, LongBlocksRoundTripOnAVT3626) {
  zpr::test::FakeBoard board("wrapped");
  const std::uint32_t b = publish(board);
  std::uint16_t type = 0;
  ASSERT_EQ(wrapper_.GetBoardType(b, &type), 0);
  EXPECT_EQ(VTCHlibWrapper::MakeWBBoardType(type), 3626u);
  std::vector<std::uint32_t> out(0x8001), in(0x8001);
  // The multiplier is odd, so all words differ and a piece put in the wrong place cannot go
  // unnoticed.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i * 2654435761u);
  ASSERT_EQ(wrapper_.WriteBlock(b, 0x01000000, 0x8001, out.data()), 0);
  // Read back through a different address than the one written: on this board 0x21000000 shows the
  // same memory as 0x01000000.
  ASSERT_EQ(wrapper_.ReadBlock(b, 0x21000000, 0x8001, in.data()), 0);
  EXPECT_EQ(in, out);
  // Word 0x8000 is the one element of the third piece; looking at the board's memory directly
  // proves that it was stored at byte offset 0x20000.
  EXPECT_EQ(board.physWord(0x01000000 + 0x8000 * 4), out[0x8000]);
  std::wstring name;
  ASSERT_EQ(wrapper_.GetBoardName(b, name), 0);
  EXPECT_EQ(name, L"wrapped");
}

TEST_F(StandIn, AnotherProcessHoldingTheBoardIsNamed) {
  zpr::test::FakeBoard board("heldelse");
  const std::uint32_t b = publish(board);
  // Two pipes keep the processes in step: over one the child reports that it holds the lock, over
  // the other the parent tells it to go.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child makes its own wrapper and registration, so the library sees a second application.
    // It leaves through _exit while holding the lock, which skips destructors and the test
    // program's cleanup; otherwise the child would remove the directory the parent still uses.
    Module own(standIn());
    VTCHlibWrapper w;
    w.SetDllHandle(own.handle());
    std::uint32_t index = 0, board = 0;
    std::int32_t word = 0;
    // The steps run in this order and stop at the first failure. The child reports a letter
    // because a failed expectation in its process would not reach the parent's result.
    char c = w.RegisterHostApp(&index, L"holder", &word) == 0 && w.GetBoardIndex(L"heldelse", &board) == 0 &&
                     w.LockBoard(board) == 0
                 ? 'y'
                 : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has written, so the lock attempt below cannot come too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // A lock held by another process is refused at once, unlike one held by another thread of this
  // process, which is waited for. The refused attempt leaves no count behind.
  EXPECT_EQ(wrapper_.LockBoard(b), VTP32_BOARD_IS_LOCKED);
  EXPECT_EQ(wrapper_.m_lLockCount.load(), 0);
  std::uint32_t owner = 0;
  ASSERT_EQ(wrapper_.LockOwner(b, &owner), 0);
  EXPECT_NE(owner, wrapper_.GetHostAppIndex());
  std::wstring name;
  ASSERT_EQ(wrapper_.AppName(owner, name), 0);
  EXPECT_EQ(name, L"holder");
  (void)!::write(done[1], &c, 1);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for by now. It never unlocked, so this shows that the lock of an
  // ended process does not stay in the way.
  EXPECT_EQ(wrapper_.LockBoard(b), 0);
  EXPECT_EQ(wrapper_.UnlockBoard(b), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(WrapperNet, NetworkErrorsThroughTheStandIn) {
  runtimeDir();
  Module lib(standIn(VTP32_LIBRARY_NET));
  VTCHlibWrapper w;
  w.SetDllHandle(lib.handle());
  std::uint32_t index = 0;
  std::int32_t word = 0;
  ASSERT_EQ(w.RegisterHostApp(&index, L"netwrap", &word), 0);
  std::wstring detail;
  EXPECT_EQ(w.NetConnectEx(L"nowhere-at-all-board", detail), VTP32_NET_ERROR);
  // The target becomes "nowhere-at-all-" at 15 characters. Behind the 17 characters of "no running
  // board " there is room for 14 in a text of 31, so the trailing dash is lost as well.
  EXPECT_EQ(detail, L"no running board nowhere-at-all");  // the target cut to 15, the text to 31
  std::int32_t first = 0, second = 0;
  ASSERT_EQ(w.GetNetError(&first, &second), 0);
  EXPECT_EQ(first, ENOENT);
  EXPECT_EQ(second, VTP32_ORD_CONNECT);

  zpr::test::FakeBoard board("nettarget");
  board.publish(runtimeDir() / "boards");
  detail = L"kept";
  EXPECT_EQ(w.NetConnectEx(L"nettarget", detail), 0);
  EXPECT_EQ(detail, L"kept");
  std::wstring client;
  EXPECT_EQ(w.GetClientName(client), 0);
  EXPECT_EQ(client, L"netwrap");
  EXPECT_EQ(w.NetDisconnect(), 0);
  EXPECT_EQ(w.UnregisterHostApp(&index), 0);
}

// A VT3113's serial EEPROM through the stand-in's test-bus controller model.
class Eeprom : public StandIn {
 protected:
  // Like publish, but with a chosen board type, since the type decides whether an EEPROM read is
  // possible.
  std::uint32_t publishAs(zpr::test::FakeBoard& board, const std::string& type) {
    board.publish(runtimeDir() / "boards", type);
    std::uint32_t index = 99;
    EXPECT_EQ(wrapper_.GetBoardIndex(std::wstring(board.name().begin(), board.name().end()), &index), 0);
    return index;
  }
  template <typename Fn>
  Fn hook(const char* name) const {
    return lib_->hook<Fn>(name);
  }
  // Counts accesses to the board's ports, which lets a test tell a read from the device from one
  // answered by the cache.
  std::int32_t accesses(std::uint32_t b) const {
    return hook<std::int32_t (*)(std::uint32_t)>("Vtp32DebugPortAccesses")(b);
  }
  // Sets the status with which the cache query answers. 0 leaves the normal course, in which an
  // uncached board is read over the ports.
  void cacheAnswers(std::uint32_t b, std::int32_t status) const {
    hook<std::int32_t (*)(std::uint32_t, std::int32_t)>("Vtp32FaultEepromCache")(b, status);
  }
};

// Follows one board through the ways a read can go: over the ports, from the cache, over the ports
// again when the cache reports 3004, and ending early on another cache status. The lock is held
// throughout.
TEST_F(Eeprom, ReadOverThePortsThenFromTheCache) {
  zpr::test::FakeBoard board("eeprom1");
  const std::uint32_t b = publishAs(board, "VT3113");
  std::uint8_t bytes[16] = {0x5A, 0xC3, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x80, 0xFF};
  // Bytes 2 and 3 hold the check word of bytes 0 and 1, low byte first. The model takes the
  // contents from the last 16 bytes of the board's memory.
  const std::uint16_t check = vtp32_eeprom_check_word(bytes[0], bytes[1]);
  bytes[2] = static_cast<std::uint8_t>(check);
  bytes[3] = static_cast<std::uint8_t>(check >> 8);
  std::memcpy(board.phys(board.size() - 16), bytes, 16);
  cacheAnswers(b, 0);
  ASSERT_EQ(wrapper_.LockBoard(b), 0);
  std::uint16_t base = 0;
  ASSERT_EQ(wrapper_.PortBaseAdd(b, &base), 0);
  // Gives the controller's registers known values beforehand, so that the test can see whether the
  // read-out puts them back.
  ASSERT_EQ(wrapper_.Out8(b, base + 5, 0x23), 0);  // register 3 selected, bit 5 set
  ASSERT_EQ(wrapper_.Out16(b, base + 6, 0x1234), 0);

  std::uint8_t out[17];
  // The fill value differs from 0, so the zero found at out[16] must have been written by the
  // call.
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), 0);
  EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
  EXPECT_EQ(out[16], 0);
  std::uint8_t control = 0;
  std::uint16_t data = 0;
  ASSERT_EQ(wrapper_.In8(b, base + 5, &control), 0);
  ASSERT_EQ(wrapper_.In16(b, base + 6, &data), 0);
  EXPECT_EQ(control, 0x23) << "the control register restored";
  EXPECT_EQ(data, 0x1234) << "the register it selected restored";

  const std::int32_t ports = accesses(b);
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), 0);
  EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
  EXPECT_EQ(accesses(b), ports) << "the cached copy needs no port";

  // The network variant's "not cached" leads to the ports too; other answers are returned.
  cacheAnswers(b, 3004);
  ASSERT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), 0);
  EXPECT_GT(accesses(b), ports);
  cacheAnswers(b, 4001);
  const std::int32_t before = accesses(b);
  EXPECT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), 4001);
  EXPECT_EQ(accesses(b), before);

  // One flipped bit in byte 1 no longer fits the stored check word, which gives status 1. The
  // cache answer is set again before reading, so the changed bytes are what the read sees.
  bytes[1] ^= 0x10;  // a corrupted word
  std::memcpy(board.phys(board.size() - 16), bytes, 16);
  cacheAnswers(b, 0);
  EXPECT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), 1);
  // The buffer length has to be exactly 17, 16 bytes and the closing zero: one less gives 1031,
  // one more 1030.
  EXPECT_EQ(wrapper_.ReadEEPROMContents(b, out, 16), 1031);
  EXPECT_EQ(wrapper_.ReadEEPROMContents(b, out, 18), 1030);
  ASSERT_EQ(wrapper_.UnlockBoard(b), 0);
}

TEST_F(Eeprom, BoardsWithoutTheReadOutOrLockedByOthers) {
  zpr::test::FakeBoard plain("eeprom2"), other("eeprom3"), unnamed("eeprom4");
  const std::uint32_t b = publishAs(plain, "VT3113");
  cacheAnswers(b, 0);
  std::uint8_t out[17];
  ASSERT_EQ(wrapper_.LockBoard(b), 0);
  ASSERT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), 0);
  EXPECT_EQ(VTCHlibWrapper::TestCheckWord(out), 0) << "the model's own contents check";
  // The text starts behind the two words at the front and can be read as a C string because the
  // call ends the buffer with a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 4)), "eeprom2");
  ASSERT_EQ(wrapper_.UnlockBoard(b), 0);

  const std::uint32_t t = publishAs(unnamed, "VT3615");
  cacheAnswers(t, 0);
  // A VT3615 is refused by its type, before any question of a lock arises for the caller.
  EXPECT_EQ(wrapper_.ReadEEPROMContents(t, out, 17), 1010);

  const std::uint32_t o = publishAs(other, "VT3113");
  cacheAnswers(o, 0);
  std::int32_t app = 0;
  // Lets another application hold the board, so that the read ends with 1006 instead of working
  // the ports under a foreign lock.
  ASSERT_EQ(hook<std::int32_t (*)(std::uint32_t, const char*, std::int32_t*)>("Vtp32FaultHoldLock")(o, "other", &app),
            0);
  EXPECT_EQ(wrapper_.ReadEEPROMContents(o, out, 17), 1006);

  // A board type that cannot be asked for is no type to test.
  auto fault = hook<std::int32_t (*)(std::int32_t, std::int32_t)>("Vtp32FaultOrdinal");
  fault(VTP32_ORD_BOARD_TYPE, 1);
  cacheAnswers(b, 0);
  // The failed type query comes back raised by 10000, which keeps it apart from a missing ordinal
  // of the read-out itself.
  EXPECT_EQ(wrapper_.ReadEEPROMContents(b, out, 17), VTCHlibWrapper::kOrdinalMissing + 10000);
  // The fault lives in the library shared by the suite, so it is taken back before the next test.
  fault(VTP32_ORD_BOARD_TYPE, 0);
}

}  // namespace
