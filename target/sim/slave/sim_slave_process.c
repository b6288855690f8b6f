/* The slave processes' common part: the memory object's mapping and the doorbell loop. A
 * slave with nothing to serve sleeps on rung (at most a slice, to notice a launcher that is
 * gone); the board wakes it when slave_sleeping is set, and it wakes the board waiting on
 * served when master_sleeping is set. */
#define _GNU_SOURCE
#include "sim_slave_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

void *sim_slave_map(const char *program, const char *name, size_t size) {
  int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, name, strerror(errno));
    return NULL;
  }
  void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? NULL : p;
}

void sim_slave_ready(const sim_slave_doorbell *d) {
  __atomic_store_n(d->slave_pid, (uint32_t)getpid(), __ATOMIC_RELEASE);
}

void sim_slave_run(const sim_slave_doorbell *d, void (*serve)(void *ctx), void *ctx, const char *gone_unlink) {
  uint32_t served = __atomic_load_n(d->served, __ATOMIC_ACQUIRE);
  for (;;) {
    if (__atomic_load_n(d->stop, __ATOMIC_ACQUIRE)) break;
    uint32_t rung = __atomic_load_n(d->rung, __ATOMIC_ACQUIRE);
    if (rung == served) {
      __atomic_store_n(d->slave_sleeping, 1u, __ATOMIC_SEQ_CST);
      rung = __atomic_load_n(d->rung, __ATOMIC_SEQ_CST);
      if (rung == served) {
        struct timespec slice = {0, 100000000};
        syscall(SYS_futex, d->rung, FUTEX_WAIT, rung, &slice, NULL, 0);
      }
      __atomic_store_n(d->slave_sleeping, 0u, __ATOMIC_RELAXED);
      if (kill((pid_t)*d->launcher_pid, 0) != 0 && errno == ESRCH) {
        if (gone_unlink) shm_unlink(gone_unlink);
        break;
      }
      continue;
    }
    serve(ctx);
    served = rung;
    __atomic_store_n(d->served, served, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(d->master_sleeping, __ATOMIC_SEQ_CST))
      syscall(SYS_futex, d->served, FUTEX_WAKE, 1, NULL, NULL, 0);
  }
}
