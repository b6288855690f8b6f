/* The VT6421 model (zpr_xpb_vt6421.h). Stores queue in the channel's write FIFO and reach
 * the slave's memory as board time drains them; a load first lets the FIFO run empty, so
 * a read after writes sees them, as the board's loads stall behind its FIFO. */
#define _GNU_SOURCE
#include "zpr_xpb_vt6421.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sim_internal.h"
#include "zpr_basemod_abi.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

/* Simulates a board with two channels, each a block of 16-bit cells that a slave shares, behind a
   register window and a fast window. A fast store is queued, popped as bus time passes, applied to
   its cell and announced to the slave by ring. A fast load empties the queue, waits in handover
   until the slave has served the last ring, looks for an interrupt and then reads the cell. The
   cells are private memory after sim_vt6421_attach, or shared objects of a slave process after
   sim_vt6421_start. One bus clock serves all slots. */
#define HANDOVER_LIMIT_NS 10000000000ull /* a slave this late is taken for dead */
#define TYPE_VT6421 30
#define ACCESS_NS 100 /* a bus access takes this long: a loop polling the status sees the FIFO drain */

struct fifo_entry {
  uint32_t word, value;
};

/* The queue is a ring: head is the oldest store, level the number held. With h set, words points
   into the same mapping just past the header; otherwise words is a mapping of its own, and release
   depends on this difference. */
struct channel {
  volatile uint32_t *words;
  struct zpr_ecu_header *h; /* launched: the object's header */
  uint32_t drain_rate;
  struct fifo_entry fifo[VT6421_FIFO_STORES];
  uint32_t head, level;
  /* Bus time up to which draining has been accounted for; drain moves it on by whole stores. */
  uint64_t drained_ns;
  uint64_t rung_ns;
  /* dead means a hand-over ran out of time and later ones do not wait; interrupt means the slave
     request is raised and not yet dropped. */
  int dead, interrupt;
  struct sim_vt6421_counts counts;
};

struct board {
  int used;
  unsigned slot;
  uint64_t status_reads; /* the status register serves both channels */
  uint32_t regs[16];
  struct channel ch[2];
};

static struct board boards[ZPR_XPB_SLOTS];
static uint64_t bus_ns; /* board time as the bus has used it */

/* Moves on by at least ACCESS_NS per call even if the simulation clock stands still: at clock 1000
   with bus_ns 1000, two calls give 1100 and 1200. It may therefore run ahead of sim_clock_now. */
static uint64_t bus_time(void) {
  uint64_t now = sim_clock_now();
  bus_ns = now > bus_ns + ACCESS_NS ? now : bus_ns + ACCESS_NS;
  return bus_ns;
}
static sim_vt6421_observer observer;
static void *observer_ctx;

/* Register window accesses are reported as channel 0, fast window accesses as channel 1 or 2. */
static void note(struct board *b, unsigned c, int kind, uint32_t word, uint32_t value) {
  if (observer) observer(observer_ctx, b->slot, c, kind, word, value);
}

/* ---- hand-over to a slave process ------------------------------------------------------ */

static void ring(struct channel *ch) {
  if (!ch->h || !ch->h->slave) return;
  uint64_t now = sim_clock_now();
  /* The time is stored before the count goes up, so a slave that sees the new count also finds the
     board time that belongs to it. */
  __atomic_store_n(&ch->h->board_ns, now, __ATOMIC_RELEASE);
  ch->rung_ns = now;
  __atomic_add_fetch(&ch->h->rung, 1u, __ATOMIC_SEQ_CST);
  /* The flag is read after the count is raised. A slave that sets its flag and then checks the
     count again cannot miss both, and one that is awake costs no system call. */
  if (__atomic_load_n(&ch->h->slave_sleeping, __ATOMIC_SEQ_CST))
    syscall(SYS_futex, &ch->h->rung, FUTEX_WAKE, 1, NULL, NULL, 0);
}

static void handover(struct channel *ch) {
  if (!ch->h || !ch->h->slave) return;
  /* Rings again if the clock has moved since the last ring, so the slave gets the present board
     time even when no store was made. */
  if (sim_clock_now() != ch->rung_ns) ring(ch);
  uint32_t rung = __atomic_load_n(&ch->h->rung, __ATOMIC_ACQUIRE);
  uint32_t served = __atomic_load_n(&ch->h->served, __ATOMIC_ACQUIRE);
  if (served == rung) {
    ch->dead = 0;
    return;
  }
  /* The full wait is paid once: a dead channel returns here at once until its slave catches up,
     which clears dead above. */
  if (ch->dead) return;
  uint64_t until = sim_mono_ns() + HANDOVER_LIMIT_NS;
  while (served != rung) {
    if (sim_mono_ns() > until) {
      ch->dead = 1;
      sim_log("VT6421 channel %u: the slave process does not answer", ch->h->channel);
      return;
    }
    /* The flag goes up before served is read again, so an answer given in between is seen here.
       FUTEX_WAIT also returns at once if served no longer has the value passed, and the 1 ms slice
       bounds the cost of a missed wake. */
    __atomic_store_n(&ch->h->master_sleeping, 1u, __ATOMIC_SEQ_CST);
    served = __atomic_load_n(&ch->h->served, __ATOMIC_SEQ_CST);
    if (served != rung) {
      struct timespec slice = {0, 1000000};
      syscall(SYS_futex, &ch->h->served, FUTEX_WAIT, served, &slice, NULL, 0);
    }
    __atomic_store_n(&ch->h->master_sleeping, 0u, __ATOMIC_RELAXED);
    served = __atomic_load_n(&ch->h->served, __ATOMIC_ACQUIRE);
  }
}

/* ---- the slave's memory ---------------------------------------------------------------- */

static void apply(struct board *b, unsigned c, uint32_t w, uint32_t v) {
  struct channel *ch = &b->ch[c - 1];
  /* Stores cannot change the link cell; sim_vt6421_link_set writes it directly. */
  if (w >= VT6421_WORDS || w == VT6421_LINK_CELL) return;
  volatile uint32_t *cell = &ch->words[w];
  if (w >= VT6421_FPGA_FLAGS && w < VT6421_FPGA_FLAGS + VT6421_FPGA_FLAG_WORDS) {
    /* Flag cells are cleared by writing ones: 0x000F with 0x0005 written leaves 0x000A. The atomic
       AND keeps bits that the slave's side sets at the same moment. */
    __atomic_fetch_and(cell, ~(v & 0xFFFFu), __ATOMIC_ACQ_REL);
  } else if ((v & 0xC0000000u) == VT6421_LANE_UPPER) {
    /* The top two bits of the stored value choose the lane. An upper store replaces bits 8-15
       only: 0x1234 with 0xAB00 written becomes 0xAB34. */
    uint32_t old = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    __atomic_store_n(cell, (old & 0x00FFu) | (v & 0xFF00u), __ATOMIC_RELEASE);
  } else if ((v & 0xC0000000u) == VT6421_LANE_LOWER) {
    uint32_t old = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    __atomic_store_n(cell, (old & 0xFF00u) | (v & 0x00FFu), __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(cell, v & 0xFFFFu, __ATOMIC_RELEASE);
  }
  /* Storing zero to the interrupt word is the master's acknowledgement and the only store that
     drops the request. */
  if (w == VT6421_INT_WORD && (v & 0xFFFFu) == 0 && ch->interrupt) {
    ch->interrupt = 0;
    sim_xpb_slave_drop(b->slot, c - 1);
  }
  /* Comes after the cell is written, so the count that handover waits for covers this store. */
  ring(ch);
}

/* The caller checks that level is not 0; being unsigned, it would wrap. */
static void pop(struct board *b, unsigned c) {
  struct channel *ch = &b->ch[c - 1];
  struct fifo_entry e = ch->fifo[ch->head];
  ch->head = (ch->head + 1) % VT6421_FIFO_STORES;
  ch->level--;
  apply(b, c, e.word, e.value);
}

/* What board time has drained since the last look. */
static void drain(struct board *b, unsigned c) {
  struct channel *ch = &b->ch[c - 1];
  uint64_t now = bus_time();
  /* A rate of 0 means no delay, so everything queued is applied at once. For an empty queue the
     mark follows the clock, so idle time is not credited to later stores. */
  if (ch->level == 0 || ch->drain_rate == 0) {
    while (ch->level) pop(b, c);
    ch->drained_ns = now;
    return;
  }
  const double per_store_ns = 1e9 / ch->drain_rate;
  /* At 1000000 stores per second one takes 1000 ns: after 3500 ns three are popped and the mark
     moves by 3000, leaving 500 ns towards the next. The comparison keeps the unsigned difference
     from wrapping when the mark is ahead. */
  uint64_t n = now > ch->drained_ns ? (uint64_t)((double)(now - ch->drained_ns) / per_store_ns) : 0;
  for (; n && ch->level; --n) {
    pop(b, c);
    ch->drained_ns += (uint64_t)per_store_ns;
  }
  if (ch->level == 0) ch->drained_ns = now;
}

/* Ignores the drain rate: a load must see all earlier stores, however slow the queue is. */
static void drain_all(struct board *b, unsigned c) {
  while (b->ch[c - 1].level) pop(b, c);
  b->ch[c - 1].drained_ns = bus_time();
}

/* The slave's interrupt word raises the bus slave interrupt of its channel. */
static void look_at_interrupt(struct board *b, unsigned c) {
  struct channel *ch = &b->ch[c - 1];
  uint32_t v = __atomic_load_n(&ch->words[VT6421_INT_WORD], __ATOMIC_ACQUIRE);
  /* Requests once per interrupt; the flag holds off repeats until apply sees the acknowledgement.
     A word set by a slave process is noticed only at the next load or sim_vt6421_sync. */
  if (v && !ch->interrupt) {
    ch->interrupt = 1;
    sim_xpb_slave_request(b->slot, c - 1);
  }
}

/* ---- bus windows ----------------------------------------------------------------------- */

static uint32_t status(struct board *b) {
  uint32_t s = 0;
  for (unsigned c = 1; c <= 2; ++c) {
    /* Draining uses bus time, so each poll of the status brings the queue nearer to empty. A full
       queue reports half as well. */
    drain(b, c);
    uint32_t level = b->ch[c - 1].level;
    if (level >= VT6421_FIFO_STORES / 2) s |= VT6421_STATUS_HALF(c);
    if (level >= VT6421_FIFO_STORES) s |= VT6421_STATUS_FULL(c);
  }
  return s;
}

static uint32_t regs_read(void *ctx, uint32_t offset, unsigned width) {
  struct board *b = ctx;
  (void)width;
  /* The mask repeats the 16 registers every 0x40 bytes and keeps r inside regs. The ID and
     interrupt controller tests use the unmasked offset and go first. */
  uint32_t r = (offset & 0x3Fu) / 4;
  if ((offset & ~3u) == SIM_XPB_ID_REG) return sim_xpb_id_register(b->slot);
  uint32_t icu = 0;
  if (((offset & ~3u) == SIM_ICU_COMMAND || (offset & ~3u) == SIM_ICU_DATA) && sim_xpb_icu_read(b->slot, offset & ~3u, &icu))
    return icu; /* the board's slave interrupt controller shares the block */
  if (r == VT6421_REG_FIFO_STATUS) {
    uint32_t s = status(b);
    b->status_reads++;
    note(b, 0, 'S', 0, s);
    return s;
  }
  note(b, 0, 'R', r, b->regs[r]);
  return b->regs[r];
}

static void regs_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t r = (offset & 0x3Fu) / 4;
  if ((offset & ~3u) == SIM_XPB_ID_REG) return;
  if (((offset & ~3u) == SIM_ICU_COMMAND || (offset & ~3u) == SIM_ICU_DATA) && sim_xpb_icu_write(b->slot, offset & ~3u, value))
    return;
  note(b, 0, 'W', r, value);
  if (r == VT6421_REG_CONTROL)
    for (unsigned c = 1; c <= 2; ++c)
      if (value & VT6421_CTRL_FIFO_RESET(c)) { /* a FIFO held in reset forgets what it held */
        /* This empties the queue once; the bit kept in regs then makes fast_write refuse stores
           until it is cleared. */
        b->ch[c - 1].level = 0;
        b->ch[c - 1].head = 0;
      }
  b->regs[r] = value;
}

static int channel_of(uint32_t offset, uint32_t *word) {
  /* Beyond both channels the result is 0 and *word stays unset, so callers test the result first. */
  if (offset >= 2 * VT6421_CHANNEL_STRIDE) return 0;
  *word = (offset % VT6421_CHANNEL_STRIDE) / 4;
  return (int)(offset / VT6421_CHANNEL_STRIDE) + 1;
}

static uint32_t fast_read(void *ctx, uint32_t offset, unsigned width) {
  struct board *b = ctx;
  uint32_t w;
  int c = channel_of(offset, &w);
  if (!c) return 0;
  struct channel *ch = &b->ch[c - 1];
  /* The order matters: the slave has to see every queued store and answer before the interrupt
     word and the cell are read, or the load returns a stale value. */
  drain_all(b, (unsigned)c);
  handover(ch);
  look_at_interrupt(b, (unsigned)c);
  uint32_t v = __atomic_load_n(&ch->words[w], __ATOMIC_ACQUIRE) & 0xFFFFu;
  ch->counts.loads++;
  note(b, (unsigned)c, 'l', w, v);
  /* Narrow loads pick their bytes out of the cell: 8 bits at byte offset 1 of 0xABCD give 0xAB.
     Full width is handled apart because shifting 1u by 32 is undefined. */
  return width >= 32 ? v : (v >> ((offset & 3u) * 8)) & ((1u << width) - 1u);
}

static void fast_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  struct board *b = ctx;
  uint32_t w;
  int c = channel_of(offset, &w);
  if (!c || width < 32) return;
  struct channel *ch = &b->ch[c - 1];
  if (b->regs[VT6421_REG_CONTROL] & VT6421_CTRL_FIFO_RESET((unsigned)c)) return;
  /* Makes room for what time has already drained before the full test; a store to a queue still
     full is counted as lost and dropped. */
  drain(b, (unsigned)c);
  if (ch->level >= VT6421_FIFO_STORES) {
    ch->counts.lost++;
    note(b, (unsigned)c, 'x', w, value);
    return;
  }
  ch->counts.stores++;
  note(b, (unsigned)c, 's', w, value);
  ch->fifo[(ch->head + ch->level) % VT6421_FIFO_STORES] = (struct fifo_entry){w, value};
  /* The first store into an empty queue starts the drain timing. It takes bus_ns as it stands,
     because bus_time would charge another access. */
  if (ch->level++ == 0) ch->drained_ns = bus_ns;
  drain(b, (unsigned)c);
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};
static const sim_device_ops fast_ops = {.read = fast_read, .write = fast_write};

/* ---- set-up ---------------------------------------------------------------------------- */

static volatile uint32_t *local_words(void) {
  void *p = mmap(NULL, 4u * VT6421_WORDS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

static void release(struct board *b) {
  for (unsigned c = 0; c < 2; ++c) {
    struct channel *ch = &b->ch[c];
    /* For a shared object words lies inside the header's mapping, so unmapping the object covers
       both. Works on a half set-up board too, since unset pointers are skipped. */
    if (ch->h) munmap(ch->h, ZPR_ECU_SIZE);
    else if (ch->words) munmap((void *)ch->words, 4u * VT6421_WORDS);
  }
  memset(b, 0, sizeof *b);
}

int sim_vt6421_attach(unsigned slot, uint32_t drain_rate) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  struct board *b = &boards[slot];
  release(b);
  b->slot = slot;
  for (unsigned c = 0; c < 2; ++c) {
    b->ch[c].words = local_words();
    if (!b->ch[c].words) {
      release(b);
      return -1;
    }
    b->ch[c].drain_rate = drain_rate;
  }
  b->used = 1;
  return sim_xpb_model_set(slot, &regs_ops, &fast_ops, b);
}

void sim_vt6421_detach(unsigned slot) {
  if (slot >= ZPR_XPB_SLOTS || !boards[slot].used) return;
  /* The bus lets go of the board before its memory is unmapped. */
  sim_xpb_model_set(slot, NULL, NULL, NULL);
  release(&boards[slot]);
}

static struct zpr_ecu_header *map_object(const char *basemod, unsigned slot, unsigned channel) {
  char name[128];
  zpr_ecu_name(name, sizeof name, basemod, slot, channel);
  /* Without O_CREAT the object must already exist; a missing one gives NULL, as does a wrong magic
     or version. */
  int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return NULL;
  void *p = mmap(NULL, ZPR_ECU_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return NULL;
  struct zpr_ecu_header *h = p;
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != ZPR_ECU_MAGIC || h->version != ZPR_ECU_VERSION) {
    munmap(p, ZPR_ECU_SIZE);
    return NULL;
  }
  return h;
}

void sim_vt6421_start(void) {
  const char *basemod = getenv(ZPR_BASEMOD_ENV);
  if (!basemod || !*basemod) return;
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (sim_xpb_slot_type(slot) != TYPE_VT6421) continue;
    struct board *b = &boards[slot];
    struct zpr_ecu_header *h1 = map_object(basemod, slot, 1), *h2 = map_object(basemod, slot, 2);
    /* A board needs both channels: if either is missing, the other is unmapped and the slot is
       left as it was. */
    if (!h1 || !h2) {
      if (h1) munmap(h1, ZPR_ECU_SIZE);
      if (h2) munmap(h2, ZPR_ECU_SIZE);
      continue;
    }
    memset(b, 0, sizeof *b);
    b->slot = slot;
    b->ch[0].h = h1;
    b->ch[1].h = h2;
    for (unsigned c = 0; c < 2; ++c) {
      b->ch[c].words = (volatile uint32_t *)((char *)b->ch[c].h + ZPR_ECU_HEADER_SIZE);
      /* Copied once; afterwards sim_vt6421_drain_rate_set changes the copy, not the header. */
      b->ch[c].drain_rate = b->ch[c].h->drain_rate;
    }
    b->used = 1;
    sim_xpb_model_set(slot, &regs_ops, &fast_ops, b);
  }
}

/* ---- the slave's side and tests --------------------------------------------------------- */

static struct channel *channel_get(unsigned slot, unsigned channel) {
  if (slot >= ZPR_XPB_SLOTS || !boards[slot].used || channel < 1 || channel > 2) return NULL;
  return &boards[slot].ch[channel - 1];
}

volatile uint32_t *sim_vt6421_words(unsigned slot, unsigned channel) {
  struct channel *ch = channel_get(slot, channel);
  return ch ? ch->words : NULL;
}

struct zpr_ecu_header *sim_vt6421_header(unsigned slot, unsigned channel) {
  struct channel *ch = channel_get(slot, channel);
  return ch ? ch->h : NULL;
}

void sim_vt6421_link_set(unsigned slot, unsigned channel, int connected) {
  struct channel *ch = channel_get(slot, channel);
  if (ch) __atomic_store_n(&ch->words[VT6421_LINK_CELL], connected ? 0u : VT6421_LINK_DOWN, __ATOMIC_RELEASE);
}

void sim_vt6421_drain_rate_set(unsigned slot, unsigned channel, uint32_t drain_rate) {
  struct channel *ch = channel_get(slot, channel);
  if (!ch) return;
  /* Settles the time passed so far at the old rate, so the new one counts from now on. */
  drain(&boards[slot], channel);
  ch->drain_rate = drain_rate;
}

void sim_vt6421_fpga_set(unsigned slot, unsigned channel, unsigned index, uint32_t bits) {
  struct channel *ch = channel_get(slot, channel);
  if (ch && index < VT6421_FPGA_FLAG_WORDS)
    __atomic_fetch_or(&ch->words[VT6421_FPGA_FLAGS + index], bits & 0xFFFFu, __ATOMIC_ACQ_REL);
}

void sim_vt6421_slave_interrupt(unsigned slot, unsigned channel, uint32_t value) {
  struct channel *ch = channel_get(slot, channel);
  if (!ch) return;
  /* A value of 0 clears the word but does not drop a request already raised; that takes a store
     through apply. */
  __atomic_store_n(&ch->words[VT6421_INT_WORD], value & 0xFFFFu, __ATOMIC_RELEASE);
  look_at_interrupt(&boards[slot], channel);
}

int sim_vt6421_interrupt_pending(unsigned slot, unsigned channel) {
  struct channel *ch = channel_get(slot, channel);
  return ch ? ch->interrupt : 0;
}

/* Lets the slave catch up and picks up its interrupt without a load; queued stores stay queued. */
void sim_vt6421_sync(unsigned slot, unsigned channel) {
  struct channel *ch = channel_get(slot, channel);
  if (!ch) return;
  handover(ch);
  look_at_interrupt(&boards[slot], channel);
}

uint32_t sim_vt6421_fifo_level(unsigned slot, unsigned channel) {
  struct channel *ch = channel_get(slot, channel);
  if (!ch) return 0;
  /* Asking for the level is itself a look at the queue: it uses bus time and may pop stores. */
  drain(&boards[slot], channel);
  return ch->level;
}

struct sim_vt6421_counts sim_vt6421_counts_get(unsigned slot, unsigned channel) {
  struct channel *ch = channel_get(slot, channel);
  struct sim_vt6421_counts none = {0};
  if (!ch) return none;
  struct sim_vt6421_counts c = ch->counts;
  /* Kept per board, so both channels report the same number. */
  c.status_reads = boards[slot].status_reads;
  return c;
}

/* One observer serves all slots, and NULL turns reporting off. It is called in the middle of an
   access, before a register write or a queued store takes effect. */
void sim_vt6421_observe(sim_vt6421_observer fn, void *ctx) {
  observer = fn;
  observer_ctx = ctx;
}
