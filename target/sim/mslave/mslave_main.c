/* zpr_mslave: the slave processor of one I/O board of a launched board. It maps only the
 * slot's dual-port memory object (zpr_dpm_abi.h), serves each doorbell of the master on
 * the board's time, and ends when asked to, or when its launcher is gone (then it also
 * removes the object, which nobody else will).
 *
 *   zpr_mslave /zpr-dpm.<board>.<slot> */
#define _GNU_SOURCE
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

#include "sim_mslave.h"
#include "zpr_dpm_abi.h"

struct memory {
  volatile uint32_t *words;
  uint32_t n;
};

static uint32_t mem_read(void *ctx, uint32_t w) {
  struct memory *m = ctx;
  return w < m->n ? __atomic_load_n(&m->words[w], __ATOMIC_ACQUIRE) : 0;
}

static void mem_write(void *ctx, uint32_t w, uint32_t v) {
  struct memory *m = ctx;
  if (w < m->n) __atomic_store_n(&m->words[w], v, __ATOMIC_RELEASE);
}

static void take_script(sim_mslave *s, const struct zpr_dpm_script *d) {
  s->script.ack_after_s = d->ack_after_s;
  s->script.ack_state = d->ack_state;
  s->script.bad_header = d->bad_header;
  s->script.oversize = d->oversize;
  s->script.hold_semaphore = d->hold_semaphore;
  s->script.fifo_error = d->fifo_error;
}

static void layout(sim_mslave *s, const struct zpr_dpm_header *h, struct memory *m) {
  static const sim_mslave_ops ops = {mem_read, mem_write};
  sim_mslave_init(s, &ops, m, h->ch_base, h->ch_count, h->ch_len, h->ch_stride, h->ch_divider);
  if (h->fifo_count) sim_mslave_fifos(s, h->fifo_base, h->fifo_count, h->fifo_len);
}

int main(int argc, char **argv) {
  if (argc != 2 || strncmp(argv[1], ZPR_DPM_SHM_PREFIX, strlen(ZPR_DPM_SHM_PREFIX)) != 0) {
    fprintf(stderr, "usage: zpr_mslave %s<board>.<slot>\n", ZPR_DPM_SHM_PREFIX);
    return 2;
  }
  int fd = shm_open(argv[1], O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "zpr_mslave: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  void *p = mmap(NULL, ZPR_DPM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 1;
  struct zpr_dpm_header *h = p;
  struct memory m = {(volatile uint32_t *)((char *)p + ZPR_DPM_HEADER_SIZE), h->words};
  sim_mslave s;
  layout(&s, h, &m);
  __atomic_store_n(&h->slave_pid, (uint32_t)getpid(), __ATOMIC_RELEASE);

  uint32_t served = __atomic_load_n(&h->served, __ATOMIC_ACQUIRE), reset = h->reset;
  for (;;) {
    if (__atomic_load_n(&h->stop, __ATOMIC_ACQUIRE)) break;
    uint32_t rung = __atomic_load_n(&h->rung, __ATOMIC_ACQUIRE);
    if (rung == served) {
      __atomic_store_n(&h->slave_sleeping, 1u, __ATOMIC_SEQ_CST);
      rung = __atomic_load_n(&h->rung, __ATOMIC_SEQ_CST);
      if (rung == served) {
        struct timespec slice = {0, 100000000};
        syscall(SYS_futex, &h->rung, FUTEX_WAIT, rung, &slice, NULL, 0);
      }
      __atomic_store_n(&h->slave_sleeping, 0u, __ATOMIC_RELAXED);
      if (kill((pid_t)h->launcher_pid, 0) != 0 && errno == ESRCH) {
        shm_unlink(argv[1]);
        break;
      }
      continue;
    }
    uint32_t r = __atomic_load_n(&h->reset, __ATOMIC_ACQUIRE);
    if (r != reset) {
      reset = r;
      layout(&s, h, &m);
      sim_mslave_reset(&s);
    }
    take_script(&s, &h->script);
    if (!__atomic_load_n(&h->paused, __ATOMIC_ACQUIRE))
      sim_mslave_serve(&s, (double)__atomic_load_n(&h->board_ns, __ATOMIC_ACQUIRE) / 1e9);
    h->script.bad_header = s.script.bad_header;
    h->script.oversize = s.script.oversize;
    h->commands = s.commands;
    __atomic_store_n(&h->records, s.records, __ATOMIC_RELEASE);
    served = rung;
    __atomic_store_n(&h->served, served, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&h->master_sleeping, __ATOMIC_SEQ_CST))
      syscall(SYS_futex, &h->served, FUTEX_WAKE, 1, NULL, NULL, 0);
  }
  munmap(p, ZPR_DPM_SIZE);
  return 0;
}
