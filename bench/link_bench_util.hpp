// What the link benchmarks' processes share: the clock, a futex doorbell, the shared-memory
// object their anchor ring lives in, and the median of the rounds.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace linkbench {

inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void futex_wait(volatile uint32_t* w, uint32_t seen) {
  timespec ts{0, 1000000};
  syscall(SYS_futex, w, FUTEX_WAIT, seen, &ts, nullptr, 0);
}
inline void futex_wake(volatile uint32_t* w) { syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// The object of that name, made (and sized) by the first process, mapped by the others.
template <class Ring>
Ring* map_ring(const char* name, bool create) {
  int fd = shm_open(name, O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(Ring)) != 0) return nullptr;
  void* p = mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Ring*>(p);
}

inline bool wait_for(volatile uint32_t* w, double seconds) {
  double until = now_s() + seconds;
  while (!*w)
    if (now_s() > until) return false;
  return true;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace linkbench
