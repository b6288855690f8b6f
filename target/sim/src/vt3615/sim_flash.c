/* The board's NOR flash: 16-bit command-set devices side by side on the bus (two on the
 * VT3615's 32-bit bus, four interleaved on the VT3741's 64-bit one), each with its own
 * command state, status, CFI data, erase time and running operation. The model is lazy: every bus
 * access first brings the running operations up to the board's clock, so an erase or a
 * buffered program takes effect in two halves (at its midpoint and at its end), which is
 * where a power cut can meet it. Only the board's processor drives the bus, so the model
 * keeps no lock. */
#include "sim_internal.h"
#include "zpr_sim_flash.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEV f.lanes
#define MAX_BLOCKS 512u
#define BUFFER_WORDS 32u
#define STUCK_MAX 8u

enum mode { M_ARRAY, M_STATUS, M_ID, M_PROG_SETUP, M_BUF_COUNT, M_BUF_DATA, M_BUF_CONFIRM, M_ERASE_SETUP, M_LOCK_SETUP };

struct program {
  int active, half_done;
  uint32_t seq; /* chip operation ordinal */
  uint64_t start, length;
  uint32_t n;
  uint32_t offset[BUFFER_WORDS];
  uint16_t value[BUFFER_WORDS];
};

struct erase {
  int active, suspended, half_done;
  uint32_t seq, block;
  uint64_t start, length, done; /* done: progress frozen at the suspend */
};

struct device {
  enum mode mode;
  uint8_t sticky;    /* error bits of the last operation */
  uint8_t knob_bits; /* error bits a test gave the device */
  uint32_t buf_n, buf_got, buf_block;
  struct program prog;
  struct erase erase;
  uint8_t locked[MAX_BLOCKS];
  uint8_t cfi[4]; /* buffer typical, erase typical, buffer max, erase max */
  uint64_t erase_ns;
};

static struct {
  uint8_t *mem;
  uint32_t base, size, block;
  unsigned lanes, bus_bytes, write_width;
  uint8_t pos[SIM_FLASH_DEVICES];    /* byte of device d's half in a bus group */
  uint8_t device[SIM_FLASH_DEVICES]; /* device of the n-th half of a bus group */
  int registered;
  char path[512];
  struct device dev[SIM_FLASH_DEVICES];
  int never_ready;
  struct {
    uint32_t offset, mask;
  } stuck[STUCK_MAX];
  unsigned stuck_n;
  uint64_t buffer_ns, word_ns;
  uint32_t stall_reads; /* reads left before the stall; 0: none set */
  uint64_t stall_ns;
  uint32_t ops, cut, set_attempts;
  struct sim_flash_access log[SIM_FLASH_LOG];
  size_t log_n;
} f;

/* ---- contents ------------------------------------------------------------------------- */

/* off: any offset inside a bus group; the group holds one half of every device. */
static uint32_t group_of(uint32_t off) { return off & ~(f.bus_bytes - 1u); }

static uint16_t half_get(unsigned d, uint32_t off) {
  const uint8_t *p = f.mem + group_of(off) + f.pos[d];
  return (uint16_t)(p[0] << 8 | p[1]);
}

static void half_put(unsigned d, uint32_t off, uint16_t v) {
  uint8_t *p = f.mem + group_of(off) + f.pos[d];
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

uint32_t sim_flash_word(uint32_t off) {
  off &= ~3u;
  if (!f.mem || off >= f.size) return 0xFFFFFFFFu;
  const uint8_t *p = f.mem + off;
  uint32_t w = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  for (unsigned i = 0; i < f.stuck_n; ++i)
    if (f.stuck[i].offset == off) w |= f.stuck[i].mask;
  return w;
}

uint8_t *sim_flash_contents(void) { return f.mem; }
const char *sim_flash_path(void) { return f.path; }

void sim_flash_format(void) {
  if (!f.mem) return;
  memset(f.mem, 0xFF, f.size);
  for (uint32_t b = 0; b < f.size; b += f.block) {
    uint8_t *w9 = f.mem + b + 36;
    w9[0] = 'v', w9[1] = 'a', w9[2] = 'l', w9[3] = 'i';
  }
}

/* ---- operations ------------------------------------------------------------------------- */

static uint64_t ticks_of(uint64_t ns) { return (uint64_t)((double)ns * (double)sim_tsc_hz() / 1e9); }

static int busy(const struct device *v) { return v->prog.active || (v->erase.active && !v->erase.suspended); }

static void program_words(struct device *v, unsigned d, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    uint16_t old = half_get(d, v->prog.offset[i]), want = v->prog.value[i];
    if (want & ~old) ++f.set_attempts;
    half_put(d, v->prog.offset[i], old & want);
  }
}

static void erase_words(unsigned d, uint32_t block, uint32_t from, uint32_t to) {
  for (uint32_t off = block + from; off < block + to; off += f.bus_bytes) half_put(d, off, 0xFFFFu);
}

static void cut_if_due(uint32_t seq) {
  if (f.cut && seq == f.cut) {
    sim_log("sim: flash power cut at the midpoint of operation %u", seq);
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
}

/* Brings both devices to now. First halves land in both devices before any second half,
 * so that a cut at the midpoint leaves exactly the first half of the operation. */
static void advance(void) {
  const uint64_t now = sim_tsc_read();
  uint32_t cut_seq = 0;
  for (unsigned d = 0; d < DEV; ++d) {
    struct device *v = &f.dev[d];
    struct program *p = &v->prog;
    if (p->active && !p->half_done && now - p->start >= p->length / 2) {
      program_words(v, d, 0, p->n / 2);
      p->half_done = 1;
      cut_seq = p->seq;
    }
    struct erase *e = &v->erase;
    if (e->active && !e->suspended && !e->half_done && now - e->start >= e->length / 2) {
      erase_words(d, e->block, 0, f.block / 2);
      e->half_done = 1;
      cut_seq = e->seq;
    }
  }
  if (cut_seq) cut_if_due(cut_seq);
  for (unsigned d = 0; d < DEV; ++d) {
    struct device *v = &f.dev[d];
    struct program *p = &v->prog;
    if (p->active && now - p->start >= p->length) {
      program_words(v, d, p->n / 2, p->n);
      p->active = 0;
    }
    struct erase *e = &v->erase;
    if (e->active && !e->suspended && now - e->start >= e->length) {
      erase_words(d, e->block, f.block / 2, f.block);
      e->active = 0;
    }
  }
}

static uint8_t status_of(const struct device *v) {
  uint8_t s = v->sticky | v->knob_bits;
  if (!busy(v) && !f.never_ready) s |= SIM_FLASH_SR_READY;
  if (v->erase.active && v->erase.suspended) s |= SIM_FLASH_SR_ERASE_SUSPENDED;
  return s;
}

/* A new operation of a device: 1 when it may run, else its error bits are set. */
static int may_start(struct device *v, uint32_t block, uint8_t kind_error) {
  v->sticky = 0;
  if (v->knob_bits) {
    v->sticky = kind_error;
    return 0;
  }
  if (v->locked[block / f.block]) {
    v->sticky = kind_error | SIM_FLASH_SR_DEVICE_ERROR;
    return 0;
  }
  return 1;
}

static int start_program(struct device *v, uint32_t n, uint64_t ns, uint32_t seq) {
  struct program *p = &v->prog;
  if (!may_start(v, v->buf_block, SIM_FLASH_SR_PROGRAM_ERROR)) return 0;
  if (v->erase.active && v->erase.suspended && v->erase.block == v->buf_block) {
    v->sticky = SIM_FLASH_SR_PROGRAM_ERROR; /* not inside the block being erased */
    return 0;
  }
  p->active = 1, p->half_done = 0, p->seq = seq, p->n = n, p->start = sim_tsc_read(), p->length = ticks_of(ns);
  return 1;
}

/* One device's half of a bus write; returns 1 when it began a chip operation. */
static int device_write(struct device *v, uint32_t off, uint16_t h, uint32_t seq) {
  const uint8_t cmd = (uint8_t)h;
  const uint32_t block = off & ~(f.block - 1u);
  switch (v->mode) {
    case M_PROG_SETUP:
      v->mode = M_STATUS;
      v->buf_block = block;
      v->prog.offset[0] = group_of(off), v->prog.value[0] = h;
      return start_program(v, 1, f.word_ns, seq);
    case M_BUF_COUNT:
      v->buf_n = (h & (BUFFER_WORDS - 1u)) + 1u, v->buf_got = 0, v->buf_block = block;
      v->mode = M_BUF_DATA;
      return 0;
    case M_BUF_DATA:
      if (block != v->buf_block) { /* a buffer stays inside its block */
        v->sticky = SIM_FLASH_SR_PROGRAM_ERROR | SIM_FLASH_SR_ERASE_ERROR;
        v->mode = M_STATUS;
        return 0;
      }
      v->prog.offset[v->buf_got] = group_of(off), v->prog.value[v->buf_got] = h;
      if (++v->buf_got == v->buf_n) v->mode = M_BUF_CONFIRM;
      return 0;
    case M_BUF_CONFIRM:
      v->mode = M_STATUS;
      if (cmd != 0xD0) {
        v->sticky = SIM_FLASH_SR_PROGRAM_ERROR | SIM_FLASH_SR_ERASE_ERROR;
        return 0;
      }
      return start_program(v, v->buf_n, f.buffer_ns, seq);
    case M_ERASE_SETUP:
      v->mode = M_STATUS;
      if (cmd != 0xD0) {
        v->sticky = SIM_FLASH_SR_PROGRAM_ERROR | SIM_FLASH_SR_ERASE_ERROR;
        return 0;
      }
      if (!may_start(v, block, SIM_FLASH_SR_ERASE_ERROR)) return 0;
      v->erase = (struct erase){
          .active = 1, .seq = seq, .block = block, .start = sim_tsc_read(), .length = ticks_of(v->erase_ns)};
      return 1;
    case M_LOCK_SETUP:
      v->mode = M_STATUS;
      if (cmd == 0x01 || cmd == 0x2F) v->locked[block / f.block] = 1;
      else if (cmd == 0xD0) memset(v->locked, 0, sizeof v->locked);
      else v->sticky = SIM_FLASH_SR_PROGRAM_ERROR | SIM_FLASH_SR_ERASE_ERROR;
      return 0;
    default: break;
  }
  switch (cmd) {
    case 0xFF: v->mode = M_ARRAY; break;
    case 0x70: v->mode = M_STATUS; break;
    case 0x90:
    case 0x98: v->mode = M_ID; break;
    case 0x50: v->sticky = 0; break;
    case 0x60: v->mode = M_LOCK_SETUP; break;
    case 0x10:
    case 0x40: v->mode = busy(v) ? M_STATUS : M_PROG_SETUP; break;
    case 0xE8: v->mode = busy(v) ? M_STATUS : M_BUF_COUNT; break;
    case 0x20: v->mode = busy(v) || v->erase.active ? M_STATUS : M_ERASE_SETUP; break;
    case 0xB0:
      if (v->erase.active && !v->erase.suspended) {
        v->erase.done = sim_tsc_read() - v->erase.start;
        v->erase.suspended = 1;
      }
      v->mode = M_STATUS;
      break;
    case 0xD0:
      if (v->erase.active && v->erase.suspended && !v->prog.active) {
        v->erase.start = sim_tsc_read() - v->erase.done;
        v->erase.suspended = 0;
      }
      v->mode = M_STATUS;
      break;
    default: break;
  }
  return 0;
}

static uint16_t id_read(const struct device *v, uint32_t off) {
  uint32_t a = (off & (f.block - 1u)) / f.bus_bytes;
  switch (a) {
    case 0: return 0x0089;
    case 1: return 0x0018;
    case 2: return v->locked[off / f.block];
    case 0x10: return 'Q';
    case 0x11: return 'R';
    case 0x12: return 'Y';
    case 0x20: return v->cfi[0];
    case 0x21: return v->cfi[1];
    case 0x24: return v->cfi[2];
    case 0x25: return v->cfi[3];
    default: return 0;
  }
}

static void log_access(uint32_t off, uint32_t value, int write) {
  if (f.log_n < SIM_FLASH_LOG) f.log[f.log_n] = (struct sim_flash_access){.offset = off, .value = value, .write = (uint8_t)write};
  ++f.log_n;
}

/* What device d drives on its half of the group at off. */
static uint16_t half_read(unsigned d, uint32_t off) {
  const struct device *v = &f.dev[d];
  if (busy(v) || (v->mode != M_ARRAY && v->mode != M_ID)) return status_of(v);
  if (v->mode == M_ID) return id_read(v, off);
  uint16_t h = half_get(d, off);
  const uint32_t at = group_of(off) + f.pos[d];
  for (unsigned i = 0; i < f.stuck_n; ++i)
    if (f.stuck[i].offset == (at & ~3u)) h |= (uint16_t)(at & 2u ? f.stuck[i].mask : f.stuck[i].mask >> 16);
  return h;
}

static unsigned device_at(uint32_t off) { return f.device[(off % f.bus_bytes) / 2u]; }

/* On the stepped clock board time moves only with the host's steps, which a CPU spinning on
 * a busy chip with interrupts off (the start-up's repair, the exit) never takes. A spin is
 * many reads of a busy chip with the clock standing still: it then waits in board time, up
 * to the chips' next half or end and at most a millisecond at a time, so that a chip that
 * never finishes still lets the poller's time-out come. */
#define SPIN_READS 4096u

static void wait_in_board_time(void) {
  static uint64_t still_at;
  static unsigned reads;
  if (!sim_clock_is_stepped() || sim_irq_enabled()) return;
  const uint64_t now = sim_clock_now();
  uint64_t next = now + sim_tsc_hz() / 1000u;
  int any = 0;
  for (unsigned d = 0; d < DEV; ++d) {
    any |= busy(&f.dev[d]);
    const struct program *p = &f.dev[d].prog;
    const struct erase *e = &f.dev[d].erase;
    if (p->active) {
      const uint64_t at = p->start + (p->half_done ? p->length : p->length / 2);
      if (at < next) next = at;
    }
    if (e->active && !e->suspended) {
      const uint64_t at = e->start + (e->half_done ? e->length : e->length / 2);
      if (at < next) next = at;
    }
  }
  if (!any || now != still_at) {
    still_at = now;
    reads = 0;
    return;
  }
  if (++reads < SPIN_READS || next <= now) return;
  reads = 0;
  sim_clock_advance_to(next);
  still_at = sim_clock_now();
}

static uint32_t flash_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  wait_in_board_time();
  advance();
  uint32_t w;
  if (width == 32) {
    off &= ~3u;
    w = (uint32_t)half_read(device_at(off), off) << 16 | half_read(device_at(off + 2u), off + 2u);
  } else {
    const uint32_t even = off & ~1u;
    w = half_read(device_at(even), even);
    if (width == 8) w = off & 1u ? w & 0xFFu : w >> 8; /* most significant first */
  }
  log_access(off, w, 0);
  if (f.stall_reads && --f.stall_reads == 0) sim_clock_advance(ticks_of(f.stall_ns));
  return w;
}

/* The halves a write covers reach their devices, the first byte's half most significant.
 * Writes narrower than the bus's command width are dropped: the VT3615 takes commands
 * and data only as whole 32-bit words. */
static void flash_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  log_access(off, value, 1);
  if (width < f.write_width || width == 8) return;
  advance();
  const uint32_t seq = f.ops + 1, first = off & ~(width / 8u - 1u), halves = width / 16u;
  int started = 0;
  for (uint32_t i = 0; i < halves; ++i) {
    const uint32_t at = first + 2u * i;
    started |= device_write(&f.dev[device_at(at)], at, (uint16_t)(value >> (16u * (halves - 1u - i))), seq);
  }
  if (!started) return;
  f.ops = seq;
  if (f.cut == seq) advance(); /* an operation of no length meets its cut at once */
}

static const sim_device_ops flash_ops = {.read = flash_read, .write = flash_write};

/* ---- set-up and knobs ---------------------------------------------------------------------- */

void sim_flash_reset_knobs(void) {
  memset(f.dev, 0, sizeof f.dev);
  for (unsigned d = 0; d < SIM_FLASH_DEVICES; ++d) {
    f.dev[d].mode = M_ARRAY;
    /* 256 us x 4 per buffer and 1 s x 4 per erase: the limits a driver derives */
    f.dev[d].cfi[0] = 8, f.dev[d].cfi[1] = 10, f.dev[d].cfi[2] = 2, f.dev[d].cfi[3] = 2;
    f.dev[d].erase_ns = 2000000u;
  }
  f.never_ready = 0;
  f.stuck_n = 0;
  f.buffer_ns = 20000u, f.word_ns = 10000u;
  f.ops = 0, f.cut = 0, f.set_attempts = 0;
  f.stall_reads = 0, f.stall_ns = 0;
  f.log_n = 0;
}

void sim_flash_never_ready(int on) { f.never_ready = on; }
void sim_flash_error_bits(unsigned device, uint8_t bits) {
  if (device < DEV) f.dev[device].knob_bits = bits;
}
void sim_flash_stuck_bits(uint32_t offset, uint32_t mask) {
  if (f.stuck_n < STUCK_MAX) f.stuck[f.stuck_n++] = (typeof(f.stuck[0])){.offset = offset & ~3u, .mask = mask};
}
void sim_flash_cfi(unsigned device, uint8_t buffer_typ, uint8_t erase_typ, uint8_t buffer_max, uint8_t erase_max) {
  for (unsigned d = 0; d < DEV; ++d)
    if (d == device || device >= DEV) {
      uint8_t *c = f.dev[d].cfi;
      c[0] = buffer_typ, c[1] = erase_typ, c[2] = buffer_max, c[3] = erase_max;
    }
}
void sim_flash_timing(uint64_t erase_ns, uint64_t buffer_ns, uint64_t word_ns) {
  for (unsigned d = 0; d < SIM_FLASH_DEVICES; ++d) f.dev[d].erase_ns = erase_ns;
  f.buffer_ns = buffer_ns, f.word_ns = word_ns;
}
void sim_flash_erase_time(unsigned device, uint64_t erase_ns) {
  if (device < DEV) f.dev[device].erase_ns = erase_ns;
}
unsigned sim_flash_device_mode(unsigned device) { return device < DEV ? (unsigned)f.dev[device].mode : 0u; }
void sim_flash_cut_at(uint32_t n) { f.cut = n ? f.ops + n : 0; }
void sim_flash_stall_after_read(uint32_t n, uint64_t ns) { f.stall_reads = n, f.stall_ns = ns; }
uint32_t sim_flash_operations(void) { return f.ops; }
uint32_t sim_flash_set_attempts(void) { return f.set_attempts; }

size_t sim_flash_log(struct sim_flash_access *out, size_t cap) {
  size_t n = f.log_n < SIM_FLASH_LOG ? f.log_n : SIM_FLASH_LOG;
  if (n > cap) n = cap;
  memcpy(out, f.log, n * sizeof *out);
  return n;
}
size_t sim_flash_log_count(void) { return f.log_n; }
void sim_flash_log_clear(void) { f.log_n = 0; }

static int fail(const char *what) {
  sim_log("sim: flash %s: %s: %s", f.path, what, strerror(errno));
  return -1;
}

int sim_flash_start(const char *path, uint32_t size, uint32_t block) {
  const struct sim_flash_geometry g = {
      .base = SIM_FLASH_BASE, .size = size, .block = block, .lanes = 2, .write_width = 32};
  return sim_flash_start_geometry(path, &g);
}

int sim_flash_start_geometry(const char *path, const struct sim_flash_geometry *g) {
  const uint32_t size = g->size, block = g->block;
  if (block == 0 || (block & (block - 1u)) || size == 0 || size % block || size / block > MAX_BLOCKS ||
      size > 0x08000000u || (g->lanes != 2 && g->lanes != 4) || (f.registered && g->base != f.base)) {
    sim_log("sim: flash geometry %#x in blocks of %#x over %u devices not modelled", size, block, g->lanes);
    return -1;
  }
  if (f.mem) munmap(f.mem, f.size);
  f.mem = NULL;
  snprintf(f.path, sizeof f.path, "%s", path ? path : "");
  int fresh = 1;
  void *m;
  if (path && *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open");
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return fail("stat");
    }
    if (st.st_size != 0 && st.st_size != (off_t)size) {
      close(fd);
      sim_log("sim: flash %s holds %lld bytes, not %u", path, (long long)st.st_size, size);
      return -1;
    }
    fresh = st.st_size == 0;
    if (fresh && ftruncate(fd, size) != 0) {
      close(fd);
      return fail("size");
    }
    m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
  } else {
    m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (m == MAP_FAILED) return fail("map");
  f.mem = m, f.base = g->base, f.size = size, f.block = block;
  f.lanes = g->lanes, f.bus_bytes = 2u * g->lanes, f.write_width = g->write_width ? g->write_width : 16u;
  for (unsigned d = 0; d < f.lanes; ++d) {
    /* two lanes: device 1 is the high half of the big-endian bus word; four: device k is lane k */
    const unsigned half = f.lanes == 2 ? 1u - d : d;
    f.pos[d] = (uint8_t)(2u * half), f.device[half] = (uint8_t)d;
  }
  sim_flash_reset_knobs();
  if (fresh) sim_flash_format();
  if (!f.registered) {
    if (sim_dev_register(f.base, size, &flash_ops, NULL, "flash") != 0) return -1;
    f.registered = 1;
  }
  return 0;
}
