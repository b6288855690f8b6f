/* Link hardware: the four ports' windows and register pages, answered from a fibre object
 * shared with the partner's board process. A trigger sets lines pending at the partner's
 * end and rings its doorbell (a futex word in the fibre); the partner's link thread moves
 * its stepped clock up to the sender's time stamp and raises board interrupt 13 + port
 * while an unmasked line is pending. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "zpr_sim_link.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Lines the pending register can report: its 4-bit field holds line + 1. */
#define REPORTABLE_LINES 0x7FFFu
#define MAT_LINE 15u /* the macro tick */

struct link_port {
  unsigned index;
  struct zpr_fibre *fibre;    /* null: no fibre plugged in */
  int me;                     /* this process's end */
  struct zpr_fibre_end local; /* register page of a port without a fibre */
  char name[ZPR_FIBRE_NAME_MAX];
  volatile int partner_alive;
  volatile int level_lock;
  volatile uint32_t macro_seen; /* line-15 pulses of the end already taken */
  volatile uint32_t macro_taking; /* takers between claiming pulses and counting them */
  pthread_t thread;
  int thread_started;
};

static struct link_port ports[SIM_LINK_PORTS];
static volatile uint32_t fibred_ports; /* bit p: port p has its fibre (never taken away) */
static volatile int link_quit;

static struct sim_link_access *log_buf;
static unsigned log_cap, log_what;
static volatile unsigned log_len;

static void log_access(uint32_t op, uint32_t addr, uint64_t value) {
  if (!log_buf) return;
  if (!(log_what & (op == SIM_LINK_REG_WRITE ? SIM_LINK_LOG_REGISTERS : SIM_LINK_LOG_DATA))) return;
  unsigned i = __atomic_fetch_add(&log_len, 1u, __ATOMIC_RELAXED);
  if (i < log_cap) log_buf[i] = (struct sim_link_access){op, addr, value};
}

void sim_link_log_start(struct sim_link_access *log, unsigned capacity, unsigned what) {
  log_len = 0;
  log_cap = capacity;
  log_what = what;
  __atomic_store_n(&log_buf, log, __ATOMIC_RELEASE);
}

unsigned sim_link_log_stop(void) {
  __atomic_store_n(&log_buf, NULL, __ATOMIC_RELEASE);
  unsigned n = log_len;
  return n < log_cap ? n : log_cap;
}

/* ---- ends and their presence ------------------------------------------------------------ */

static struct zpr_fibre_end *own_end(struct link_port *lp) { return lp->fibre ? &lp->fibre->end[lp->me] : &lp->local; }
static struct zpr_fibre_end *partner_end(struct link_port *lp) {
  return lp->fibre ? &lp->fibre->end[1 - lp->me] : NULL;
}

static int end_alive(const struct zpr_fibre_end *e) {
  uint32_t pid = __atomic_load_n(&e->pid, __ATOMIC_ACQUIRE);
  if (!pid) return 0;
  unsigned long long start = ((unsigned long long)e->start_hi << 32) | e->start_lo;
  return start != 0 && sim_proc_start_time((long)pid) == start;
}

static int light(struct link_port *lp) {
  return lp->fibre && __atomic_load_n(&lp->fibre->plugged, __ATOMIC_ACQUIRE) && lp->partner_alive;
}

/* ---- interrupt level -------------------------------------------------------------------- */

static void (*catch_up_seam)(unsigned port);

void sim_link_set_catch_up_seam(void (*seam)(unsigned port)) {
  __atomic_store_n(&catch_up_seam, seam, __ATOMIC_SEQ_CST);
}

/* A stepped clock is moved up to the latest raise's stamp before its line is seen, from
 * whichever side looks at the lines first. */
static void catch_up(struct link_port *lp) {
  if (!lp->fibre || !sim_clock_is_stepped()) return;
  uint64_t stamp = __atomic_load_n(&own_end(lp)->stamp, __ATOMIC_SEQ_CST);
  if (stamp <= sim_clock_now()) return;
  void (*seam)(unsigned) = __atomic_load_n(&catch_up_seam, __ATOMIC_SEQ_CST);
  if (seam) seam(lp->index);
  sim_clock_advance_to(stamp);
}

static void update_level(struct link_port *lp) {
  catch_up(lp);
  unsigned long f = sim_irq_save();
  while (__atomic_exchange_n(&lp->level_lock, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  struct zpr_fibre_end *e = own_end(lp);
  uint32_t lines = __atomic_load_n(&e->pending, __ATOMIC_SEQ_CST) & ~__atomic_load_n(&e->mask, __ATOMIC_SEQ_CST);
  if (lines & REPORTABLE_LINES) sim_intc_raise(VT3626_INT_LINK0 + lp->index);
  else sim_intc_lower(VT3626_INT_LINK0 + lp->index);
  __atomic_store_n(&lp->level_lock, 0, __ATOMIC_RELEASE);
  sim_irq_restore(f);
}

/* Line 15 carries macro ticks, which a time base counts: its pulses are counted as well,
 * after the stamp, so that the one who takes them has the clock of the latest. */
static void raise_pulses(struct link_port *lp, uint32_t lines, uint32_t macro_pulses) {
  struct zpr_fibre_end *p = partner_end(lp);
  if (!p || !light(lp) || !lines) return;
  __atomic_store_n(&p->stamp, sim_clock_now(), __ATOMIC_SEQ_CST);
  if (lines & (1u << MAT_LINE)) __atomic_add_fetch(&p->macro_ticks, macro_pulses, __ATOMIC_SEQ_CST);
  __atomic_fetch_or(&p->pending, lines & 0xFFFFu, __ATOMIC_SEQ_CST);
  __atomic_fetch_or(&p->route_in, lines & 0xFFFFu, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&p->raises, 1u, __ATOMIC_RELAXED);
  __atomic_add_fetch(&p->doorbell, 1u, __ATOMIC_SEQ_CST);
  sim_futex_wake(&p->doorbell);
}

static void raise_at_partner(struct link_port *lp, uint32_t lines) { raise_pulses(lp, lines, 1u); }

/* ---- line routing ------------------------------------------------------------------------ */

/* Each port's line configuration holds two bits per line: mode 1 drives the line from a
 * board source (lines 0, 1, 4: timer A, timer B, the watchdog), mode 2 sends on every line
 * that comes in on a port whose gate for it (mask bit 15 + line) is open. Line 15 is the
 * macro tick: in mode 1 the port takes the partner's ticks in as the time base's clock,
 * mode 2 sends out the board's ticks, its own in time-base mode 1 or those taken in. */
enum { ROUTE_SOURCE = 1u, ROUTE_FORWARD = 2u };

static uint32_t line_mode(struct link_port *lp, unsigned line) {
  return (__atomic_load_n(&own_end(lp)->line_config, __ATOMIC_SEQ_CST) >> (2u * line)) & 3u;
}

/* A port without a fibre has nobody to send to: the step timer's line comes here at every
 * step, and on a board without fibres nothing of the ports is looked at. */
static void send_where(uint32_t mode, unsigned line) {
  const uint32_t with = __atomic_load_n(&fibred_ports, __ATOMIC_ACQUIRE);
  for (unsigned p = 0; p < SIM_LINK_PORTS; ++p)
    if ((with >> p & 1u) && line_mode(&ports[p], line) == mode) raise_at_partner(&ports[p], 1u << line);
}

/* Runs after the port's clock has caught up with the raise: in the link thread, and on
 * the CPU before a mask write, so that a line that came in while its gate was open goes
 * on even when the gate closes before the link thread gets to it. */
static void route_incoming(struct link_port *lp) {
  struct zpr_fibre_end *e = own_end(lp);
  uint32_t in = __atomic_exchange_n(&e->route_in, 0u, __ATOMIC_SEQ_CST) & 0xFFFFu;
  if (!in) return;
  uint32_t gates = ~__atomic_load_n(&e->mask, __ATOMIC_SEQ_CST) >> 15;
  if (line_mode(lp, MAT_LINE) == ROUTE_SOURCE) gates &= ~(1u << MAT_LINE); /* passed on as ticks */
  for (unsigned line = 0; line < 16; ++line)
    if ((in & gates) >> line & 1u) send_where(ROUTE_FORWARD, line);
}

static int any_port_in(uint32_t mode, unsigned line) {
  for (unsigned p = 0; p < SIM_LINK_PORTS; ++p)
    if (ports[p].fibre && line_mode(&ports[p], line) == mode) return 1;
  return 0;
}

int sim_link_mat_input(void) { return any_port_in(ROUTE_SOURCE, MAT_LINE); }
int sim_link_mat_output(void) { return any_port_in(ROUTE_FORWARD, MAT_LINE); }

void sim_link_mat_send(uint32_t ticks) {
  if (!ticks) return;
  for (unsigned p = 0; p < SIM_LINK_PORTS; ++p)
    if (line_mode(&ports[p], MAT_LINE) == ROUTE_FORWARD) raise_pulses(&ports[p], 1u << MAT_LINE, ticks);
}

/* Pulses that came in since the last look: counted by the time base and sent on when the
 * port takes ticks in, else dropped. Any thread may look; each pulse is taken once. The
 * clock catches up before the pulses are claimed, so that a claim is counted at once; a
 * read that finds them claimed by another thread waits for that count, since it must see
 * every tick already on the fibre. */
static __thread int taking_macro_ticks;

static void take_macro_ticks(struct link_port *lp) {
  if (!lp->fibre) return;
  uint32_t in = __atomic_load_n(&own_end(lp)->macro_ticks, __ATOMIC_SEQ_CST);
  uint32_t seen = __atomic_load_n(&lp->macro_seen, __ATOMIC_SEQ_CST);
  if ((int32_t)(in - seen) > 0) {
    const int source = line_mode(lp, MAT_LINE) == ROUTE_SOURCE;
    if (source) catch_up(lp);
    const int outer = taking_macro_ticks;
    __atomic_add_fetch(&lp->macro_taking, 1u, __ATOMIC_SEQ_CST);
    taking_macro_ticks = 1;
    while ((int32_t)(in - seen) > 0 &&
           !__atomic_compare_exchange_n(&lp->macro_seen, &seen, in, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    if ((int32_t)(in - seen) > 0 && source) {
      sim_timebase_macro_ticks(in - seen);
      sim_link_mat_send(in - seen);
    }
    taking_macro_ticks = outer;
    __atomic_sub_fetch(&lp->macro_taking, 1u, __ATOMIC_SEQ_CST);
  }
}

/* A read's look. A handler that interrupted this thread's own take does not wait for it. */
void sim_link_mat_poll(void) {
  for (unsigned p = 0; p < SIM_LINK_PORTS; ++p) {
    take_macro_ticks(&ports[p]);
    if (taking_macro_ticks) continue;
    while (__atomic_load_n(&ports[p].macro_taking, __ATOMIC_SEQ_CST)) __builtin_ia32_pause();
  }
}

void sim_link_source_fired(unsigned irq) {
  unsigned line = irq == VT3626_INT_TIMER_A    ? 0u
                  : irq == VT3626_INT_TIMER_B  ? 1u
                  : irq == VT3626_INT_WATCHDOG ? 4u
                                               : 16u;
  if (line < 16) send_where(ROUTE_SOURCE, line);
}

/* The start line goes out on every lit port; the partner passes it on from there. */
void sim_link_start_line_send(uint32_t generation) {
  for (unsigned i = 0; i < SIM_LINK_PORTS; ++i) {
    struct zpr_fibre_end *p = partner_end(&ports[i]);
    if (!p || !light(&ports[i])) continue;
    __atomic_store_n(&p->stamp, sim_clock_now(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&p->start_line, generation, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&p->doorbell, 1u, __ATOMIC_SEQ_CST);
    sim_futex_wake(&p->doorbell);
  }
}

void sim_link_partner_raise(unsigned port, uint32_t lines) {
  if (port >= SIM_LINK_PORTS) return;
  __atomic_fetch_or(&own_end(&ports[port])->pending, lines & 0xFFFFu, __ATOMIC_SEQ_CST);
  update_level(&ports[port]);
}

/* ---- data --------------------------------------------------------------------------------- */

static volatile uint32_t *send_word(struct link_port *lp, unsigned c, unsigned w) {
  struct zpr_fibre_dir *d = &lp->fibre->dir[lp->me];
  if (c >= ZPR_LINK_BUFFERED) return &d->shared[c - ZPR_LINK_BUFFERED][w];
  return &d->buffered[c][d->sw[c].write_buf][w];
}

static volatile uint32_t *receive_word(struct link_port *lp, unsigned c, unsigned w) {
  struct zpr_fibre_dir *d = &lp->fibre->dir[1 - lp->me];
  if (c >= ZPR_LINK_BUFFERED) return &d->shared[c - ZPR_LINK_BUFFERED][w];
  return &d->buffered[c][d->sw[c].read_buf][w];
}

static void switch_write(struct link_port *lp, unsigned c) {
  struct zpr_fibre_switch *s = &lp->fibre->dir[lp->me].sw[c];
  uint32_t old = __atomic_exchange_n(&s->middle, s->write_buf | ZPR_LINK_NEWER, __ATOMIC_SEQ_CST);
  s->write_buf = old & 3u;
}

static void switch_read(struct link_port *lp, unsigned c) {
  struct zpr_fibre_switch *s = &lp->fibre->dir[1 - lp->me].sw[c];
  if (!(__atomic_load_n(&s->middle, __ATOMIC_SEQ_CST) & ZPR_LINK_NEWER)) return;
  uint32_t old = __atomic_exchange_n(&s->middle, s->read_buf, __ATOMIC_SEQ_CST);
  s->read_buf = old & 3u;
}

static int writable(struct link_port *lp) {
  return lp->fibre && __atomic_load_n(&lp->fibre->plugged, __ATOMIC_ACQUIRE);
}

static uint32_t data_read(struct link_port *lp, uint32_t off, uint32_t addr) {
  unsigned c = (off >> 14) & 15u, w = (off & 0x3FFFu) >> 2;
  int alias = (off & SIM_LINK_ALIAS) != 0;
  uint32_t v = 0;
  if (lp->fibre) {
    if (alias && w == 0 && c < ZPR_LINK_BUFFERED) switch_read(lp, c);
    v = __atomic_load_n(receive_word(lp, c, w), __ATOMIC_SEQ_CST);
  }
  log_access(SIM_LINK_READ32, addr, v);
  return v;
}

static void data_write(struct link_port *lp, uint32_t off, uint32_t addr, uint32_t value) {
  unsigned c = (off >> 14) & 15u, w = (off & 0x3FFFu) >> 2;
  int alias = (off & SIM_LINK_ALIAS) != 0;
  log_access(SIM_LINK_WRITE32, addr, value);
  if (!writable(lp)) return;
  __atomic_store_n(send_word(lp, c, w), value, __ATOMIC_SEQ_CST);
  if (alias && c < ZPR_LINK_BUFFERED) switch_write(lp, c);
}

/* ---- register page ------------------------------------------------------------------------ */

static uint32_t status_word(struct link_port *lp) {
  if (!lp->fibre) return 0;
  uint32_t s = light(lp) ? ZPR_LINK_STATUS_SIGNAL : 0;
  const struct zpr_fibre_dir *d = &lp->fibre->dir[1 - lp->me];
  for (unsigned c = 0; c < ZPR_LINK_BUFFERED; ++c)
    if (__atomic_load_n(&d->sw[c].middle, __ATOMIC_SEQ_CST) & ZPR_LINK_NEWER) s |= 1u << c;
  return s;
}

static int module_fitted = 1; /* the board's description may leave the module out */

static uint32_t reg_read(struct link_port *lp, uint32_t off) {
  struct zpr_fibre_end *e = own_end(lp);
  switch (off) {
    case SIM_LINK_CONTROL: return status_word(lp);
    case SIM_LINK_MODULE: return module_fitted ? ZPR_LINK_MODULE_ID : 0;
    case SIM_LINK_LINE_CONFIG: return __atomic_load_n(&e->line_config, __ATOMIC_SEQ_CST);
    case SIM_LINK_MASK: return __atomic_load_n(&e->mask, __ATOMIC_SEQ_CST);
    case SIM_LINK_PENDING: {
      uint32_t lines = __atomic_load_n(&e->pending, __ATOMIC_SEQ_CST) & ~__atomic_load_n(&e->mask, __ATOMIC_SEQ_CST) &
                       REPORTABLE_LINES;
      return lines ? (uint32_t)(__builtin_ctz(lines) + 1) << 28 : 0;
    }
    case SIM_LINK_TRIGGER:
    case SIM_LINK_ACK: return 0;
    default: sim_log_unmodelled("link register read", off); return 0;
  }
}

static void reg_write(struct link_port *lp, uint32_t off, uint32_t value) {
  struct zpr_fibre_end *e = own_end(lp);
  switch (off) {
    case SIM_LINK_CONTROL: __atomic_store_n(&e->control, value, __ATOMIC_SEQ_CST); break;
    case SIM_LINK_LINE_CONFIG:
      __atomic_store_n(&e->line_config, value, __ATOMIC_SEQ_CST);
      sim_timebase_links_changed();
      break;
    case SIM_LINK_TRIGGER: raise_at_partner(lp, value); break;
    case SIM_LINK_ACK:
      __atomic_fetch_and(&e->pending, ~value, __ATOMIC_SEQ_CST);
      update_level(lp);
      break;
    case SIM_LINK_MASK:
      catch_up(lp);
      route_incoming(lp);
      __atomic_store_n(&e->mask, value, __ATOMIC_SEQ_CST);
      update_level(lp);
      break;
    case SIM_LINK_MODULE:
    case SIM_LINK_PENDING: break;
    default: sim_log_unmodelled("link register write", off); break;
  }
}

static uint32_t port_read(void *ctx, uint32_t off, unsigned width) {
  (void)width;
  struct link_port *lp = ctx;
  off &= ~3u;
  if (off >= SIM_LINK_REGS) return reg_read(lp, off - SIM_LINK_REGS);
  return data_read(lp, off, SIM_LINK_BASE(lp->index) + off);
}

static void port_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)width;
  struct link_port *lp = ctx;
  off &= ~3u;
  if (off >= SIM_LINK_REGS) log_access(SIM_LINK_REG_WRITE, SIM_LINK_BASE(lp->index) + off, value);
  if (off >= SIM_LINK_REGS) reg_write(lp, off - SIM_LINK_REGS, value);
  else data_write(lp, off, SIM_LINK_BASE(lp->index) + off, value);
}

static uint32_t wide_read(void *ctx, uint32_t off, unsigned width) {
  (void)width;
  struct link_port *lp = ctx;
  off &= ~3u;
  return data_read(lp, off & 0x3FFFFu, SIM_LINK_BASE(lp->index) + SIM_LINK_WIDE + off);
}

static void wide_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)width;
  struct link_port *lp = ctx;
  off &= ~3u;
  data_write(lp, off & 0x3FFFFu, SIM_LINK_BASE(lp->index) + SIM_LINK_WIDE + off, value);
}

static const sim_device_ops port_ops = {.read = port_read, .write = port_write};
static const sim_device_ops wide_ops = {.read = wide_read, .write = wide_write};

static struct link_port *wide_port(uint32_t addr, uint32_t *off) {
  for (unsigned p = 0; p < SIM_LINK_PORTS; ++p) {
    uint32_t base = SIM_LINK_BASE(p) + SIM_LINK_WIDE;
    if (addr - base < SIM_LINK_ALIAS) {
      *off = addr - base;
      return &ports[p];
    }
  }
  return NULL;
}

uint64_t sim_link_read64(uint32_t addr) {
  uint32_t off;
  struct link_port *lp = wide_port(addr, &off);
  uint64_t v = 0;
  if (lp && lp->fibre && !(off & 7u))
    v = __atomic_load_n((volatile uint64_t *)receive_word(lp, off >> 14, (off & 0x3FFFu) >> 2), __ATOMIC_SEQ_CST);
  log_access(SIM_LINK_READ64, addr, v);
  return v;
}

void sim_link_write64(uint32_t addr, uint64_t value) {
  uint32_t off;
  struct link_port *lp = wide_port(addr, &off);
  log_access(SIM_LINK_WRITE64, addr, value);
  if (!lp || !writable(lp) || (off & 7u)) return;
  __atomic_store_n((volatile uint64_t *)send_word(lp, off >> 14, (off & 0x3FFFu) >> 2), value, __ATOMIC_SEQ_CST);
}

void sim_link_store_fence(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  log_access(SIM_LINK_FENCE, 0, 0);
}

uint32_t sim_link_window(unsigned port, unsigned channel, int send) {
  if (port >= SIM_LINK_PORTS || channel < ZPR_LINK_BUFFERED || channel > 15 || !ports[port].fibre) return 0;
  struct link_port *lp = &ports[port];
  return sim_ptr_to_board((const void *)(send ? send_word(lp, channel, 0) : receive_word(lp, channel, 0)));
}

int sim_link_connected(unsigned port) { return port < SIM_LINK_PORTS && ports[port].fibre != NULL; }
const char *sim_link_fibre_name(unsigned port) { return port < SIM_LINK_PORTS ? ports[port].name : ""; }

/* ---- the fibre object ---------------------------------------------------------------------- */

static void fibre_reset(struct zpr_fibre *f) {
  memset(f, 0, sizeof *f);
  for (int d = 0; d < 2; ++d) {
    f->end[d].mask = 0xFFFFFFFFu;
    for (unsigned c = 0; c < ZPR_LINK_BUFFERED; ++c) f->dir[d].sw[c] = (struct zpr_fibre_switch){0, 2, 1, 0};
  }
  f->version = ZPR_FIBRE_VERSION;
  f->size = (uint32_t)sizeof *f;
  f->plugged = 1;
}

static void end_claim(struct zpr_fibre_end *e, const char *name) {
  unsigned long long start = sim_proc_start_time((long)getpid());
  e->start_lo = (uint32_t)start;
  e->start_hi = (uint32_t)(start >> 32);
  e->pending = 0;
  e->mask = 0xFFFFFFFFu;
  snprintf(e->name, sizeof e->name, "%.39s", name);
  __atomic_store_n(&e->pid, (uint32_t)getpid(), __ATOMIC_RELEASE);
}

/* A mapping keeps the open file alive, so the lock must be given back before the close. */
static void unlock_close(int fd) {
  flock(fd, LOCK_UN);
  close(fd);
}

/* Opens or creates the fibre; 0, or -1 with a message. Under flock of the object: the
 * creator holds it from creation until the layout is written. */
static int fibre_attach(struct link_port *lp, const char *own, const char *partner) {
  int me = strcmp(own, partner) < 0 ? 0 : 1;
  snprintf(lp->name, sizeof lp->name, "%s%.47s-%.47s", ZPR_FIBRE_PREFIX, me == 0 ? own : partner,
           me == 0 ? partner : own);
  for (char *c = lp->name + 1; *c; ++c)
    if (*c == ':') *c = '.';
  void *at = sim_board_to_ptr(SIM_LINK_MAP_BASE + lp->index * 0x100000u);
  for (int tries = 0; tries < 2000; ++tries) {
    int created = 1;
    int fd = shm_open(lp->name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = 0;
      fd = shm_open(lp->name, O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) {
      if (errno == ENOENT) continue; /* removed between the two opens */
      sim_log("link port %u: cannot open fibre %s: %s", lp->index, lp->name, strerror(errno));
      return -1;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat st;
    if (fstat(fd, &st) != 0 || (!created && st.st_size == 0)) {
      /* Its creator has not sized it yet. */
      unlock_close(fd);
      struct timespec d = {0, 1000000};
      nanosleep(&d, NULL);
      continue;
    }
    if (created && ftruncate(fd, sizeof(struct zpr_fibre)) != 0) {
      sim_log("link port %u: cannot size fibre %s", lp->index, lp->name);
      shm_unlink(lp->name);
      unlock_close(fd);
      return -1;
    }
    if (!created && st.st_size != (off_t)sizeof(struct zpr_fibre)) {
      sim_log("link port %u: fibre %s has another layout (size %lld)", lp->index, lp->name, (long long)st.st_size);
      unlock_close(fd);
      return -1;
    }
    struct zpr_fibre *f = mmap(at, sizeof *f, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (f == MAP_FAILED || (void *)f != at) {
      sim_log("link port %u: cannot map fibre %s at 0x%08x", lp->index, lp->name, sim_ptr_to_board(at));
      unlock_close(fd);
      return -1;
    }
    if (!created && (f->magic != ZPR_FIBRE_MAGIC || f->version != ZPR_FIBRE_VERSION)) {
      sim_log("link port %u: fibre %s has layout version %u, this board %u", lp->index, lp->name, f->version,
              ZPR_FIBRE_VERSION);
      munmap(f, sizeof *f);
      unlock_close(fd);
      return -1;
    }
    if (!created && end_alive(&f->end[me])) {
      sim_log("link port %u: endpoint %s of fibre %s is in use by process %u", lp->index, own, lp->name,
              f->end[me].pid);
      munmap(f, sizeof *f);
      unlock_close(fd);
      return -1;
    }
    /* A fibre left by boards that are gone starts afresh. */
    if (created || !end_alive(&f->end[1 - me])) {
      uint32_t plugged = created ? 1u : f->plugged;
      fibre_reset(f);
      f->plugged = plugged;
    }
    end_claim(&f->end[me], own);
    lp->macro_seen = f->end[me].macro_ticks; /* pulses of an earlier board on this end */
    __atomic_store_n(&f->magic, ZPR_FIBRE_MAGIC, __ATOMIC_RELEASE);
    lp->me = me;
    lp->partner_alive = end_alive(&f->end[1 - me]);
    lp->fibre = f;
    __atomic_fetch_or(&fibred_ports, 1u << lp->index, __ATOMIC_RELEASE);
    __atomic_add_fetch(&f->end[1 - me].doorbell, 1u, __ATOMIC_SEQ_CST);
    sim_futex_wake(&f->end[1 - me].doorbell);
    unlock_close(fd);
    return 0;
  }
  sim_log("link port %u: fibre %s is never sized by its creator", lp->index, lp->name);
  return -1;
}

/* The end's doorbell: follow the lines (after the sender's clock). A wait ends
 * at least every 50 ms to look whether the partner is still there. */
static void *link_main(void *arg) {
  struct link_port *lp = arg;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  struct zpr_fibre_end *e = own_end(lp), *p = partner_end(lp);
  while (!__atomic_load_n(&link_quit, __ATOMIC_ACQUIRE)) {
    uint32_t bell = __atomic_load_n(&e->doorbell, __ATOMIC_SEQ_CST);
    lp->partner_alive = end_alive(p);
    take_macro_ticks(lp);
    update_level(lp);
    route_incoming(lp);
    uint32_t start = __atomic_load_n(&e->start_line, __ATOMIC_SEQ_CST);
    if (start && start != sim_start_line_seen()) {
      catch_up(lp);
      sim_start_line_arrive(start);
    }
    sim_futex_wait(&e->doorbell, bell, 50 * 1000 * 1000L);
  }
  return NULL;
}

void sim_link_start(void) {
  sim_ivl_start();
  const char *module = getenv(ZPR_LINK_MODULE_ENV);
  module_fitted = !(module && strcmp(module, "none") == 0);
  for (unsigned i = 0; i < SIM_LINK_PORTS; ++i) {
    struct link_port *lp = &ports[i];
    lp->index = i;
    lp->local.mask = 0xFFFFFFFFu;
    sim_dev_register(SIM_LINK_BASE(i), 0x100000u, &port_ops, lp, "link-port");
    sim_dev_register(SIM_LINK_BASE(i) + SIM_LINK_WIDE, SIM_LINK_ALIAS, &wide_ops, lp, "link-port-64");
    char key[16];
    snprintf(key, sizeof key, "%s%u", ZPR_LINK_ENV, i);
    const char *partner = getenv(key);
    if (!partner || !*partner) continue;
    const char *colon = strrchr(partner, ':');
    if (!colon || colon == partner || colon[1] < '0' || colon[1] > '3' || colon[2] || strlen(partner) > 34) {
      sim_log("link port %u: %s=%s is not board:port (port 0 to 3)", i, key, partner);
      continue;
    }
    if (!*sim_board_name()) {
      sim_log("link port %u: an unnamed board has no fibre endpoint", i);
      continue;
    }
    char own[48];
    snprintf(own, sizeof own, "%s:%u", sim_board_name(), i);
    if (fibre_attach(lp, own, partner) != 0) continue;
    if (pthread_create(&lp->thread, NULL, link_main, lp) != 0) sim_fatal("cannot start a link thread");
    lp->thread_started = 1;
  }
}

void sim_link_shutdown(void) {
  sim_ivl_shutdown();
  __atomic_store_n(&link_quit, 1, __ATOMIC_RELEASE);
  for (unsigned i = 0; i < SIM_LINK_PORTS; ++i) {
    struct link_port *lp = &ports[i];
    if (!lp->fibre) continue;
    if (lp->thread_started) {
      sim_futex_wake(&own_end(lp)->doorbell);
      pthread_join(lp->thread, NULL);
      lp->thread_started = 0;
    }
    int fd = shm_open(lp->name, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0)
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    struct zpr_fibre *f = lp->fibre;
    __atomic_store_n(&f->end[lp->me].pid, 0u, __ATOMIC_RELEASE);
    struct zpr_fibre_end *p = &f->end[1 - lp->me];
    if (!end_alive(p)) shm_unlink(lp->name);
    __atomic_add_fetch(&p->doorbell, 1u, __ATOMIC_SEQ_CST);
    sim_futex_wake(&p->doorbell);
    if (fd >= 0) unlock_close(fd);
  }
}
