// Time-stamp service (see VtETS.h): the shared memory of pairs, the service's device list
// and its loop, and the readers' extrapolation.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "VtOncRpc/VtETS.h"

#include "PtpClockList.h"
#include "PtpSlaveClock.h"

namespace {

using VtNETS::code;

// Keeps pairs of host and board time in named shared memory, so that processes on one host can
// work out a board's current time without asking it. The service process fills the memory:
// connecting a device claims an entry and adds a clock, a loop thread steps the clocks, and
// publishTimePair stores each new pair with a drift rate. Readers attach through VTETS_initAP,
// look up a handle and extrapolate from the last pair. A named mutex guards the entries between
// processes. Within the service, a list mutex and a small handshake keep device removal apart from
// the loop.
constexpr std::uint32_t kSizeLimit = 32768;
// Entry i starts at byte 16 + 56 * i. The size limit therefore allows 584 entries (32720 bytes),
// while 585 would need 32776.
constexpr std::uint32_t kHeaderSize = 16, kEntrySize = 56;
// Marks a stamp that was not written yet. A real stamp cannot equal it, because its nanoseconds
// stay below 1000000000.
constexpr std::uint32_t kNone = 0xFEFEFEFE;
constexpr std::uint64_t kStaleNs = 30ull * 1000000000ull;
// Entry fields.
constexpr std::size_t kUseCount = 8, kCreatedWord = 10, kAddress = 16, kHostStamp = 32, kBoardStamp = 40, kRate = 48;

// Adds the environment's suffix, so that services with different suffixes share neither mutex nor
// memory: with "_b" the memory is named VtETSTimeSyncShm_b. VtCETSShmem::deinit builds the name
// again, so the variable must not change while the memory is attached.
std::string instanceName(const char* base) {
  std::string name = base;
  if (const char* suffix = std::getenv("ZPR_ETS_INSTANCE")) name += suffix;
  return name;
}

// Copies bytes instead of casting the pointer, which keeps clear of the alignment and aliasing
// rules for raw memory.
template <class T>
T load(const unsigned char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// T decides how many bytes are written. Callers with literals name it, because a plain 0x8000
// would be an int and overwrite the two bytes after a 16-bit field.
template <class T>
void store(unsigned char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// Needs 64 bits, since 5 s in nanoseconds already exceeds 32. For example, {3, 500000000} gives
// 3500000000.
std::uint64_t asNs(const VtETSTimestamp& t) { return std::uint64_t{t.seconds} * 1000000000ull + t.nanoseconds; }

bool isNone(const VtETSTimestamp& t) { return t.seconds == kNone && t.nanoseconds == kNone; }

}  // namespace

// Holds the mutex shared between processes for one scope. Callers must check ok, since the
// constructor cannot return a failure; zero and positive results both count as locked, and the
// destructor unlocks only then.
struct VtCETSShmem::Lock {
  explicit Lock(VtCETSShmem& s) : shmem(s) { ok = VtNRtosAbstraction::lockMutexAbandonable(&s.mutex_, -1) >= 0; }
  ~Lock() {
    if (ok) VtNRtosAbstraction::unlockMutex(&shmem.mutex_);
  }
  VtCETSShmem& shmem;
  bool ok = false;
};

VtCETSShmem::VtCETSShmem() = default;

VtCETSShmem::~VtCETSShmem() {
  if (view_) {
    // A destructor has no caller's pool to report to, so errors go to a local one and are dropped.
    VtCErrorListPool scratch(1, 4, 4, 300, 0);
    deinit(scratch);
  }
  if (mutex_) VtNRtosAbstraction::deleteMutex(&mutex_);
}

// Never destroyed: at exit the operating-system layer's own tables may already be gone, and
// it lets go of the views of an ended process itself.
VtCETSShmem& VtCETSShmem::instance() {
  static VtCETSShmem* shmem = new VtCETSShmem;
  return *shmem;
}

// Attaches to the memory or creates it. view_ is set last, so after a failure the object still
// counts as detached and init can be called again.
bool VtCETSShmem::init(VtCErrorListPool& pool, std::uint32_t entryCount) {
  static const char* const origin = "VtCETSShmem::init";
  if (view_) return true;
  // Computed in 64 bits, so a huge entryCount cannot wrap round to a small size and pass the
  // limit.
  const std::uint64_t size = std::uint64_t{kEntrySize} * entryCount + kHeaderSize;
  if (size > kSizeLimit) {
    pool.setError(code(0, 0), __LINE__, origin, "%d%d", static_cast<int>(size), kSizeLimit);
    return false;
  }
  // The mutex outlives deinit, so a later init reuses it instead of opening it twice.
  if (!mutex_ && VtNRtosAbstraction::initMutex(&mutex_, instanceName("VtETSTimeSyncMutex").c_str()) != 0) {
    pool.setError(code(0, 1), __LINE__, origin);
    return false;
  }
  // Held across the attempt to open, the creation and the header write. Otherwise two processes
  // starting together could both create the memory, or one could read a header that is still
  // blank.
  Lock lock(*this);
  if (!lock.ok) {
    pool.setError(code(0, 1), __LINE__, origin);
    return false;
  }
  const std::string name = instanceName("VtETSTimeSyncShm");
  auto* view = static_cast<unsigned char*>(
      VtNRtosAbstraction::allocateSharedMemory(pool, name.c_str(), static_cast<unsigned long>(size), 0));
  creator_ = false;
  if (!view) {
    view = static_cast<unsigned char*>(
        VtNRtosAbstraction::allocateSharedMemory(pool, name.c_str(), static_cast<unsigned long>(size), 1));
    if (!view) {
      pool.setError(code(0, 3), __LINE__, origin);
      return false;
    }
    std::memset(view, 0, size);
    // Read back below by position: the entry count is at byte 8 and the offset of the entries at
    // byte 12.
    const std::uint32_t header[4] = {1, 1, entryCount, kHeaderSize};
    std::memcpy(view, header, sizeof header);
    creator_ = true;
  }
  const std::uint32_t offset = load<std::uint32_t>(view + 12);
  const std::uint32_t count = load<std::uint32_t>(view + 8);
  if (offset != kHeaderSize || count != entryCount) {  // another layout: not ours to use
    unsigned char* v = view;
    // The creator has just written a matching header, so this is reached only with memory that
    // already existed, hence 0 for the creator argument.
    VtNRtosAbstraction::freeSharedMemory(pool, name.c_str(), static_cast<unsigned long>(size), 0, &v);
    pool.setError(code(0, 3), __LINE__, origin);
    return false;
  }
  view_ = view;
  size_ = static_cast<std::uint32_t>(size);
  entryCount_ = entryCount;
  entries_ = view + offset;
  return true;
}

bool VtCETSShmem::deinit(VtCErrorListPool& pool) {
  if (!view_) return true;
  // The outcome of the release is read from the pool: an error count that has grown means it
  // failed.
  const std::uint32_t before = pool.getErrorCount();
  unsigned char* v = view_;
  VtNRtosAbstraction::freeSharedMemory(pool, instanceName("VtETSTimeSyncShm").c_str(), size_, creator_, &v);
  // Reset even when the release failed, so a second deinit finds nothing attached and returns
  // true.
  view_ = entries_ = nullptr;
  size_ = entryCount_ = 0;
  if (pool.getErrorCount() != before) {
    pool.setError(code(0, 4), __LINE__, "VtCETSShmem::deinit");
    return false;
  }
  return true;
}

unsigned char* VtCETSShmem::entry(std::uint32_t index) const { return entries_ + std::size_t{index} * kEntrySize; }

// Checks the attachment first, because entryCount_ is 0 while detached and would make every index
// look out of range.
bool VtCETSShmem::validIndex(VtCErrorListPool& pool, std::uint32_t index, const char* origin) {
  if (!view_) {
    pool.setError(code(0, 5), __LINE__, origin);
    return false;
  }
  // Entry 0 is never handed out.
  if (index == 0 || index >= entryCount_) {
    pool.setError(code(0, 7), __LINE__, origin, "%d", index);
    return false;
  }
  return true;
}

// Returns the entry of an address, claiming a free one if there is none; 0 means failure. Each
// successful call for a known address raises its use count, which deleteTSEntry lowers again.
std::uint32_t VtCETSShmem::createTSEntry(VtCErrorListPool& pool, std::uint32_t address) {
  static const char* const origin = "VtCETSShmem::createTSEntry";
  if (!view_) {
    pool.setError(code(0, 5), __LINE__, origin);
    return 0;
  }
  Lock lock(*this);
  if (!lock.ok) {
    pool.setError(code(0, 1), __LINE__, origin);
    return 0;
  }
  std::uint32_t free = 0;
  // The whole table is searched before a free entry is used, since a gap may come before the
  // match. With entry 1 free and the address in entry 2, the result is 2, not a duplicate in 1.
  for (std::uint32_t i = 1; i < entryCount_; ++i) {
    unsigned char* e = entry(i);
    const std::uint32_t a = load<std::uint32_t>(e + kAddress);
    if (a == address && address != 0) {
      store<std::uint16_t>(e + kUseCount, static_cast<std::uint16_t>(load<std::uint16_t>(e + kUseCount) + 1));
      return i;
    }
    if (a == 0 && !free) free = i;
  }
  if (!free) {
    pool.setError(code(0, 6), __LINE__, origin);
    return 0;
  }
  unsigned char* e = entry(free);
  std::memset(e, 0, kEntrySize);
  store<std::uint32_t>(e + 0, 1);
  store<std::uint32_t>(e + 4, 1);
  store<std::uint16_t>(e + kUseCount, 1);
  store<std::uint16_t>(e + kCreatedWord, 0x8000);
  store<std::uint32_t>(e + kAddress, address);
  // Fills both 8-byte stamps with 0xFE, which makes each of their words kNone, so readers can tell
  // that no pair has arrived.
  std::memset(e + kHostStamp, 0xFE, 16);
  store<double>(e + kRate, 0.0);
  return free;
}

// Gives back one use. The last one clears the entry, and the zero address that leaves behind is
// what marks it as free for createTSEntry.
bool VtCETSShmem::deleteTSEntry(VtCErrorListPool& pool, std::uint32_t index) {
  if (!validIndex(pool, index, "VtCETSShmem::deleteTSEntry")) return false;
  Lock lock(*this);
  if (!lock.ok) return false;
  unsigned char* e = entry(index);
  const std::uint16_t uses = load<std::uint16_t>(e + kUseCount);
  if (uses <= 1) std::memset(e, 0, kEntrySize);
  else store<std::uint16_t>(e + kUseCount, static_cast<std::uint16_t>(uses - 1));
  return true;
}

std::uint32_t VtCETSShmem::getIndexByIP(VtCErrorListPool& pool, std::uint32_t address) {
  static const char* const origin = "VtCETSShmem::getIndexByIP";
  if (!view_) {
    pool.setError(code(0, 5), __LINE__, origin);
    return 0;
  }
  Lock lock(*this);
  // Address 0 is refused because it would match the first free entry. A failed lock ends in the
  // same error as an unknown address.
  if (lock.ok && address != 0)
    for (std::uint32_t i = 1; i < entryCount_; ++i)
      if (load<std::uint32_t>(entry(i) + kAddress) == address) return i;
  pool.setError(code(0, 8), __LINE__, origin, "%d", address);
  return 0;
}

// Writes both stamps and the rate under one lock, so getTimestamp cannot return a host time from
// one pair with a board time from another.
bool VtCETSShmem::setTimestamp(VtCErrorListPool& pool, std::uint32_t index, const VtETSTimestamp& host,
                               const VtETSTimestamp& board, double rate) {
  if (!validIndex(pool, index, "VtCETSShmem::setTimestamp")) return false;
  Lock lock(*this);
  if (!lock.ok) return false;
  unsigned char* e = entry(index);
  store(e + kHostStamp, host);
  store(e + kBoardStamp, board);
  store(e + kRate, rate);
  return true;
}

bool VtCETSShmem::getTimestamp(VtCErrorListPool& pool, std::uint32_t index, VtETSTimestamp* host, VtETSTimestamp* board,
                               double* rate) {
  if (!host || !board || !rate || !validIndex(pool, index, "VtCETSShmem::getTimestamp")) return false;
  Lock lock(*this);
  if (!lock.ok) return false;
  const unsigned char* e = entry(index);
  *host = load<VtETSTimestamp>(e + kHostStamp);
  *board = load<VtETSTimestamp>(e + kBoardStamp);
  *rate = load<double>(e + kRate);
  return true;
}

std::uint32_t VtCETSShmem::getRemoteIP(VtCErrorListPool& pool, std::uint32_t index) {
  if (!validIndex(pool, index, "VtCETSShmem::getRemoteIP")) return 0;
  Lock lock(*this);
  return lock.ok ? load<std::uint32_t>(entry(index) + kAddress) : 0;
}

// Counts calls of createTSEntry not yet undone, not device connections: the service creates the
// entry once, however many connections its list holds. 0 also stands for a failure.
std::uint32_t VtCETSShmem::getInstanceCounter(VtCErrorListPool& pool, std::uint32_t index) {
  if (!validIndex(pool, index, "VtCETSShmem::getInstanceCounter")) return 0;
  Lock lock(*this);
  return lock.ok ? load<std::uint16_t>(entry(index) + kUseCount) : 0;
}

bool VtCETSShmem::getTSVersion(VtCErrorListPool& pool, std::uint32_t index, std::uint16_t* major,
                               std::uint16_t* minor) {
  if (!major || !minor || !validIndex(pool, index, "VtCETSShmem::getTSVersion")) return false;
  Lock lock(*this);
  *major = static_cast<std::uint16_t>(load<std::uint32_t>(entry(index)));
  *minor = static_cast<std::uint16_t>(load<std::uint32_t>(entry(index) + 4));
  return lock.ok;
}

bool VtCETSShmem::getShmemVersion(VtCErrorListPool& pool, std::uint32_t* major, std::uint32_t* minor) {
  if (!major || !minor) return false;
  if (!view_) {
    pool.setError(code(0, 5), __LINE__, "VtCETSShmem::getShmemVersion");
    // No lock is taken below, as these two words are written once, when the memory is created.
    return false;
  }
  *major = load<std::uint32_t>(view_);
  *minor = load<std::uint32_t>(view_ + 4);
  return true;
}

// The service: its device list, the removal handshake with its loop, and the loop.
namespace {

// One connected board. The index is both its entry in the shared memory and the handle given to
// callers.
struct Device {
  std::uint32_t address, index, connections;
};

// The remover sets Requested, the loop answers Granted and then waits, and the remover sets Idle
// to let it go on.
enum Handshake : int { Idle = 0, Requested = 1, Granted = 2 };

constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto kStopLimit = std::chrono::milliseconds(5000);

struct Service {
  // Guards devices. The loop does not take it and looks only at the atomic deviceCount, so a
  // remover can hold it while waiting for the loop.
  std::mutex listMutex;
  std::list<Device> devices;
  std::atomic<std::size_t> deviceCount{0};
  std::mutex removalMutex;  // one removal handshake at a time
  std::atomic<int> handshake{Idle};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> running{false};
  pid_t pid = 0;  // of the process that runs the service (not of a child forked from it)
  std::thread thread;
  // Lets VTETS_deinit wait with a time limit, which a thread's join does not offer.
  std::promise<void> stopped;
};

Service& service() {
  static Service s;
  return s;
}

// A forked child inherits running as true but has no loop thread; comparing the process id tells
// it apart.
bool serviceProcess() { return service().running.load() && service().pid == ::getpid(); }

// Removes a device whose connections went to 0, once the loop is between two steps.
std::int32_t removeDevice(VtCErrorListPool& pool, std::list<Device>::iterator it) {
  Service& s = service();
  std::lock_guard serial(s.removalMutex);
  // Without a running loop nobody would grant the request, and nothing has to be held still.
  if (s.running) {
    s.handshake = Requested;
    const auto until = std::chrono::steady_clock::now() + kHandshakeLimit;
    while (s.handshake != Granted) {
      if (std::chrono::steady_clock::now() >= until) {
        // Withdraws the request. The device stays in the list with its connection, so the caller
        // can try to disconnect again.
        s.handshake = Idle;
        pool.setError(code(1, 0), __LINE__, "VTETS_disconnectDevice", "%d", it->index);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // The loop stands still from Granted until Idle is set below, so the entry, the clock and the
  // list item must all be gone before that. The item goes last because its index and address are
  // still needed.
  VtCETSShmem::instance().deleteTSEntry(pool, it->index);
  VtNPtp::removeClock(it->address);
  s.devices.erase(it);
  --s.deviceCount;
  s.handshake = Idle;
  return 0;
}

}  // namespace

// Monotonic time does not jump when the wall clock is set, and it is common to the processes of
// one host, so a reader can subtract a stamp the service wrote.
std::uint64_t VTETS_hostNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1000000000ull + std::uint64_t(t.tv_nsec);
}

std::int32_t VTETS_run(VtCErrorListPool& pool) {
  Service& s = service();
  for (;;) {
    // Taking the request also clears it, so one request ends one run.
    if (s.stopRequested.exchange(false)) return 0;
    if (s.deviceCount > 0 && s.handshake == Requested) {
      s.handshake = Granted;
      while (s.handshake != Idle && !s.stopRequested) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Also without boards: a datagram of a board not connected yet is read and dropped, since
    // one left waiting would carry a stale receive time to the clock added later.
    VtNPtp::stepClocks(pool);
  }
}

std::int32_t VTETS_init(VtCErrorListPool& pool) {
  Service& s = service();
  if (s.running) return 0;
  if (!VtCETSShmem::instance().init(pool, VtNETS::EntryCount)) return -1;
  // Without its sockets (recorded) the service still keeps and hands out time stamps.
  VtNPtp::openClocks(pool);
  // Both are renewed before the thread starts: a leftover stop request would end it at once, and a
  // promise can be fulfilled only once.
  s.stopRequested = false;
  s.stopped = std::promise<void>();
  s.thread = std::thread([&s] {
    // The thread has a pool of its own, since the caller's may be in use or gone by the time the
    // loop records an error.
    VtCErrorListPool errors(3, 20, 4, 300, 0);
    VTETS_run(errors);
    s.stopped.set_value();
  });
  // Set before running, so that serviceProcess does not see a running service with an old process
  // id.
  s.pid = ::getpid();
  s.running = true;
  return 0;
}

std::int32_t VTETS_deinit(VtCErrorListPool& pool) {
  Service& s = service();
  if (!s.running) return -1;
  {
    std::lock_guard lock(s.listMutex);
    for (const Device& d : s.devices) VtCETSShmem::instance().deleteTSEntry(pool, d.index);
    s.devices.clear();
    s.deviceCount = 0;
  }
  std::int32_t result = VtCETSShmem::instance().deinit(pool) ? 0 : -1;
  s.stopRequested = true;
  if (s.stopped.get_future().wait_for(kStopLimit) == std::future_status::ready) {
    s.thread.join();
  } else {
    // A std::thread that is still joinable when it is assigned to or destroyed ends the program,
    // so it is let go here and the result reports the timeout.
    s.thread.detach();
    result = -1;
  }
  VtNPtp::closeClocks();
  s.running = false;
  return result;
}

std::int32_t VTETS_initAP(VtCErrorListPool& pool) {
  // The service has already attached its own process, and both share one VtCETSShmem.
  if (serviceProcess()) return 0;
  return VtCETSShmem::instance().init(pool, VtNETS::EntryCount) ? 0 : -1;
}

std::int32_t VTETS_deinitAP(VtCErrorListPool& pool) {
  // Detaching here would take the memory away from the running service.
  if (serviceProcess()) return 0;
  return VtCETSShmem::instance().deinit(pool) ? 0 : -1;
}

std::int32_t VTETS_connectDevice(VtCErrorListPool& pool, std::uint32_t address, std::uint32_t* handle) {
  if (!handle) return -1;
  Service& s = service();
  std::lock_guard lock(s.listMutex);
  // A second connection to an address gets the same handle and only raises the count, so two
  // connects need two disconnects before the device is removed.
  for (Device& d : s.devices) {
    if (d.address == address) {
      ++d.connections;
      *handle = d.index;
      return 0;
    }
  }
  const std::uint32_t index = VtCETSShmem::instance().createTSEntry(pool, address);
  if (index == 0) return -1;
  s.devices.push_back({address, index, 1});
  VtNPtp::addClock(address);
  ++s.deviceCount;
  *handle = index;
  return 0;
}

std::int32_t VTETS_disconnectDevice(VtCErrorListPool& pool, std::uint32_t handle) {
  Service& s = service();
  std::lock_guard lock(s.listMutex);
  for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
    // Handle 0 matches nothing and ends in the error below, in keeping with entry 0 not being
    // handed out.
    if (handle == 0 || it->index != handle) continue;
    if (it->connections > 1) {
      --it->connections;
      return 0;
    }
    // Returns at once, because the removal erases the item that the iterator points to. listMutex
    // stays held meanwhile, so other connects and disconnects may wait up to 5 s.
    return removeDevice(pool, it);
  }
  pool.setError(code(1, 0), __LINE__, "VTETS_disconnectDevice", "%d", handle);
  return -1;
}

std::int32_t VTETS_getHandle(VtCErrorListPool& pool, std::uint32_t address, std::uint32_t* handle) {
  if (!handle) return -1;
  // Takes the lookup's own error, so the caller's pool gets just the one recorded below.
  VtCErrorListPool quiet(1, 4, 4, 300, 0);
  *handle = VtCETSShmem::instance().getIndexByIP(quiet, address);
  if (*handle) return 0;
  pool.setError(code(1, 1), __LINE__, "VTETS_getHandle", "%d", address);
  return -1;
}

std::int32_t VTETS_getTicPeriod(VtCErrorListPool&, double* secondsPerTick) {
  if (!secondsPerTick) return -1;
  *secondsPerTick = 1e-9;
  return 0;
}

std::int32_t VTETS_getTimestamp(VtCErrorListPool& pool, std::uint32_t handle, std::uint64_t* hostNs,
                                std::uint64_t* boardNs) {
  if (!hostNs || !boardNs) return -1;
  VtETSTimestamp host{}, board{};
  double rate = 0;
  if (!VtCETSShmem::instance().getTimestamp(pool, handle, &host, &board, &rate)) return -1;
  // An entry exists from the moment of connecting, but its first pair comes later; -2 tells that
  // apart from the failures that give -1.
  if (isNone(host) || isNone(board)) return -2;
  *hostNs = asNs(host);
  *boardNs = asNs(board);
  return 0;
}

// Extrapolates the last pair to now. A result of -3 still fills boardNs, but from a pair at least
// 30 s old; with -1 and -2 it is left alone.
std::int32_t VTETS_getCurrentTimestamp(VtCErrorListPool& pool, std::uint32_t handle, std::uint64_t* boardNs) {
  if (!boardNs) return -1;
  VtETSTimestamp host{}, board{};
  double rate = 0;
  if (!VtCETSShmem::instance().getTimestamp(pool, handle, &host, &board, &rate)) return -1;
  if (isNone(host) || isNone(board)) return -2;
  // Signed, so that a stamp slightly later than now gives a small negative distance instead of a
  // huge one. With d = 2000000000 and a rate of 0.0001, the board time moves on by 2000200000 ns.
  const std::int64_t d = static_cast<std::int64_t>(VTETS_hostNow() - asNs(host));
  *boardNs = asNs(board) + static_cast<std::uint64_t>(d + static_cast<std::int64_t>(static_cast<double>(d) * rate));
  return d >= static_cast<std::int64_t>(kStaleNs) ? -3 : 0;
}

bool VtNPtp::publishTimePair(VtCErrorListPool& pool, std::uint32_t address, const Time& offset) {
  VtCETSShmem& shm = VtCETSShmem::instance();
  VtCErrorListPool quiet(1, 4, 4, 300, 0);
  const std::uint32_t index = shm.getIndexByIP(quiet, address);
  if (!index) return false;  // a board without an entry gets nothing published
  const auto host = static_cast<std::int64_t>(VTETS_hostNow());
  // The offset is host minus board: at host time 5000000000 an offset of 1500000000 gives
  // 3500000000, stored as {3, 500000000}.
  const std::int64_t board = host - offset.ns();
  VtETSTimestamp lastHost{}, lastBoard{};
  double lastRate = 0, rate = 0;
  if (!shm.getTimestamp(pool, index, &lastHost, &lastBoard, &lastRate)) return false;
  // The first pair has nothing to compare with and keeps the rate 0, so readers then assume that
  // both clocks run equally fast.
  if (!isNone(lastHost) && !isNone(lastBoard)) {
    const double dHost = static_cast<double>(host - static_cast<std::int64_t>(asNs(lastHost))) / 1e9;
    const double dBoard = static_cast<double>(board - static_cast<std::int64_t>(asNs(lastBoard))) / 1e9;
    // The share of the board's elapsed time by which it outran the host: 1.0 s on the board
    // against 0.9999 s on the host gives 0.0001. A slower board gives a negative rate, and equal
    // board stamps give 0 instead of a division by zero.
    rate = dBoard != 0 ? (dBoard - dHost) / dBoard : 0;
  }
  auto stamp = [](std::int64_t ns) {
    return VtETSTimestamp{static_cast<std::uint32_t>(ns / 1000000000ll), static_cast<std::uint32_t>(ns % 1000000000ll)};
  };
  return shm.setTimestamp(pool, index, stamp(host), stamp(board), rate);
}
