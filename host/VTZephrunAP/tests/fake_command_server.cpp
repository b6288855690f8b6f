/*
 * Plays the board side of a command queue in shared memory. A thread sleeps on the doorbell, and
 * each pass takes commands from the read index up to the write index, acknowledges or copies,
 * records the command and then frees its slot. Index and data words go through acquire loads and
 * release stores, because the other side runs concurrently.
 */
#include "fake_command_server.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace zpr::test {

std::uint8_t* BoardView::ptr(std::uint32_t address, std::uint32_t length) const {
  std::uint64_t phys;
  // Uncached addresses are reduced to a physical offset, while cached ones are used as they are.
  // The 64-bit sum below cannot wrap for a large length.
  if (address >= ZPR_VT3626_UNCACHED_BASE) phys = address - ZPR_VT3626_UNCACHED_BASE;
  else if (address >= ZPR_VT3626_CACHED_BASE) phys = address;
  else return nullptr;
  if (phys + length > board_.size()) return nullptr;
  return reinterpret_cast<std::uint8_t*>(board_.phys(phys));
}

namespace {

// As the board copies: aligned words whole and in order, each a release store, so that a
// copied index word publishes the words copied before it to a reader that acquires it.
void copyPublishing(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t n) {
  // Only fully word-aligned copies get the ordered stores; others fall back to memmove.
  if (n % 4 || reinterpret_cast<std::uintptr_t>(dst) % 4 || reinterpret_cast<std::uintptr_t>(src) % 4) {
    std::memmove(dst, src, n);
    return;
  }
  auto* d = reinterpret_cast<std::uint32_t*>(dst);
  auto* s = reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src));
  const std::uint32_t words = n / 4;
  // With d one word above s, going upwards would overwrite s[1] before it was read, so the copy
  // runs from the top.
  const bool backward = d > s && d < s + words;  // overlapping, as memmove allows
  for (std::uint32_t k = 0; k < words; ++k) {
    std::uint32_t i = backward ? words - 1 - k : k;
    std::atomic_ref<std::uint32_t>(d[i]).store(std::atomic_ref<std::uint32_t>(s[i]).load(std::memory_order_acquire),
                                               std::memory_order_release);
  }
}

}  // namespace

std::uint32_t BoardView::word(std::uint32_t address) const {
  auto* p = reinterpret_cast<std::uint32_t*>(ptr(address, 4));
  std::uint32_t v = std::atomic_ref<std::uint32_t>(*p).load(std::memory_order_acquire);
  return big_ ? __builtin_bswap32(v) : v;
}

void BoardView::setWord(std::uint32_t address, std::uint32_t value) const {
  auto* p = reinterpret_cast<std::uint32_t*>(ptr(address, 4));
  std::atomic_ref<std::uint32_t>(*p).store(big_ ? __builtin_bswap32(value) : value, std::memory_order_release);
}

FakeCommandServer::FakeCommandServer(const BoardView& view) : view_(view) {
  // As the board's server initialisation leaves them: capacity, indices 0, a zero table.
  std::memset(view_.ptr(kQueue, 12 + 24 * kCapacity), 0, 12 + 24 * kCapacity);
  std::memset(view_.ptr(kAck, 51 * 4), 0, 51 * 4);
  view_.setWord(kQueue, kCapacity);
  // The addresses are published last, once the queue and the acknowledge table are filled in.
  view_.setWord(ZPR_VT3626_CFG_BLOCK + 0x26C, kQueue);
  view_.setWord(ZPR_VT3626_CFG_BLOCK + 0x270, kAck);
}

FakeCommandServer::~FakeCommandServer() { stop(); }

void FakeCommandServer::start() {
  quit_ = false;
  thread_ = std::thread([this] { serve(); });
}

void FakeCommandServer::stop() {
  if (!thread_.joinable()) return;
  quit_ = true;
  // quit_ is set before the bell changes, so a thread woken by it finds the flag.
  auto& bell = view_.board().ctl().doorbell;
  std::atomic_ref<std::uint32_t>(bell).fetch_add(1);
  ::syscall(SYS_futex, &bell, FUTEX_WAKE, 1 << 30, nullptr, nullptr, 0);
  thread_.join();
}

std::vector<ServedCommand> FakeCommandServer::served() const {
  std::lock_guard g(lock_);
  return served_;
}

void FakeCommandServer::step() {
  // Taken before paused_ is read; setPaused relies on this to wait out a running pass.
  std::lock_guard pass(step_lock_);
  if (paused_) return;
  const std::uint32_t cap = view_.word(kQueue);
  std::uint32_t read = view_.word(kQueue + 4);
  while (cap && read < cap && read != view_.word(kQueue + 8)) {
    ServedCommand c{};
    for (int i = 0; i < 6; ++i) c.w[i] = view_.word(kQueue + 12 + 24 * read + 4 * i);
    if (c.w[0] == 2) {
      if (ack_ && c.w[2] < 51) view_.setWord(kAck + 4 * c.w[2], c.w[2]);
    } else if (c.w[0] == 24 || c.w[0] == 15) {
      std::uint8_t* src = view_.ptr(c.w[2], c.w[5]);
      std::uint8_t* dst = view_.ptr(c.w[4], c.w[5]);
      if (src && dst) copyPublishing(dst, src, c.w[5]);
    }
    {
      std::lock_guard g(lock_);
      served_.push_back(c);
    }
    // The index moves only after the command has run, so an advanced index also means the work is
    // done. With 64 entries, 63 is followed by 0.
    read = (read + 1) % cap;
    view_.setWord(kQueue + 4, read);
    view_.board().hostServed();
  }
}

void FakeCommandServer::serve() {
  auto& bell = view_.board().ctl().doorbell;
  while (!quit_) {
    // Read before the pass, so a ring during it differs from the value given to the sleep.
    std::uint32_t seen = std::atomic_ref<std::uint32_t>(bell).load(std::memory_order_acquire);
    step();
    view_.board().sleepOnDoorbell(seen, 5'000'000);
  }
}

}  // namespace zpr::test
