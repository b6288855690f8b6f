/* zpr_ecuslave: the attached unit on one channel of a launched board's VT6421. It maps
 * only the channel's memory object (zpr_vt6421_abi.h), shows the link up, serves each
 * doorbell of the board on the board's time, takes the test's script while it has not
 * started, reports what it saw in the header, and ends when asked to or when its launcher
 * is gone (then it also removes the object, which nobody else will).
 *
 *   zpr_ecuslave /zpr-ecu.<board>.<slot>.<channel> */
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

#include "sim_ecuslave.h"
#include "zpr_vt6421_abi.h"

static uint32_t mem_read(void *ctx, uint32_t w) {
  volatile uint32_t *words = ctx;
  return w < VT6421_WORDS ? __atomic_load_n(&words[w], __ATOMIC_ACQUIRE) & 0xFFFFu : 0;
}

static void mem_write(void *ctx, uint32_t w, uint32_t v) {
  volatile uint32_t *words = ctx;
  if (w < VT6421_WORDS && w != VT6421_LINK_CELL) __atomic_store_n(&words[w], v & 0xFFFFu, __ATOMIC_RELEASE);
}

static void take_script(sim_ecuslave *s, const struct zpr_ecu_script *d) {
  memcpy(s->version[0], d->version1, sizeof d->version1);
  memcpy(s->version[1], d->version2, sizeof d->version2);
  s->follow = (int)d->follow;
  s->feature_count = (uint16_t)d->feature_count;
  s->init_result = (uint16_t)d->init_result;
  s->silent = (int)d->silent;
}

/* The run-time steps a test asked for: a random choice at each doorbell. */
struct runner {
  uint32_t seed, rng;
  sim_ecuslave_set set;
  sim_ecuslave_fifo fifo;
};

static uint32_t next_random(struct runner *r) {
  r->rng ^= r->rng << 13;
  r->rng ^= r->rng >> 17;
  r->rng ^= r->rng << 5;
  return r->rng;
}

static void run_steps(sim_ecuslave *s, struct runner *r, struct zpr_ecu_header *h, volatile uint32_t *memory) {
  const struct zpr_ecu_run *d = &h->run;
  if (d->seed != r->seed) { /* a new layout: taken whole, between doorbells */
    r->seed = r->rng = d->seed;
    r->set = (sim_ecuslave_set){d->set_first, d->set_writer, d->set_reader, d->set_marker, 0,
                                (uint16_t)d->set_type, (uint16_t)d->set_sets, (uint16_t)d->set_words, 0};
    r->fifo = (sim_ecuslave_fifo){d->fifo_ring, d->fifo_write, d->fifo_read, d->fifo_semaphore, (uint16_t)d->fifo_size,
                                  0};
    r->set.counter = (uint16_t)memory[d->set_reader / 2]; /* a set read before goes on where it was */
  }
  const int drain = (int)d->drain;
  /* A slow consumer, one command now and then: the ring fills. */
  s->hold_commands = r->seed && !drain && next_random(r) % 16 != 0;
  s->one_command = r->seed && !drain;
  if (!r->seed) return;
  uint16_t words[64], number;
  if (r->set.sets && (drain || next_random(r) % 3 == 0))
    while (sim_ecuslave_set_read(s, &r->set, words, &number)) {
      if (h->set_values < ZPR_ECU_RUN_LOG) h->set_value[h->set_values++] = words[0];
      if (!drain) break;
    }
  if (r->fifo.size && (drain || next_random(r) % 3 == 0)) {
    uint32_t n = sim_ecuslave_fifo_take(s, &r->fifo, words, drain ? 64 : 1 + next_random(r) % 8);
    for (uint32_t k = 0; k < n && h->fifo_words < ZPR_ECU_RUN_LOG; ++k) h->fifo_word[h->fifo_words++] = words[k];
  }
}

static void report(const sim_ecuslave *s, struct zpr_ecu_header *h) {
  h->sync_state = (uint32_t)s->state;
  h->init_commands = s->init_commands;
  for (unsigned k = 0; k < 8 && k < s->init_commands; ++k) h->init_command[k] = s->init_command[k];
  h->commands = s->commands;
  for (unsigned k = 0; k < 16 && k < s->commands; ++k) h->command[k] = s->command[k];
}

int main(int argc, char **argv) {
  if (argc != 2 || strncmp(argv[1], ZPR_ECU_SHM_PREFIX, strlen(ZPR_ECU_SHM_PREFIX)) != 0) {
    fprintf(stderr, "usage: zpr_ecuslave %s<board>.<slot>.<channel>\n", ZPR_ECU_SHM_PREFIX);
    return 2;
  }
  int fd = shm_open(argv[1], O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "zpr_ecuslave: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  void *p = mmap(NULL, ZPR_ECU_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 1;
  struct zpr_ecu_header *h = p;
  volatile uint32_t *words = (volatile uint32_t *)((char *)p + ZPR_ECU_HEADER_SIZE);
  static const sim_ecuslave_ops ops = {mem_read, mem_write};
  sim_ecuslave s;
  sim_ecuslave_init(&s, &ops, (void *)words);
  __atomic_store_n(&words[VT6421_LINK_CELL], 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&h->slave_pid, (uint32_t)getpid(), __ATOMIC_RELEASE);

  struct runner runner = {0};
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
      if (kill((pid_t)h->launcher_pid, 0) != 0 && errno == ESRCH) {
        shm_unlink(argv[1]);
        break;
      }
      continue;
    }
    if (s.state == SIM_ECUSLAVE_START) take_script(&s, &h->script);
    if (s.state == SIM_ECUSLAVE_RUN) run_steps(&s, &runner, h, words);
    sim_ecuslave_serve(&s);
    report(&s, h);
    served = rung;
    __atomic_store_n(&h->served, served, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&h->master_sleeping, __ATOMIC_SEQ_CST))
      syscall(SYS_futex, &h->served, FUTEX_WAKE, 1, NULL, NULL, 0);
  }
  munmap(p, ZPR_ECU_SIZE);
  return 0;
}
