/* zpr_mslave: the slave processor of one I/O board of a launched board. It maps only the
 * slot's dual-port memory object (zpr_dpm_abi.h), serves each doorbell of the master on
 * the board's time, and ends when asked to, or when its launcher is gone (then it also
 * removes the object, which nobody else will).
 *
 *   zpr_mslave /zpr-dpm.<board>.<slot> */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "sim_mslave.h"
#include "sim_slave_process.h"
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

struct slave {
  sim_mslave s;
  struct zpr_dpm_header *header;
  struct memory memory;
  uint32_t reset;
};

/* One doorbell: a new layout after a reset, the test's script, and the records served on
 * the board's time unless the test has paused the slave. */
static void serve(void *ctx) {
  struct slave *v = ctx;
  struct zpr_dpm_header *h = v->header;
  uint32_t r = __atomic_load_n(&h->reset, __ATOMIC_ACQUIRE);
  if (r != v->reset) {
    v->reset = r;
    layout(&v->s, h, &v->memory);
    sim_mslave_reset(&v->s);
  }
  take_script(&v->s, &h->script);
  if (!__atomic_load_n(&h->paused, __ATOMIC_ACQUIRE))
    sim_mslave_serve(&v->s, (double)__atomic_load_n(&h->board_ns, __ATOMIC_ACQUIRE) / 1e9);
  h->script.bad_header = v->s.script.bad_header;
  h->script.oversize = v->s.script.oversize;
  h->commands = v->s.commands;
  __atomic_store_n(&h->records, v->s.records, __ATOMIC_RELEASE);
}

int main(int argc, char **argv) {
  if (argc != 2 || strncmp(argv[1], ZPR_DPM_SHM_PREFIX, strlen(ZPR_DPM_SHM_PREFIX)) != 0) {
    fprintf(stderr, "usage: zpr_mslave %s<board>.<slot>\n", ZPR_DPM_SHM_PREFIX);
    return 2;
  }
  void *p = sim_slave_map("zpr_mslave", argv[1], ZPR_DPM_SIZE);
  if (!p) return 1;
  struct zpr_dpm_header *h = p;
  struct slave v = {.header = h, .memory = {(volatile uint32_t *)((char *)p + ZPR_DPM_HEADER_SIZE), h->words}};
  layout(&v.s, h, &v.memory);
  const sim_slave_doorbell bell = SIM_SLAVE_DOORBELL(h);
  sim_slave_ready(&bell);
  v.reset = h->reset;
  sim_slave_run(&bell, serve, &v, argv[1]);
  munmap(p, ZPR_DPM_SIZE);
  return 0;
}
