// The anchor of the bus interrupt benchmark: a plain ring in shared memory between two
// processes, with a futex doorbell each way.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

struct BusRing {
  std::atomic<uint32_t> request_bell, answer_bell;
  std::atomic<uint32_t> head, tail;
  uint64_t slots[64];
  uint64_t answers[64];
  std::atomic<uint32_t> quit;
};

inline void bell_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  while (word.load(std::memory_order_acquire) == seen)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

inline void bell_ring(std::atomic<uint32_t>& word) {
  word.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
