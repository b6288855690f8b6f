/* zpr_ecuslave: the attached unit on one channel of a launched board's VT6421. It maps
 * only the channel's memory object (zpr_vt6421_abi.h), shows the link up, serves each
 * doorbell of the board on the board's time, takes the test's script while it has not
 * started, reports what it saw in the header, and ends when asked to or when its launcher
 * is gone (then it also removes the object, which nobody else will).
 *
 *   zpr_ecuslave /zpr-ecu.<board>.<slot>.<channel> */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "sim_ecuslave.h"
#include "sim_slave_process.h"
#include "zpr_vt6421_abi.h"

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
  struct zpr_ecu_run taken; /* the layout in use (drain aside) */
  uint32_t rng;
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
  struct zpr_ecu_run d = h->run;
  const int drain = (int)d.drain;
  d.drain = 0;
  if (memcmp(&d, &r->taken, sizeof d) != 0) { /* a new seed or layout: taken whole, between doorbells */
    r->taken = d;
    r->rng = d.seed;
    r->set = (sim_ecuslave_set){d.set_first,          d.set_writer,          d.set_reader,
                                d.set_marker,         d.set_semaphores,      (uint16_t)d.set_type,
                                (uint16_t)d.set_sets, (uint16_t)d.set_words, 0};
    r->fifo = (sim_ecuslave_fifo){d.fifo_ring, d.fifo_write, d.fifo_read, d.fifo_semaphore, (uint16_t)d.fifo_size, 0};
    r->set.counter = (uint16_t)memory[d.set_reader / 2]; /* a set read before goes on where it was */
  }
  /* A slow consumer of everything, so that the ring, the sets and the FIFO run full: one
   * command now and then, a set or a few FIFO words at one doorbell in sixteen. */
  s->hold_commands = d.seed && !drain && next_random(r) % 16 != 0;
  s->one_command = d.seed && !drain;
  if (!d.seed) return;
  uint16_t words[64], number;
  if (r->set.sets && (drain || next_random(r) % 16 == 0))
    while (sim_ecuslave_set_read(s, &r->set, words, &number)) {
      if (h->set_values < ZPR_ECU_RUN_LOG)
        h->set_value[h->set_values++] = words[0] | (r->set.words > 1 ? (uint32_t)words[1] << 16 : 0);
      if (!drain) break;
    }
  if (r->fifo.size && (drain || next_random(r) % 16 == 0)) {
    uint32_t n = sim_ecuslave_fifo_take(s, &r->fifo, words, drain ? 64 : 1 + next_random(r) % 4);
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

struct unit {
  sim_ecuslave slave;
  struct runner runner;
  struct zpr_ecu_header *header;
  volatile uint32_t *words;
};

/* One doorbell: the script while the unit has not started, the test's run-time steps. */
static void serve(void *ctx) {
  struct unit *u = ctx;
  sim_ecuslave *s = &u->slave;
  if (s->state == SIM_ECUSLAVE_START) take_script(s, &u->header->script);
  if (s->state == SIM_ECUSLAVE_RUN) run_steps(s, &u->runner, u->header, u->words);
  sim_ecuslave_serve(s);
  report(s, u->header);
}

int main(int argc, char **argv) {
  if (argc != 2 || strncmp(argv[1], ZPR_ECU_SHM_PREFIX, strlen(ZPR_ECU_SHM_PREFIX)) != 0) {
    fprintf(stderr, "usage: zpr_ecuslave %s<board>.<slot>.<channel>\n", ZPR_ECU_SHM_PREFIX);
    return 2;
  }
  void *p = sim_slave_map("zpr_ecuslave", argv[1], ZPR_ECU_SIZE);
  if (!p) return 1;
  struct unit u = {.header = p, .words = (volatile uint32_t *)((char *)p + ZPR_ECU_HEADER_SIZE)};
  sim_ecuslave_init(&u.slave, &sim_ecuslave_channel_ops, (void *)u.words);
  __atomic_store_n(&u.words[VT6421_LINK_CELL], 0u, __ATOMIC_RELEASE);
  const sim_slave_doorbell bell = SIM_SLAVE_DOORBELL(u.header);
  sim_slave_ready(&bell);
  sim_slave_run(&bell, serve, &u, argv[1]);
  munmap(p, ZPR_ECU_SIZE);
  return 0;
}
