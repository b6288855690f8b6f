/* A launched board's dual-port memories: the slots whose object the launcher made are
 * mapped at boot and put behind their slots, with the doorbell hand-over to the slave
 * process (see zpr_dpm_abi.h). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sim_internal.h"
#include "zpr_basemod_abi.h"
#include "zpr_dpm_abi.h"
#include "zpr_dpm_sim.h"

#define HANDOVER_LIMIT_NS 10000000000ull /* a slave this late is taken for dead */

struct link {
  struct zpr_dpm_header *h;
  volatile uint32_t *words;
  unsigned slot;
  uint64_t rung_at_ns; /* board time of the last doorbell */
  int burst_pending;   /* words of a burst written, not yet rung */
  int dead;
};

static struct link links[ZPR_XPB_SLOTS];

static void futex_wake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, NULL, NULL, 0); }

static void ring(struct link *l) {
  l->burst_pending = 0;
  uint64_t now = sim_clock_now();
  __atomic_store_n(&l->h->board_ns, now, __ATOMIC_RELEASE);
  l->rung_at_ns = now;
  __atomic_add_fetch(&l->h->rung, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&l->h->slave_sleeping, __ATOMIC_SEQ_CST)) futex_wake(&l->h->rung);
}

/* Until the slave has served every doorbell; a slave that stays away for the limit is
 * given up, so that a dead one cannot hold the board (said once). */
static void handover(struct link *l) {
  if (l->burst_pending) ring(l);
  uint32_t rung = __atomic_load_n(&l->h->rung, __ATOMIC_ACQUIRE);
  uint32_t served = __atomic_load_n(&l->h->served, __ATOMIC_ACQUIRE);
  if (served == rung) {
    l->dead = 0;
    return;
  }
  if (l->dead) return;
  uint64_t until = sim_mono_ns() + HANDOVER_LIMIT_NS;
  while (served != rung) {
    if (sim_mono_ns() > until) {
      l->dead = 1;
      sim_log("slot %u: the slave process does not answer", l->slot);
      return;
    }
    __atomic_store_n(&l->h->master_sleeping, 1u, __ATOMIC_SEQ_CST);
    served = __atomic_load_n(&l->h->served, __ATOMIC_SEQ_CST);
    if (served != rung) {
      struct timespec slice = {0, 1000000};
      syscall(SYS_futex, &l->h->served, FUTEX_WAIT, served, &slice, NULL, 0);
    }
    __atomic_store_n(&l->h->master_sleeping, 0u, __ATOMIC_RELAXED);
    served = __atomic_load_n(&l->h->served, __ATOMIC_ACQUIRE);
  }
}

static void before_read(void *ctx, uint32_t word) {
  struct link *l = ctx;
  if (sim_clock_now() != l->rung_at_ns) ring(l);
  handover(l);
  struct zpr_dpm_script *s = &l->h->script;
  if (__atomic_load_n(&s->transient_armed, __ATOMIC_ACQUIRE) && s->transient_word == word) {
    sim_dpm_transient(l->slot, word, s->transient_value);
    __atomic_store_n(&s->transient_armed, 0, __ATOMIC_RELEASE);
  }
}

/* A burst through the port rings once, at its end: at the next address write or any
 * other access, and before anything waits for the slave. */
static void after_access(void *ctx, int kind, uint32_t word, uint32_t value) {
  struct link *l = ctx;
  (void)word;
  (void)value;
  if (kind == SIM_DPM_WRITE || (kind == SIM_DPM_PORT_ADDR && l->burst_pending)) ring(l);
  else if (kind == SIM_DPM_PORT_WRITE) l->burst_pending = 1;
}

void sim_dpm_start(void) {
  const char *basemod = getenv(ZPR_BASEMOD_ENV);
  if (!basemod || !*basemod) return;
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    char name[128];
    zpr_dpm_name(name, sizeof name, basemod, slot);
    int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;
    void *p = mmap(NULL, ZPR_DPM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) continue;
    struct zpr_dpm_header *h = p;
    if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != ZPR_DPM_MAGIC || h->version != ZPR_DPM_VERSION) {
      munmap(p, ZPR_DPM_SIZE);
      continue;
    }
    struct link *l = &links[slot];
    l->h = h;
    l->words = (volatile uint32_t *)((char *)p + ZPR_DPM_HEADER_SIZE);
    l->slot = slot;
    sim_dpm_hooks hooks = {before_read, after_access, l};
    sim_dpm_attach(slot, l->words, h->words, &hooks);
  }
}

int sim_dpm_slave_present(unsigned slot) { return slot < ZPR_XPB_SLOTS && links[slot].h != NULL; }

volatile uint32_t *sim_dpm_slave_words(unsigned slot) { return sim_dpm_slave_present(slot) ? links[slot].words : NULL; }

/* Between doorbells, so that the slave takes it whole at the next one. */
void sim_dpm_slave_script(unsigned slot, const struct zpr_dpm_script *script) {
  if (!sim_dpm_slave_present(slot)) return;
  struct link *l = &links[slot];
  handover(l);
  l->h->script = *script;
  ring(l);
  handover(l);
}

void sim_dpm_slave_reset(unsigned slot) {
  if (!sim_dpm_slave_present(slot)) return;
  struct link *l = &links[slot];
  handover(l);
  __atomic_add_fetch(&l->h->reset, 1u, __ATOMIC_SEQ_CST);
  ring(l);
  handover(l);
}

uint64_t sim_dpm_slave_records(unsigned slot) {
  if (!sim_dpm_slave_present(slot)) return 0;
  handover(&links[slot]);
  return __atomic_load_n(&links[slot].h->records, __ATOMIC_ACQUIRE);
}

/* The next reset takes this layout; a FIFO count of 0: no FIFOs. */
void sim_dpm_slave_layout(unsigned slot, const uint32_t channels[5], const uint32_t fifos[3]) {
  if (!sim_dpm_slave_present(slot)) return;
  struct zpr_dpm_header *h = links[slot].h;
  handover(&links[slot]);
  h->ch_base = channels[0];
  h->ch_count = channels[1];
  h->ch_len = channels[2];
  h->ch_stride = channels[3];
  h->ch_divider = channels[4];
  h->fifo_base = fifos[0];
  h->fifo_count = fifos[1];
  h->fifo_len = fifos[2];
}

void sim_dpm_slave_pause(unsigned slot, int paused) {
  if (!sim_dpm_slave_present(slot)) return;
  struct link *l = &links[slot];
  handover(l);
  __atomic_store_n(&l->h->paused, paused ? 1u : 0u, __ATOMIC_RELEASE);
  ring(l);
  handover(l);
}

void sim_dpm_slave_script_get(unsigned slot, struct zpr_dpm_script *out) {
  if (!sim_dpm_slave_present(slot)) return;
  handover(&links[slot]);
  *out = links[slot].h->script;
}

void sim_dpm_slave_sync(unsigned slot) {
  if (sim_dpm_slave_present(slot)) handover(&links[slot]);
}
