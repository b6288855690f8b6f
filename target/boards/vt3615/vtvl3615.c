/* The VT3615's link driver data path: word, double and block access to the four physical
 * link ports, the buffer switches and the query of the link module. The board has one
 * processor and no virtual links, and no 64-bit window: an 8-byte move is two 32-bit
 * stores (or loads) on the ordinary window, the high half at the lower word index, as the
 * partner on any board reads it. A switching store comes after an I/O ordering barrier. */
#include "vtvl3615.h"

#include <string.h>

#include "vtvl_window.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

#define ALIAS VTVL_SWITCH_ALIAS
#define MODULE_ID 591u

static inline int bad_port(unsigned port) { return port > 3u; }
static inline uint32_t window(unsigned port, unsigned channel, uint32_t word) {
  return vtvl_word_address(port, channel, word);
}
static inline void eieio(void) { sim_link_store_fence(); }

uint32_t vtvl_register_address(unsigned port, uint32_t offset) { return vtvl_phys_register(port, offset); }

/* The kernel's tick offset and the board's debug word, the board library's own until a
 * kernel or the board's start-up sets them. */
__attribute__((weak)) volatile uint32_t tic_absolute_count;
__attribute__((weak)) uint32_t vt3615_debug;

/* ---- words and doubles ------------------------------------------------------------------ */

void vtvl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  if (!bad_port(port)) sim_reg_write32(window(port, channel, word), value);
}

uint32_t vtvl_read32(unsigned port, unsigned channel, uint32_t word) {
  return bad_port(port) ? 0 : sim_reg_read32(window(port, channel, word));
}

void vtvl_write32_and_switch(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  if (bad_port(port)) return;
  sim_reg_write32(window(port, channel, word) | (channel <= 7u ? ALIAS : 0u), value);
}

/* The processor's 8-byte store: the word at the lower address first. */
static void move64_out(unsigned port, unsigned channel, uint32_t word, uint32_t first, uint32_t second) {
  sim_reg_write32(window(port, channel, word), first);
  sim_reg_write32(window(port, channel, word + 1u), second);
}

void vtvl_write64(unsigned port, unsigned channel, uint32_t word, double value) {
  if (!bad_port(port)) move64_out(port, channel, word, vtvl_high_half(value), vtvl_low_half(value));
}

void vtvl_write64_and_switch(unsigned port, unsigned channel, uint32_t word, double value) {
  if (bad_port(port)) return;
  sim_reg_write32(window(port, channel, word), vtvl_high_half(value));
  if (channel > 7u) {
    sim_reg_write32(window(port, channel, word + 1u), vtvl_low_half(value));
    return;
  }
  eieio();
  sim_reg_write32(window(port, channel, word + 1u) | ALIAS, vtvl_low_half(value));
}

double vtvl_read64(unsigned port, unsigned channel, uint32_t word) {
  if (bad_port(port)) return 0.0;
  uint32_t high = sim_reg_read32(window(port, channel, word));
  return vtvl_from_halves(high, sim_reg_read32(window(port, channel, word + 1u)));
}

/* ---- blocks --------------------------------------------------------------------------------- */

void vtvl_block_write(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                      uint32_t flags) {
  if (bad_port(port) || count == 0 || !from) return; /* nothing to write, nothing to switch */
  int switching = flags != 0 && channel <= 7u;
  uint32_t n = count, v, w;
  if (((uintptr_t)from & 3u) == 0 && n >= 2 && !(word & 1u)) {
    for (uint32_t k = 0; k < n / 2; ++k) {
      memcpy(&v, from + 2 * k, sizeof v);
      memcpy(&w, from + 2 * k + 1, sizeof w);
      move64_out(port, channel, word + 2 * k, v, w);
    }
    if (!switching) {
      if (n & 1u) sim_reg_write32(window(port, channel, word + n - 1), from[n - 1]);
      return;
    }
    /* The last word goes out once more, last, through the switch alias. */
    if (!(n & 1u)) sim_reg_write32(window(port, channel, word + n - 2), from[n - 2]);
    eieio();
    sim_reg_write32(window(port, channel, word + n - 1) | ALIAS, from[n - 1]);
    return;
  }
  /* The source may be off a multiple of 4: its words are copied out, never loaded in place. */
  uint32_t plain = switching ? n - 1 : n;
  for (uint32_t k = 0; k < plain; ++k) {
    memcpy(&v, from + k, sizeof v);
    sim_reg_write32(window(port, channel, word + k), v);
  }
  if (!switching) return;
  memcpy(&v, from + n - 1, sizeof v);
  eieio();
  sim_reg_write32(window(port, channel, word + n - 1) | ALIAS, v);
}

void vtvl_block_read(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to, uint32_t flags) {
  if (bad_port(port) || count == 0 || !to) return;
  if (flags) vtvl_read_buffer_switch(port, channel);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t v = sim_reg_read32(window(port, channel, word + k));
    memcpy(to + k, &v, sizeof v);
  }
}

/* ---- buffer switches ------------------------------------------------------------------------ */

void vtvl_write_buffer_switch(unsigned port, unsigned channel) {
  if (!bad_port(port) && channel <= 7u) sim_reg_write32(window(port, channel, 2047) | ALIAS, 0);
}

void vtvl_read_buffer_switch(unsigned port, unsigned channel) {
  if (!bad_port(port) && channel <= 7u) (void)sim_reg_read32(window(port, channel, 0) | ALIAS);
}

int vtvl_read_buffer_is_updated(unsigned port, unsigned channel) {
  if (channel > 7u) return 1;
  if (bad_port(port)) return 0;
  return (int)((sim_reg_read32(vtvl_phys_register(port, 0)) >> channel) & 1u);
}

/* ---- windows for direct access ----------------------------------------------------------------- */

/* Any channel, either side, unchecked. On this simulator the shared channels have a send
 * window of their own when a fibre is plugged in; otherwise the port's window. */
static uint32_t channel_window(unsigned port, unsigned channel, int send) {
  uint32_t direct = channel >= 8u && channel <= 15u ? sim_link_window(port & 3u, channel, send) : 0;
  return direct ? direct : window(port, channel, 0);
}

uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel) { return channel_window(port, channel, 0); }
uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel) { return channel_window(port, channel, 1); }

/* ---- the module --------------------------------------------------------------------------------- */

int vtvl_opto_signal_detect(unsigned port) {
  if (bad_port(port)) return 0;
  return (int)((sim_reg_read32(vtvl_phys_register(port, 0)) >> 8) & 1u);
}

int vtvl_module_present(void) { return (sim_reg_read32(vtvl_phys_register(0, 4)) >> 16) == MODULE_ID; }

/* The board's names of the data path (vtvl3615.h). */
VTVL_ENTRY(vt3615_vl_write32, vtvl_write32)
VTVL_ENTRY(vt3615_vl_read32, vtvl_read32)
VTVL_ENTRY(vt3615_vl_write32_and_switch, vtvl_write32_and_switch)
VTVL_ENTRY(vt3615_vl_write64, vtvl_write64)
VTVL_ENTRY(vt3615_vl_read64, vtvl_read64)
VTVL_ENTRY(vt3615_vl_block_write, vtvl_block_write)
VTVL_ENTRY(vt3615_vl_block_read, vtvl_block_read)
VTVL_ENTRY(vt3615_vl_write_buffer_switch, vtvl_write_buffer_switch)
VTVL_ENTRY(vt3615_vl_read_buffer_switch, vtvl_read_buffer_switch)
VTVL_ENTRY(vt3615_vl_read_buffer_is_updated, vtvl_read_buffer_is_updated)
VTVL_ENTRY(vt3615_vl_opto_signal_detect, vtvl_opto_signal_detect)
VTVL_ENTRY(vt3615_vl_module_present, vtvl_module_present)
