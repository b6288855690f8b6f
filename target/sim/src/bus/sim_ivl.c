/* The links between the cores of one board, over the base-module object: each core's
 * internal link register pages (0x1A000000 + port x 1 MiB, registers at +0x80000) and
 * routing words (0x1B000000 + 16 x core). A trigger on a port raises the lines at the
 * core and port its routing byte names; that core's doorbell wakes its internal link
 * thread, which holds board interrupt 13 + port while an unmasked line is pending there.
 * The start line (timer control bit 18 of the master) reaches every processor of the
 * system as the flag of board interrupt 19: across the cores through the object, across
 * boards through the fibres; whoever sees a new generation first passes it on. Each raise
 * and each generation carries the sender's time stamp: a stepped clock is moved up to it
 * before the lines are seen, as across a fibre. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "zpr_basemod_abi.h"
#include "zpr_sim_link.h"
#include "zpr_base.h"
#include "zpr_xpb_sim.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#define IVL_BASE 0x1A000000u
#define ROUTING_BASE 0x1B000000u
#define INT_START 19u
#define REPORTABLE_LINES 0x7FFFu

static pthread_t ivl_thread;
static int ivl_started;
static volatile int ivl_quit;
static volatile uint32_t start_seen;
static volatile int level_lock;

static char *object(void) { return (char *)sim_basemod_object(); }
static volatile uint32_t *word(uint32_t offset) { return (volatile uint32_t *)(object() + offset); }
static volatile uint32_t *ivl_reg(unsigned core, unsigned port, uint32_t reg) {
  return word(ZPR_BM_IVL + ((core & 3u) * 4u + (port & 3u)) * ZPR_BM_IVL_STRIDE + reg);
}
static uint32_t get(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put(volatile uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }
static unsigned cores(void) {
  unsigned n = sim_basemod_cores();
  return n < 1 ? 1 : n > ZPR_BASEMOD_MAX_CORES ? ZPR_BASEMOD_MAX_CORES : n;
}

static volatile uint64_t *stamp_of(unsigned core, unsigned port) {
  return (volatile uint64_t *)(object() + ZPR_BM_IVL_STAMP + 8u * ((core & 3u) * 4u + (port & 3u)));
}
static volatile uint64_t *start_stamp(void) { return (volatile uint64_t *)(object() + ZPR_BM_START_STAMP); }

/* Stamps only move forward: two senders towards one port keep the later. */
static void stamp_put(volatile uint64_t *s) {
  uint64_t now = sim_clock_now(), old = __atomic_load_n(s, __ATOMIC_SEQ_CST);
  while (old < now && !__atomic_compare_exchange_n(s, &old, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
}

static void catch_up(volatile uint64_t *s) {
  if (!sim_clock_is_stepped()) return;
  uint64_t stamp = __atomic_load_n(s, __ATOMIC_SEQ_CST);
  if (stamp > sim_clock_now()) sim_clock_advance_to(stamp);
}

static void ring(unsigned core) {
  __atomic_add_fetch(word(ZPR_BM_IVL_DOORBELL + 4u * core), 1u, __ATOMIC_SEQ_CST);
  sim_futex_wake(word(ZPR_BM_IVL_DOORBELL + 4u * core));
}

/* Only ports in virtual use drive the line from here: a physical port's line is its
 * fibre's. */
static void update_level(unsigned port) {
  const unsigned me = sim_core_id();
  if (!(get(word(ZPR_BM_IVL_ROUTING + 16u * me)) >> (8u * port) & 0x10u)) return;
  catch_up(stamp_of(me, port));
  uint32_t lines = get(ivl_reg(me, port, ZPR_IVL_PENDING)) & ~get(ivl_reg(me, port, ZPR_IVL_MASK));
  unsigned long f = sim_irq_save();
  while (__atomic_exchange_n(&level_lock, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  if (lines & REPORTABLE_LINES) sim_intc_raise(VT3626_INT_LINK0 + port);
  else sim_intc_lower(VT3626_INT_LINK0 + port);
  __atomic_store_n(&level_lock, 0, __ATOMIC_RELEASE);
  sim_irq_restore(f);
}

/* Lines that arrive at a port whose gate for them (mask bit 15 + line) is open go on
 * through every port of that core whose line is in mode 2, as the fibre ports route them;
 * a few hops at most, so that two ports routing to each other cannot loop for ever. */
#define ROUTE_HOPS 4

static void send(unsigned from, unsigned port, uint32_t lines, int hops) {
  uint32_t route = get(word(ZPR_BM_IVL_ROUTING + 16u * from)) >> (8u * port) & 0xFFu;
  lines &= 0xFFFFu;
  if (!(route & 0x10u) || !lines) return;
  unsigned core = (route & 0xFu) >> 2, remote = route & 3u;
  stamp_put(stamp_of(core, remote));
  __atomic_fetch_or(ivl_reg(core, remote, ZPR_IVL_PENDING), lines, __ATOMIC_SEQ_CST);
  if (core == (unsigned)sim_core_id()) update_level(remote);
  else ring(core);
  if (hops <= 0) return;
  uint32_t open = lines & ~get(ivl_reg(core, remote, ZPR_IVL_MASK)) >> 15;
  for (unsigned p = 0; open && p < 4; p++) {
    uint32_t config = get(ivl_reg(core, p, ZPR_IVL_CONFIG)), out = 0;
    for (unsigned line = 0; line < 16; line++)
      if ((open >> line & 1u) && (config >> (2u * line) & 3u) == 2u) out |= 1u << line;
    if (out) send(core, p, out, hops - 1);
  }
}

static void trigger(unsigned port, uint32_t lines) { send((unsigned)sim_core_id(), port, lines, ROUTE_HOPS); }

static uint32_t page_read(void *ctx, uint32_t off, unsigned width) {
  (void)width;
  unsigned port = (unsigned)(uintptr_t)ctx, me = sim_core_id();
  switch (off & ~3u) {
    case SIM_LINK_CONTROL: return get(ivl_reg(me, port, ZPR_IVL_STATUS));
    case SIM_LINK_MODULE: return ZPR_LINK_MODULE_ID;
    case SIM_LINK_LINE_CONFIG: return get(ivl_reg(me, port, ZPR_IVL_CONFIG));
    case SIM_LINK_MASK: return get(ivl_reg(me, port, ZPR_IVL_MASK));
    case SIM_LINK_PENDING: {
      uint32_t lines =
          get(ivl_reg(me, port, ZPR_IVL_PENDING)) & ~get(ivl_reg(me, port, ZPR_IVL_MASK)) & REPORTABLE_LINES;
      return lines ? (uint32_t)(__builtin_ctz(lines) + 1) << 28 : 0;
    }
    default: return 0;
  }
}

static void page_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)width;
  unsigned port = (unsigned)(uintptr_t)ctx, me = sim_core_id();
  switch (off & ~3u) {
    case SIM_LINK_CONTROL: put(ivl_reg(me, port, ZPR_IVL_STATUS), value); break;
    case SIM_LINK_LINE_CONFIG: put(ivl_reg(me, port, ZPR_IVL_CONFIG), value); break;
    case SIM_LINK_TRIGGER: trigger(port, value); break;
    case SIM_LINK_ACK:
      __atomic_fetch_and(ivl_reg(me, port, ZPR_IVL_PENDING), ~value, __ATOMIC_SEQ_CST);
      update_level(port);
      break;
    case SIM_LINK_MASK:
      put(ivl_reg(me, port, ZPR_IVL_MASK), value);
      update_level(port);
      break;
    default: break;
  }
}

static uint32_t routing_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx, (void)width;
  return off < 16u * ZPR_BASEMOD_MAX_CORES ? get(word(ZPR_BM_IVL_ROUTING + (off & ~3u))) : 0;
}

static void routing_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx, (void)width;
  if (off >= 16u * ZPR_BASEMOD_MAX_CORES || off % 16u) return;
  put(word(ZPR_BM_IVL_ROUTING + off), value);
  if (off / 16u == (uint32_t)sim_core_id())
    for (unsigned p = 0; p < 4; p++) update_level(p);
}

static const sim_device_ops page_ops = {.read = page_read, .write = page_write};
static const sim_device_ops routing_ops = {.read = routing_read, .write = routing_write};

/* ---- the start line ----------------------------------------------------------------------- */

uint32_t sim_start_line_seen(void) { return get(&start_seen); }

void sim_start_line_arrive(uint32_t generation) {
  uint32_t old = get(&start_seen);
  if (!generation || old == generation) return;
  if (!__atomic_compare_exchange_n(&start_seen, &old, generation, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  sim_intc_raise(INT_START);
  sim_link_start_line_send(generation);
  if (cores() > 1 && get(word(ZPR_BM_START_LINE)) != generation) {
    stamp_put(start_stamp());
    put(word(ZPR_BM_START_LINE), generation);
    for (unsigned c = 0; c < cores(); c++)
      if (c != (unsigned)sim_core_id()) ring(c);
  }
}

/* A rising timer control bit 18: a new generation, unique to this process and edge. */
void sim_start_line_raise(void) {
  static uint32_t edges;
  uint32_t g = ((uint32_t)getpid() << 12) ^ (++edges & 0xFFFu);
  sim_start_line_arrive(g ? g : 1u);
}

/* ---- the internal link thread ---------------------------------------------------------------- */

static void *ivl_main(void *arg) {
  (void)arg;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  volatile uint32_t *bell = word(ZPR_BM_IVL_DOORBELL + 4u * sim_core_id());
  while (!__atomic_load_n(&ivl_quit, __ATOMIC_ACQUIRE)) {
    uint32_t seen = get(bell);
    for (unsigned p = 0; p < 4; p++) update_level(p);
    uint32_t g = get(word(ZPR_BM_START_LINE));
    if (g && g != get(&start_seen)) {
      catch_up(start_stamp());
      sim_start_line_arrive(g);
    }
    sim_futex_wait(bell, seen, 50 * 1000 * 1000L);
  }
  return NULL;
}

void sim_ivl_start(void) {
  for (unsigned p = 0; p < 4; p++)
    sim_dev_register(IVL_BASE + p * 0x100000u + SIM_LINK_REGS, 0x100u, &page_ops, (void *)(uintptr_t)p,
                     "internal-link");
  sim_dev_register(ROUTING_BASE, 16u * ZPR_BASEMOD_MAX_CORES, &routing_ops, NULL, "internal-link-routing");
  if (cores() <= 1) return;
  if (pthread_create(&ivl_thread, NULL, ivl_main, NULL) != 0) sim_fatal("cannot start the internal link thread");
  ivl_started = 1;
}

void sim_ivl_shutdown(void) {
  __atomic_store_n(&ivl_quit, 1, __ATOMIC_RELEASE);
  if (!ivl_started) return;
  ring(sim_core_id());
  pthread_join(ivl_thread, NULL);
  ivl_started = 0;
}
