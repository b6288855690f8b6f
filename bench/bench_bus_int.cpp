// A slave interrupt request of a board model to its handler and back, against a plain
// shared-memory ring with a doorbell between two processes, interleaved in one run. The bus
// path: a device thread raises the request at the slot's ICU model, the board's CPU takes
// the bus line, the master service reads the vector, acknowledges the ICU and calls the
// handler, whose answer the device thread sees. Prints each path's median round trip and
// their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bus_ring.h"
#include "ktest_boot.h"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kSlot = 1, kRounds = 21, kPerRound = 2000;

std::atomic<uint32_t> answered;
void handler() { answered.fetch_add(1, std::memory_order_release); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds per round trip over kPerRound requests.
double bus_round() {
  auto start = Clock::now();
  for (unsigned i = 0; i < kPerRound; ++i) {
    uint32_t before = answered.load(std::memory_order_acquire);
    sim_xpb_slave_request(kSlot, 0);
    while (answered.load(std::memory_order_acquire) == before) {}
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerRound;
}

double ring_round(BusRing* ring) {
  auto start = Clock::now();
  for (unsigned i = 0; i < kPerRound; ++i) {
    uint32_t head = ring->head.load();
    ring->slots[head % 64] = i;
    ring->head.store(head + 1, std::memory_order_release);
    uint32_t seen = ring->answer_bell.load(std::memory_order_acquire);
    bell_ring(ring->request_bell);
    while (ring->tail.load(std::memory_order_acquire) != head + 1) {
      bell_wait(ring->answer_bell, seen);
      seen = ring->answer_bell.load(std::memory_order_acquire);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerRound;
}

}  // namespace

int main() {
  ktest_boot();
  sim_clock_set_stepped(0);
  sim_xpb_slot_set(kSlot, 0x10000000u, XPB_VT6411);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  if (xpbint_install_slave_int_vector(xpb_slot_form_base(kSlot), 0, handler) != 0) return 1;

  std::string name = "/zpr-bench-ring." + std::to_string(getpid());
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ftruncate(fd, sizeof(BusRing)) != 0) return 2;
  auto* ring = static_cast<BusRing*>(mmap(nullptr, sizeof(BusRing), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  char* args[] = {const_cast<char*>(ZPR_BUS_RING_PEER), name.data(), nullptr};
  pid_t peer;
  if (posix_spawn(&peer, ZPR_BUS_RING_PEER, nullptr, nullptr, args, environ) != 0) {
    shm_unlink(name.c_str());
    return 3;
  }

  // The device thread measures; the CPU thread stays in the background with interrupts on.
  std::vector<double> bus, anchor;
  std::atomic<bool> done{false};
  std::thread device([&] {
    for (unsigned r = 0; r < kRounds; ++r) {
      bus.push_back(bus_round());
      anchor.push_back(ring_round(ring));
    }
    done = true;
  });
  sim_irq_enable();
  while (!done.load()) sim_irq_enable();
  device.join();

  ring->quit = 1;
  bell_ring(ring->request_bell);
  waitpid(peer, nullptr, 0);
  munmap(ring, sizeof(BusRing));
  shm_unlink(name.c_str());
  double b = median(bus), a = median(anchor);
  std::printf("bus slave request to handler and back: %.0f ns (median of %u rounds of %u)\n", b, kRounds, kPerRound);
  std::printf("shared-memory ring with doorbell, two processes: %.0f ns\n", a);
  std::printf("ratio bus / ring: %.2f\n", b / a);
  return 0;
}
