// The VT3615's board initialisation and exit under the launcher on the stepped clock, seen
// from a host process through the board-access library: the version registry the
// initialisation leaves (ids, names, versions, statuses, order below the root), the
// backtrace block the exit writes, the quiet start's two log lines, the bus-control
// reports of the board's bus, the boot firmware's refusal, and the exit status the host's
// stop ends the board with.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_name.hpp"
#include "vt3615_board.hpp"
#include "vtp32/vtp32.h"

namespace {

using namespace std::chrono_literals;
using vt3615test::Vt3615Board;
using vt3615test::within;

constexpr std::uint32_t kDataCacheFlushed = 0x488;
constexpr std::uint32_t kExceptFlag = 0x244;
constexpr std::uint32_t kLinkDump = 0x47C;

std::unique_ptr<Vt3615Board> started(const char* tag, const char* firmware, const char* mode = "",
                                     const std::vector<std::string>& slots = {}) {
  auto b = std::make_unique<Vt3615Board>(
      tag, std::vector<std::string>{"restarts = 0", "hold = 1", std::string("firmware_version = ") + firmware},
      std::vector<std::string>{std::string("VT3615_INIT=") + mode}, slots);
  if (!b->mapped() || !within([&] { return b->cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s)) return b;
  b->start();
  return b;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The exit loop's first full flush round is done (the initialisation and the exit's
// reports are over) and the board is listed for the access library.
bool ended(Vt3615Board& b) {
  return within([&] { return b.cfg(kDataCacheFlushed) == 1 && zpr::BoardDirectory().find(b.name()).has_value(); },
                60s);
}

// The registry walked through the board-access library's word reads: the header at
// configuration offset 0x458, entries of 14 words and a 32-byte name at configuration
// offsets, a module before its sub-modules.
struct Entry {
  std::int32_t id = 0, parent = 0;
  std::uint32_t status = 0, version = 0, user = 0, data_size = 0;
  std::string name;
  std::vector<std::uint32_t> data;
};

class Registry {
 public:
  explicit Registry(const std::string& board) : lib_(dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW)) {
    if (!lib_) return;
    op_ = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib_, VTP32_ENTRY_NAME));
    std::int32_t word = 0;
    if (!op_ || reinterpret_cast<Vtp32RegisterFn>(op_(VTP32_ORD_REGISTER))(&app_, "vt3615-init", &word) != 0) return;
    if (reinterpret_cast<Vtp32BoardByNameFn>(op_(VTP32_ORD_BOARD_BY_NAME))(app_, board.c_str(), &index_) != 0) return;
    read_ = cfg(0x458 + 0x10) == 0xA56BDCE7u && walk(cfg(0x458 + 0x14), 0, 0);
  }
  ~Registry() {
    if (op_ && app_) reinterpret_cast<Vtp32UnregisterFn>(op_(VTP32_ORD_UNREGISTER))(&app_);
    if (lib_) dlclose(lib_);
  }
  bool read() const { return read_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::int32_t id) const {
    for (const Entry& e : entries_)
      if (e.id == id) return &e;
    return nullptr;
  }
  std::vector<std::int32_t> children(std::int32_t parent) const {
    std::vector<std::int32_t> ids;
    for (const Entry& e : entries_)
      if (e.parent == parent) ids.push_back(e.id);
    return ids;
  }

 private:
  std::uint32_t cfg(std::uint32_t offset) const {
    std::uint32_t v = 0xDEADDEADu;
    reinterpret_cast<Vtp32ReadWordFn>(op_(VTP32_ORD_READ_WORD))(app_, index_, ZPR_VT3615_CFG_HOST + offset, &v);
    return v;
  }
  // Siblings from offset, each followed by its sub-modules; false on a link that loops.
  bool walk(std::uint32_t offset, std::int32_t parent, int depth) {
    for (; offset != 0; offset = cfg(offset + 24)) {
      if (entries_.size() > 256 || depth > 8) return false;
      Entry e;
      e.id = static_cast<std::int32_t>(cfg(offset));
      e.parent = parent;
      e.status = cfg(offset + 4);
      e.version = cfg(offset + 8);
      e.user = cfg(offset + 36);
      e.data_size = cfg(offset + 44);
      for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t w = cfg(offset + 56 + 4 * i);
        for (int k = 0; k < 4; ++k) e.name.push_back(static_cast<char>(w >> (8 * k)));
      }
      e.name = e.name.c_str();
      const std::uint32_t data = cfg(offset + 40);
      for (std::uint32_t i = 0; data && i < e.data_size / 4 && i < 130; ++i) e.data.push_back(cfg(data + 4 * i));
      entries_.push_back(e);
      if (!walk(cfg(offset + 28), e.id, depth + 1)) return false;
    }
    return true;
  }

  void* lib_;
  Vtp32GetProcAddressFn op_ = nullptr;
  std::int32_t app_ = 0;
  std::uint32_t index_ = 0;
  bool read_ = false;
  std::vector<Entry> entries_;
};

TEST(Vt3615Init, RegistryBacktraceAndQuietExitAsTheHostSeesThem) {
  auto b = started("r", "0x0205000F");
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  Registry r(b->name());
  ASSERT_TRUE(r.read()) << b->log();
  // The boot firmware's entry first at the top (with the firmware's others), the library's
  // root after them.
  const std::vector<std::int32_t> top = r.children(0);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.front(), 4096);
  EXPECT_EQ(top.back(), 4354);
  const Entry* root = r.find(4354);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "Torlib3615");
  EXPECT_EQ(root->version, 0x0208000Fu);
  EXPECT_EQ(root->status, 1u);
  EXPECT_EQ(root->user, 0u);
  EXPECT_EQ(root->data, (std::vector<std::uint32_t>{0x0204000Au, 0x00010000u})) << "the required firmware";

  struct Row {
    std::int32_t id;
    const char* name;
    std::uint32_t version, status, user;
  } expected[] = {
      {4403, "Malloc Library", 0x0101000F, 1, 1},
      {4369, "Message Module", 0x0104000F, 1, 0},
      {4368, "Time Stamping Module", 0x0104010F, 1, 0},
      {4371, "Host Services Module", 0x0300000F, 1, 0},
      {4378, "Master Command Server Module", 0x0204000F, 1, 0},
      {0x120D, "PPC Exception Handling Module", 0x0103000F, 1, 0},
      {4384, "Memory Management Module", 0x0102000F, 1, 0},
      {4385, "Standard API", 0x010A000F, 1, 0},
      {4372, "XPB Bus Interrupt Module", 0x0301000F, 1, 0},
      {4373, "Master-Slv Communication Module", 0x0103010F, 1, 0},
      {4370, "Sub-Interrupt Handling Module", 0x0102000F, 1, 0},
      {4387, "Flash Administration Module", 0x0203000F, 1, 0},
      {4388, "Non-volatile Data Module", 0x0100030F, 0, 0},
      {4386, "Word Based Sub-Interrupt Module", 0x0102010F, 1, 0},
      {4612, "Flight Recorder", 0x0201010F, 0, 0},
      {4617, "Generic ECU Interface Module", 0x0100030F, 1, 0},
      {4405, "XPB Bus Access Module", 0x0201020F, 1, 0},
      {12288, "I/O Board Modules", 0x0000000F, 0, 6},
      {4377, "Event Logging Module", 0x0201010F, 1, 0},
      {4391, "Multi Client Ringbuffer", 0x0103000F, 1, 0},
  };
  std::vector<std::int32_t> ids;
  for (const Row& want : expected) {
    SCOPED_TRACE(want.name);
    ids.push_back(want.id);
    const Entry* e = r.find(want.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parent, 4354);
    EXPECT_EQ(e->name, want.name);
    EXPECT_EQ(e->version, want.version);
    EXPECT_EQ(e->status, want.status);
    EXPECT_EQ(e->user, want.user);
  }
  EXPECT_EQ(r.children(4354), ids) << "the order of the steps";

  // The heap library's information block: nothing computed yet, then remaining, start,
  // end and break of the heap behind the program.
  const Entry* heap = r.find(4403);
  ASSERT_NE(heap, nullptr);
  ASSERT_EQ(heap->data_size, 24u);
  ASSERT_EQ(heap->data.size(), 6u);
  const std::uint32_t start = heap->data[2], end = heap->data[3], brk = heap->data[4];
  EXPECT_EQ(heap->data[0], 0u) << "used, only on request";
  EXPECT_EQ(heap->data[5], 0u) << "peak, only on request";
  EXPECT_EQ(start, b->at("_HEAP_START"));
  EXPECT_EQ(end, b->at("_HEAP_END"));
  EXPECT_GT(brk, start);
  EXPECT_LE(brk, end);
  EXPECT_EQ(heap->data[1], end - brk);

  // The backtrace of the exit: the chain from the exit handler, inside the image's text.
  const Entry* exc = r.find(0x120D);
  ASSERT_NE(exc, nullptr);
  ASSERT_EQ(exc->data_size, 520u);
  ASSERT_EQ(exc->data.size(), 130u);
  const std::vector<std::uint32_t>& bt = exc->data;
  const std::uint32_t entries = bt[36 / 4], exit_at = b->symbol("vt3615_exit");
  ASSERT_NE(exit_at, 0u);
  EXPECT_GE(entries, 2u);
  EXPECT_LE(entries, 32u);
  EXPECT_GT(bt[296 / 4], exit_at) << "its first return address is in the exit handler";
  EXPECT_LT(bt[296 / 4], exit_at + 0x1000);
  EXPECT_GE(bt[296 / 4], bt[16 / 4]);
  EXPECT_LT(bt[296 / 4], bt[20 / 4]);
  EXPECT_GT(bt[40 / 4], bt[8 / 4]) << "frame 0 above the walk's lower bound";
  EXPECT_LT(bt[40 / 4], bt[12 / 4]) << "and below the initial stack pointer";

  // A quiet start: the two log lines, no information line; then the end.
  const std::string log = b->log();
  EXPECT_EQ(count(log, "log (5, 0): "), 2u) << log;
  EXPECT_EQ(count(log, "info ("), 0u) << log;
  EXPECT_NE(log.find("log (5, 0): VT3615 serial number: "), std::string::npos) << log;
  EXPECT_NE(log.find("error (5, 14): Application terminated."), std::string::npos) << log;
  EXPECT_EQ(b->cfg(kExceptFlag), 0u);

  // The exit serves until the host's stop, then ends with the status exit was given.
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0) << b->log();
}

// After the exit the loop still serves the host's command queue (its board address at
// configuration offset 0x26C: capacity, read and write index, then six-word commands) and
// the remove-all request word (0x484): a word write lands and both are taken.
TEST(Vt3615Init, HostCommandsAreStillAnsweredAfterTheExit) {
  constexpr std::uint32_t kQueue = 0x26C, kRemoveAll = 0x484, kWriteAdr32 = 7, kCapacity = 64;
  auto b = started("h", "0x0205000F");
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  const std::uint32_t queue = b->cfg(kQueue), target = b->symbol("image_fault_calls");
  ASSERT_NE(queue, 0u) << "the command server was set up";
  ASSERT_NE(target, 0u);
  ASSERT_EQ(b->word(queue), kCapacity);
  for (std::uint32_t value : {0x5A5A1234u, 0x0BADC0DEu}) {
    const std::uint32_t write = b->word(queue + 8);
    const std::uint32_t slot = queue + 12 + 24 * write;
    const std::uint32_t command[6] = {kWriteAdr32, 0, target, 0, value, 0};
    for (std::uint32_t i = 1; i < 6; ++i) b->word(slot + 4 * i) = command[i];
    b->word(slot) = command[0];
    __atomic_store_n(&b->word(queue + 8), (write + 1) % kCapacity, __ATOMIC_RELEASE);
    b->ring();
    ASSERT_TRUE(within([&] { return b->word(queue + 4) == (write + 1) % kCapacity; }, 20s)) << b->log();
    EXPECT_EQ(b->word(target), value);
  }
  b->cfg(kRemoveAll) = 1;
  b->ring();
  EXPECT_TRUE(within([&] { return b->cfg(kRemoveAll) == 0u; }, 20s));
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0) << b->log();
}

// The host's bus-control command (35) on the queue: the bus print shows the slots the
// launcher's scan found, with the base macros the initialisation's table gave them, the
// base-table print lists them, the interrupt print shows the bus lines, and the link
// board's state is printed.
TEST(Vt3615Init, TheBusControlReportsShowTheSlotsOfTheBoardsBus) {
  constexpr std::uint32_t kQueue = 0x26C, kXpbControl = 35, kCapacity = 64;
  auto b = started("x", "0x0205000F", "", {"2=VT6471", "4=VT6430S", "9=VT583"});
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  const std::uint32_t queue = b->cfg(kQueue);
  ASSERT_NE(queue, 0u);
  ASSERT_EQ(b->word(queue), kCapacity);
  for (std::uint32_t selector : {1u, 2u, 3u, 4u}) {
    const std::uint32_t write = b->word(queue + 8);
    const std::uint32_t slot = queue + 12 + 24 * write;
    const std::uint32_t command[6] = {kXpbControl, 0, selector, 0, 0, 0};
    for (std::uint32_t i = 1; i < 6; ++i) b->word(slot + 4 * i) = command[i];
    b->word(slot) = command[0];
    __atomic_store_n(&b->word(queue + 8), (write + 1) % kCapacity, __ATOMIC_RELEASE);
    b->ring();
    ASSERT_TRUE(within([&] { return b->word(queue + 4) == (write + 1) % kCapacity; }, 20s)) << b->log();
  }
  const char* lines[] = {
      "XPB-bus information",
      "Torlib Version:         2.8",
      " [ 2] | 0x20 | 0x11000080 | 0x09000000 | 0xEC000000 |  VT6471|  VT6471_1_BASE = 0x11000080 ",
      " [ 3] | 0x30 | 0x110000C0 | 0x09800000 | 0xFFFFFFFF |    none|                             ",
      " [ 4] | 0x40 | 0x11000100 | 0x0A000000 | 0xF0000000 | VT6430S| VT6430S_1_BASE = 0x11000100 ",
      " [ 9] | 0x90 | 0x11000240 | 0x0C800000 | 0xED100000 |   VT583|   VT583_1_BASE = 0x0C800000 ",
      "XPB-bus base table information",
      "  VT6430S_1_BASE = 0x11000100",
      "  VT583_1_BASE = 0x0C800000",
      "XPBINT information",
      "Default INT line:            INT0, reserved",
      "Default INT line user mask:  0x14",  // the two boards with an interrupt controller
      "State of VT583 board at XPB offset 0x90:",
  };
  for (const char* line : lines)
    EXPECT_TRUE(within([&] { return b->log().find(line) != std::string::npos; }, 20s)) << line << "\n" << b->log();
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0) << b->log();
}

// A return address inside the function that starts at `function` (its first 0x200 bytes).
void expect_within(std::uint32_t function, std::uint32_t address, const char* what) {
  EXPECT_NE(function, 0u) << what;
  EXPECT_GT(address, function) << what << std::hex << " at 0x" << address;
  EXPECT_LT(address, function + 0x200) << what << std::hex << " at 0x" << address;
}

// Faults before the function has a frame of its own: a call to a bad address, an illegal
// instruction ahead of the prologue, a store in a function built without a frame. The
// backtrace names the caller through the link register, then the caller's caller.
TEST(Vt3615Init, ABacktraceNamesTheCallerOfAFunctionWithoutAFrame) {
  const struct {
    const char* mode;
    std::uint32_t code;
    const char* faulting;  // entry 0, or null when it lies outside the text
    const char* caller;
  } cases[] = {
      {"fetch", 0x400, nullptr, "image_call_bad"},
      {"prologue", 0x700, "image_prologue_fault", "image_prologue_caller"},
      {"leaf", 0x300, "image_leaf_fault", "image_leaf_caller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto b = started("t", "0x0205000F", c.mode);
    ASSERT_TRUE(b->mapped()) << b->log();
    ASSERT_TRUE(ended(*b)) << b->log();
    EXPECT_EQ(b->cfg(kExceptFlag), c.code);
    Registry r(b->name());
    ASSERT_TRUE(r.read()) << b->log();
    const Entry* exc = r.find(0x120D);
    ASSERT_NE(exc, nullptr);
    ASSERT_EQ(exc->data.size(), 130u);
    const std::vector<std::uint32_t>& bt = exc->data;
    ASSERT_GE(bt[36 / 4], 3u);
    if (c.faulting) EXPECT_EQ(bt[296 / 4], b->symbol(c.faulting)) << "entry 0: the faulting instruction";
    else EXPECT_EQ(bt[296 / 4], 0u) << "entry 0: outside the text";
    expect_within(b->symbol(c.caller), bt[296 / 4 + 1], "entry 1: the caller");
    expect_within(b->symbol("main"), bt[296 / 4 + 2], "entry 2: the caller's caller");
    EXPECT_EQ(b->cfg(kLinkDump), bt[296 / 4 + 1]) << "the dumped link register";
    ASSERT_TRUE(b->stop()) << b->log();
    ASSERT_TRUE(b->exited(20s));
  }
}

TEST(Vt3615Init, AFaultAfterTheInitialisationLeavesItsBacktraceAndEndsWithOne) {
  auto b = started("f", "0x0205000F", "fault");
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  EXPECT_EQ(b->cfg(kExceptFlag), 0x300u);
  Registry r(b->name());
  ASSERT_TRUE(r.read()) << b->log();
  const Entry* exc = r.find(0x120D);
  ASSERT_NE(exc, nullptr);
  ASSERT_EQ(exc->data.size(), 130u);
  const std::vector<std::uint32_t>& bt = exc->data;
  const std::uint32_t fault_at = b->symbol("image_fault");
  ASSERT_NE(fault_at, 0u);
  EXPECT_EQ(bt[4 / 4] & 0x1FFFFFFFu, ZPR_VT3615_CFG + 0x290u) << "the register dump's address";
  EXPECT_GE(bt[296 / 4], fault_at) << "entry 0: the faulting store";
  EXPECT_LT(bt[296 / 4], fault_at + 0x100);
  // Then its caller and the caller's caller, each once, and the rest in the program's text.
  ASSERT_GE(bt[36 / 4], 3u);
  expect_within(b->symbol("image_fault_caller"), bt[296 / 4 + 1], "entry 1: the caller");
  expect_within(b->symbol("main"), bt[296 / 4 + 2], "entry 2: the caller's caller");
  for (std::uint32_t i = 3; i < bt[36 / 4] && i < 32; ++i) {
    EXPECT_GE(bt[296 / 4 + i], bt[16 / 4]) << i;
    EXPECT_LT(bt[296 / 4 + i], bt[20 / 4]) << i;
  }
  EXPECT_EQ(b->cfg(kLinkDump), bt[296 / 4 + 1]) << "the dumped link register: the function's return";
  const std::string log = b->log();
  EXPECT_NE(log.find("warning (5, 0): An exception(ID=0x0300) occured at address 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("error (5, 14): Application terminated."), std::string::npos) << log;
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 1) << b->log();
}

// Stack control on and a recursion far past the stack: the frame that reaches the stack's
// guard is reported as the overflow at its instruction, and the application ends there
// through its exit, long before the recursion's end and with the heap below untouched.
TEST(Vt3615Init, StackControlStopsADeepRecursionWithItsOverflowReport) {
  auto b = started("s", "0x0205000F", "recurse");
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  const std::string log = b->log();
  const std::uint32_t recurse = b->symbol("image_recurse");
  ASSERT_NE(recurse, 0u);
  const std::string overflow = "error (5, 21): Stack overflow at address 0x";
  const size_t report = log.find(overflow);
  ASSERT_NE(report, std::string::npos) << log;
  const std::uint32_t address = std::stoul(log.substr(report + overflow.size(), 8), nullptr, 16);
  EXPECT_GE(address, recurse) << log;
  EXPECT_LT(address, recurse + 0x100) << log;
  EXPECT_LT(b->at("image_depth"), 512u) << "frames of 1 KiB in a 512 KiB stack";
  EXPECT_GT(b->at("image_depth"), 400u);
  EXPECT_EQ(log.find("error (5, 20)"), std::string::npos) << "reported twice: " << log;
  EXPECT_NE(log.find("error (5, 14): Application terminated."), std::string::npos) << log;
  EXPECT_EQ(b->cfg(kExceptFlag), 0u) << "an overflow is not an access fault";
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 1) << b->log();
}

// A call to an address that is never mapped is an instruction fetch fault: code 0x400 at
// the address fetched, told apart from a data access (0x300).
TEST(Vt3615Init, AFetchFromABadAddressIsAnInstructionStorageException) {
  auto b = started("i", "0x0205000F", "fetch");
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  EXPECT_EQ(b->cfg(kExceptFlag), 0x400u);
  EXPECT_EQ(b->cfg(0x410), 0x10u) << "the address fetched";
  EXPECT_NE(b->log().find("An exception(ID=0x0400) occured at address 0x00000010"), std::string::npos) << b->log();
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 1) << b->log();
}

// An interrupt on a line without a handler (the watchdog's, turned on alone) ends the
// application as an exception does: code 0x500 at the interrupted instruction, the exit's
// report and backtrace, the host served after the end, and the exit's status.
TEST(Vt3615Init, AnInterruptWithoutAHandlerEndsThroughTheExceptionPath) {
  auto b = started("x", "0x0205000F", "stray");
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(within(
      [&] {
        if (b->cfg(kExceptFlag) == 0x500u) return true;
        if (b->at("image_spins")) b->step();
        return false;
      },
      60s))
      << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  const std::uint32_t wait = b->symbol("image_stray_wait"), at = b->cfg(0x410);
  ASSERT_NE(wait, 0u);
  EXPECT_GE(at, wait) << b->log();
  EXPECT_LT(at, wait + 0x40) << b->log();
  const std::string log = b->log();
  char where[80];
  std::snprintf(where, sizeof where, "warning (5, 0): An exception(ID=0x0500) occured at address 0x%08X", at);
  EXPECT_NE(log.find(where), std::string::npos) << log;
  EXPECT_NE(log.find("error (5, 14): Application terminated."), std::string::npos) << log;
  Registry r(b->name());
  ASSERT_TRUE(r.read()) << "the host is served after the end";
  const Entry* exc = r.find(0x120D);
  ASSERT_NE(exc, nullptr);
  ASSERT_EQ(exc->data.size(), 130u);
  EXPECT_GE(exc->data[36 / 4], 1u) << "a backtrace";
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 1) << b->log();
}

// Started as other boards are, with no description: under the launcher (which takes the
// image's board type from its file) and alone, the firmware's defaults are a firmware the
// library accepts, and the initialisation runs to the exit.
TEST(Vt3615Init, StartedWithoutADescriptionTheImageRunsOnTheFirmwaresDefaults) {
  {
    Vt3615Board b("d", {}, {"VT3615_INIT="});
    ASSERT_TRUE(b.mapped()) << b.log();
    ASSERT_TRUE(ended(b)) << b.log();
    EXPECT_EQ(b.log().find("error (5, 110)"), std::string::npos) << b.log();
    EXPECT_NE(b.log().find("error (5, 14): Application terminated."), std::string::npos) << b.log();
    ASSERT_TRUE(b.stop()) << b.log();
    ASSERT_TRUE(b.exited(20s));
    EXPECT_EQ(b.code(), 0) << b.log();
  }
  const std::string name = zpr::test::boardName("v"), log = "/tmp/zpr_" + name + ".log";
  const pid_t alone =
      vt3615test::spawn_logged({"/usr/bin/env", "ZPR_BOARD=" + name, "ZPR_CLOCK=stepped", ZPR_VT3615_IMAGE}, log);
  ASSERT_GT(alone, 0);
  auto text = [&] {
    std::ifstream in(log);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  };
  EXPECT_TRUE(within([&] { return text().find("Application terminated.") != std::string::npos; }, 30s)) << text();
  EXPECT_EQ(text().find("error (5, 110)"), std::string::npos) << text();
  kill(alone, SIGTERM);
  waitpid(alone, nullptr, 0);
  std::remove(log.c_str());
}

// A launcher description of another board type than the image's is refused, saying so.
TEST(Vt3615Init, ADescriptionForAnotherBoardTypeIsRefusedWithItsReason) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"-u", "version = 1", "--", ZPR_VT3615_IMAGE}, "is a VT3615 image: -u and -U describe a VT3741"},
      {{"-U", "/dev/null", "--", ZPR_VT3615_IMAGE}, "is a VT3615 image: -u and -U describe a VT3741"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string log = "/tmp/zpr_v15r" + std::to_string(getpid()) + ".log";
    std::vector<std::string> args = {ZPR_BOARD_LAUNCHER};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = vt3615test::spawn_logged(args, log);
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool ended = within([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    EXPECT_TRUE(ended) << "the launcher started the image";
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << text.str();
    EXPECT_NE(text.str().find(c.reason), std::string::npos) << text.str();
    std::remove(log.c_str());
  }
}

TEST(Vt3615Init, AnOlderBootFirmwareEndsTheApplication) {
  auto b = started("o", "0x0204000A");  // 2.4a0
  ASSERT_TRUE(b->mapped()) << b->log();
  ASSERT_TRUE(ended(*b)) << b->log();
  Registry r(b->name());
  ASSERT_TRUE(r.read());
  const Entry* root = r.find(4354);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->user, 255u);
  EXPECT_EQ(root->status, 0u) << "never ready";
  EXPECT_EQ(r.find(12288), nullptr) << "the steps after the check never ran";
  const std::string log = b->log();
  EXPECT_NE(log.find("error (5, 110): Torlib3615 2.8 requires at least VT3615 firmware version 2.4a1."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error (5, 130): Please use Melvor to update the VT3615 firmware."), std::string::npos) << log;
  ASSERT_TRUE(b->stop());
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 1) << b->log();
}

}  // namespace
