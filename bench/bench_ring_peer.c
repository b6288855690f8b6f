/* The anchor's other process for bench_mcom: a plain shared-memory ring pair with the
 * same doorbell hand-over as a slave board (a futex counter each way). Every record that
 * arrives on the command ring goes back on the result ring.
 *
 *   zpr_bench_ring_peer /shm-name */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bench_ring.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = shm_open(argv[1], O_RDWR, 0);
  if (fd < 0) return 1;
  struct bench_ring *r = mmap(NULL, sizeof *r, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (r == MAP_FAILED) return 1;
  uint32_t served = 0, cr = 0, rw = 0;
  while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
    uint32_t rung = __atomic_load_n(&r->rung, __ATOMIC_ACQUIRE);
    if (rung == served) {
      struct timespec slice = {0, 100000000};
      syscall(SYS_futex, &r->rung, FUTEX_WAIT, rung, &slice, NULL, 0);
      continue;
    }
    uint32_t cw = __atomic_load_n(&r->cmd_write, __ATOMIC_ACQUIRE);
    uint32_t rr = __atomic_load_n(&r->res_read, __ATOMIC_ACQUIRE);
    while (cr != cw && ((rr - rw - 1) & BENCH_RING_MASK) >= BENCH_RING_RECORD) {
      for (uint32_t k = 0; k < BENCH_RING_RECORD; ++k)
        r->res[(rw + k) & BENCH_RING_MASK] = r->cmd[(cr + k) & BENCH_RING_MASK];
      cr = (cr + BENCH_RING_RECORD) & BENCH_RING_MASK;
      rw = (rw + BENCH_RING_RECORD) & BENCH_RING_MASK;
    }
    __atomic_store_n(&r->cmd_read, cr, __ATOMIC_RELEASE);
    __atomic_store_n(&r->res_write, rw, __ATOMIC_RELEASE);
    served = rung;
    __atomic_store_n(&r->served, served, __ATOMIC_RELEASE);
    syscall(SYS_futex, &r->served, FUTEX_WAKE, 1, NULL, NULL, 0);
  }
  return 0;
}
