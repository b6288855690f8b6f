/* Virtual links between cores: the buffers behind a virtual port's channels and the
 * connection records that pair the two ends. Records and buffers live in the link memory
 * the base driver module shares between the cores; everything in it is a byte offset from
 * its base. The source of a connection (endpoint A on endpoint A's port) writes direction
 * A and reads direction B; the other end the other way round. */
#include "vvl.h"

#include <string.h>

#include "vtvl.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_basemod_abi.h"
#include "zpr_sim.h"

#define BUFFER_BYTES ZPR_LM_BUFFER_SIZE

static uint8_t *link_mem(void) { return (uint8_t *)sgpvVelolinkMem; }
static void *at_offset(uint32_t offset) { return link_mem() + offset; }

int vvl_core_number(void) { return xpb_get_core_id() - 1; }

/* ---- spin locks of the link memory (1 free, taken by decrement) ------------------------------ */

static unsigned long lock_take(volatile int32_t *lock) {
  unsigned long flags = sim_irq_save();
  while (__atomic_sub_fetch(lock, 1, __ATOMIC_ACQUIRE) < 0)
    while (__atomic_load_n(lock, __ATOMIC_ACQUIRE) <= 0) __builtin_ia32_pause();
  return flags;
}

static void lock_give(volatile int32_t *lock, unsigned long flags) {
  __atomic_store_n(lock, 1, __ATOMIC_RELEASE);
  sim_irq_restore(flags);
}

static unsigned long config_flags;
void vvl_config_lock(void) { config_flags = lock_take(&sgtVvlConfig); }
void vvl_config_unlock(void) { lock_give(&sgtVvlConfig, config_flags); }

/* ---- buffers --------------------------------------------------------------------------------- */

static vvl_connection_struct *connection(unsigned port) {
  return (vvl_connection_struct *)(uintptr_t)atVlPort[port & 3u].window;
}

unsigned uiVvlIsSrc(const vvl_connection_struct *c, unsigned port) {
  return c->core_a == vvl_core_number() && c->port_a == (int32_t)port;
}

/* The triple-buffer record this core writes (side 0) or reads (side 1). */
static vvl_triple_struct *triple(vvl_connection_struct *c, unsigned port, unsigned channel, int side) {
  int direction_a = uiVvlIsSrc(c, port) ? side == VVL_MODE_WRITE : side == VVL_MODE_READ;
  return direction_a ? &c->triple_a[channel & 7u] : &c->triple_b[channel & 7u];
}

void *pvVvlGetActive(vvl_triple_struct *r, int side) {
  unsigned long f = lock_take(&sgtVvlSwgAdmin);
  uint32_t index = side == VVL_MODE_READ ? r->reader : r->writer;
  lock_give(&sgtVvlSwgAdmin, f);
  return at_offset(r->buffer[index % 3u]);
}

void vVvlSwapActive(vvl_triple_struct *r, int side) {
  if (side == VVL_MODE_WRITE) {
    unsigned long f = lock_take(&sgtVvlSwgAdmin);
    uint32_t w = r->writer;
    r->writer = r->spare;
    r->spare = w;
    r->updated = 1;
    lock_give(&sgtVvlSwgAdmin, f);
    return;
  }
  /* Only the reader clears the flag, so testing it before the lock is safe. */
  if (!(r->updated & 0xFFu)) return;
  unsigned long f = lock_take(&sgtVvlSwgAdmin);
  r->updated = 0;
  uint32_t rd = r->reader;
  r->reader = r->spare;
  r->spare = rd;
  lock_give(&sgtVvlSwgAdmin, f);
}

void *pvVvlGetBuffer(unsigned port, unsigned channel, int side) {
  vvl_connection_struct *c = connection(port);
  if (!c || !link_mem()) return NULL;
  if (channel >= 8u) {
    int direction_a = uiVvlIsSrc(c, port) ? side == VVL_MODE_WRITE : side == VVL_MODE_READ;
    return at_offset(direction_a ? c->single_a[(channel - 8u) & 7u] : c->single_b[(channel - 8u) & 7u]);
  }
  return pvVvlGetActive(triple(c, port, channel, side), side);
}

void *pvAccessBufferWithOffset(unsigned port, unsigned channel, uint32_t offset, int mode) {
  uint8_t *b = pvVvlGetBuffer(port, channel, mode);
  return b ? b + 4u * (offset & 2047u) : NULL;
}

static volatile uint32_t *word_at(unsigned port, unsigned channel, uint32_t word, int side) {
  static uint32_t nowhere[2];
  volatile uint32_t *w = pvAccessBufferWithOffset(port, channel, word, side);
  return w ? w : nowhere;
}

void vVvlWrite32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  __atomic_store_n(word_at(port, channel, word, VVL_MODE_WRITE), value, __ATOMIC_RELEASE);
}

int32_t i32VvlRead32(unsigned port, unsigned channel, uint32_t word) {
  return (int32_t)__atomic_load_n(word_at(port, channel, word, VVL_MODE_READ), __ATOMIC_ACQUIRE);
}

/* As on a physical port, the high half of a double lies at the lower word; one 8-byte
 * move, so that the partner never sees half of a value. */
static uint64_t pack(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return (b >> 32) | (b << 32);
}
static double unpack(uint64_t w) {
  uint64_t b = (w >> 32) | (w << 32);
  double v;
  memcpy(&v, &b, sizeof v);
  return v;
}

void vVvlWrite64(unsigned port, unsigned channel, uint32_t word, double value) {
  volatile uint64_t *w = (volatile uint64_t *)word_at(port, channel, word, VVL_MODE_WRITE);
  __atomic_store_n(w, pack(value), __ATOMIC_RELEASE);
}

double f64VvlRead64(unsigned port, unsigned channel, uint32_t word) {
  volatile uint64_t *w = (volatile uint64_t *)word_at(port, channel, word, VVL_MODE_READ);
  return unpack(__atomic_load_n(w, __ATOMIC_ACQUIRE));
}

/* Words past the end of the 2048-word buffer wrap, as the hardware's word index does. */
void vVvlBlockWrite(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                    uint32_t flags) {
  uint32_t *b = pvVvlGetBuffer(port, channel, VVL_MODE_WRITE);
  if (b && count) {
    uint32_t k = 0;
    if (word % 2 == 0 && ((uintptr_t)from & 3u) == 0)
      for (; k + 1 < count && word + k + 1 < 2048u; k += 2) {
        uint64_t pair;
        memcpy(&pair, from + k, sizeof pair);
        __atomic_store_n((volatile uint64_t *)(b + word + k), pair, __ATOMIC_RELAXED);
      }
    for (; k < count; k++) __atomic_store_n(b + ((word + k) & 2047u), from[k], __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
  }
  if (flags) vVvlSwitchBuf(port, channel, VVL_MODE_WRITE);
}

void vVvlBlockRead(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to, uint32_t flags) {
  if (flags) vVvlSwitchBuf(port, channel, VVL_MODE_READ);
  const uint32_t *b = pvVvlGetBuffer(port, channel, VVL_MODE_READ);
  if (!to || !count) return;
  if (!b) {
    memset(to, 0, (size_t)count * sizeof *to);
    return;
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  uint32_t k = 0;
  if (word % 2 == 0 && ((uintptr_t)to & 3u) == 0 && count > 1)
    for (; k + 1 < count && word + k + 1 < 2048u; k += 2) {
      uint64_t pair = __atomic_load_n((const volatile uint64_t *)(b + word + k), __ATOMIC_RELAXED);
      memcpy(to + k, &pair, sizeof pair);
    }
  for (; k < count; k++) to[k] = __atomic_load_n(b + ((word + k) & 2047u), __ATOMIC_RELAXED);
}

void vVvlSwitchBuf(unsigned port, unsigned channel, int side) {
  vvl_connection_struct *c = connection(port);
  if (channel > 7u || !c) return;
  vVvlSwapActive(triple(c, port, channel, side), side);
}

int iVvlSwgIsUpdated(unsigned port, unsigned channel) {
  vvl_connection_struct *c = connection(port);
  if (channel > 7u) return 1;
  if (!c) return 0;
  return (int)(triple(c, port, channel, VVL_MODE_READ)->updated & 0xFFu);
}

int iVvlConnectionState(unsigned port) {
  vvl_connection_struct *c = connection(port);
  return c && c->state == VVL_CONNECTED;
}

/* ---- connection records ------------------------------------------------------------------------ */

vvl_connection_struct *vvl_connection_at(unsigned index) {
  if (!link_mem() || index >= ZPR_LM_CONNECTIONS) return NULL;
  const volatile uint32_t *table = (const volatile uint32_t *)at_offset(ZPR_LM_RECORD_TABLE);
  return (vvl_connection_struct *)at_offset(table[index]);
}

void vVvlSort(int *core_a, int *port_a, int *core_b, int *port_b) {
  if (*core_a > *core_b || (*core_a == *core_b && *port_a > *port_b)) {
    int c = *core_a, p = *port_a;
    *core_a = *core_b;
    *port_a = *port_b;
    *core_b = c;
    *port_b = p;
  }
}

int iVvlMatch(const vvl_connection_struct *c, int core_a, int port_a, int core_b, int port_b, int kind) {
  return c->core_a == core_a && c->port_a == port_a && c->core_b == core_b && c->port_b == port_b &&
         (int)(c->kind & VVL_KIND_MASK) == kind;
}

static uint32_t end_code(int core, int port) { return (uint32_t)(4 * core + port + 1); }

void vClearBuffers(vvl_connection_struct *c) {
  for (int k = 0; k < 8; k++) {
    memset(at_offset(c->single_a[k]), 0, BUFFER_BYTES);
    memset(at_offset(c->single_b[k]), 0, BUFFER_BYTES);
    vvl_triple_struct *t[2] = {&c->triple_a[k], &c->triple_b[k]};
    for (int d = 0; d < 2; d++) {
      for (int i = 0; i < 3; i++) memset(at_offset(t[d]->buffer[i]), 0, BUFFER_BYTES);
      t[d]->reader = 0;
      t[d]->writer = 1;
      t[d]->spare = 2;
      t[d]->updated = 0;
    }
  }
}

vvl_connection_struct *ptVvlGetConnection(int core_a, int port_a, int core_b, int port_b, int kind) {
  if (!link_mem()) return NULL;
  const int caller_core = core_a, caller_port = port_a, other_core = core_b, other_port = port_b;
  vVvlSort(&core_a, &port_a, &core_b, &port_b);
  unsigned long f = lock_take(&sgtVvlGetConnLock);
  vvl_connection_struct *found = NULL, *free_record = NULL;
  uint32_t state = VVL_HALF_OPEN;
  for (unsigned i = 0; i < ZPR_LM_CONNECTIONS && !found; i++) {
    vvl_connection_struct *c = vvl_connection_at(i);
    if ((c->state == VVL_HALF_OPEN || c->state == VVL_CONNECTED) &&
        iVvlMatch(c, core_a, port_a, core_b, port_b, kind)) {
      found = c;
      /* The end that half-opened it, asking again (after a restart), finds it still
       * waiting for its partner. */
      uint32_t opener = c->kind >> VVL_OPENER_SHIFT & 0xFFu;
      state = c->state == VVL_HALF_OPEN && opener == end_code(caller_core, caller_port) ? VVL_HALF_OPEN : VVL_CONNECTED;
      vClearBuffers(c);
    } else if (c->state == VVL_FREE) {
      free_record = c;
    }
  }
  vvl_connection_struct *c = found ? found : free_record;
  if (c) {
    vVvlIntConfigureConnection(caller_core, caller_port, other_core, other_port);
    if (!found) {
      c->core_a = core_a;
      c->port_a = port_a;
      c->core_b = core_b;
      c->port_b = port_b;
      vClearBuffers(c);
    }
    uint32_t opener = state == VVL_HALF_OPEN ? end_code(caller_core, caller_port) : 0;
    c->kind = (uint32_t)kind | opener << VVL_OPENER_SHIFT;
    __atomic_store_n(&c->state, state, __ATOMIC_RELEASE);
  }
  lock_give(&sgtVvlGetConnLock, f);
  return c;
}

/* Released by this core at one of its ends: a connected record waits for this end again. */
static uint32_t release(vvl_connection_struct *c, int core, int port) {
  unsigned long f = lock_take(&sgtVvlGetConnLock);
  uint32_t old = c->state;
  if (old == VVL_HALF_OPEN) {
    c->state = VVL_FREE;
    c->kind = 0;
  } else if (old == VVL_CONNECTED) {
    /* The end that stays is now the one waiting; unknown when the caller is not said. */
    int released_a = c->core_a == core && c->port_a == port;
    uint32_t opener = core < 0 ? 0 : released_a ? end_code(c->core_b, c->port_b) : end_code(c->core_a, c->port_a);
    c->kind = (c->kind & VVL_KIND_MASK) | opener << VVL_OPENER_SHIFT;
    c->state = VVL_HALF_OPEN;
  }
  lock_give(&sgtVvlGetConnLock, f);
  return old;
}

uint32_t vVvlReleaseConnection(vvl_connection_struct *c) { return c ? release(c, -1, -1) : 0; }
uint32_t vvl_release_end(vvl_connection_struct *c, int core, int port) { return c ? release(c, core, port) : 0; }
