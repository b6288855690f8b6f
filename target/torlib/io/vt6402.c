/* Length counters of the VT6402 and VT6501. The records behind the tables belong to the
 * boards' drivers; a slot without one counts with offset 0, and there is nothing to take
 * events off. */
#include "vt6402.h"

#include <stddef.h>

#include "zpr_sim.h"

/* Indexed by slot * 8 + selector, so 128 entries hold 16 slots of 8 selectors; selector 8 would
   fall into the next slot's records, which is why the callers turn away anything above 7. */
vt6402_channel_record *vt6402_pp[128];
vt6501_slot_record *vt6501_pp[16];

#define COUNTER_MASK 0x1FFu
#define VT6501_COUNTER 0x34u

/* Address bits 6 to 9 give 0-15 for whatever base comes in: 0x1C0 is slot 7. */
static unsigned slot_of(uint32_t base) { return (base >> 6) & 15u; }

/* Only the top is limited: counter 496 with offset 30 gives 511, not 526. */
static int32_t clamped(uint32_t counter, int32_t offset) {
  int32_t v = (int32_t)(counter & COUNTER_MASK) + offset;
  return v > 511 ? 511 : v;
}

static vt6402_channel_record *vt6402_record(uint32_t base, uint32_t selector) {
  return vt6402_pp[slot_of(base) * 8 + selector];
}

static int32_t vt6402_read(uint32_t base, uint32_t selector, uint32_t word) {
  if (selector > 7) return 0;
  const vt6402_channel_record *r = vt6402_record(base, selector);
  return clamped(sim_reg_read32(base + 4 * word), r ? r->offset : 0);
}

/* Takes n off the software offset first and writes what is left over to the counter's word. Offset
   10 and n 4 leave offset 6 and write 0; offset 3 and n 10 write 7 and leave offset 0. */
static void vt6402_sub(uint32_t base, uint32_t selector, uint32_t word, int32_t n) {
  if (selector > 7) return;
  vt6402_channel_record *r = vt6402_record(base, selector);
  if (!r) return;
  if (r->offset >= n) {
    r->offset -= n;
    sim_reg_write32(base + 4 * word, 0);
  } else {
    sim_reg_write32(base + 4 * word, (uint32_t)(n - r->offset));
    r->offset = 0;
  }
}

int32_t vt6402_length_iread(uint32_t base, uint32_t selector) { return vt6402_read(base, selector, 0); }
int32_t vt6402_length_dread(uint32_t base, uint32_t selector) { return vt6402_read(base, selector, 1); }
int32_t vt6402_length_sread(uint32_t base, uint32_t selector) { return vt6402_read(base, selector, 2); }
void vt6402_length_isub(uint32_t base, uint32_t selector, int32_t n) { vt6402_sub(base, selector, 0, n); }
void vt6402_length_dsub(uint32_t base, uint32_t selector, int32_t n) { vt6402_sub(base, selector, 1, n); }
void vt6402_length_ssub(uint32_t base, uint32_t selector, int32_t n) { vt6402_sub(base, selector, 2, n); }

int32_t vt6501_length_read(uint32_t base, uint32_t selector) {
  if (selector > 15) return 0;
  /* The selector picks only the offset; the counter's address depends on base alone. */
  const vt6501_slot_record *r = vt6501_pp[slot_of(base)];
  return clamped(sim_reg_read32(base + VT6501_COUNTER), r ? r->offset[selector] : 0);
}
