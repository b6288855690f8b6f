/* Dual-port memory behind a bus slot: word access through the fast window and the burst
 * port through the register window (see zpr_dpm_sim.h). Out-of-range words read 0 and
 * take no writes, as unpopulated memory of the board would. */
#include "zpr_dpm_sim.h"

#include <string.h>

#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

/* Models up to 16 dual-port memories, one per bus slot, over word arrays the caller supplies.
   Attaching a slot registers two sets of read and write handlers with its entry in dpms as their
   context. Both windows end in word_get or word_put, so hooks, observer and a pending transient
   act alike on fast and port accesses. The port additionally keeps an address register, counted in
   words. */
#define PORT_PLAIN 0x00u /* data at the address register's word, no increment */
#define PORT_DATA 0x04u
#define PORT_ADDR 0x08u
#define FAST_WINDOW 0x00800000u
#define SLOT_WINDOW 0x40u

struct dpm {
  volatile uint32_t *words;
  uint32_t nwords;
  sim_dpm_hooks hooks;
  uint32_t port_addr;
  sim_dpm_counts counts;
  uint32_t transient_word, transient_value;
  int transient;
  void (*observer)(void *ctx, int kind, uint32_t word, uint32_t value);
  void *observer_ctx;
};

static void report(struct dpm *d, int kind, uint32_t w, uint32_t v) {
  if (d->hooks.after_access) d->hooks.after_access(d->hooks.ctx, kind, w, v);
  if (d->observer) d->observer(d->observer_ctx, kind, w, v);
}

static struct dpm dpms[16];

/* The hook runs before the load because it may wait for the other side or arm a transient for this
   very read. A transient replaces the result once and leaves the memory untouched. */
static uint32_t word_get(struct dpm *d, int kind, uint32_t w) {
  if (d->hooks.before_read) d->hooks.before_read(d->hooks.ctx, w);
  uint32_t v = w < d->nwords ? __atomic_load_n(&d->words[w], __ATOMIC_ACQUIRE) : 0;
  if (d->transient && w == d->transient_word) {
    d->transient = 0;
    v = d->transient_value;
  }
  report(d, kind, w, v);
  return v;
}

static void word_put(struct dpm *d, int kind, uint32_t w, uint32_t v) {
  /* The store comes before the report, so a hook that signals another process does so with the
     data already in place. Out-of-range writes are still reported. */
  if (w < d->nwords) __atomic_store_n(&d->words[w], v, __ATOMIC_RELEASE);
  report(d, kind, w, v);
}

static uint32_t fast_read(void *ctx, uint32_t offset, unsigned width) {
  struct dpm *d = ctx;
  d->counts.reads++;
  uint32_t v = word_get(d, SIM_DPM_READ, offset / 4);
  /* A 16-bit read at offset 6 takes word 1 and shifts it by 16, giving the upper half. Full width
     is handled apart because shifting by 32 is undefined. */
  return width >= 32 ? v : (v >> ((offset & 3u) * 8)) & ((1u << width) - 1u);
}

static void fast_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  struct dpm *d = ctx;
  d->counts.writes++;
  if (width < 32) { /* a narrow write merges into its word */
    /* The old word is fetched directly, so the merge triggers no read hook, count or transient.
       One byte at offset 5 gives word 1, shift 8, mask 0xFF00. */
    uint32_t w = offset / 4, old = w < d->nwords ? d->words[w] : 0;
    uint32_t shift = (offset & 3u) * 8, mask = ((1u << width) - 1u) << shift;
    value = (old & ~mask) | ((value << shift) & mask);
  }
  word_put(d, SIM_DPM_WRITE, offset / 4, value);
}

static uint32_t regs_read(void *ctx, uint32_t reg, unsigned width) {
  struct dpm *d = ctx;
  (void)width;
  switch (reg & ~3u) {
    case PORT_ADDR: return d->port_addr;
    case PORT_PLAIN: d->counts.port_reads++; return word_get(d, SIM_DPM_PORT_READ, d->port_addr);
    /* The address advances before word_get runs: with 5 in the register, word 5 is read and hooks
       already find 6. */
    case PORT_DATA: d->counts.port_reads++; return word_get(d, SIM_DPM_PORT_READ, d->port_addr++);
    case SIM_XPB_ID_REG: return sim_xpb_slot_id((unsigned)(d - dpms));
    default: { /* the board's interrupt controller shares the window */
      uint32_t v = 0;
      sim_xpb_icu_read((unsigned)(d - dpms), reg & ~3u, &v);
      return v;
    }
  }
}

static void regs_write(void *ctx, uint32_t reg, uint32_t value, unsigned width) {
  struct dpm *d = ctx;
  switch (reg & ~3u) {
    case PORT_ADDR:
      d->counts.port_addr++;
      d->port_addr = value;
      /* Reported although no memory changes, since a hook may take a new address as the end of a
         burst. */
      report(d, SIM_DPM_PORT_ADDR, value, value);
      break;
    case PORT_PLAIN:
      d->counts.port_writes++;
      word_put(d, SIM_DPM_PORT_WRITE, d->port_addr, value);
      break;
    case PORT_DATA:
      d->counts.port_writes++;
      word_put(d, SIM_DPM_PORT_WRITE, d->port_addr++, value);
      break;
    default:
      if (width >= 32) sim_xpb_icu_write((unsigned)(d - dpms), reg, value);
      break;
  }
}

static const sim_device_ops fast_ops = {.read = fast_read, .write = fast_write};
static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};

int sim_dpm_attach(unsigned slot, volatile uint32_t *words, uint32_t nwords, const sim_dpm_hooks *hooks) {
  if (slot >= 16) return -1;
  struct dpm *d = &dpms[slot];
  /* Saved because the memset below clears the whole entry; detaching with null words drops the
     observer too. */
  void (*observer)(void *, int, uint32_t, uint32_t) = d->observer;
  void *observer_ctx = d->observer_ctx;
  if (!words) {
    sim_xpb_model_set(slot, NULL, NULL, NULL);
    memset(d, 0, sizeof *d);
    return 0;
  }
  memset(d, 0, sizeof *d);
  d->observer = observer; /* outlives a re-attachment */
  d->observer_ctx = observer_ctx;
  d->words = words;
  d->nwords = nwords;
  /* Copied, so the caller's struct may be a local; the words array must outlive the attachment. */
  if (hooks) d->hooks = *hooks;
  return sim_xpb_model_set(slot, &regs_ops, &fast_ops, d);
}

sim_dpm_counts sim_dpm_counts_get(unsigned slot) {
  sim_dpm_counts none = {0};
  return slot < 16 ? dpms[slot].counts : none;
}

void sim_dpm_counts_reset(unsigned slot) {
  if (slot < 16) memset(&dpms[slot].counts, 0, sizeof dpms[slot].counts);
}

void sim_dpm_transient(unsigned slot, uint32_t word, uint32_t value) {
  if (slot >= 16) return;
  dpms[slot].transient_word = word;
  dpms[slot].transient_value = value;
  /* One transient is held per slot, so a second call replaces one not yet read. */
  dpms[slot].transient = 1;
}

uint32_t sim_dpm_port(unsigned slot) { return SIM_XPB_SLOT_BASE + slot * SLOT_WINDOW; }
uint32_t sim_dpm_word_address(unsigned slot, uint32_t word) {
  /* Slot 1, word 3 lies at the fast base plus 0x80000C. */
  return SIM_XPB_FAST_BASE + slot * FAST_WINDOW + word * 4;
}

void sim_dpm_observe(unsigned slot, void (*fn)(void *ctx, int kind, uint32_t word, uint32_t value), void *ctx) {
  if (slot >= 16) return;
  dpms[slot].observer = fn;
  dpms[slot].observer_ctx = ctx;
}
