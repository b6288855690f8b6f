/* zpr_rendix: an attached Rendix unit on one channel of a launched board's VT6421. It maps
 * only the channel's memory object (zpr_vt6421_abi.h), shows the link up, and serves each
 * doorbell of the board with the unit's firmware (sim_rendix.h) on the board's time; it
 * reports its protocol state and the commands it took in the header, and ends when asked
 * to or when its launcher is gone.
 *
 *   zpr_rendix /zpr-ecu.<board>.<slot>.<channel> "<unit description>" */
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

#include "sim_rendix.h"
#include "zpr_vt6421_abi.h"

static uint32_t mem_read(void *ctx, uint32_t w) {
  volatile uint32_t *words = ctx;
  return w < VT6421_WORDS ? __atomic_load_n(&words[w], __ATOMIC_ACQUIRE) & 0xFFFFu : 0;
}

static void mem_write(void *ctx, uint32_t w, uint32_t v) {
  volatile uint32_t *words = ctx;
  if (w < VT6421_WORDS && w != VT6421_LINK_CELL) __atomic_store_n(&words[w], v & 0xFFFFu, __ATOMIC_RELEASE);
}

static void report(const sim_rendix *r, struct zpr_ecu_header *h) {
  h->sync_state = (uint32_t)r->slave.state;
  h->init_commands = r->init_count;
  for (unsigned k = 0; k < 8 && k < r->init_count; ++k) h->init_command[k] = r->init[k].code;
  h->commands = r->cmd_count;
  const uint32_t first = r->cmd_count > 16 ? r->cmd_count - 16 : 0; /* the last 16 */
  for (uint32_t k = first; k < r->cmd_count; ++k) h->command[k - first] = r->cmds[k % SIM_RENDIX_LOG];
}

int main(int argc, char **argv) {
  sim_rendix_desc d;
  if (argc != 3 || strncmp(argv[1], ZPR_ECU_SHM_PREFIX, strlen(ZPR_ECU_SHM_PREFIX)) != 0 ||
      sim_rendix_desc_parse(&d, argv[2]) != 0) {
    fprintf(stderr, "usage: zpr_rendix %s<board>.<slot>.<channel> \"<unit description>\"\n", ZPR_ECU_SHM_PREFIX);
    return 2;
  }
  int fd = shm_open(argv[1], O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "zpr_rendix: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  void *p = mmap(NULL, ZPR_ECU_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 1;
  struct zpr_ecu_header *h = p;
  volatile uint32_t *words = (volatile uint32_t *)((char *)p + ZPR_ECU_HEADER_SIZE);
  static const sim_ecuslave_ops ops = {mem_read, mem_write};
  static sim_rendix unit; /* the flash store is large */
  sim_rendix_init(&unit, &ops, (void *)words, &d);
  __atomic_store_n(&words[VT6421_LINK_CELL], 0u, __ATOMIC_RELEASE);
  sim_rendix_serve(&unit);
  __atomic_store_n(&h->slave_pid, (uint32_t)getpid(), __ATOMIC_RELEASE);

  uint32_t served = __atomic_load_n(&h->served, __ATOMIC_ACQUIRE);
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
      if (kill((pid_t)h->launcher_pid, 0) != 0 && errno == ESRCH) break;
      continue;
    }
    sim_rendix_serve(&unit);
    report(&unit, h);
    served = rung;
    __atomic_store_n(&h->served, served, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&h->master_sleeping, __ATOMIC_SEQ_CST))
      syscall(SYS_futex, &h->served, FUTEX_WAKE, 1, NULL, NULL, 0);
  }
  munmap(p, ZPR_ECU_SIZE);
  return 0;
}
