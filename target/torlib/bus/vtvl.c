/* Link driver: word, 64-bit and block access to the link ports, the switching of the
 * buffered channels, the windows of the shared channels and the query of the link module.
 * A port in virtual mode forwards every data access to the virtual links between cores;
 * any other port goes to its physical window. Port numbers above 3 are refused. */
#include "vtvl.h"
#include "vtvl3626.h"
#include "vtvl_window.h"

#include <string.h>

#include "vtmsg.h"

#include "zpr_sim.h"
#include "zpr_sim_link.h"

/* Moves words, doubles and blocks to and from the four link ports. Shared state is atVlPort, whose
   mode picks for each access the virtual link calls or an address worked out by window(). Channels
   0 to 7 are buffered: data becomes visible by a switch, which on a physical port is an access
   through the ALIAS address, so the switching store has to come last. Channels 8 to 15 have no
   switch and can be handed out as address windows instead. The module queries at the end read the
   physical registers directly, whatever the mode of the port. */
struct vtvl_port atVlPort[4] = {
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
};

/* ORed into a word address. A store there writes its word and switches the write side in one
   access; a load there switches the read side. */
#define ALIAS VTVL_SWITCH_ALIAS
/* Added to a word address for 8-byte accesses, which are used for even word indices alone. */
#define WIDE 0x02000000u

/* The parameter is unsigned, so a negative port number passed in arrives as a huge value and is
   refused too. */
static inline int bad_port(unsigned port) { return port > 3u; }
/* Indexes atVlPort without a check, so bad_port has to be tested first. */
static inline int is_virtual(unsigned port) { return atVlPort[port].mode == VTVL_PORT_VIRTUAL; }
static inline uint32_t window(unsigned port, unsigned channel, uint32_t word) {
  return vtvl_word_address(port, channel, word);
}
/* The port is not checked here; callers keep it in 0 to 3. A virtual port has its registers at a
   computed address: port 2, offset 0x10 gives 0x1A000000 + 0x200000 + 0x80000 + 0x10 = 0x1A280010. */
uint32_t vtvl_register_address(unsigned port, uint32_t offset) {
  if (is_virtual(port)) return 0x1A000000u + port * 0x100000u + 0x80000u + offset;
  return vtvl_phys_register(port, offset);
}

/* ---- words --------------------------------------------------------------------------------- */

void vtvl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  if (bad_port(port)) return;
  if (is_virtual(port)) vVvlWrite32(port, channel, word, value);
  else sim_reg_write32(window(port, channel, word), value);
}

uint32_t vtvl_read32(unsigned port, unsigned channel, uint32_t word) {
  /* A refused port reads as 0, which the caller cannot tell from a word that holds 0. */
  if (bad_port(port)) return 0;
  if (is_virtual(port)) return (uint32_t)i32VvlRead32(port, channel, word);
  return sim_reg_read32(window(port, channel, word));
}

void vtvl_write32_and_switch(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  if (bad_port(port)) return;
  /* Channels above 7 have no second buffer to switch to, so the call becomes a plain write. */
  if (channel > 7u) {
    vtvl_write32(port, channel, word, value);
  } else if (is_virtual(port)) {
    vVvlWrite32(port, channel, word, value);
    vVvlSwitchBuf(port, channel, 0);
  } else {
    /* One store does both jobs here, so no separate switch follows as it does on the virtual path. */
    sim_reg_write32(window(port, channel, word) | ALIAS, value);
  }
}

/* The high half of a double goes to the lower word index; an 8-byte move stores the word
 * at the lower address in its low half. */
void vtvl_write64(unsigned port, unsigned channel, uint32_t word, double value) {
  if (bad_port(port)) return;
  if (is_virtual(port)) {
    vVvlWrite64(port, channel, word, value);
  } else if (!(word & 1u)) {
    /* The halves are swapped so that the high half lands on the lower word: 1.0 has the halves
       0x3FF00000 and 0, and goes out as 0x000000003FF00000. The cast has to come before the shift,
       or the low half would be shifted out of 32 bits. */
    sim_link_write64(window(port, channel, word) + WIDE, (uint64_t)vtvl_low_half(value) << 32 | vtvl_high_half(value));
  } else {
    /* An odd index is not on an 8-byte boundary, so the double goes out as two words. */
    sim_reg_write32(window(port, channel, word), vtvl_high_half(value));
    sim_reg_write32(window(port, channel, word + 1u), vtvl_low_half(value));
  }
}

void vtvl_write64_and_switch(unsigned port, unsigned channel, uint32_t word, double value) {
  if (bad_port(port)) return;
  if (is_virtual(port)) {
    vVvlWrite64(port, channel, word, value);
    if (channel <= 7u) vVvlSwitchBuf(port, channel, 0);
    return;
  }
  /* Even an even index is written in two halves here, because the switch must ride on the store of
     the last word. */
  sim_reg_write32(window(port, channel, word), vtvl_high_half(value));
  if (channel > 7u) {
    sim_reg_write32(window(port, channel, word + 1u), vtvl_low_half(value));
    return;
  }
  /* Without the fence the switching store could overtake the first half, and the partner would get
     a buffer with half a double. */
  sim_link_store_fence();
  sim_reg_write32(window(port, channel, word + 1u) | ALIAS, vtvl_low_half(value));
}

double vtvl_read64(unsigned port, unsigned channel, uint32_t word) {
  if (bad_port(port)) return 0.0;
  if (is_virtual(port)) return f64VvlRead64(port, channel, word);
  if (!(word & 1u)) {
    /* The lower word, which holds the high half of the double, arrives in the low 32 bits of v. */
    uint64_t v = sim_link_read64(window(port, channel, word) + WIDE);
    return vtvl_from_halves((uint32_t)v, (uint32_t)(v >> 32));
  }
  /* Read into a variable first: C leaves the order in which arguments are evaluated open, and this
     fixes high before low. */
  uint32_t hi = sim_reg_read32(window(port, channel, word));
  return vtvl_from_halves(hi, sim_reg_read32(window(port, channel, word + 1u)));
}

/* ---- blocks -------------------------------------------------------------------------------- */

void vtvl_block_write(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                      uint32_t flags) {
  if (bad_port(port) || count == 0 || !from) return; /* nothing to write, nothing to switch */
  if (is_virtual(port)) {
    vVvlBlockWrite(port, channel, word, count, from, flags);
    return;
  }
  /* Any nonzero flags value asks for a switch on a physical port, but channels above 7 ignore it.
     The virtual path gets the flags as they are. */
  int switching = flags != 0 && channel <= 7u;
  uint32_t n = count;
  /* Pairs need a source on a multiple of 4, an even start word and at least two words; anything
     else takes the word loop below. */
  if (((uintptr_t)from & 3u) == 0 && n >= 2 && !(word & 1u)) {
    for (uint32_t k = 0; k < n / 2; ++k) {
      uint64_t pair;
      /* The source is known to be on a multiple of 4, not of 8, so the pair is copied and not
         loaded through a 64-bit pointer. */
      memcpy(&pair, from + 2 * k, sizeof pair);
      sim_link_write64(window(port, channel, word + 2 * k) + WIDE, pair);
    }
    if (!switching) {
      /* An odd count leaves one word: with 5 words the pairs cover 0 to 3 and word 4 goes out
         here. */
      if (n & 1u) sim_reg_write32(window(port, channel, word + n - 1), from[n - 1]);
      return;
    }
    /* The last word goes out once more, last, through the switch alias. */
    if (!(n & 1u)) sim_reg_write32(window(port, channel, word + n - 2), from[n - 2]);
    /* With count 4, words 0 to 3 have gone out as pairs, word 2 is repeated, and word 3 follows
       through the alias. With count 5, word 4 goes out through the alias alone. The fence holds
       the switch back behind all of them. */
    sim_link_store_fence();
    sim_reg_write32(window(port, channel, word + n - 1) | ALIAS, from[n - 1]);
    return;
  }
  /* The source may be off a multiple of 4: its words are copied out, never loaded in place. */
  uint32_t plain = switching ? n - 1 : n, v;
  /* When switching, the loop stops one word early; a count of 1 skips it and sends just the
     switching store. */
  for (uint32_t k = 0; k < plain; ++k) {
    memcpy(&v, from + k, sizeof v);
    sim_reg_write32(window(port, channel, word + k), v);
  }
  if (!switching) return;
  memcpy(&v, from + n - 1, sizeof v);
  sim_link_store_fence();
  sim_reg_write32(window(port, channel, word + n - 1) | ALIAS, v);
}

void vtvl_block_read(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to, uint32_t flags) {
  if (bad_port(port) || count == 0 || !to) return;
  if (is_virtual(port)) {
    vVvlBlockRead(port, channel, word, count, to, flags);
    return;
  }
  /* Switched before the first load, so that the whole block comes from the buffer the switch
     brings in. */
  if (flags) vtvl_read_buffer_switch(port, channel);
  uint32_t n = count;
  if (((uintptr_t)to & 3u) == 0 && n >= 2 && !(word & 1u)) {
    for (uint32_t k = 0; k < n / 2; ++k) {
      uint64_t pair = sim_link_read64(window(port, channel, word + 2 * k) + WIDE);
      memcpy(to + 2 * k, &pair, sizeof pair);
    }
    if (n & 1u) to[n - 1] = sim_reg_read32(window(port, channel, word + n - 1));
    return;
  }
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t v = sim_reg_read32(window(port, channel, word + k));
    memcpy(to + k, &v, sizeof v);
  }
}

/* ---- buffer switches ----------------------------------------------------------------------- */

void vtvl_write_buffer_switch(unsigned port, unsigned channel) {
  if (bad_port(port)) return;
  /* The physical switch is a store of 0 to word 2047, so data placed in that word before this call
     is overwritten. */
  if (is_virtual(port)) vVvlSwitchBuf(port, channel, 0);
  else if (channel <= 7u) sim_reg_write32(window(port, channel, 2047) | ALIAS, 0);
}

void vtvl_read_buffer_switch(unsigned port, unsigned channel) {
  if (bad_port(port)) return;
  /* The load through the alias is what switches; its value is of no use and is dropped. */
  if (is_virtual(port)) vVvlSwitchBuf(port, channel, 1);
  else if (channel <= 7u) (void)sim_reg_read32(window(port, channel, 0) | ALIAS);
}

int vtvl_read_buffer_is_updated(unsigned port, unsigned channel) {
  /* Tested before the port: an unbuffered channel counts as updated even when the port number is
     refused. */
  if (channel > 7u) return 1;
  if (bad_port(port)) return 0;
  if (is_virtual(port)) return iVvlSwgIsUpdated(port, channel);
  /* Bit n of register 0 belongs to channel n: a value of 0x24 reports channels 2 and 5 as updated. */
  return (int)((sim_reg_read32(vtvl_register_address(port, 0)) >> channel) & 1u);
}

/* ---- windows of the shared channels -------------------------------------------------------- */

/* On this simulator the write side is a send window of its own: stores through it land at
 * the partner, as stores into the hardware's one window do. */
static uint32_t buffer_ptr_get(unsigned port, unsigned channel, int mode) {
  if (channel < 8u || channel > 15u) {
    msg_error_printf(5, 0, "Error getting pointer to velolink-buffer: Channel no. %d is not a shared memory channel.",
                     (int)channel);
    return 0;
  }
  if (mode != VVL_MODE_READ && mode != VVL_MODE_WRITE) {
    msg_error_printf(5, 0,
                     "Error getting pointer to velolink-buffer: function parameter 'mode' must be either "
                     "VVL_MODE_READ or VVL_MODE_WRITE.");
    return 0;
  }
  /* A bad or unset port gives 0 without a message, unlike a wrong channel or mode. Callers have to
     test for 0 before they use the address. */
  if (bad_port(port) || atVlPort[port].mode == VTVL_PORT_NONE) return 0;
  if (is_virtual(port)) return sim_ptr_to_board(pvAccessBufferWithOffset(port, channel, 0, mode));
  return sim_link_window(port, channel, mode == VVL_MODE_WRITE);
}

uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel) { return buffer_ptr_get(port, channel, VVL_MODE_READ); }
uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel) { return buffer_ptr_get(port, channel, VVL_MODE_WRITE); }

/* ---- the module ------------------------------------------------------------------------------ */

int vtvl_opto_signal_detect(unsigned port) {
  if (bad_port(port)) return 0;
  /* Bit 8 of the port's physical register 0. */
  return (int)((sim_reg_read32(vtvl_phys_register(port, 0)) >> 8) & 1u);
}

/* Answers 1 whatever the register holds; vtvl_phys_module_present is the query that judges its
   value. */
int vtvl_module_present(void) {
  (void)sim_reg_read32(vtvl_phys_register(0, 4));
  return 1;
}

/* The upper 16 bits carry the module number: 0x024F0000 >> 16 is 591. */
int vtvl_phys_module_present(void) { return (sim_reg_read32(vtvl_phys_register(0, 4)) >> 16) == 591u; }

/* The board's names of the data path (vtvl3626.h). */
VTVL_ENTRY(vt3626_vl_write32, vtvl_write32)
VTVL_ENTRY(vt3626_vl_read32, vtvl_read32)
VTVL_ENTRY(vt3626_vl_write32_and_switch, vtvl_write32_and_switch)
VTVL_ENTRY(vt3626_vl_write64, vtvl_write64)
VTVL_ENTRY(vt3626_vl_read64, vtvl_read64)
VTVL_ENTRY(vt3626_vl_block_write, vtvl_block_write)
VTVL_ENTRY(vt3626_vl_block_read, vtvl_block_read)
VTVL_ENTRY(vt3626_vl_write_buffer_switch, vtvl_write_buffer_switch)
VTVL_ENTRY(vt3626_vl_read_buffer_switch, vtvl_read_buffer_switch)
VTVL_ENTRY(vt3626_vl_read_buffer_is_updated, vtvl_read_buffer_is_updated)
VTVL_ENTRY(vt3626_vl_opto_signal_detect, vtvl_opto_signal_detect)
VTVL_ENTRY(vt3626_vl_module_present, vtvl_module_present)
