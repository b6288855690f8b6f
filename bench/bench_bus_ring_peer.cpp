// The other process of the bus interrupt benchmark's anchor: answers every request in the
// shared ring and rings back, until told to quit.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>

#include "bus_ring.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = shm_open(argv[1], O_RDWR, 0);
  if (fd < 0) return 3;
  void* p = mmap(nullptr, sizeof(BusRing), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 4;
  auto* ring = static_cast<BusRing*>(p);
  uint32_t seen = ring->request_bell.load();
  while (!ring->quit.load(std::memory_order_acquire)) {
    bell_wait(ring->request_bell, seen);
    seen = ring->request_bell.load(std::memory_order_acquire);
    uint32_t head = ring->head.load(std::memory_order_acquire);
    for (uint32_t t = ring->tail.load(); t != head; ++t) ring->answers[t % 64] = ring->slots[t % 64] + 1;
    ring->tail.store(head, std::memory_order_release);
    bell_ring(ring->answer_bell);
  }
  return 0;
}
