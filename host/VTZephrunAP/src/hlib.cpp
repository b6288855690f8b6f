// The board-access library binding: loading by name, binding by ordinal, the process-wide
// library mutex, and word transfers that the board's master-command server carries out
// between board memory and a transfer block.
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTZephrunAP/pause_point.hpp"
#include "hlib_internal.hpp"
#include "zpr/win32/debug_output.hpp"

namespace {

using Mutex = std::recursive_timed_mutex;  // owned by a thread, re-enterable, waits with a bound

constexpr int kBoards = 80;
constexpr int kMaxHostIndex = 49;
constexpr std::uint32_t kCmdQueueWord[2] = {0x0300009Cu, 0x27FF026Cu};  // type 9, types 10 and 12
constexpr std::uint32_t kAckWord[2] = {0x030000A0u, 0x27FF0270u};
constexpr int kAckPolls = 2500;
constexpr std::int64_t kAckSeconds = 10;
constexpr std::uint32_t kPieceWords = 0x4000;  // the library's largest block read or write

struct State {
  std::mutex guard;  // protects `mutex` itself, never held across a wait
  std::shared_ptr<Mutex> mutex;
  std::atomic<Mutex*> current{nullptr};  // mutex.get(), changed with it, read without the guard
  // Mutexes closed by unload, kept: what `current` ever named stays a mutex, so that a take
  // through it needs no reference of its own (a few bytes per load and unload).
  std::vector<std::shared_ptr<Mutex>> closed;
  std::array<hlib_binding, 2> bindings{};
  std::array<void*, 2> modules{};
  std::array<int, 2> refcounts{};
  std::uint32_t queueAnchor[2][kBoards] = {};
  std::uint32_t ackAnchor[2][kBoards] = {};
  std::uint32_t anchorWord[2][kBoards] = {};  // where the queue anchor was read
  // A wait that timed out left commands in the board's queue whose acknowledge may still
  // come: it must not end the next transfer's wait.
  bool lateAcknowledge[2][kBoards] = {};
  std::vector<hlib_command> pending;
  std::array<std::vector<hlib_held_range>, 2> held;
  hlib_clock_hooks clock;
  std::mutex hookGuard;
  hlib_wait_hook waitHook;
  std::mutex debugGuard;
  hlib_debug_sink debug;
};

// Never destroyed: queues held in objects that end with the process let go of their
// ranges here, also after this file's statics would have gone.
State& state() {
  static State& s = *new State;
  return s;
}

// A mutex this thread holds, kept alive by its holder, so that unlock releases the one
// locked even after unload has closed it.
struct HeldMutex {
  std::shared_ptr<Mutex> mutex;
  std::unique_lock<Mutex> lock;  // let go before `mutex`
};

// Innermost last.
thread_local std::vector<HeldMutex> held;

std::string processName() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("?") : exe.filename().string();
}

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

void debugText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugText(const char* fmt, ...) {
  char text[1025];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  hlib_debug_sink sink;
  {
    std::lock_guard g(state().debugGuard);
    sink = state().debug;
  }
  if (sink) {
    sink(text);
  } else if (const char* on = std::getenv("ZPR_DEBUG_OUTPUT"); on && *on) {
    zpr::win32::OutputDebugString(text);  // the process's one debugger-output sink
  }
}

bool validType(int type) { return type == HLIB_BUS || type == HLIB_NET; }

std::int64_t nowSeconds() {
  auto& c = state().clock;
  return c.seconds ? c.seconds() : static_cast<std::int64_t>(std::time(nullptr));
}

void yieldToBoard() {
  auto& c = state().clock;
  if (c.yield) c.yield();
  else ::sched_yield();
}

// Calls a bound operation; an ordinal the library lacks answers instead of crashing.
template <typename Fn, typename... Args>
int call(Fn fn, Args... args) {
  return fn ? fn(args...) : HLIB_ORDINAL_UNBOUND;
}

// Whether an address lies in an executable mapping of this process.
bool isCode(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto a = reinterpret_cast<std::uintptr_t>(p);
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (a >= lo && a < hi) return perms[2] == 'x';
  }
  return false;
}

std::string libraryFile(int type) {
  const char* file = type == HLIB_BUS ? VTP32_LIBRARY_BUS : VTP32_LIBRARY_NET;
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv(VTP32_PATH_ENV); dir && *dir) {
    fs::path p = fs::path(dir) / file;
    if (fs::exists(p)) return p;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&libraryFile), &info) && info.dli_fname) {
    fs::path p = fs::path(info.dli_fname).parent_path() / file;
    if (fs::exists(p)) return p;
  }
  return file;
}

template <typename Fn>
void bindOrdinal(Vtp32GetProcAddressFn entry, int ordinal, Fn& slot, bool quiet = false) {
  void* p = entry(ordinal);
  if (!p) {
    if (!quiet) std::printf(" unable to get address of ordinal %d \n", ordinal);
  } else if (!isCode(p)) {
    if (!quiet) std::printf("bad code pointer of ordinal %d \n", ordinal);
    p = nullptr;
  }
  slot = reinterpret_cast<Fn>(p);
}

void releaseLibrary(int type) {
  State& s = state();
  hlib_binding& b = s.bindings[type];
  if (b.release_hold)
    for (const hlib_held_range& r : s.held[type]) b.release_hold(r.hold);
  s.held[type].clear();
  if (b.host_app_index != -1 && b.unregister_app) b.unregister_app(&b.host_app_index);
  if (s.modules[type]) ::dlclose(s.modules[type]);
  s.modules[type] = nullptr;
  b = hlib_binding{};
  for (int i = 0; i < kBoards; ++i) {
    s.queueAnchor[type][i] = s.ackAnchor[type][i] = 0;
    s.lateAcknowledge[type][i] = false;
  }
}

int bindLibrary(const char* client, int type) {
  State& s = state();
  if (!validType(type)) {
    std::printf(" error, invalid connection \n");
    return HLIB_NO_CONNECTION;
  }
  if (s.modules[type]) return 0;
  const std::string file = libraryFile(type);
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<Vtp32GetProcAddressFn>(::dlsym(module, VTP32_ENTRY_NAME)) : nullptr;
  if (!entry) {
    std::printf(" error loading DLL (%s) \n", file.c_str());
    if (module) ::dlclose(module);
    return HLIB_NO_CONNECTION;
  }
  s.modules[type] = module;
  hlib_binding& b = s.bindings[type];
  b = hlib_binding{};
  b.host_app_index = -1;
  bindOrdinal(entry, 1, b.register_app);
  bindOrdinal(entry, 2, b.unregister_app);
  bindOrdinal(entry, 15, b.is_reset);
  bindOrdinal(entry, 17, b.is_running);
  bindOrdinal(entry, 45, b.alloc_memory);
  bindOrdinal(entry, 46, b.free_memory);
  bindOrdinal(entry, 44, b.read_block);
  bindOrdinal(entry, 42, b.write_block);
  bindOrdinal(entry, 43, b.read_word);
  bindOrdinal(entry, 41, b.write_word);
  bindOrdinal(entry, 4, b.lock_board);
  bindOrdinal(entry, 5, b.unlock_board);
  bindOrdinal(entry, 12, b.board_type);
  bindOrdinal(entry, 25, b.board_spec);
  bindOrdinal(entry, 85, b.board_by_name);
  bindOrdinal(entry, 6, b.lock_program);
  bindOrdinal(entry, 7, b.unlock_program);
  bindOrdinal(entry, 80, b.app_name);
  bindOrdinal(entry, 81, b.lock_owner);
  bindOrdinal(entry, VTP32_ORD_BYTE_ORDER, b.byte_order, /*quiet=*/true);  // ours; real libraries lack it
  bindOrdinal(entry, VTP32_ORD_BOARD_INSTANCE, b.board_instance, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_MAP_MEMORY, b.map_memory, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_UNMAP_MEMORY, b.unmap_memory, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_HOLD_MEMORY, b.hold_memory, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_RELEASE_HOLD, b.release_hold, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_TAKE_HOLD, b.take_hold, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_GIVE_HOLD, b.give_hold, /*quiet=*/true);
  bindOrdinal(entry, VTP32_ORD_WAIT_SERVED, b.wait_served, /*quiet=*/true);
  b.check = &hlib_check_registration;

  std::int32_t scratch = 0;
  call(b.register_app, &b.host_app_index, client, &scratch);
  int status = call(b.app_name, b.host_app_index, b.host_app_index, b.registered_name);
  b.registered_name[sizeof b.registered_name - 1] = 0;
  vtzpr_pause_point("register");
  // The index may be one that a host application which died left behind, with commands in a
  // board's queue whose acknowledge and copies into the index's transfer slab are still to
  // come: each board's queue is worked off before this registration's first wait there.
  for (int i = 0; i < kBoards; ++i) s.lateAcknowledge[type][i] = true;
  // A registration that failed must not leave a library behind that later loads would
  // take for a working one.
  if (status != 0) releaseLibrary(type);
  return status;
}

}  // namespace

int LockHLIB4Mutex() {
  State& s = state();
  std::shared_ptr<Mutex> m;
  {
    std::lock_guard g(s.guard);
    m = s.mutex;
  }
  if (!m) {
    debugText(
        "ZPR: VTMSQUEUE ERROR: Handle of hlib4 mutex for application '%s', Thread: %ld is NULL (LockHLIB4Mutex).\n",
        processName().c_str(), threadId());
    return HLIB_MUTEX_ERROR;
  }
  // Mostly free: the timed wait (which reads the clock) only when it is not.
  std::unique_lock lock(*m, std::try_to_lock);
  if (!lock) lock = std::unique_lock(*m, std::chrono::milliseconds(5000));
  if (!lock) {
    debugText(
        "ZPR: VTMSQUEUE ERROR: Handle of hlib4 mutex 0x%lX for application '%s', Thread: %ld is locked (LockHLIB4Mutex).\n",
        static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(m.get())), processName().c_str(), threadId());
    return HLIB_MUTEX_ERROR;
  }
  bool closed = false;
  {
    std::lock_guard g(s.guard);
    closed = s.mutex != m;
  }
  if (closed) {
    // Closed by unload while this thread waited: the layer is gone (and the mutex let go).
    debugText(
        "ZPR: VTMSQUEUE ERROR: Handle of hlib4 mutex for application '%s', Thread: %ld is NULL (LockHLIB4Mutex).\n",
        processName().c_str(), threadId());
    return HLIB_MUTEX_ERROR;
  }
  held.push_back({std::move(m), std::move(lock)});
  return 0;
}

void UnLockHLIB4Mutex() {
  if (held.empty()) {
    debugText(
        "ZPR: VTMSQUEUE ERROR: UnLockHLIB4Mutex() called for application '%s', Thread: %ld while handle of hlib4 mutex is NULL.\n",
        processName().c_str(), threadId());
    return;
  }
  held.pop_back();
}

int hlib_lock_library(void*& token) {
  State& s = state();
  Mutex* m = s.current.load(std::memory_order_acquire);
  // m is never destroyed (closed ones are kept). Once held, m stays current until let go:
  // unload detaches it only while holding it.
  if (m && m->try_lock()) {
    if (s.current.load(std::memory_order_acquire) == m) {
      token = m;
      return 0;
    }
    m->unlock();
  }
  if (int st = LockHLIB4Mutex(); st != 0) return st;
  token = nullptr;
  return 0;
}

bool hlib_library_open() { return state().current.load(std::memory_order_acquire) != nullptr; }

void hlib_unlock_library(void* token) {
  if (token) static_cast<Mutex*>(token)->unlock();
  else UnLockHLIB4Mutex();
}

namespace {

// The library mutex for one scope: taken when made (status() 0) and let go at every exit.
class LibraryLock {
 public:
  LibraryLock() : status_(LockHLIB4Mutex()) {}
  ~LibraryLock() {
    if (status_ == 0) UnLockHLIB4Mutex();
  }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  int status() const { return status_; }

 private:
  int status_;
};

// Under the library mutex: one reference of `type` let go. The last of both types detaches
// the mutex, still held, so that a thread waiting for it gets 7000, never a dead mutex;
// `detached` is then its handle.
int dropReference(int type, void*& detached) {
  State& s = state();
  if (!validType(type)) return HLIB_NO_CONNECTION;
  if (s.refcounts[type] <= 0) {
    debugText("ZPR: VTMSQUEUE ERROR: unload_hlib() called for application '%s', Thread: %ld while refcount was '%d' !",
              processName().c_str(), threadId(), s.refcounts[type]);
    return 0;
  }
  s.refcounts[type] -= 1;
  if (s.refcounts[type] == 0) releaseLibrary(type);
  if (s.refcounts[0] != 0 || s.refcounts[1] != 0) return 0;
  std::lock_guard g(s.guard);
  detached = s.mutex.get();
  s.closed.push_back(std::move(s.mutex));
  s.mutex.reset();
  s.current.store(nullptr, std::memory_order_release);
  return 0;
}

}  // namespace

int load_hlib(const char* client_name, int type) {
  State& s = state();
  int bus = 0, net = 0;
  void* created = nullptr;
  {
    std::lock_guard g(s.guard);
    bus = s.refcounts[0];
    net = s.refcounts[1];
    if (bus >= 0 && net >= 0 && !s.mutex) {
      s.mutex = std::make_shared<Mutex>();
      created = s.mutex.get();
      s.current.store(s.mutex.get(), std::memory_order_release);
    }
  }
  if (bus < 0 || net < 0) {
    debugText(
        "ZPR: VTMSQUEUE ERROR: load_hlib reference count for application '%s', Thread: %ld  is invalid (unload_hlib). BUS count: %d, NET count: %d\n",
        processName().c_str(), threadId(), bus, net);
    return HLIB_MUTEX_ERROR;
  }
  if (created)
    debugText(
        "ZPR: VTMSQUEUE: hlib4 mutex for application '%s', Thread: %ld was created (load_hlib). Mutex Handle: 0x%lX\n",
        processName().c_str(), threadId(), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(created)));
  const LibraryLock lock;
  if (lock.status() != 0) return lock.status();
  const int status = bindLibrary(client_name, type);
  if (status == 0) s.refcounts[type] += 1;
  return status;
}

int unload_hlib(int type) {
  void* detached = nullptr;
  int status = 0;
  {
    const LibraryLock lock;
    if (lock.status() != 0) return lock.status();
    status = dropReference(type, detached);
  }
  if (detached)
    debugText(
        "ZPR: VTMSQUEUE: hlib4 mutex for application '%s', Thread: %ld  will be remove (unload_hlib). Mutex Handle: 0x%lX\n",
        processName().c_str(), threadId(), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(detached)));
  return status;
}

std::vector<hlib_held_range>& hlib_held_ranges(int type) { return state().held[type]; }

const hlib_binding* hlib_bound(int type) {
  if (!validType(type) || !state().modules[type]) return nullptr;
  return &state().bindings[type];
}

int hlib_host_app_index(int type) {
  const hlib_binding* b = hlib_bound(type);
  return b ? b->host_app_index : -1;
}

void hlib_report_lock_owner(int board, int type) {
  const hlib_binding& b = state().bindings[type];
  std::int32_t owner = 0;
  char name[10] = {};
  if (call(b.lock_owner, b.host_app_index, static_cast<std::uint32_t>(board), &owner) == 0 &&
      call(b.app_name, b.host_app_index, owner, name) == 0) {
    name[sizeof name - 1] = 0;
    debugText("ZPR: VTMSQUEUE ERROR: (board_idx = %d) is already locked by app_name = '%s'. \n", board, name);
  } else {
    debugText("ZPR: VTMSQUEUE ERROR: (board_idx = %d) is already locked. Unable to determine lock owner. \n", board);
  }
}

int hlib_check_registration(int type) {
  const hlib_binding* b = hlib_bound(type);
  if (!b) return HLIB_NO_CONNECTION;
  char first[9] = {}, second[9] = {};
  int st = call(b->app_name, b->host_app_index, b->host_app_index, first);
  if (st == VTP32_SVC_NET_ERROR) return 1;
  if (st != 0) return st;
  st = call(b->app_name, b->host_app_index, b->host_app_index, second);
  if (st == VTP32_SVC_NET_ERROR) return 1;
  if (st != 0) return st;
  return std::strncmp(second, b->registered_name, sizeof second) != 0 ? 1 : 0;
}

int hlib_check_address(bool write, int board_type, std::uint32_t address, int count, int size) {
  const std::uint64_t start = address;
  const std::uint64_t end =
      start + static_cast<std::uint64_t>(count < 0 ? 0 : count) * static_cast<std::uint64_t>(size < 0 ? 0 : size);
  // A write touches the protected range when the two ranges overlap at all: one that spans
  // it is refused, one that ends where it begins is not.
  auto touches = [&](std::uint64_t lo, std::uint64_t hi) { return write && start < hi && end > lo; };
  switch (board_type) {
    case 2:
    case 4: return size == 4 ? 0 : HLIB_INVALID_BOARD_TYPE;
    case 9: return touches(0x02000000u, 0x03000000u) ? HLIB_PROTECTED_ADDRESS : 0;
    case 8:
    case 11: return 0;
    case 10:
    case 12: return touches(0x18000000u, 0x19000000u) ? HLIB_PROTECTED_ADDRESS : 0;
    default: return HLIB_INVALID_BOARD_TYPE;
  }
}

void hlib_cached_anchors(int board, int type, std::uint32_t& queue, std::uint32_t& ack) {
  queue = ack = 0;
  if (!validType(type) || board < 0 || board >= kBoards) return;
  queue = state().queueAnchor[type][board];
  ack = state().ackAnchor[type][board];
}

namespace {

// Another host application keeps a board only for one transfer (its acknowledge waits let go
// between polls): a lock it holds is waited for a few seconds before 1004 is reported, so
// that two host programs on one board do not fail each other's transfers.
constexpr std::int64_t kLockSeconds = 2;

int lockBoard(int board, int type) {
  const hlib_binding& b = state().bindings[type];
  const auto bi = static_cast<std::uint32_t>(board);
  const std::int64_t first = nowSeconds();
  for (;;) {
    const int st = call(b.lock_board, b.host_app_index, bi);
    if (st != HLIB_BOARD_LOCKED || nowSeconds() - first > kLockSeconds) {
      if (st == HLIB_BOARD_LOCKED) hlib_report_lock_owner(board, type);
      return st;
    }
    yieldToBoard();
  }
}

// A board taken for one scope (with lockBoard's wait) and let go at every exit.
class BoardLock {
 public:
  BoardLock(int board, int type) : b_(state().bindings[type]), board_(board), status_(lockBoard(board, type)) {}
  ~BoardLock() {
    if (status_ == 0) call(b_.unlock_board, b_.host_app_index, static_cast<std::uint32_t>(board_));
  }
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  int status() const { return status_; }

 private:
  const hlib_binding& b_;
  int board_;
  int status_;
};

}  // namespace

int hlib_get_anchors(int board, int type) {
  State& s = state();
  if (board < 0 || board >= kBoards) return HLIB_INVALID_BOARD_INDEX;
  const hlib_binding& b = s.bindings[type];
  const auto bi = static_cast<std::uint32_t>(board);
  if (s.queueAnchor[type][board] != 0) {
    // A board started again under this index may keep its queue elsewhere: the cached
    // anchors hold only while the board still names the same queue.
    std::uint32_t word = 0;
    if (call(b.read_word, b.host_app_index, bi, s.anchorWord[type][board], &word) == 0 &&
        word == s.queueAnchor[type][board])
      return 0;
    s.queueAnchor[type][board] = s.ackAnchor[type][board] = 0;
    s.lateAcknowledge[type][board] = false;
  }
  std::uint16_t boardType = 0;
  if (int st = call(b.board_type, b.host_app_index, bi, &boardType); st != 0) return st;
  const BoardLock lock(board, type);
  if (lock.status() != 0) return lock.status();
  if (boardType != 9 && boardType != 10 && boardType != 12) return HLIB_INVALID_BOARD_TYPE;
  const int view = boardType == 9 ? 0 : 1;
  std::uint32_t word = 0;
  if (call(b.read_word, b.host_app_index, bi, kCmdQueueWord[view], &word) == 0) s.queueAnchor[type][board] = word;
  s.anchorWord[type][board] = kCmdQueueWord[view];
  if (s.ackAnchor[type][board] == 0 && call(b.read_word, b.host_app_index, bi, kAckWord[view], &word) == 0)
    s.ackAnchor[type][board] = word;
  return 0;
}

void hlib_append_command(const hlib_command& command) { state().pending.push_back(command); }

namespace {

// A sleep between two polls ends at the latest after this, also when the board never
// counts what it serves.
constexpr std::uint32_t kServedSliceUs = 1000;

// Reads `read` until it gives a non-zero word, within the acknowledge's bounds (polls and
// seconds), with the board lock released between reads. Where the library tells when the
// board's command server has taken a command, each poll sleeps until it has; the count is
// taken before the read, so that a command served in between ends the sleep at once.
template <class Read>
int pollBoard(int board, int type, Read read) {
  const hlib_binding& b = state().bindings[type];
  const auto bi = static_cast<std::uint32_t>(board);
  std::uint32_t served = 0;
  const bool sleeps = !state().clock.yield && b.wait_served && b.wait_served(b.host_app_index, bi, &served, 0) == 0;
  std::uint32_t word = 0;
  if (int st = read(word); st != 0) return st;
  const std::int64_t first = nowSeconds();
  const auto since = std::chrono::steady_clock::now();
  int polls = 0;
  while (word == 0) {
    if (polls > kAckPolls && nowSeconds() - first > kAckSeconds) return HLIB_CMD_TIMEOUT;
    // Let other host applications reach the board while its command server works.
    call(b.unlock_board, b.host_app_index, bi);
    if (!hlib_wait_turn(board, type, since) &&
        (!sleeps || b.wait_served(b.host_app_index, bi, &served, kServedSliceUs) != 0))
      yieldToBoard();
    ++polls;
    if (int st = call(b.lock_board, b.host_app_index, bi); st != 0) {
      // A board whose process has gone answers no more: only a lock held by another host
      // application is waited out.
      if (st != HLIB_BOARD_LOCKED) return st;
      hlib_report_lock_owner(board, type);
      continue;
    }
    if (int st = read(word); st != 0) return st;
  }
  return 0;
}

}  // namespace

int hlib_wait_acknowledge(int board, int type, std::uint32_t ack_area, int host_index) {
  if (host_index < 0 || host_index > kMaxHostIndex) return HLIB_CMD_ILLEGAL_HOST_INDEX;
  const hlib_binding& b = state().bindings[type];
  const auto bi = static_cast<std::uint32_t>(board);
  const std::uint32_t address = ack_area + 4u * static_cast<std::uint32_t>(host_index);
  std::uint32_t word = 0;
  if (int st = pollBoard(board, type,
                         [&](std::uint32_t& w) {
                           const int st = call(b.read_word, b.host_app_index, bi, address, &w);
                           word = w;
                           return st;
                         });
      st != 0)
    return st;
  if (int st = call(b.write_word, b.host_app_index, bi, address, 0u); st != 0) return st;
  return hlib_board_refusal(word);
}

int hlib_board_refusal(std::uint32_t acknowledge) {
  // The board answers a command it refused with its negative code in the upper half.
  const auto code = static_cast<std::int16_t>(acknowledge >> 16);
  if (code >= 0) return 0;
  return -code <= HLIB_CMD_REFUSED_LAST - HLIB_CMD_REFUSED ? HLIB_CMD_REFUSED - code : HLIB_CMD_REFUSED;
}

namespace {

// Writes commands as slots from `write` on, wrapping at the end of the ring, then the new
// write index: the board never sees a half-written command.
int sendCommands(const hlib_binding& b, std::uint32_t board, std::uint32_t queue, std::uint32_t size,
                 std::uint32_t write, const std::vector<hlib_command>& cmds) {
  const auto n = static_cast<std::uint32_t>(cmds.size());
  const std::uint32_t first = std::min(n, size - write);
  auto words = [&](std::uint32_t from) { return reinterpret_cast<const std::uint32_t*>(&cmds[from]); };
  if (int st = call(b.write_block, b.host_app_index, board, queue + 12 + 24 * write, 6 * first, words(0)); st != 0)
    return st;
  if (n > first)
    if (int st = call(b.write_block, b.host_app_index, board, queue + 12, 6 * (n - first), words(first)); st != 0)
      return st;
  return call(b.write_word, b.host_app_index, board, queue + 8, (write + n) % size);
}

struct QueueHeader {
  std::uint32_t size, read, write;
};

int readHeader(const hlib_binding& b, std::uint32_t board, std::uint32_t queue, QueueHeader& h) {
  std::uint32_t w[3] = {};
  if (int st = call(b.read_block, b.host_app_index, board, queue, 3u, w); st != 0) return st;
  h = {w[0], w[1], w[2]};
  if (h.size == 0) return HLIB_CMD_SERVICE_NOT_INITIALIZED;
  // Slot positions come from these words: a queue that does not hold together is not
  // written into.
  if (h.size > 64 || h.read >= h.size || h.write >= h.size) return HLIB_CMD_COMMUNICATION_ERROR;
  return 0;
}

std::uint32_t freeSlots(const QueueHeader& h) {
  if (h.read == h.write) return h.size - 1;
  if (h.write < h.read) return h.read - h.write - 1;
  return h.size + h.read - h.write - 1;
}

// After a timed-out wait: once the board has taken every queued command (it sets an
// acknowledge before moving its read index), a late acknowledge is in the word or never
// comes, and the word can be cleared for the next wait.
int drainLateAcknowledge(int board, int type, std::uint32_t queue, std::uint32_t ack_word, QueueHeader& h) {
  const hlib_binding& b = state().bindings[type];
  const auto bi = static_cast<std::uint32_t>(board);
  if (int st = pollBoard(board, type,
                         [&](std::uint32_t& drained) {
                           const int st = readHeader(b, bi, queue, h);
                           drained = st == 0 && h.read == h.write;
                           return st;
                         });
      st != 0)
    return st;
  if (int st = call(b.write_word, b.host_app_index, bi, ack_word, 0u); st != 0) return st;
  state().lateAcknowledge[type][board] = false;
  return 0;
}

}  // namespace

int hlib_flush_commands(int board, int type) {
  State& s = state();
  std::vector<hlib_command> pending;
  pending.swap(s.pending);  // emptied whatever the result
  if (pending.empty()) return 0;
  const hlib_binding& b = s.bindings[type];
  const int index = b.host_app_index;
  if (index < 0 || index > kMaxHostIndex) return HLIB_CMD_ILLEGAL_HOST_INDEX;
  const std::uint32_t queue = s.queueAnchor[type][board], ack = s.ackAnchor[type][board];
  if (queue == 0 || ack == 0) return HLIB_CMD_SERVICE_NOT_INITIALIZED;
  const auto bi = static_cast<std::uint32_t>(board);

  QueueHeader h{};
  if (int st = readHeader(b, bi, queue, h); st != 0) return st;
  if (s.lateAcknowledge[type][board])
    if (int st = drainLateAcknowledge(board, type, queue, ack + 4u * static_cast<std::uint32_t>(index), h); st != 0)
      return st;
  std::uint32_t free = freeSlots(h);
  if (free <= 2) return HLIB_CMD_QUEUE_FULL;
  std::size_t next = 0;
  for (;;) {
    const std::size_t rest = pending.size() - next;
    std::vector<hlib_command> chunk;
    if (rest <= free) {
      chunk.assign(pending.begin() + static_cast<std::ptrdiff_t>(next), pending.end());
    } else {
      // As many as fit, then the acknowledge, so that each chunk can be waited for.
      chunk.assign(pending.begin() + static_cast<std::ptrdiff_t>(next),
                   pending.begin() + static_cast<std::ptrdiff_t>(next + free - 1));
      chunk.push_back(pending.back());
    }
    if (int st = sendCommands(b, bi, queue, h.size, h.write, chunk); st != 0) return st;
    vtzpr_pause_point("board-transfer");
    if (int st = hlib_wait_acknowledge(board, type, ack, index); st != 0) {
      if (st == HLIB_CMD_TIMEOUT) s.lateAcknowledge[type][board] = true;
      return st;
    }
    if (rest <= free) return 0;
    next += free - 1;
    if (int st = readHeader(b, bi, queue, h); st != 0) return st;
    free = freeSlots(h);
    if (free <= 4) return HLIB_CMD_QUEUE_FULL;
  }
}

namespace {

// With the board taken and a transfer block of `words` words allocated: the words copied
// through it by the board's command server.
int copyThrough(bool write, int board, int type, std::uint32_t copy, std::uint32_t block, std::uint32_t address,
                std::uint32_t words, std::uint32_t* buffer) {
  const hlib_binding& b = state().bindings[type];
  const int app = b.host_app_index;
  const auto bi = static_cast<std::uint32_t>(board);
  if (write)
    if (int st = call(b.write_block, app, bi, block, words, buffer); st != 0) return st;
  hlib_append_command(write ? hlib_command{copy, 0, block, 0, address, 4 * words}
                            : hlib_command{copy, 0, address, 0, block, 4 * words});
  hlib_append_command(hlib_command{2, 0, static_cast<std::uint32_t>(app), 0, 0, 0});
  if (int st = hlib_flush_commands(board, type); st != 0) return st;
  return write ? 0 : call(b.read_block, app, bi, block, words, buffer);
}

int transfer(bool write, int board, int type, std::uint32_t address, int n, std::uint32_t* buffer) {
  const hlib_binding& b = state().bindings[type];
  const int app = b.host_app_index;
  const auto bi = static_cast<std::uint32_t>(board);
  std::int32_t reset = 0;
  if (int st = call(b.is_reset, app, bi, &reset); st != 0) return st;
  if (reset) return HLIB_APPLICATION_NOT_STARTED;
  std::uint16_t boardType = 0;
  if (int st = call(b.board_type, app, bi, &boardType); st != 0) return st;
  if (int st = hlib_check_address(write, boardType, address, n, 4); st != 0) return st;
  const BoardLock lock(board, type);
  if (lock.status() != 0) return lock.status();

  // The command that copies between board memory and the block, and the block's size in
  // the library's units, by board type.
  const auto words = static_cast<std::uint32_t>(n);
  std::uint32_t copy = 0, blockSize = 0;
  if (boardType == 1 || boardType == 2 || boardType == 4) {
    copy = 15;
    blockSize = words;
  } else if (boardType >= 8 && boardType <= 12) {
    copy = 24;
    blockSize = 4 * words;
  }
  if (copy == 0) {
    // No copy command for this board: only the acknowledge goes.
    hlib_append_command(hlib_command{2, 0, static_cast<std::uint32_t>(app), 0, 0, 0});
    return hlib_flush_commands(board, type);
  }
  // A transfer block holds at most one block transfer of the library: a longer range goes
  // through one block in pieces, each copied and acknowledged before the next reuses it.
  const std::uint32_t pieceWords = std::min(words, kPieceWords);
  const std::uint32_t pieceSize = blockSize / words * pieceWords;
  std::uint32_t block = 0;
  if (int st = call(b.alloc_memory, app, bi, pieceSize, &block); st != 0) return st;
  int status = 0;
  for (std::uint32_t done = 0; status == 0 && done < words; done += pieceWords) {
    const std::uint32_t n = std::min(pieceWords, words - done);
    status = copyThrough(write, board, type, copy, block, address + 4 * done, n, buffer + done);
  }
  const int freed = call(b.free_memory, app, bi, block);
  return status != 0 ? status : freed;
}

int boardTransfer(bool write, int board, int type, std::uint32_t address, int words, std::uint32_t* buffer) {
  if (!validType(type)) return HLIB_NO_CONNECTION;
  if (words < 0 || (words > 0 && !buffer)) return HLIB_INVALID_PARAMETER;
  const LibraryLock lock;
  if (lock.status() != 0) return lock.status();
  if (!hlib_bound(type)) return HLIB_NO_CONNECTION;
  if (int st = hlib_get_anchors(board, type); st != 0) return st;
  return words > 0 ? transfer(write, board, type, address, words, buffer) : 0;
}

// One library call under the mutex.
template <typename Op>
int underMutex(int type, Op op) {
  if (!validType(type)) return HLIB_NO_CONNECTION;
  const LibraryLock lock;
  if (lock.status() != 0) return lock.status();
  const hlib_binding* b = hlib_bound(type);
  return b ? op(*b) : HLIB_NO_CONNECTION;
}

}  // namespace

int hlib_read_board(int board, int type, std::uint32_t address, int words, std::uint32_t* buffer) {
  return boardTransfer(false, board, type, address, words, buffer);
}

int hlib_write_board(int board, int type, std::uint32_t address, int words, const std::uint32_t* buffer) {
  // Only read from on this path; the copy keeps the library's signature honest.
  return boardTransfer(true, board, type, address, words, const_cast<std::uint32_t*>(buffer));
}

int hlib_wait_served(int board, int type, std::uint32_t* count, std::uint32_t timeout_us) {
  if (!validType(type) || !count) return HLIB_INVALID_PARAMETER;
  const hlib_binding& b = state().bindings[type];
  if (!b.wait_served) return HLIB_ORDINAL_UNBOUND;
  return b.wait_served(b.host_app_index, static_cast<std::uint32_t>(board), count, timeout_us);
}

int hlib_board_type(int board, int type, std::uint16_t* board_type) {
  if (!board_type) return HLIB_INVALID_PARAMETER;
  return underMutex(type, [&](const hlib_binding& b) {
    return call(b.board_type, b.host_app_index, static_cast<std::uint32_t>(board), board_type);
  });
}

int hlib_board_index(int type, const char* name, int* board) {
  if (!name || !board) return HLIB_INVALID_PARAMETER;
  return underMutex(type, [&](const hlib_binding& b) {
    std::uint32_t index = 0;
    const int st = call(b.board_by_name, b.host_app_index, name, &index);
    if (st == 0) *board = static_cast<int>(index);
    return st;
  });
}

int hlib_board_byte_order(int board, int type, int* big_endian) {
  if (!big_endian) return HLIB_INVALID_PARAMETER;
  return underMutex(type, [&](const hlib_binding& b) {
    std::int32_t flag = 0;
    int st = call(b.byte_order, b.host_app_index, static_cast<std::uint32_t>(board), &flag);
    if (st == 0) *big_endian = flag ? 1 : 0;
    return st;
  });
}

int hlib_board_instance(int board, int type, std::uint64_t* instance) {
  if (!instance) return HLIB_INVALID_PARAMETER;
  return underMutex(type, [&](const hlib_binding& b) {
    return call(b.board_instance, b.host_app_index, static_cast<std::uint32_t>(board), instance);
  });
}

int hlib_board_specification(int board, int type, std::uint32_t* specification) {
  if (!specification) return HLIB_INVALID_PARAMETER;
  return underMutex(type, [&](const hlib_binding& b) {
    return call(b.board_spec, b.host_app_index, static_cast<std::uint32_t>(board), specification);
  });
}

int hlib_unlock_board(int board, int type) {
  return underMutex(type, [&](const hlib_binding& b) {
    return call(b.unlock_board, b.host_app_index, static_cast<std::uint32_t>(board));
  });
}

void hlib_set_clock(hlib_clock_hooks hooks) { state().clock = std::move(hooks); }

void hlib_set_wait_hook(hlib_wait_hook hook) {
  std::lock_guard g(state().hookGuard);
  state().waitHook = std::move(hook);
}

bool hlib_wait_turn(int board, int type, std::chrono::steady_clock::time_point since) {
  if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(kHlibServeAfterMs)) return false;
  hlib_wait_hook hook;
  {
    std::lock_guard g(state().hookGuard);
    hook = state().waitHook;
  }
  return hook && hook(board, type);
}

void hlib_set_debug_sink(hlib_debug_sink sink) {
  std::lock_guard g(state().debugGuard);
  state().debug = std::move(sink);
}
