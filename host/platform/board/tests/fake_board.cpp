/*
 * Builds a shared-memory object laid out like a board and can run a thread that plays the
 * simulator behind it. The constructor maps the object and fills the control block, publish writes
 * a directory entry that leads to it, and startServing runs serve on a thread of its own. That
 * loop sleeps on the doorbell, reads the request words a client left in the mapping and raises the
 * matching done counters. The two sides meet in atomic words of the mapping and wake each other by
 * futex, so the thread has to end before the memory is unmapped.
 */
#include "fake_board.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <stdexcept>

#include "zpr/board_directory.hpp"

namespace zpr::test {
namespace {

std::atomic_ref<std::uint32_t> at(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

// The plain FUTEX_WAKE, without the private flag, also reaches waiters in other processes that map
// the same object.
void wake(std::uint32_t* w) { ::syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

FakeBoard::FakeBoard(std::string name, std::size_t size)
    : name_(std::move(name)),
      shm_(std::string(ZPR_SHM_PREFIX) + "test." + std::to_string(::getpid()) + "." + name_),
      size_(size) {
  ::shm_unlink(shm_.c_str());
  // The unlink above removes a leftover from an earlier process with the same pid; O_EXCL then
  // guarantees a new object, which ftruncate extends with zeros.
  int fd = ::shm_open(shm_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw std::runtime_error("shm_open " + shm_);
  if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
    ::close(fd);
    throw std::runtime_error("ftruncate " + shm_);
  }
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("mmap " + shm_);
  base_ = static_cast<std::byte*>(p);
  // A smaller object gets no control block, so ctl() and the serving thread must not be used on
  // it.
  if (size_ >= ZPR_SIM_CTL_PHYS + sizeof(zpr_sim_ctl)) {
    ctl().version = ZPR_SIM_CTL_VERSION;
    ctl().board_type = 3626;
    ctl().clock_mode = ZPR_CLOCK_STEPPED;
    ctl().state = ZPR_SIM_RUNNING;
    ctl().pid = static_cast<std::uint32_t>(::getpid());
    // Stored last and with release, so a reader that acquires the magic also sees the fields
    // above.
    at(ctl().magic).store(ZPR_SIM_CTL_MAGIC, std::memory_order_release);
  }
}

FakeBoard::~FakeBoard() {
  // Joined first because serve works on the mapping released below.
  stopServing();
  if (!published_.empty()) {
    std::error_code ec;
    std::filesystem::remove(published_, ec);
  }
  ::munmap(base_, size_);
  ::shm_unlink(shm_.c_str());
}

std::filesystem::path FakeBoard::publish(const std::filesystem::path& boardsDir, const std::string& type,
                                         bool bigEndian, const std::string& extra) const {
  std::filesystem::create_directories(boardsDir);
  auto file = boardsDir / name_;
  writeFile(file, "name=" + name_ + "\ntype=" + type + "\nshm=" + shm_ + "\nsize=" + std::to_string(size_) +
                      "\npid=" + std::to_string(::getpid()) + "\nstart=" + std::to_string(ownStartTime()) +
                      (bigEndian ? "\nbyteorder=big\n" : "\n") + extra);
  published_ = file;
  return file;
}

// A second start needs stopServing first, even if the thread already left after a stop request:
// assigning over a joinable std::thread terminates the process.
void FakeBoard::startServing(bool answerStop) {
  quit_ = false;
  server_ = std::thread([this, answerStop] { serve(answerStop); });
}

void FakeBoard::stopServing() {
  if (!server_.joinable()) return;
  // Set before the ring, so the woken loop sees it; without the ring the thread could sleep out
  // its 50 ms.
  quit_ = true;
  at(ctl().doorbell).fetch_add(1);
  wake(&ctl().doorbell);
  server_.join();
}

void FakeBoard::sleepOnDoorbell(std::uint32_t seen, long timeoutNs) const {
  zpr_sim_ctl& c = ctl();
  // Counted before the doorbell is checked: a ringer that changes the word first and then reads
  // the count either finds this sleeper or has its change seen here. The kernel compares the word
  // with seen once more before sleeping.
  at(c.doorbell_sleepers).fetch_add(1);
  struct timespec ts {
    timeoutNs / 1'000'000'000, timeoutNs % 1'000'000'000
  };
  if (at(c.doorbell).load() == seen) ::syscall(SYS_futex, &c.doorbell, FUTEX_WAIT, seen, &ts, nullptr, 0);
  at(c.doorbell_sleepers).fetch_sub(1);
}

void FakeBoard::hostServed() const {
  zpr_sim_ctl& c = ctl();
  at(c.host_served).fetch_add(1);
  if (at(c.host_served_sleepers).load() != 0)
    ::syscall(SYS_futex, &c.host_served, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FakeBoard::serve(bool answerStop) {
  zpr_sim_ctl& c = ctl();
  std::uint32_t& stop = physWord(ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD);
  // Read before the requests, so a ring that arrives while they are handled differs from seen and
  // the next sleep returns at once.
  std::uint32_t seen = at(c.doorbell).load(std::memory_order_acquire);
  while (!quit_) {
    // Requests read before the steps run are visible to whoever waits on the steps.
    std::uint32_t want = at(c.step_request).load(std::memory_order_acquire);
    std::uint32_t irq = at(c.host_irq_request).load(std::memory_order_acquire);
    at(c.host_irq_done).store(irq, std::memory_order_release);
    // The signed difference survives wrap-around: with step_done 0xFFFFFFFF and want 1 it is -2,
    // so two steps run.
    while (static_cast<std::int32_t>(at(c.step_done).load() - want) < 0) {
      // Advanced before the release increment, so whoever acquires the new step_done sees the
      // matching time.
      c.tsc += 1000;
      at(c.step_done).fetch_add(1, std::memory_order_release);
      wake(&c.step_done);
    }
    if (answerStop && at(stop).load(std::memory_order_acquire) == ZPR_STOP_REQUEST) {
      at(stop).store(ZPR_STOP_ACK, std::memory_order_release);
      return;
    }
    sleepOnDoorbell(seen, 50'000'000);
    seen = at(c.doorbell).load(std::memory_order_acquire);
  }
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::uint64_t ownStartTime() { return zpr::BoardDirectory::processStartTime(::getpid()).value(); }

int deadPid() {
  pid_t child = ::fork();
  // _exit keeps the child from running the exit handlers and flushing the stdio buffers inherited
  // from the test.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace zpr::test
