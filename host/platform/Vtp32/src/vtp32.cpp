// The board-access library stand-in: the operations by ordinal over simulated boards.
// One instance per process; every operation but the use of a hold (206, 207) runs under the
// process's library lock; what other processes must see lives in the shared registry and in
// board memory.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "boards.hpp"
#include "tbc_model.hpp"
#include "zpr/board_directory.hpp"
#include "registry.hpp"
#include "vtp32/vtp32.h"

#define VTP32_EXPORT extern "C" __attribute__((visibility("default")))

namespace vtp32 {
namespace {

#ifdef ZPR_VTP32_NET
constexpr bool kNet = true;
#else
constexpr bool kNet = false;
#endif
// One table for both variants: a bus and a network application on one board must not get
// the same index (they would share its acknowledge word and transfer slab) nor both hold
// its lock.
constexpr const char* kRegistryFile = "vtp32.registry";

struct Library {
  std::recursive_mutex lock;
  std::optional<Registry> registry;
  std::optional<Boards> boards;
  std::set<std::int32_t> connected;           // network variant: applications connected to a target
  std::int32_t netError = 0, netOrdinal = 0;  // the last network error (ordinal 69)

  void noteNetError(std::int32_t error, std::int32_t ordinal) {
    netError = error;
    netOrdinal = ordinal;
  }

  Registry& reg() {
    if (!registry) {
      registry.emplace(zpr::BoardDirectory::runtimeDir() / kRegistryFile);
      boards.emplace(*registry);
    }
    return *registry;
  }
};

Library& lib() {
  static Library instance;
  return instance;
}

template <std::size_t N>
void putText(char* dst, std::size_t cap, const std::string& text) {
  static_assert(N > 0);
  std::size_t n = std::min({text.size(), cap - 1, N});
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

// Common prologue of the operations that address a board.
struct Call {
  std::unique_lock<std::recursive_mutex> guard;
  std::int32_t status = VTP32_OK;
  MappedBoard* board = nullptr;

  Call(std::int32_t app, std::optional<std::uint32_t> index, std::chrono::nanoseconds fresh = {}) : guard(lib().lock) {
    try {
      status = lib().reg().checkOwn(app);
    } catch (const std::exception&) { status = VTP32_DEVICE_DRIVER_NOT_FOUND; }
    if (status != VTP32_OK || !index) return;
    if (*index >= VTP32_MAX_BOARDS) {
      status = VTP32_INVALID_BOARD_INDEX;
      return;
    }
    board = lib().boards->get(*index, fresh);
    if (!board) status = VTP32_BOARD_NOT_PRESENT;
  }
  explicit operator bool() const { return status == VTP32_OK; }
};

bool boardAlive(MappedBoard& b) { return b.alive(); }

std::int32_t doRegister(std::int32_t* app, const char* name, std::int32_t* word) {
  if (!app) return VTP32_INVALID_PARAMETER;
  std::lock_guard guard(lib().lock);
  if (word) *word = 0;
  try {
    Registry& reg = lib().reg();
    reg.refreshBoards();
    return reg.registerApp(name, *app);
  } catch (const std::system_error& e) {
    if (!kNet) return VTP32_DEVICE_DRIVER_NOT_FOUND;
    lib().noteNetError(e.code().value(), VTP32_ORD_REGISTER);
    if (word) *word = e.code().value();
    return VTP32_NET_ERROR;
  } catch (const std::exception&) { return VTP32_DEVICE_DRIVER_NOT_FOUND; }
}

std::int32_t doUnregister(std::int32_t* app) {
  if (!app) return VTP32_INVALID_PARAMETER;
  Call c(*app, std::nullopt);
  if (!c) return c.status;
  lib().boards->forgetApp(*app);
  lib().connected.erase(*app);
  lib().registry->unregisterApp(*app);
  *app = 0;
  return VTP32_OK;
}

std::int32_t lockOp(std::int32_t app, std::uint32_t board, LockKind kind, bool lock) {
  Call c(app, board);
  if (!c) return c.status;
  if (lock && !boardAlive(*c.board) && !lib().registry->isReset(board)) {
    lib().registry->refreshBoards();
    return VTP32_BOARD_NOT_PRESENT;
  }
  return lock ? lib().registry->lock(kind, board, app) : lib().registry->unlock(kind, board, app);
}

std::int32_t opLockBoard(std::int32_t app, std::uint32_t board) { return lockOp(app, board, LockKind::Board, true); }
std::int32_t opUnlockBoard(std::int32_t app, std::uint32_t board) { return lockOp(app, board, LockKind::Board, false); }
std::int32_t opLockProgram(std::int32_t app, std::uint32_t board) {
  return lockOp(app, board, LockKind::Program, true);
}
std::int32_t opUnlockProgram(std::int32_t app, std::uint32_t board) {
  return lockOp(app, board, LockKind::Program, false);
}

std::int32_t opLockOwner(std::int32_t app, std::uint32_t board, std::int32_t* owner) {
  Call c(app, board);
  if (!c) return c.status;
  if (!owner) return VTP32_INVALID_PARAMETER;
  *owner = lib().registry->lockOwner(LockKind::Board, board);
  return VTP32_OK;
}

std::int32_t opBoardName(std::int32_t app, std::uint32_t board, char text[12]) {
  Call c(app, board);
  if (!c) return c.status;
  if (!text) return VTP32_INVALID_PARAMETER;
  putText<VTP32_NAME_CHARS>(text, 12, c.board->info().name);
  return VTP32_OK;
}

std::int32_t opBoardType(std::int32_t app, std::uint32_t board, std::uint16_t* type) {
  Call c(app, board);
  if (!c) return c.status;
  if (!type) return VTP32_INVALID_PARAMETER;
  std::uint16_t t = c.board->type();
  if (t == 0) return VTP32_INVALID_BOARD_TYPE;
  *type = t;
  return VTP32_OK;
}

std::int32_t flagOp(std::int32_t app, std::uint32_t board, std::int32_t* flag, int which) {
  Call c(app, board);
  if (!c) return c.status;
  if (!flag) return VTP32_INVALID_PARAMETER;
  if (which == 2) {
    *flag = c.board->info().bigEndian ? 1 : 0;
    return VTP32_OK;
  }
  bool running = boardAlive(*c.board) && c.board->running();
  *flag = (which == 0 ? !running : running) ? 1 : 0;
  return VTP32_OK;
}

std::int32_t opIsReset(std::int32_t app, std::uint32_t board, std::int32_t* flag) {
  return flagOp(app, board, flag, 0);
}
std::int32_t opIsRunning(std::int32_t app, std::uint32_t board, std::int32_t* flag) {
  return flagOp(app, board, flag, 1);
}
std::int32_t opByteOrder(std::int32_t app, std::uint32_t board, std::int32_t* flag) {
  return flagOp(app, board, flag, 2);
}

std::int32_t opBoardInstance(std::int32_t app, std::uint32_t board, std::uint64_t* instance) {
  Call c(app, board);
  if (!c) return c.status;
  if (!instance) return VTP32_INVALID_PARAMETER;
  const BoardInfo& info = c.board->info();
  *instance = (static_cast<std::uint64_t>(info.pid) << 44) ^ info.start;
  return VTP32_OK;
}

std::int32_t opBoardSpec(std::int32_t app, std::uint32_t board, std::uint32_t* memorySize) {
  Call c(app, board);
  if (!c) return c.status;
  if (!memorySize) return VTP32_INVALID_PARAMETER;
  *memorySize = static_cast<std::uint32_t>(c.board->memory().size());
  return VTP32_OK;
}

std::int32_t opReadBlock(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t words,
                         std::uint32_t* buffer) {
  Call c(app, board);
  if (!c) return c.status;
  if (words > VTP32_MAX_WORDS) return VTP32_TOO_MUCH_DATA;
  if (words == 0) return VTP32_OK;
  if (!buffer) return VTP32_INVALID_PARAMETER;
  return c.board->readWords(address, buffer, words) ? VTP32_OK : VTP32_ADDRESS_ERROR;
}

std::int32_t opWriteBlock(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t words,
                          const std::uint32_t* buffer) {
  Call c(app, board);
  if (!c) return c.status;
  if (words > VTP32_MAX_WORDS) return VTP32_TOO_MUCH_DATA;
  if (words == 0) return VTP32_OK;
  if (!buffer) return VTP32_INVALID_PARAMETER;
  return c.board->writeWords(address, buffer, words) ? VTP32_OK : VTP32_ADDRESS_ERROR;
}

// The VT3626's boot-state register is no board memory; the board mirrors every state it
// writes there into its configuration block's first word, which is answered instead.
constexpr std::uint32_t kVt3626BootStateRegister = 0x10000058u, kVt3626BootStateWord = 0x27FF0000u;

std::int32_t opReadWord(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t* value) {
  if (address == kVt3626BootStateRegister) {
    Call c(app, board);
    if (!c) return c.status;
    if (c.board->info().type == "VT3626") address = kVt3626BootStateWord;
  }
  return opReadBlock(app, board, address, 1, value);
}

std::int32_t opWriteWord(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t value) {
  return opWriteBlock(app, board, address, 1, &value);
}

// Ranges are handed out for every queue operation, thousands of times a second: the board's
// process is looked at again when the last look is older than this by the coarse clock (a
// look is a system call), so at most once a kernel tick, a few ms. A message into a board
// that has just gone harms nothing, and the next look tells.
constexpr std::chrono::milliseconds kMapFresh{1};

// A range for direct access, with the board taken as by ordinal 4: what a queue operation
// needs of a board, from one look-up of it.
std::int32_t opMapMemory(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t bytes,
                         Vtp32Mapping* mapping) {
  Call c(app, board, kMapFresh);
  if (!c) return c.status;
  if (!mapping || bytes == 0) return VTP32_INVALID_PARAMETER;
  if (!c.board->memory().contains(address, bytes)) return VTP32_ADDRESS_ERROR;
  if (std::int32_t st = lib().registry->lock(LockKind::Board, board, app); st != VTP32_OK) return st;
  c.board->pin();
  const BoardInfo& info = c.board->info();
  *mapping = Vtp32Mapping{c.board->memory().pointer(address, bytes), info.bigEndian ? 1 : 0, c.board->running() ? 0 : 1,
                          c.board->type()};
  return VTP32_OK;
}

std::int32_t opUnmapMemory(std::int32_t app, std::uint32_t board, void* pointer, std::int32_t wake) {
  std::lock_guard guard(lib().lock);
  if (!lib().boards) return VTP32_INVALID_PARAMETER;
  MappedBoard* b = lib().boards->byPointer(pointer);
  if (!b || !b->pinned()) return VTP32_INVALID_PARAMETER;
  // An idle board sleeps on its doorbell.
  if (wake && b->memory().ctlReady()) b->memory().ringDoorbell();
  b->unpin();
  lib().boards->dropUnpinned();
  lib().registry->unlock(LockKind::Board, board, app);
  return VTP32_OK;
}

// The board's count is read and slept on without the library lock, the board pinned so
// that its mapping stays meanwhile.
std::int32_t opWaitServed(std::int32_t app, std::uint32_t board, std::uint32_t* count, std::uint32_t timeoutUs) {
  if (!count) return VTP32_INVALID_PARAMETER;
  MappedBoard* b = nullptr;
  {
    Call c(app, board, kMapFresh);
    if (!c) return c.status;
    b = c.board;
    if (!b->memory().ctlReady()) {
      *count = 0;
      if (timeoutUs) std::this_thread::sleep_for(std::chrono::microseconds(timeoutUs));
      return VTP32_OK;
    }
    if (timeoutUs == 0) {
      *count = b->memory().hostServed();
      return VTP32_OK;
    }
    b->pin();
  }
  b->memory().sleepOnHostServed(*count, std::chrono::microseconds(timeoutUs));
  *count = b->memory().hostServed();
  std::lock_guard guard(lib().lock);
  b->unpin();
  lib().boards->dropUnpinned();
  return VTP32_OK;
}

}  // namespace
}  // namespace vtp32

// A hold: the board it was made on, pinned, and that board's last look of liveness.
struct Vtp32Hold {
  vtp32::MappedBoard* board;
  vtp32::Registry* registry;
  std::uint32_t index;
  std::int32_t app;
  std::atomic<std::int64_t> seenAlive{0};  // coarse monotonic ns, 0: never
  // The use under way took the board lock from free. Uses of one hold do not overlap (the
  // caller serialises them with every other call of its index), so a plain field.
  bool tookLock = false;
};

namespace vtp32 {
namespace {

std::int64_t coarseNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int32_t opHoldMemory(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t bytes,
                          Vtp32Mapping* mapping, Vtp32Hold** hold) {
  Call c(app, board, kMapFresh);
  if (!c) return c.status;
  if (!mapping || !hold || bytes == 0) return VTP32_INVALID_PARAMETER;
  if (!c.board->memory().contains(address, bytes)) return VTP32_ADDRESS_ERROR;
  auto h = std::make_unique<Vtp32Hold>();
  h->board = c.board;
  h->registry = &*lib().registry;
  h->index = board;
  h->app = app;
  h->seenAlive.store(coarseNs(), std::memory_order_relaxed);
  c.board->pin();
  const BoardInfo& info = c.board->info();
  *mapping = Vtp32Mapping{c.board->memory().pointer(address, bytes), info.bigEndian ? 1 : 0, c.board->running() ? 0 : 1,
                          c.board->type()};
  *hold = h.release();
  return VTP32_OK;
}

std::int32_t opReleaseHold(Vtp32Hold* hold) {
  if (!hold) return VTP32_INVALID_PARAMETER;
  std::unique_ptr<Vtp32Hold> h(hold);
  std::lock_guard guard(lib().lock);
  h->board->unpin();
  lib().boards->dropUnpinned();
  return VTP32_OK;
}

// Without the library lock: everything read here is the shared table (single words), the
// held board's fixed record and its process handle; the board stays mapped while held.
// Whether the index still names the held board is looked at with its process, at most once
// a ms (as ordinal 202 does); a board replaced meanwhile gets nothing, its memory is gone.
std::int32_t opTakeHold(Vtp32Hold* hold, std::int32_t* reset) {
  if (!hold || !reset) return VTP32_INVALID_PARAMETER;
  Registry& reg = *hold->registry;
  if (!reg.owns(hold->app)) return VTP32_INVALID_CLIENT;
  const MappedBoard& b = *hold->board;
  const std::int64_t now = coarseNs();
  const std::int64_t seen = hold->seenAlive.load(std::memory_order_relaxed);
  if (now - seen >= std::chrono::nanoseconds(kMapFresh).count()) {
    if (!reg.holdsProcess(hold->index, b.info())) return VTP32_BOARD_NOT_PRESENT;
    if (!b.alive() && !reg.isReset(hold->index)) return VTP32_BOARD_NOT_PRESENT;
    hold->seenAlive.store(now, std::memory_order_relaxed);
  }
  if (std::int32_t st = reg.lock(LockKind::Board, hold->index, hold->app, hold->tookLock); st != VTP32_OK) return st;
  *reset = b.running() ? 0 : 1;
  return VTP32_OK;
}

std::int32_t opGiveHold(Vtp32Hold* hold, std::int32_t wake) {
  if (!hold) return VTP32_INVALID_PARAMETER;
  const MappedBoard& b = *hold->board;
  if (wake && b.memory().ctlReady()) b.memory().ringDoorbell();
  // Taken from free in 206: no other call of the index ran since (the caller's promise),
  // so nobody else can have let it go; a lock found held already goes as ordinal 5 lets go.
  if (hold->tookLock) {
    hold->tookLock = false;
    return hold->registry->unlockTaken(LockKind::Board, hold->index, hold->app);
  }
  return hold->registry->unlock(LockKind::Board, hold->index, hold->app);
}

std::int32_t opAlloc(std::int32_t app, std::uint32_t board, std::uint32_t size, std::uint32_t* address) {
  Call c(app, board);
  if (!c) return c.status;
  if (!address || size == 0) return VTP32_INVALID_PARAMETER;
  auto block = c.board->allocate(app, size);
  if (!block) return VTP32_NO_FREE_MEM;
  *address = *block;
  return VTP32_OK;
}

std::int32_t opFree(std::int32_t app, std::uint32_t board, std::uint32_t address) {
  Call c(app, board);
  if (!c) return c.status;
  return c.board->release(app, address) ? VTP32_OK : VTP32_MEMB_NOT_FOUND;
}

std::int32_t opAppName(std::int32_t app, std::int32_t index, char* text) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  if (!text) return VTP32_INVALID_PARAMETER;
  auto name = lib().registry->appName(index);
  if (!name) return VTP32_INVALID_CLIENT;
  putText<VTP32_NAME_CHARS>(text, VTP32_NAME_CHARS + 1, *name);
  return VTP32_OK;
}

std::int32_t opBoardByName(std::int32_t app, const char* name, std::uint32_t* board) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  if (!name || !board) return VTP32_INVALID_PARAMETER;
  lib().registry->refreshBoards();
  std::uint32_t index = 0;
  const std::int32_t status = lib().registry->boardByName(std::string_view(name, strnlen(name, VTP32_NAME_CHARS + 1)), index);
  if (status == VTP32_OK) *board = index;
  return status;
}

// The running image: its file and the stamp of the file the process was started from (the
// link in /proc reaches that file even when a newer one has replaced it since).
std::int32_t opApplication(std::int32_t app, std::uint32_t board, char path[256], char stamp[256]) {
  Call c(app, board);
  if (!c) return c.status;
  if (!path || !stamp) return VTP32_INVALID_PARAMETER;
  std::error_code ec;
  std::filesystem::path exe;
  const std::string link = "/proc/" + std::to_string(c.board->info().pid) + "/exe";
  if (boardAlive(*c.board)) exe = std::filesystem::read_symlink(link, ec);
  else ec = std::make_error_code(std::errc::no_such_process);  // ended by a reset: no application
  putText<255>(path, 256, ec ? std::string() : exe.string());
  putText<255>(stamp, 256, ec ? std::string() : zpr::applicationStamp(link));
  return VTP32_OK;
}

// A processor reset ends the image at once, without the stop handshake. The board keeps
// its index and its memory stays readable (through this process's mapping) until an image
// starts again under its name.
std::int32_t opResetProcessor(std::int32_t app, std::uint32_t board) {
  Call c(app, board);
  if (!c) return c.status;
  const pid_t pid = c.board->info().pid;
  if (pid == ::getpid()) return VTP32_INVALID_FUNCTION;  // a board served by this very process
  lib().registry->markReset(board);
  if (!boardAlive(*c.board)) return VTP32_OK;
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return VTP32_INVALID_FUNCTION;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       boardAlive(*c.board) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return VTP32_OK;
}

// Erasing fills the whole blocks that the range touches with 0xFF, inside the flash window
// the board's directory entry declares (in its file when it names one).
std::int32_t opEraseFlash(std::int32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t bytes) {
  Call c(app, board);
  if (!c) return c.status;
  if (zpr::FlashFile* flash = c.board->flash())
    return flash->erase(address, bytes) ? VTP32_OK : VTP32_ADDRESS_ERROR;
  const BoardInfo& info = c.board->info();
  const std::uint64_t base = info.flashBase, end = base + info.flashSize, block = info.flashBlock;
  if (info.flashSize == 0 || block == 0 || address < base || std::uint64_t{address} + bytes > end)
    return VTP32_ADDRESS_ERROR;
  if (bytes == 0) return VTP32_OK;
  const std::uint64_t first = base + (address - base) / block * block;
  const std::uint64_t last = base + (std::uint64_t{address} + bytes - base + block - 1) / block * block;
  if (!c.board->memory().contains(static_cast<std::uint32_t>(first), last - first)) return VTP32_ADDRESS_ERROR;
  std::memset(c.board->memory().pointer(static_cast<std::uint32_t>(first), last - first), 0xFF, last - first);
  return VTP32_OK;
}

std::int32_t opConnect(std::int32_t app, const char* target, char* detail) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  if (!kNet) return VTP32_INVALID_FUNCTION;
  if (!target || !*target) return VTP32_INVALID_PARAMETER;
  std::optional<zpr::BoardEntry> entry;
  try {
    entry = zpr::BoardDirectory().find(target);
  } catch (const std::exception&) {}
  if (!entry || !zpr::BoardDirectory::isAlive(*entry)) {
    lib().noteNetError(ENOENT, VTP32_ORD_CONNECT);
    if (detail) putText<31>(detail, 32, std::string("no running board ") + target);
    return VTP32_NET_ERROR;
  }
  lib().connected.insert(app);
  return VTP32_OK;
}

std::int32_t opNetError(std::int32_t app, std::int32_t* error, std::int32_t* ordinal) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  if (!error || !ordinal) return VTP32_INVALID_PARAMETER;
  *error = lib().netError;
  *ordinal = lib().netOrdinal;
  return VTP32_OK;
}

std::int32_t opDisconnect(std::int32_t app) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  lib().connected.erase(app);
  return VTP32_OK;
}

std::int32_t opClearAll(std::int32_t app) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  lib().registry->releaseLocksOf(app);
  lib().boards->forgetApp(app);
  return VTP32_OK;
}

std::int32_t opClientName(std::int32_t app, char text[16]) {
  Call c(app, std::nullopt);
  if (!c) return c.status;
  if (!text) return VTP32_INVALID_PARAMETER;
  if (kNet && !lib().connected.count(app)) return VTP32_NOT_CONNECTED_TO_BOX;
  putText<VTP32_NAME_CHARS>(text, 16, lib().registry->appName(app).value_or(""));
  return VTP32_OK;
}

// VT3113 boards (type 2): a port base, the test-bus controller's two ports with the
// serial EEPROM behind them, and the per-board cache of the EEPROM's bytes (any type).
struct Eeproms {
  std::map<std::uint32_t, TbcModel> controllers;
  std::map<std::uint32_t, std::array<std::uint8_t, 17>> cache;
  std::int32_t emptyStatus = VTP32_EEPROM_NOT_CACHED;  // what 98 answers without contents
};
Eeproms& eeproms() {
  static Eeproms e;
  return e;
}

constexpr std::uint16_t kPortBase = 0x300;

std::uint16_t portBaseOf(std::uint32_t board) { return static_cast<std::uint16_t>(kPortBase + 0x10 * board); }

TbcModel::Eeprom eepromOfBoard(const MappedBoard& b) {
  const zpr::BoardMemory& m = b.memory();
  return eepromOf(reinterpret_cast<const std::uint8_t*>(m.base()) + m.size() - VTP32_EEPROM_BYTES,
                  b.info().name.c_str());
}

std::int32_t opPortBase(std::int32_t app, std::uint32_t board, std::uint16_t* base) {
  Call c(app, board);
  if (!c) return c.status;
  if (!base) return VTP32_INVALID_PARAMETER;
  if (c.board->type() != 2) return VTP32_INVALID_BOARD_TYPE;
  *base = portBaseOf(board);
  return VTP32_OK;
}

// The controller of a type-2 board for a port, or the status why there is none.
std::int32_t port(Call& c, std::uint32_t board, std::uint16_t port, std::uint16_t offset) {
  if (!c) return c.status;
  if (c.board->type() != 2) return VTP32_INVALID_BOARD_TYPE;
  return port == portBaseOf(board) + offset ? VTP32_OK : VTP32_INVALID_PARAMETER;
}

std::int32_t opIn8(std::int32_t app, std::uint32_t board, std::uint16_t p, std::uint8_t* value) {
  Call c(app, board);
  if (std::int32_t s = port(c, board, p, VTP32_TBC_CONTROL_PORT); s != VTP32_OK) return s;
  if (!value) return VTP32_INVALID_PARAMETER;
  *value = eeproms().controllers[board].readControl();
  return VTP32_OK;
}
std::int32_t opOut8(std::int32_t app, std::uint32_t board, std::uint16_t p, std::uint8_t value) {
  Call c(app, board);
  if (std::int32_t s = port(c, board, p, VTP32_TBC_CONTROL_PORT); s != VTP32_OK) return s;
  eeproms().controllers[board].writeControl(value, eepromOfBoard(*c.board));
  return VTP32_OK;
}
std::int32_t opIn16(std::int32_t app, std::uint32_t board, std::uint16_t p, std::uint16_t* value) {
  Call c(app, board);
  if (std::int32_t s = port(c, board, p, VTP32_TBC_DATA_PORT); s != VTP32_OK) return s;
  if (!value) return VTP32_INVALID_PARAMETER;
  *value = eeproms().controllers[board].readData(eepromOfBoard(*c.board));
  return VTP32_OK;
}
std::int32_t opOut16(std::int32_t app, std::uint32_t board, std::uint16_t p, std::uint16_t value) {
  Call c(app, board);
  if (std::int32_t s = port(c, board, p, VTP32_TBC_DATA_PORT); s != VTP32_OK) return s;
  eeproms().controllers[board].writeData(value, eepromOfBoard(*c.board));
  return VTP32_OK;
}

std::int32_t opStoreEeprom(std::int32_t app, std::uint32_t board, const std::uint8_t* bytes, std::uint32_t length) {
  Call c(app, board);
  if (!c) return c.status;
  if (!bytes || length == 0 || length > 17) return VTP32_INVALID_PARAMETER;
  auto& slot = eeproms().cache[board];
  slot.fill(0);
  std::memcpy(slot.data(), bytes, length);
  return VTP32_OK;
}
std::int32_t opGetEeprom(std::int32_t app, std::uint32_t board, std::uint8_t* bytes, std::uint32_t length) {
  Call c(app, board);
  if (!c) return c.status;
  if (!bytes || length == 0) return VTP32_INVALID_PARAMETER;
  auto it = eeproms().cache.find(board);
  if (it == eeproms().cache.end()) return eeproms().emptyStatus;
  std::memcpy(bytes, it->second.data(), std::min<std::size_t>(length, it->second.size()));
  return VTP32_OK;
}

struct Entry {
  std::int32_t ordinal;
  void* fn;
};

const Entry kTable[] = {
    {VTP32_ORD_REGISTER, reinterpret_cast<void*>(&doRegister)},
    {VTP32_ORD_UNREGISTER, reinterpret_cast<void*>(&doUnregister)},
    {VTP32_ORD_LOCK_BOARD, reinterpret_cast<void*>(&opLockBoard)},
    {VTP32_ORD_UNLOCK_BOARD, reinterpret_cast<void*>(&opUnlockBoard)},
    {VTP32_ORD_LOCK_PROGRAM, reinterpret_cast<void*>(&opLockProgram)},
    {VTP32_ORD_UNLOCK_PROGRAM, reinterpret_cast<void*>(&opUnlockProgram)},
    {VTP32_ORD_BOARD_NAME, reinterpret_cast<void*>(&opBoardName)},
    {VTP32_ORD_BOARD_TYPE, reinterpret_cast<void*>(&opBoardType)},
    {VTP32_ORD_RESET_PROCESSOR, reinterpret_cast<void*>(&opResetProcessor)},
    {VTP32_ORD_IS_RESET, reinterpret_cast<void*>(&opIsReset)},
    {VTP32_ORD_IS_RUNNING, reinterpret_cast<void*>(&opIsRunning)},
    {VTP32_ORD_BOARD_SPEC, reinterpret_cast<void*>(&opBoardSpec)},
    {VTP32_ORD_WRITE_WORD, reinterpret_cast<void*>(&opWriteWord)},
    {VTP32_ORD_WRITE_BLOCK, reinterpret_cast<void*>(&opWriteBlock)},
    {VTP32_ORD_READ_WORD, reinterpret_cast<void*>(&opReadWord)},
    {VTP32_ORD_READ_BLOCK, reinterpret_cast<void*>(&opReadBlock)},
    {VTP32_ORD_ALLOC, reinterpret_cast<void*>(&opAlloc)},
    {VTP32_ORD_FREE, reinterpret_cast<void*>(&opFree)},
    {VTP32_ORD_CLEAR_ALL, reinterpret_cast<void*>(&opClearAll)},
    {VTP32_ORD_DISCONNECT, reinterpret_cast<void*>(&opDisconnect)},
    {VTP32_ORD_CLIENT_NAME, reinterpret_cast<void*>(&opClientName)},
    {VTP32_ORD_APP_NAME, reinterpret_cast<void*>(&opAppName)},
    {VTP32_ORD_LOCK_OWNER, reinterpret_cast<void*>(&opLockOwner)},
    {VTP32_ORD_BOARD_BY_NAME, reinterpret_cast<void*>(&opBoardByName)},
    {VTP32_ORD_APPLICATION, reinterpret_cast<void*>(&opApplication)},
    {VTP32_ORD_ERASE_FLASH, reinterpret_cast<void*>(&opEraseFlash)},
    {VTP32_ORD_PORT_BASE, reinterpret_cast<void*>(&opPortBase)},
    {VTP32_ORD_IN8, reinterpret_cast<void*>(&opIn8)},
    {VTP32_ORD_OUT8, reinterpret_cast<void*>(&opOut8)},
    {VTP32_ORD_IN16, reinterpret_cast<void*>(&opIn16)},
    {VTP32_ORD_OUT16, reinterpret_cast<void*>(&opOut16)},
    {VTP32_ORD_STORE_EEPROM, reinterpret_cast<void*>(&opStoreEeprom)},
    {VTP32_ORD_GET_EEPROM, reinterpret_cast<void*>(&opGetEeprom)},
    {VTP32_ORD_CONNECT, reinterpret_cast<void*>(&opConnect)},
    {VTP32_ORD_NET_ERROR, kNet ? reinterpret_cast<void*>(&opNetError) : nullptr},
    {VTP32_ORD_BYTE_ORDER, reinterpret_cast<void*>(&opByteOrder)},
    {VTP32_ORD_BOARD_INSTANCE, reinterpret_cast<void*>(&opBoardInstance)},
    {VTP32_ORD_MAP_MEMORY, reinterpret_cast<void*>(&opMapMemory)},
    {VTP32_ORD_UNMAP_MEMORY, reinterpret_cast<void*>(&opUnmapMemory)},
    {VTP32_ORD_HOLD_MEMORY, reinterpret_cast<void*>(&opHoldMemory)},
    {VTP32_ORD_RELEASE_HOLD, reinterpret_cast<void*>(&opReleaseHold)},
    {VTP32_ORD_TAKE_HOLD, reinterpret_cast<void*>(&opTakeHold)},
    {VTP32_ORD_GIVE_HOLD, reinterpret_cast<void*>(&opGiveHold)},
    {VTP32_ORD_WAIT_SERVED, reinterpret_cast<void*>(&opWaitServed)},
};

// Fault modes of ordinals, for tests; the environment can hide some from the start.
std::map<std::int32_t, std::int32_t>& faultModes() {
  static std::map<std::int32_t, std::int32_t> modes = [] {
    std::map<std::int32_t, std::int32_t> m;
    if (const char* hide = std::getenv(VTP32_HIDE_ENV)) {
      for (const char* p = hide; *p;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        m[static_cast<std::int32_t>(v)] = 1;
        p = *end == ',' ? end + 1 : end;
      }
    }
    return m;
  }();
  return modes;
}

const std::uint64_t kNotCode[2] = {0, 0};  // a pointer into data, for mode 2

}  // namespace
}  // namespace vtp32

using namespace vtp32;

VTP32_EXPORT void* Vtp32GetProcAddress(int32_t ordinal) {
  std::lock_guard guard(lib().lock);
  auto mode = faultModes().find(ordinal);
  if (mode != faultModes().end() && mode->second == 1) return nullptr;
  if (mode != faultModes().end() && mode->second == 2) return const_cast<std::uint64_t*>(kNotCode);
  // A network board's memory is not on this machine.
  if (kNet && ordinal >= VTP32_ORD_MAP_MEMORY && ordinal <= VTP32_ORD_GIVE_HOLD) return nullptr;
  for (const auto& e : kTable)
    if (e.ordinal == ordinal) return e.fn;
  return nullptr;
}

VTP32_EXPORT int32_t Vtp32FaultOrdinal(int32_t ordinal, int32_t mode) {
  std::lock_guard guard(lib().lock);
  if (mode == 0) faultModes().erase(ordinal);
  else faultModes()[ordinal] = mode;
  return VTP32_OK;
}

VTP32_EXPORT int32_t Vtp32FaultHoldLock(uint32_t board, const char* name, int32_t* app) {
  std::lock_guard guard(lib().lock);
  int32_t index = 0;
  int32_t status = doRegister(&index, name, nullptr);
  if (status != VTP32_OK) return status;
  status = opLockBoard(index, board);
  if (status != VTP32_OK) {
    doUnregister(&index);
    return status;
  }
  if (app) *app = index;
  return VTP32_OK;
}

VTP32_EXPORT int32_t Vtp32FaultResetRegistrations(void) {
  std::lock_guard guard(lib().lock);
  try {
    lib().reg().resetAll();
  } catch (const std::exception&) { return VTP32_DEVICE_DRIVER_NOT_FOUND; }
  return VTP32_OK;
}

VTP32_EXPORT int32_t Vtp32DebugBlocksHeld(int32_t app, uint32_t board) {
  std::lock_guard guard(lib().lock);
  try {
    lib().reg();
  } catch (const std::exception&) { return 0; }
  MappedBoard* b = lib().boards->get(board);
  return b ? b->blocksHeld(app) : 0;
}

VTP32_EXPORT int32_t Vtp32FaultEepromCache(uint32_t board, int32_t emptyStatus) {
  std::lock_guard guard(lib().lock);
  eeproms().cache.erase(board);
  eeproms().emptyStatus = emptyStatus ? emptyStatus : VTP32_EEPROM_NOT_CACHED;
  return VTP32_OK;
}

VTP32_EXPORT int32_t Vtp32DebugPortAccesses(uint32_t board) {
  std::lock_guard guard(lib().lock);
  auto it = eeproms().controllers.find(board);
  return it == eeproms().controllers.end() ? 0 : static_cast<int32_t>(it->second.accesses());
}
