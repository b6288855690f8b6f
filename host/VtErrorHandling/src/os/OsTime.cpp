// Sleeping and tick counting. Ticks are CLOCK_MONOTONIC nanoseconds.
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {
// Splits the time as timespec requires, with nanoseconds below one second: 1500 ms becomes 1 s and
// 500000000 ns.
void sleepMs(unsigned long ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts it, nanosleep writes the remaining time back into t, so the retry
  // sleeps only for the rest.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}
}  // namespace

namespace VtNRtosAbstraction {

std::uint64_t GetTics64() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t GetTicsPerSecond() { return 1000000000ull; }

// The low 32 bits wrap about every 4.29 s, so only shorter intervals can be measured with it.
unsigned long GetTics32() { return static_cast<unsigned long>(GetTics64() & 0xFFFFFFFFull); }

void sleep(unsigned long seconds) { sleepMs(seconds * 1000); }

void usleep(unsigned long microseconds) {
  if (microseconds >= 900) {
    // Whole milliseconds; 900 to 999 us only yield.
    const unsigned long ms = microseconds / 1000;
    if (ms) sleepMs(ms);
    else sched_yield();
    return;
  }
  // Below 900 us it spins on the clock instead of sleeping: 250 us waits for 250000 ticks.
  const std::uint64_t target = GetTics64() + (GetTicsPerSecond() / 1000000) * microseconds;
  while (GetTics64() < target) {}
}

void nsleep(unsigned long nanoseconds) {
  const double perNs = static_cast<double>(GetTicsPerSecond()) / 1e9;
  const auto target =
      static_cast<std::uint64_t>(static_cast<double>(GetTics64()) + perNs * static_cast<double>(nanoseconds));
  while (GetTics64() < target) {}
}

}  // namespace VtNRtosAbstraction
