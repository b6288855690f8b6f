// The hardware access on a simulated VT3626 board's memory through the board-access library:
// the connect mark and the liveness words, value access, the registry walk and the pipes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "HardwareAccess.hpp"
#include "HostMessageQueue.hpp"
#include "board_queue.hpp"
#include "engine_board.hpp"
#include "fake_board.hpp"
#include "zpr/com/errorinfo.hpp"

using namespace zpr::com;
using namespace zpr::manager;
using zpr::test::BoardQueue;
using zpr::test::HlibBoard;

namespace {

// The word at this address holds the boot state. The hand-written registry below stores its links
// as offsets from it, modulo 2^32: an entry at 0x20C01000 is stored as 0xF8C11000, and adding kCfg
// wraps back to 0x20C01000.
constexpr std::uint32_t kCfg = 0x27FF0000u;
constexpr std::uint32_t kArena = 0x20C00000u;  // uncached view of the fake board's memory

// The static local loads the library on the first call and keeps that handle for the whole
// process; it is not closed. Loading a file that the process already has open yields the same
// copy, so what the hooks change is the state which that copy's other users see.
void* standIn() {
  static void* handle = ::dlopen((std::string(ZPR_HLIB_DIR) + "/" VTP32_LIBRARY_BUS).c_str(), RTLD_NOW);
  return handle;
}
// Nothing checks Fn against the symbol found, so the caller must spell out the exact signature, as
// the tests do with int32_t (*)().
template <typename Fn>
Fn hook(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(standIn(), name));
}

// The code goes through RaiseComError before its details are taken, so the text is the one left
// after that step. Tests that want the details exactly as the failing call left them use
// takeErrorDetails directly.
std::string description(HRESULT hr) {
  RaiseComError(hr);
  return utf8FromUtf16(takeErrorDetails(hr).description);
}

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    zpr::msgsvc::registerClassObjects();
    // The process id keeps test processes that run side by side out of each other's log. A file
    // left by an earlier process with the same id is removed first, because the tests count and
    // search messages in it.
    log_ = std::filesystem::temp_directory_path() / ("zpr_hw_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log_);
    zpr::msgsvc::setLogPath(log_.string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    // The liveness test expects this 72 in the log, as in 'error 72.24 ', so the two must change
    // together. Initialize comes before the hand-over, since the pointer is empty after the move.
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
  }
  void TearDown() override {
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    std::filesystem::remove(log_);
  }
  // Reads the file afresh at each call, so a test can compare the log before and after a step. A
  // log that does not exist yet reads as an empty string, in which count finds nothing.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path log_;
};

// A VT3626 board past its start-up, served by the test process.
class Board : public Messages {
 protected:
  // 41 is one of the boot states that Connect accepts (see the readiness test), so tests on this
  // fixture can connect without further preparation.
  Board() : board_(zpr::test::uniqueBoardName("hw")) { board_.view().setWord(kCfg, 41); }
  const zpr::test::BoardView& view() { return board_.view(); }
  // The fixture is destroyed after the test body has ended, so hardware access objects local to a
  // test go while the board still exists.
  HlibBoard board_;
};

// A base object of the model watching the board through the hardware access.
struct Watcher : VtCZephrunManagerBase {};

}  // namespace

// The search resumes one character after each match, so overlapping matches count too: 'aa' occurs
// twice in 'aaa'.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each row connects anew, checks that the watcher is content, causes one fault and then checks
// three times. The first failure must carry the cause, the later ones only the loss of the object,
// and the log must gain a single message for the fault.
TEST_F(Board, ConnectMarksTheBoardAndLivenessReportsEachEndOnce) {
  enum Fault { ZprFlagCleared, ExceptionFlag, DriverReset };
  struct Row {
    Fault fault;
    std::string message, first;  // the message created, the description of the first failure
  } rows[] = {
      {ZprFlagCleared, "error 72.24 ", "(board index " + std::to_string(board_.index()) + ") is no longer valid"},
      {ExceptionFlag, "error 72.103 ", "The exception flag is set on the board (0x0012)."},
      {DriverReset, "error 72.135 ", "of the host application on the board '" + board_.board().name() + "' was lost"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    // Undoes what the previous row left. The exception flag set by the second row would otherwise
    // fail the third row's first IsValid, and a mark still at 1 would hide a Connect that does not
    // write it.
    view().setWord(0x27FF04A8, 0);
    view().setWord(0x27FF0244, 0);
    VtCHardwareAccess hw(board_.board().name(), HLIB_BUS);
    ASSERT_EQ(hw.Connect(), S_OK);
    EXPECT_EQ(hw.boardType(), 12);
    EXPECT_EQ(hw.boardIndex(), board_.index());
    EXPECT_EQ(view().word(0x27FF04A8), 1u);
    Watcher w;
    w.Initialize("board", 0x1600, &hw);
    ASSERT_EQ(w.IsValid(true), S_OK);
    ASSERT_EQ(w.IsValid(false), S_OK);
    // The rows share one log, so the final check compares with this starting count instead of
    // expecting exactly one message.
    const std::size_t before = count(log(), r.message);
    switch (r.fault) {
      case ZprFlagCleared: view().setWord(0x27FF04A8, 0); break;
      // 18 is 0x12, the value the expected description shows as 0x0012.
      case ExceptionFlag: view().setWord(0x27FF0244, 18); break;
      case DriverReset: ASSERT_EQ(hook<int32_t (*)()>("Vtp32FaultResetRegistrations")(), 0); break;
    }
    const std::string first = utf8FromUtf16(takeErrorDetails(w.IsValid(true)).description);
    EXPECT_NE(first.find(r.first), std::string::npos) << first;
    EXPECT_FALSE(w.validFlag());
    // The watcher's flag is down by now, so the answer names the object with the name and id given
    // to Initialize, no longer the fault on the board.
    EXPECT_NE(description(w.IsValid(true)).find("The object 'board' (id 0x1600) is no longer valid"),
              std::string::npos);
    EXPECT_EQ(w.IsValid(false), E_FAIL);
    // Three checks have failed since the count was taken, and the message of the fault was still
    // written once.
    EXPECT_EQ(count(log(), r.message), before + 1);
  }
}

// A liveness word that cannot be read says nothing about the board's state. The pass answers
// S_FALSE, which is not a failure code, and the valid flag stays up, so the same watcher works
// again once the lock is gone.
TEST_F(Board, AWordThatCannotBeReadFailsOnlyThatPass) {
  VtCHardwareAccess hw(board_.board().name(), HLIB_BUS);
  ASSERT_EQ(hw.Connect(), S_OK);
  Watcher w;
  w.Initialize("board", 0x1600, &hw);
  std::int32_t holder = 0;
  ASSERT_EQ(hook<int32_t (*)(uint32_t, const char*, int32_t*)>("Vtp32FaultHoldLock")(board_.index(), "other", &holder),
            0);
  EXPECT_EQ(w.IsValid(false), S_FALSE);
  EXPECT_EQ(w.IsValid(true), S_FALSE);
  EXPECT_TRUE(w.validFlag());
  // A value access refused for the lock names the application that holds it.
  double value = 0;
  // The caller gets just the library's error number; who holds the lock is found in the log, with
  // the index that the hook returned in holder.
  EXPECT_EQ(description(hw.ReadValue(nullptr, kArena, value)), "Board access library error 1004.");
  EXPECT_NE(log().find("The board is locked by the application 'other' (index " + std::to_string(holder) + ")."),
            std::string::npos)
      << log();
  // Unregister takes the index by pointer, so it gets a copy.
  std::int32_t h = holder;
  using Unlock = int32_t (*)(int32_t, uint32_t);
  using Unregister = int32_t (*)(int32_t*);
  auto entry = hook<Vtp32GetProcAddressFn>(VTP32_ENTRY_NAME);
  // The unlock names the application by its index, so it has to come before that application is
  // unregistered.
  reinterpret_cast<Unlock>(entry(VTP32_ORD_UNLOCK_BOARD))(h, std::uint32_t(board_.index()));
  reinterpret_cast<Unregister>(entry(VTP32_ORD_UNREGISTER))(&h);
  EXPECT_EQ(w.IsValid(true), S_OK);
}

TEST_F(Board, ReadinessAndTheConnectRefusals) {
  struct Row {
    std::uint32_t bootState;
    bool ready;
  } rows[] = {{10, false}, {11, true}, {41, true}, {43, false}, {44, false}, {45, true}};
  // The accepted states are no simple range: 11, 41 and 45 connect, while 43 and 44, which lie
  // between them, are refused just as 10 is.
  for (const auto& r : rows) {
    view().setWord(kCfg, r.bootState);
    VtCHardwareAccess hw(board_.board().name(), HLIB_BUS);
    const HRESULT hr = hw.Connect();
    EXPECT_EQ(!FAILED(hr), r.ready) << r.bootState;
    if (!r.ready) { EXPECT_NE(description(hr).find("is not ready"), std::string::npos) << r.bootState; }
  }
  // The last row left the board in state 45, which is accepted, so this refusal comes from the
  // connection type and not from the boot state.
  VtCHardwareAccess qlnet(board_.board().name(), HLIB_QLNET);
  EXPECT_NE(description(qlnet.Connect()).find("no usable connection type"), std::string::npos);
}

TEST_F(Board, TheHostApplicationNamesOfOneThreadDiffer) {
  VtCHardwareAccess a(board_.board().name(), HLIB_BUS), b(board_.board().name(), HLIB_BUS);
  ASSERT_EQ(a.Connect(), S_OK);
  ASSERT_EQ(b.Connect(), S_OK);
  EXPECT_EQ(a.helper().hostAppName().size(), 8u);
  // rfind with position 0 looks only at the start of the string, so this tests the prefix. Of the
  // eight characters, four are left to tell the names apart.
  EXPECT_EQ(a.helper().hostAppName().rfind("ZPRM", 0), 0u);
  EXPECT_NE(a.helper().hostAppName(), b.helper().hostAppName());
  EXPECT_EQ(a.IsAlive(true), S_OK);
  EXPECT_EQ(b.IsAlive(true), S_OK);
}

TEST_F(Board, ValuesOnTheVt3626AreWrittenAsTheyAre) {
  VtCHardwareAccess hw(board_.board().name(), HLIB_BUS);
  ASSERT_EQ(hw.Connect(), S_OK);
  const double value = 1234.5625;
  ASSERT_EQ(hw.WriteValue(nullptr, kArena + 0x100, value), S_OK);
  // Looks at the raw bytes, because a round trip alone would not notice words swapped on both the
  // write and the read. The value is a multiple of 1/16 and so exact in binary, which allows the
  // plain comparison below.
  EXPECT_EQ(std::memcmp(view().ptr(kArena + 0x100, 8), &value, 8), 0);
  double back = 0;
  ASSERT_EQ(hw.ReadValue(nullptr, kArena + 0x100, back), S_OK);
  EXPECT_EQ(back, value);
}

// On a little-endian host -2.75 is native[0] = 0 and native[1] = 0xC0060000. Types 9 and 10 must
// therefore give the words 0xC0060000, 0 and type 12 the words 0, 0xC0060000. Type 5 must be
// refused in both directions.
TEST(ValueWords, ThePowerPcBoardsHoldTheHighWordFirst) {
  const double value = -2.75;
  std::uint32_t native[2];
  std::memcpy(native, &value, 8);
  struct Row {
    std::uint16_t type;
    bool known;
    std::uint32_t w0, w1;
  } rows[] = {{9, true, native[1], native[0]},
              {10, true, native[1], native[0]},
              {12, true, native[0], native[1]},
              {5, false, 0, 0}};
  for (const auto& r : rows) {
    std::uint32_t w[2] = {0, 0};
    EXPECT_EQ(wordsFromValue(r.type, value, w), r.known) << r.type;
    double back = 0;
    EXPECT_EQ(valueFromWords(r.type, w, back), r.known) << r.type;
    // For a refused type only the return value is checked, not what the outputs hold.
    if (!r.known) continue;
    EXPECT_EQ(w[0], r.w0) << r.type;
    EXPECT_EQ(w[1], r.w1) << r.type;
    EXPECT_EQ(back, value) << r.type;
  }
}

TEST_F(Messages, AddressTranslationByBoardType) {
  // Types 10 and 12 add 0x27FF0000 to the pointer and type 9 adds 0x03000000, while the QLNET rows
  // flip the top bit: 0x90000010 becomes 0x10000010 and 0x00000010 becomes 0x80000010. An anchor
  // of 0 marks a type for which GetRegistryAnchor must fail.
  struct Row {
    std::uint16_t type;
    std::uint32_t pointer, host, anchor;
    bool known;
  } rows[] = {
      {10, 0x00001234, 0x27FF1234, 0x27FF046C, true},     {12, 0x00001234, 0x27FF1234, 0x27FF046C, true},
      {9, 0x00001234, 0x03001234, 0x03000040, true},      {kQlnetBoardType, 0x90000010, 0x10000010, 0, true},
      {kQlnetBoardType, 0x00000010, 0x80000010, 0, true}, {5, 0x1234, 0, 0, false},
  };
  for (const auto& r : rows) {
    // Both calls work from the board type alone, so the test needs no board and uses the plain
    // Messages fixture.
    VtCRegistryAccess access(0, HLIB_BUS, r.type, nullptr);
    std::uint32_t host = 0, anchor = 0;
    const HRESULT hr = access.ToHostAddress(r.pointer, host);
    if (r.known) {
      EXPECT_EQ(hr, S_OK) << r.type;
      EXPECT_EQ(host, r.host) << r.type;
    } else {
      EXPECT_EQ(description(hr), "There are no liveness words for the board type '5'.");
    }
    const HRESULT ha = access.GetRegistryAnchor(anchor);
    if (r.anchor) {
      EXPECT_EQ(anchor, r.anchor) << r.type;
    } else {
      EXPECT_TRUE(FAILED(ha)) << r.type;
    }
  }
}

namespace {

// A version registry written by hand into the fake board's memory.
class Registry {
 public:
  // Keeps a reference, so the view must outlive the registry. A new Registry starts again at the
  // same first address, and its first top-level entry overwrites the anchor, so it replaces the
  // one before.
  explicit Registry(const zpr::test::BoardView& view) : view_(view) {}
  // An entry; parent 0 makes it top level.
  std::uint32_t add(std::uint32_t parent, std::int32_t id, std::uint32_t data = 0) {
    // An entry takes 88 bytes: the id at offset 0, the next sibling at 24, the first child at 28
    // and the data block at 40. The first entry lies at 0x20C01000, the second at 0x20C01058.
    const std::uint32_t e = next_;
    next_ += 88;
    // A zero link ends a list, and the memory may still hold an earlier Registry's entries, whose
    // links would otherwise live on in the new tree.
    for (std::uint32_t i = 0; i < 88; i += 4) view_.setWord(e + i, 0);
    view_.setWord(e, std::uint32_t(id));
    view_.setWord(e + 8, 0x01080000);
    if (data) view_.setWord(e + 40, data - kCfg);
    if (!parent) {
      // Top-level entries form a sibling chain that hangs on the anchor word at kCfg + 0x46C; only
      // the first of them is written there.
      if (lastTop_) view_.setWord(lastTop_ + 24, e - kCfg);
      else view_.setWord(kCfg + 0x46C, e - kCfg);
      lastTop_ = e;
      return e;
    }
    // link is the address of a link word, not of an entry. It starts at the parent's child link
    // and moves along the sibling links to the first that is zero. With one child c present it
    // goes from parent + 28 to c + 24, so children keep the order in which they were added.
    std::uint32_t link = parent + 28;
    while (view_.word(link)) link = kCfg + view_.word(link) + 24;
    view_.setWord(link, e - kCfg);
    return e;
  }
  // This and setSibling overwrite a link without regard to what it held, which is how the tests
  // build loops. Call them after the adds: add would never find the end of a looped sibling chain.
  void setChild(std::uint32_t entry, std::uint32_t child) { view_.setWord(entry + 28, child - kCfg); }
  void setSibling(std::uint32_t entry, std::uint32_t sibling) { view_.setWord(entry + 24, sibling - kCfg); }

 private:
  const zpr::test::BoardView& view_;
  std::uint32_t next_ = kArena + 0x1000;
  std::uint32_t lastTop_ = 0;
};

}  // namespace

TEST_F(Board, FindEntryStaysInsideTheSubtreeItStartsFrom) {
  Registry reg(view());
  reg.add(0, 0x2222);  // another top-level entry before the board library's
  const std::uint32_t torlib = reg.add(0, 4359);
  const std::uint32_t engine = reg.add(torlib, 0x1600);
  reg.add(engine, 0x1610);
  const std::uint32_t c = reg.add(engine, 0x1601);  // a sequence without Script Control
  reg.add(c, 0x1611);
  const std::uint32_t a = reg.add(engine, 0x1601);
  reg.add(a, 0x1611);
  const std::uint32_t aControl = reg.add(a, 0x1613);
  const std::uint32_t b = reg.add(engine, 0x1601);
  const std::uint32_t bControl = reg.add(b, 0x1613);
  const std::uint32_t hostCalls = reg.add(engine, 0x1614);

  VtCRegistryAccess access(board_.index(), HLIB_BUS, 12, nullptr);
  std::uint32_t found = 0;
  ASSERT_EQ(access.FindEngineModule(found), S_OK);
  EXPECT_EQ(found, engine);
  // The sequence c has no 0x1613 although its later siblings do, so a walk that left the subtree
  // would return aControl. From engine, the first match in registry order wins.
  struct Row {
    std::uint32_t start;
    std::int32_t id;
    std::uint32_t want;
  } rows[] = {{a, 0x1613, aControl},      {b, 0x1613, bControl},       {c, 0x1613, kNoEntry},
              {engine, 0x1613, aControl}, {torlib, 0x1614, hostCalls}, {aControl, 0x1611, kNoEntry}};
  for (const auto& r : rows) {
    // An id that is absent is no error here: the call returns S_OK with kNoEntry, whereas
    // FindEngineModule fails when it finds nothing.
    ASSERT_EQ(access.FindEntry(r.start, r.id, &found), S_OK);
    EXPECT_EQ(found, r.want) << std::hex << r.start;
  }
  EXPECT_EQ(access.FindEntry(a, 0x1613, nullptr), E_POINTER);
  vcm_module_descriptor_struct e{};
  std::uint32_t child = 0;
  ASSERT_EQ(access.FirstChild(b, e, child), S_OK);
  EXPECT_EQ(child, bControl);
  ASSERT_EQ(access.NextSibling(bControl, e, child), S_OK);
  EXPECT_EQ(child, kNoEntry);
}

// The engine entry found once is read again, not searched for; an entry that is no longer
// the engine's (a board started again with another registry) makes the search again.
TEST_F(Board, TheEngineEntryIsSearchedForAgainOnlyWhenItMoved) {
  Registry reg(view());
  const std::uint32_t torlib = reg.add(0, 4359);
  const std::uint32_t first = reg.add(torlib, 0x1600);
  const std::uint32_t later = reg.add(0, 0x2222);
  VtCRegistryAccess access(board_.index(), HLIB_BUS, 12, nullptr);
  std::uint32_t found = 0;
  ASSERT_EQ(access.FindEngineModule(found), S_OK);
  EXPECT_EQ(found, first);
  ASSERT_EQ(access.FindEngineModule(found), S_OK);
  EXPECT_EQ(found, first);
  // The remembered address is still readable but now holds another id. The new engine entry is at
  // top level, not below the 4359 entry, so the repeated search has to cover the whole registry.
  view().setWord(first, 0x1601);
  view().setWord(later, 0x1600);
  ASSERT_EQ(access.FindEngineModule(found), S_OK);
  EXPECT_EQ(found, later);
  view().setWord(later, 0x2222);
  EXPECT_TRUE(FAILED(access.FindEngineModule(found)));
  // After a failure the caller must not be left with the previous address, which found still held
  // from the call before.
  EXPECT_EQ(found, kNoEntry);
}

// The walk must end on each of these shapes. Two are loops, to an ancestor and to the entry
// itself; the third has no loop but nests 80 entries below y, more than the walk accepts. These
// three are reported as damaged, a sound registry without an engine only as not found.
TEST_F(Board, AMissingOrDamagedRegistryEndsInAnError) {
  enum Shape { NoEngine, ChildLoop, SiblingLoop, DeepChain };
  for (Shape shape : {NoEngine, ChildLoop, SiblingLoop, DeepChain}) {
    // The first three adds clear and relink the same addresses each time, so the loop of the
    // previous shape is gone.
    Registry reg(view());
    const std::uint32_t torlib = reg.add(0, 4359);
    const std::uint32_t x = reg.add(torlib, 0x1700);
    const std::uint32_t y = reg.add(x, 0x1701);
    switch (shape) {
      case NoEngine: break;
      case ChildLoop: reg.setChild(y, torlib); break;
      case SiblingLoop: reg.setSibling(y, y); break;
      case DeepChain:
        for (std::uint32_t p = y, i = 0; i < 80; ++i) p = reg.add(p, 0x1800);
        break;
    }
    VtCRegistryAccess access(board_.index(), HLIB_BUS, 12, nullptr);
    std::uint32_t found = 0;
    const std::string text = description(access.FindEngineModule(found));
    EXPECT_EQ(found, kNoEntry) << shape;
    EXPECT_NE(text.find("was not found on the board"), std::string::npos) << shape << text;
    EXPECT_EQ(text.find("damaged") != std::string::npos, shape != NoEngine) << shape << text;
    if (shape == NoEngine) { EXPECT_NE(text.find("'Zephrun Module'"), std::string::npos) << text; }
  }
}

TEST_F(Board, APipeOpensWithTheSizesOfItsQueues) {
  // The registry entry points to the record, whose first word is the queue to the board and whose
  // second is the queue to the host. The sizes differ, 16384 and 4096, so a mix-up of the two
  // directions would show.
  const std::uint32_t toBoard = kArena + 0x40000, toHost = kArena + 0x50000, record = kArena + 0x60000;
  BoardQueue(view(), toBoard).setHeader(0, 0, 16384, 32);
  BoardQueue(view(), toHost).setHeader(0, 0, 4096, 32);
  view().setWord(record, toBoard);
  view().setWord(record + 4, toHost);
  view().setWord(record + 8, 0);
  Registry reg(view());
  const std::uint32_t torlib = reg.add(0, 4359);
  const std::uint32_t engine = reg.add(torlib, 0x1600);
  const std::uint32_t pipe = reg.add(engine, 0x1610, record);
  const std::uint32_t bare = reg.add(engine, 0x1614);

  VtCHardwareAccess hw(board_.board().name(), HLIB_BUS);
  ASSERT_EQ(hw.Connect(), S_OK);
  VtCHostMessageQueue q("board", pipe, &hw);
  EXPECT_EQ(q.vcmId(), 0x1610);
  ASSERT_EQ(q.Open(), S_OK);
  EXPECT_EQ(q.GetSendSize(), 16384u);
  EXPECT_EQ(q.GetReceiveSize(), 4096u);
  char buffer[64];
  EXPECT_EQ(q.Receive(buffer, sizeof buffer), MQUEUE_EMPTY_OR_FULL);
  EXPECT_EQ(q.Close(), S_OK);
  // Closing also forgets the sizes read by Open.
  EXPECT_EQ(q.GetSendSize(), 0u);

  VtCHostMessageQueue none("board", bare, &hw);  // an entry without a data block
  EXPECT_NE(description(none.Open()).find("cannot be opened"), std::string::npos);
}

// The engine calls of the objects above the board, through the board's door, on the pipes
// the registry names.
TEST_F(Messages, EngineCallsGoThroughTheHardwareAccess) {
  zpr::test::FakeEngineBoard board(zpr::test::uniqueBoardName("en"));
  board.hlib().view().setWord(kCfg, 41);
  // With manual steps the sequence advances when stepSequences is called, which lets the test see
  // it as sesNew before the run and as sesError after it.
  board.fake()->setManualSteps(true);
  VtCHardwareAccess hw(board.hlib().board().name(), HLIB_BUS);
  ASSERT_EQ(hw.Connect(), S_OK);
  std::uint32_t engine = 0, control = 0;
  ASSERT_EQ(hw.FindEngineModule(engine), S_OK);
  ASSERT_EQ(hw.FindEntry(engine, 0x1610, &control), S_OK);
  VtCHostMessageQueue global("board", control, &hw);
  ASSERT_EQ(global.Open(), S_OK);

  const auto dir = zpr::test::hostRuntimeDir();
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before the engine call reads it.
  std::ofstream(dir / "vars.trz") << "trz";
  std::ofstream(dir / "lib.bcg") << "library";
  ASSERT_EQ(hw.InitializeEngine(global.handle(), (dir / "vars.trz").string(), (dir / "lib.bcg").string()), S_OK);
  const auto received = board.fake()->received();
  EXPECT_EQ(std::string(received.trz.begin(), received.trz.end()), "trz");

  std::ofstream(dir / "raise.bcg") << "raise ValueError: the value is bad\n";
  unsigned char none[] = {0x80, 0x02, 'N', '.'};
  unsigned long id = 0;
  ASSERT_EQ(hw.CreateSequence(global.handle(), (dir / "raise.bcg").string(), byte_array_t{4, none}, scPreComputation, 0,
                              "a sequence", 0, id),
            S_OK);
  // The failed call gets the same id variable that the steps below go on using, so the test relies
  // on a refused creation leaving it alone. The 2 in the text is ENOENT.
  EXPECT_NE(description(hw.CreateSequence(global.handle(), (dir / "none.bcg").string(), byte_array_t{4, none},
                                          scPreComputation, 0, "a sequence", 0, id))
                .find("none.bcg' cannot be opened: 2: "),
            std::string::npos);

  std::uint32_t script = 0;
  // The id of a sequence is the address of its registry entry, so it serves directly as the start
  // of the search for the sequence's own pipe.
  ASSERT_EQ(hw.FindEntry(std::uint32_t(id), 0x1613, &script), S_OK);
  VtCHostMessageQueue seq("sequence", script, &hw);
  ASSERT_EQ(seq.Open(), S_OK);
  // The host reaches the pipe through the uncached view, which sets bit 0x20000000: a board
  // address of 0x00C01000 becomes 0x20C01000.
  EXPECT_EQ(seq.pipeAddress(), board.scriptControl(std::uint32_t(id)).value() | 0x20000000u);
  // Starts from a value that is not expected, so that the check proves the call wrote its result;
  // count below starts at -1 for the same reason.
  rt_sequence_state state = sesRunning;
  ASSERT_EQ(hw.SequenceState(seq.handle(), state), S_OK);
  EXPECT_EQ(state, sesNew);
  ASSERT_EQ(hw.SendCommand(seq.handle(), RT_SEQ_COMMAND_RUN, ""), S_OK);
  board.fake()->stepSequences();
  ASSERT_EQ(hw.SequenceState(seq.handle(), state), S_OK);
  EXPECT_EQ(state, sesError);
  rt_sequence_exception exception{};
  ASSERT_EQ(hw.LastException(seq.handle(), exception), S_OK);
  EXPECT_STREQ(exception.type, "ValueError");
  rt_sequence_info info{};
  ASSERT_EQ(hw.SequenceInfo(seq.handle(), info), S_OK);
  EXPECT_STREQ(info.description, "a sequence");
  int count = -1;
  ASSERT_EQ(hw.NumberOfDataStreams(seq.handle(), id, count), S_OK);
  EXPECT_EQ(count, 0);
  // A command the engine refuses comes back as its error, with the command and the board.
  const std::string refused = description(hw.SendCommand(seq.handle(), 99, nullptr));
  EXPECT_NE(refused.find("8205"), std::string::npos) << refused;
}

// In a process of its own, whose board layer has not been bound yet: the host-application
// slots are filled up to one, which the helper's registration takes, so that the engine
// client's own registration is refused. The connect fails with it.
TEST(EngineConnect, AFailedEngineConnectFailsTheConnect) {
  // This style runs the test binary again for the child process, which therefore starts without a
  // bound board layer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fillers register until the library refuses, and releasing the last one leaves a single
  // free slot. The helper takes it, and the engine client finds none. The child prints the error
  // because EXPECT_EXIT matches its pattern against stderr, and exits with 0 only if the failure
  // came at that second registration.
  EXPECT_EXIT(
      {
        zpr::msgsvc::registerClassObjects();
        auto a = std::make_unique<VTCErrorModuleAdapter>();
        a->Initialize(72, 0, 0, "1.8", "Zephrun");
        setErrorModuleAdapter(std::move(a));
        bool refused = false;
        {  // exit() does not end the board's life: the block does, and takes its object along
          zpr::test::FakeBoard board(zpr::test::uniqueBoardName("ec"));
          board.publish(zpr::test::hostRuntimeDir() / "boards");
          board.physWord(0x07FF0000) = 41;
          auto entry = hook<Vtp32GetProcAddressFn>(VTP32_ENTRY_NAME);
          auto reg = reinterpret_cast<Vtp32RegisterFn>(entry(VTP32_ORD_REGISTER));
          auto unreg = reinterpret_cast<Vtp32UnregisterFn>(entry(VTP32_ORD_UNREGISTER));
          std::vector<std::int32_t> fillers;
          for (std::int32_t i = 0; reg(&i, "filler", nullptr) == 0;) fillers.push_back(i);
          unreg(&fillers.back());
          VtCHardwareAccess hw(board.name(), HLIB_BUS);
          const HRESULT hr = hw.Connect();
          const std::string text = description(hr);
          std::fprintf(stderr, "%s\n", text.c_str());
          // The helper is registered; what failed is the engine client's registration.
          refused = FAILED(hr) && hw.helper().registered() && hlib_host_app_index(HLIB_BUS) == -1;
        }
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Board access library error");
}

// The network library reaches the same simulated boards: a NET connect is the bus road
// through libVtp32n.
TEST_F(Board, TheNetLibraryConnectsAndWatchesTheBoardToo) {
  VtCHardwareAccess hw(board_.board().name(), HLIB_NET);
  ASSERT_EQ(hw.Connect(), S_OK);
  EXPECT_EQ(hw.connectionType(), HLIB_NET);
  EXPECT_EQ(view().word(0x27FF04A8), 1u);
  EXPECT_EQ(hw.IsAlive(true), S_OK);
  ASSERT_EQ(hw.WriteValue(nullptr, kArena + 0x200, 0.125), S_OK);
  double back = 0;
  ASSERT_EQ(hw.ReadValue(nullptr, kArena + 0x200, back), S_OK);
  EXPECT_EQ(back, 0.125);
  // IsAlive is asked directly here, without a watcher, and must itself report the cleared mark.
  view().setWord(0x27FF04A8, 0);
  EXPECT_NE(description(hw.IsAlive(true)).find("is no longer valid"), std::string::npos);
}
