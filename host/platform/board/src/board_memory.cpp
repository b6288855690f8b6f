/*
 * Maps a board's shared memory object and gives the host checked access to it, plus requests and
 * waits through the simulator control block. Access by board address goes through pointer, which
 * translates the address and throws when it does not fit; ctl reaches the control block by its
 * object offset. A step or run request bumps a counter and rings the doorbell, and the matching
 * wait compares a done counter with the value the request returned. These waits sleep in short
 * slices and check ownerGone in between.
 */
#include "zpr/board_memory.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "zpr/board_directory.hpp"

namespace zpr {
namespace {

// How long a host waiting for its command to be served looks before it sleeps.
constexpr std::chrono::nanoseconds kServedSpin = std::chrono::microseconds(50);

// A cached address equals its object offset, while the uncached window starts at offset 0, so an
// address in each can name the same byte.
constexpr AddressWindow kVt3626Windows[] = {
    {ZPR_VT3626_CACHED_BASE, ZPR_VT3626_CACHED_SIZE, ZPR_VT3626_CACHED_BASE},
    {ZPR_VT3626_UNCACHED_BASE, ZPR_VT3626_PHYS_SIZE, 0},
};

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

// Board and host share the words across processes, so the futexes are not private.
void futexWake(std::uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// The timeout is relative: 1.5 s is passed as 1 s and 500000000 ns. A wake, a changed word, a
// signal and the timeout all end the call alike, so its return proves nothing about the word.
void futexWait(std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  struct timespec ts {
    static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())
  };
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

// An aligned value is loaded in one piece, so a concurrent aligned store is not seen half done;
// the memcpy for an unaligned one gives no such promise. Neither orders other accesses, as
// loadAcquire32 does.
template <typename T>
T loadScalar(const std::byte* p) {
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0)
    return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::byte*>(p))).load(std::memory_order_relaxed);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void storeScalar(std::byte* p, T v) {
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(p)).store(v, std::memory_order_relaxed);
    return;
  }
  std::memcpy(p, &v, sizeof v);
}

std::atomic_ref<std::uint32_t> atomicWord(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

}  // namespace

std::span<const AddressWindow> vt3626Windows() { return kVt3626Windows; }

std::optional<std::uint64_t> translateAddress(std::span<const AddressWindow> windows, std::uint32_t address,
                                              std::uint64_t length, std::uint64_t objectSize) {
  for (const auto& w : windows) {
    if (address < w.base) continue;
    std::uint64_t rel = address - w.base;
    // Comparing with what is left of the window cannot wrap: in a window of 0x1000 bytes, rel
    // 0xFF0 takes a length of 0x10 but not 0x11. Two windows are not joined for one range.
    if (rel >= w.size || length > w.size - rel) continue;
    std::uint64_t offset = w.offset + rel;
    if (offset > objectSize || length > objectSize - offset) continue;
    return offset;
  }
  return std::nullopt;
}

BoardMemory::BoardMemory(std::byte* base, std::size_t size, std::span<const AddressWindow> windows)
    : base_(base), size_(size), windows_(windows.begin(), windows.end()) {}

BoardMemory BoardMemory::open(const std::string& shmName, std::span<const AddressWindow> windows) {
  int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) throw BoardError("cannot open board memory " + shmName + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    int err = errno;
    ::close(fd);
    throw BoardError("board memory " + shmName + " is empty or unreadable: " + std::strerror(err));
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // close may change errno, so it is saved first. The mapping stays valid after the descriptor is
  // closed.
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) throw BoardError("cannot map board memory " + shmName + ": " + std::strerror(err));
  return BoardMemory(static_cast<std::byte*>(p), size, windows);
}

BoardMemory BoardMemory::open(const BoardEntry& entry) {
  // Every simulated board type so far uses the VT3626 layout of its memory object.
  BoardMemory memory = open(entry.shm, vt3626Windows());
  // The start time goes with the pid so that ownerGone can tell a reused pid from the board.
  memory.pid_ = entry.pid;
  memory.start_ = entry.start;
  return memory;
}

// The source keeps no mapping, so its destructor unmaps nothing and its pointer method throws.
// Pointers already handed out stay valid, since the mapping itself does not move.
BoardMemory::BoardMemory(BoardMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      windows_(std::move(other.windows_)),
      pid_(other.pid_),
      start_(other.start_) {}

BoardMemory& BoardMemory::operator=(BoardMemory&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    windows_ = std::move(other.windows_);
    pid_ = other.pid_;
    start_ = other.start_;
  }
  return *this;
}

BoardMemory::~BoardMemory() { release(); }

void BoardMemory::release() noexcept {
  if (base_) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
}

bool BoardMemory::contains(std::uint32_t address, std::uint64_t length) const {
  return base_ && translateAddress(windows_, address, length, size_).has_value();
}

std::byte* BoardMemory::pointer(std::uint32_t address, std::uint64_t length) const {
  auto offset = base_ ? translateAddress(windows_, address, length, size_) : std::nullopt;
  if (!offset)
    throw BoardError("board address " + hex(address) + " (+" + std::to_string(length) + ") is outside board memory");
  return base_ + *offset;
}

std::uint8_t BoardMemory::read8(std::uint32_t a) const { return loadScalar<std::uint8_t>(pointer(a, 1)); }
std::uint16_t BoardMemory::read16(std::uint32_t a) const { return loadScalar<std::uint16_t>(pointer(a, 2)); }
std::uint32_t BoardMemory::read32(std::uint32_t a) const { return loadScalar<std::uint32_t>(pointer(a, 4)); }
std::uint64_t BoardMemory::read64(std::uint32_t a) const { return loadScalar<std::uint64_t>(pointer(a, 8)); }
void BoardMemory::write8(std::uint32_t a, std::uint8_t v) const { storeScalar(pointer(a, 1), v); }
void BoardMemory::write16(std::uint32_t a, std::uint16_t v) const { storeScalar(pointer(a, 2), v); }
void BoardMemory::write32(std::uint32_t a, std::uint32_t v) const { storeScalar(pointer(a, 4), v); }
void BoardMemory::write64(std::uint32_t a, std::uint64_t v) const { storeScalar(pointer(a, 8), v); }

void BoardMemory::read(std::uint32_t address, std::span<std::byte> out) const {
  // An empty span returns before the address check, so it does not throw even for an address
  // outside the windows.
  if (out.empty()) return;
  std::memcpy(out.data(), pointer(address, out.size()), out.size());
}

void BoardMemory::write(std::uint32_t address, std::span<const std::byte> data) const {
  if (data.empty()) return;
  std::memcpy(pointer(address, data.size()), data.data(), data.size());
}

std::uint32_t& BoardMemory::word(std::uint32_t address) const {
  std::byte* p = pointer(address, 4);
  if (reinterpret_cast<std::uintptr_t>(p) % 4 != 0)
    throw BoardError("index word at " + hex(address) + " is not 4-byte aligned");
  return *reinterpret_cast<std::uint32_t*>(p);
}

std::uint32_t BoardMemory::loadAcquire32(std::uint32_t address) const {
  return atomicWord(word(address)).load(std::memory_order_acquire);
}

void BoardMemory::storeRelease32(std::uint32_t address, std::uint32_t value) const {
  // Writes made before this store are visible to whoever loads the value with acquire order, so
  // fill in the data first and store its index last.
  atomicWord(word(address)).store(value, std::memory_order_release);
}

// Checks only that the block fits, not that the board has filled it in; ctlReady tells that.
zpr_sim_ctl& BoardMemory::ctl() const {
  if (!base_ || size_ < ZPR_SIM_CTL_PHYS + sizeof(zpr_sim_ctl))
    throw BoardError("board memory too small for the simulator control block");
  return *reinterpret_cast<zpr_sim_ctl*>(base_ + ZPR_SIM_CTL_PHYS);
}

bool BoardMemory::ctlReady() const {
  if (!base_ || size_ < ZPR_SIM_CTL_PHYS + sizeof(zpr_sim_ctl)) return false;
  zpr_sim_ctl& c = ctl();
  // The acquire load of magic comes first, which keeps the version from being read ahead of it.
  return atomicWord(c.magic).load(std::memory_order_acquire) == ZPR_SIM_CTL_MAGIC &&
         atomicWord(c.version).load(std::memory_order_relaxed) == ZPR_SIM_CTL_VERSION;
}

void BoardMemory::ringDoorbell() const {
  zpr_sim_ctl& c = ctl();
  // The wake is a system call, and a costly one; nobody asleep, nobody to wake. A sleeper
  // counts itself before it looks at the doorbell again, so it sees this ring or is seen.
  atomicWord(c.doorbell).fetch_add(1, std::memory_order_seq_cst);
  if (atomicWord(c.doorbell_sleepers).load(std::memory_order_seq_cst) != 0) futexWake(&c.doorbell);
}

void BoardMemory::sleepOnDoorbell(std::uint32_t seen, std::chrono::nanoseconds timeout) const {
  zpr_sim_ctl& c = ctl();
  // The count must come before the look at the doorbell, both in sequentially consistent order.
  // Otherwise the ringer could read 0 sleepers while this thread still reads the old doorbell, and
  // the wake would be lost.
  atomicWord(c.doorbell_sleepers).fetch_add(1, std::memory_order_seq_cst);
  // The kernel compares the word with seen once more, so a ring between this load and the sleep
  // ends the wait at once.
  if (atomicWord(c.doorbell).load(std::memory_order_seq_cst) == seen) futexWait(&c.doorbell, seen, timeout);
  atomicWord(c.doorbell_sleepers).fetch_sub(1, std::memory_order_seq_cst);
}

std::uint32_t BoardMemory::hostServed() const {
  return atomicWord(ctl().host_served).load(std::memory_order_seq_cst);
}

void BoardMemory::sleepOnHostServed(std::uint32_t seen, std::chrono::nanoseconds timeout) const {
  zpr_sim_ctl& c = ctl();
  // A command is usually served within microseconds: a short look first spares the caller
  // a sleep and a wake-up, which on an idle machine costs tens of microseconds.
  const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(timeout, kServedSpin);
  while (atomicWord(c.host_served).load(std::memory_order_acquire) == seen) {
    if (std::chrono::steady_clock::now() >= until) break;
    __builtin_ia32_pause();
  }
  if (atomicWord(c.host_served).load(std::memory_order_seq_cst) != seen) return;
  atomicWord(c.host_served_sleepers).fetch_add(1, std::memory_order_seq_cst);
  if (atomicWord(c.host_served).load(std::memory_order_seq_cst) == seen) futexWait(&c.host_served, seen, timeout);
  atomicWord(c.host_served_sleepers).fetch_sub(1, std::memory_order_seq_cst);
}

std::uint32_t BoardMemory::requestSteps(std::uint32_t n) const {
  zpr_sim_ctl& c = ctl();
  // fetch_add returns the count before the addition: with step_request at 10, n = 5 gives the
  // target 15. Concurrent callers each get their own target, and the count may wrap.
  std::uint32_t target = atomicWord(c.step_request).fetch_add(n, std::memory_order_release) + n;
  ringDoorbell();
  return target;
}

bool BoardMemory::waitSteps(std::uint32_t target, std::chrono::milliseconds timeout) const {
  using clock = std::chrono::steady_clock;
  zpr_sim_ctl& c = ctl();
  const auto deadline = clock::now() + timeout;
  for (;;) {
    std::uint32_t done = atomicWord(c.step_done).load(std::memory_order_acquire);
    // The signed difference survives a wrap: done 2 and target 0xFFFFFFFE differ by 4, so the
    // target is reached, while the reverse gives -4 and waits. This holds while the two are less
    // than 2^31 apart.
    if (static_cast<std::int32_t>(done - target) >= 0) return true;
    auto now = clock::now();
    // Comes after the look at the counter, so a zero timeout still reports steps already done.
    if (now >= deadline || ownerGone()) return false;
    // Bounded slices: a board that dies without a wake is still noticed.
    futexWait(&c.step_done, done, std::min<clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

std::uint32_t BoardMemory::startRun(zpr_sim_run_kind kind, std::uint32_t steps, double until) const {
  zpr_sim_ctl& c = ctl();
  atomicWord(c.run_kind).store(kind, std::memory_order_relaxed);
  atomicWord(c.run_steps).store(steps, std::memory_order_relaxed);
  std::atomic_ref<double>(c.run_until).store(until, std::memory_order_relaxed);
  // The release increment publishes the three arguments stored above, so it must come last. They
  // have one set of fields, which the next startRun overwrites.
  std::uint32_t id = atomicWord(c.run_request).fetch_add(1, std::memory_order_release) + 1;
  ringDoorbell();
  return id;
}

std::optional<RunResult> BoardMemory::waitRun(std::uint32_t id, std::chrono::milliseconds timeout) const {
  using clock = std::chrono::steady_clock;
  zpr_sim_ctl& c = ctl();
  const auto deadline = clock::now() + timeout;
  for (;;) {
    std::uint32_t done = atomicWord(c.run_done).load(std::memory_order_acquire);
    // The acquire load of run_done orders the two result loads after it, hence they can be
    // relaxed. A count already past id ends the wait too.
    if (static_cast<std::int32_t>(done - id) >= 0)
      return RunResult{atomicWord(c.run_status).load(std::memory_order_relaxed),
                       atomicWord(c.run_steps_done).load(std::memory_order_relaxed)};
    auto now = clock::now();
    if (now >= deadline || ownerGone()) return std::nullopt;
    futexWait(&c.run_done, done, std::min<clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

void BoardMemory::cancelRun() const {
  atomicWord(ctl().run_cancel).fetch_add(1, std::memory_order_release);
  ringDoorbell();
}

StepFigures BoardMemory::stepFigures() const {
  zpr_sim_ctl& c = ctl();
  auto u64 = [](std::uint64_t& w) { return std::atomic_ref<std::uint64_t>(w).load(std::memory_order_acquire); };
  // Filled by position: the order must follow the members of StepFigures, and a swap of two 64-bit
  // values would still compile. Each figure is loaded on its own, so together they are no single
  // snapshot.
  return StepFigures{u64(c.step_releases),
                     u64(c.step_overruns),
                     u64(c.step_worst_lateness_ns),
                     u64(c.step_last_lateness_ns),
                     atomicWord(c.rt_flags).load(std::memory_order_relaxed),
                     atomicWord(c.rt_cpu).load(std::memory_order_relaxed),
                     u64(c.release_worst_lateness_ns),
                     u64(c.irq_off_worst_ns),
                     u64(c.irq_off_worst_ip),
                     u64(c.irq_entry_worst_ns),
                     u64(c.step_worst_ip),
                     u64(c.host_stalls),
                     u64(c.host_stall_worst_ns),
                     u64(c.host_stall_total_ns),
                     u64(c.overruns_in_stall)};
}

void BoardMemory::clearWorstFigures() const {
  zpr_sim_ctl& c = ctl();
  // The counts, the last lateness, the host stall figures and the recorded code addresses keep
  // their values.
  for (std::uint64_t* w :
       {&c.step_worst_lateness_ns, &c.release_worst_lateness_ns, &c.irq_off_worst_ns, &c.irq_entry_worst_ns})
    std::atomic_ref<std::uint64_t>(*w).store(0, std::memory_order_release);
}

std::uint32_t BoardMemory::raiseHostIrq() const {
  zpr_sim_ctl& c = ctl();
  std::uint32_t count = atomicWord(c.host_irq_request).fetch_add(1, std::memory_order_release) + 1;
  ringDoorbell();
  return count;
}

StopResult BoardMemory::requestStop(std::chrono::milliseconds timeout) const {
  using clock = std::chrono::steady_clock;
  const std::uint32_t stopWord = ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD;
  // Request and answer share one word: the loop below waits for ZPR_STOP_ACK to replace
  // ZPR_STOP_REQUEST.
  storeRelease32(stopWord, ZPR_STOP_REQUEST);
  ringDoorbell();
  const auto deadline = clock::now() + timeout;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (loadAcquire32(stopWord) == ZPR_STOP_ACK) return StopResult::Acknowledged;
    // A board answers and then ends: one that went after the first look may have answered.
    if (ownerGone()) return loadAcquire32(stopWord) == ZPR_STOP_ACK ? StopResult::Acknowledged : StopResult::Exited;
    auto now = clock::now();
    if (now >= deadline) return StopResult::TimedOut;
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    // The sleeps grow from 0.5 ms to 1, 2, 4, 8 and then 10 ms, so a quick answer is noticed early
    // and a slow stop costs few looks.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

std::optional<pid_t> BoardMemory::ownerPid() const {
  // The directory entry's pid wins; the one in the control block is used only once ctlReady holds.
  if (pid_ > 0) return pid_;
  if (ctlReady()) {
    auto pid = static_cast<pid_t>(atomicWord(ctl().pid).load(std::memory_order_relaxed));
    if (pid > 0) return pid;
  }
  return std::nullopt;
}

bool BoardMemory::ownerGone() const {
  if (pid_ > 0) {
    auto start = BoardDirectory::processStartTime(pid_);
    // No start time counts as ended, zombies included; a different one means that the pid now
    // belongs to another process.
    return !start || *start != start_;
  }
  auto pid = ownerPid();
  // With no start time to compare, a reused pid passes for the board. With no pid known the result
  // is false, and the waits then end only by their counter or the timeout.
  return pid && !BoardDirectory::processStartTime(*pid);
}

}  // namespace zpr
