/* The VT6421's array transfers: every form is a list of bus stores (parts) per value in a
 * fixed order, throttled by the channel's FIFO status; reads load the same parts back.
 * Loads bypass the FIFO on the board, so reads check nothing. */
#include <string.h>

#include "vt6421.h"
#include "vt6421_io.h"
#include "zpr_sim.h"

/* Copies arrays of values to and from a channel's cells, using one, two or four cells per value.
   vt6421_store_values sends bursts while the FIFO is under half full and goes over to single,
   checked stores above that; vt6421_load_values rebuilds the values from the same cells. The named
   functions at the end only fix the value type and the form. addresses holds one cell index per
   value, and a value's further parts go to the cells after it. */
#define BURST_STORES 64u

static uint32_t slot_of(uint32_t base) { return (base & 0x7800000u) >> 23; }
static uint32_t window(uint32_t base, uint32_t channel) { return base + (channel - 1u) * VT6421_CHANNEL_STRIDE; }
static uint32_t status_read(uint32_t base) {
  return sim_reg_read32(VT6421_REGS_BASE + VT6421_REGS_STRIDE * slot_of(base) + 4u * VT6421_REG_FIFO_STATUS);
}

/* The parts of value i, in store order; their count. */
static unsigned parts_of(enum vt6421_form form, const void *values, const uint32_t *selectors, uint32_t i,
                         uint32_t parts[4]) {
  uint32_t v = 0;
  switch (form) {
    case VT6421_P8: {
      /* The selector picks the byte lane: 1 puts the byte in bits 8 to 15 with the upper mark, any
         other value puts it in bits 0 to 7 with the lower mark. */
      uint32_t b = ((const uint8_t *)values)[i];
      parts[0] = selectors[i] == 1 ? VT6421_LANE_UPPER | b << 8 : VT6421_LANE_LOWER | b;
      return 1;
    }
    case VT6421_S8: parts[0] = ((const uint8_t *)values)[i]; return 1;
    case VT6421_P16: parts[0] = ((const uint16_t *)values)[i]; return 1;
    case VT6421_S16:
      v = ((const uint16_t *)values)[i];
      parts[0] = v >> 8 & 0xFFu;
      parts[1] = v & 0xFFu;
      return 2;
    default: memcpy(&v, (const uint32_t *)values + i, 4); break; /* floats by their bit pattern */
  }
  switch (form) {
    /* For v = 0x11223344 the parts are 0x3344, 0x1122 here and 0x1122, 0x3344 in the BE form: the
       two differ in the order of the 16-bit halves. */
    case VT6421_LE_P32:
      parts[0] = v & 0xFFFFu;
      parts[1] = v >> 16;
      return 2;
    case VT6421_BE_P32:
      parts[0] = v >> 16;
      parts[1] = v & 0xFFFFu;
      return 2;
    /* The same v gives 0x33, 0x44, 0x11, 0x22: the low half comes first, but the high byte leads
       within each half. The default form gives 0x11, 0x22, 0x33, 0x44. */
    case VT6421_LE_S32:
      parts[0] = v >> 8 & 0xFFu;
      parts[1] = v & 0xFFu;
      parts[2] = v >> 24;
      parts[3] = v >> 16 & 0xFFu;
      return 4;
    default:
      parts[0] = v >> 24;
      parts[1] = v >> 16 & 0xFFu;
      parts[2] = v >> 8 & 0xFFu;
      parts[3] = v & 0xFFu;
      return 4;
  }
}

/* Runs parts_of on a dummy value, so the count cannot drift from the stores really made; zero is
   four bytes wide, enough for the widest form. */
static unsigned parts_per_value(enum vt6421_form form) {
  uint32_t parts[4], zero = 0, one = 1;
  return parts_of(form, &zero, &one, 0, parts);
}

void vt6421_store_values(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                         const uint32_t *selectors, const void *values, enum vt6421_form form) {
  if (n == 0) return;
  const uint32_t win = window(base, channel), half = VT6421_STATUS_HALF(channel), full = VT6421_STATUS_FULL(channel);
  const unsigned per = parts_per_value(form);
  uint32_t status = status_read(base), parts[4];
  for (uint32_t i = 0; i < n;) {
    if (!(status & half)) {
      /* One status reading covers up to 64 stores, that is 64, 32 or 16 values of one, two or four
         parts. This relies on a FIFO under half full having room for them all. */
      for (uint32_t k = 0; k < BURST_STORES / per && i < n; ++k, ++i) {
        parts_of(form, values, selectors, i, parts);
        for (unsigned p = 0; p < per; ++p) sim_reg_write32(win + 4u * (addresses[i] + p), parts[p]);
      }
      status = status_read(base);
      continue;
    }
    /* A store into a full FIFO is lost and, repeated while it is full, takes each slot
     * that frees: against a slow drain the status would never show room again. So a
     * part waits for room and is stored once. */
    parts_of(form, values, selectors, i, parts);
    const uint32_t at = win + 4u * addresses[i];
    /* i stays put, so the same value is tried again, in a burst if the FIFO has meanwhile fallen
       below half. */
    if (status & full) {
      vt6421_delay(200e-9);
      status = status_read(base);
      continue;
    }
    sim_reg_write32(at, parts[0]);
    /* The first part used the status already read; each further part needs a fresh one, as the
       store before it may have filled the FIFO. The wait lasts until there is room, so no part is
       skipped. */
    for (unsigned p = 1; p < per; ++p) {
      while (status_read(base) & full) vt6421_delay(200e-9);
      sim_reg_write32(at + 4u * p, parts[p]);
    }
    ++i;
    status = status_read(base);
  }
}

void vt6421_load_values(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                        const uint32_t *selectors, void *out, enum vt6421_form form) {
  const uint32_t win = window(base, channel);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = win + 4u * addresses[i];
    uint32_t w[4] = {0};
    const unsigned per = parts_per_value(form);
    for (unsigned p = 0; p < per; ++p) w[p] = sim_reg_read32(at + 4u * p);
    uint32_t v;
    switch (form) {
      /* The narrow forms finish here: continue goes on with the for loop and skips the four-byte
         copy below, which would write past a one- or two-byte element. */
      case VT6421_P8: ((uint8_t *)out)[i] = (uint8_t)(selectors[i] == 1 ? w[0] >> 8 : w[0]); continue;
      case VT6421_S8: ((uint8_t *)out)[i] = (uint8_t)w[0]; continue;
      case VT6421_P16: ((uint16_t *)out)[i] = (uint16_t)w[0]; continue;
      case VT6421_S16: ((uint16_t *)out)[i] = (uint16_t)((w[0] & 0xFFu) << 8 | (w[1] & 0xFFu)); continue;
      case VT6421_LE_P32: v = (w[1] & 0xFFFFu) << 16 | (w[0] & 0xFFFFu); break;
      case VT6421_BE_P32: v = (w[0] & 0xFFFFu) << 16 | (w[1] & 0xFFFFu); break;
      /* The masks keep stray upper bits of a 32-bit load out of the neighbouring bytes; the cell
         order is the one parts_of stores. */
      case VT6421_LE_S32: v = (w[2] & 0xFFu) << 24 | (w[3] & 0xFFu) << 16 | (w[0] & 0xFFu) << 8 | (w[1] & 0xFFu); break;
      default: v = (w[0] & 0xFFu) << 24 | (w[1] & 0xFFu) << 16 | (w[2] & 0xFFu) << 8 | (w[3] & 0xFFu); break;
    }
    memcpy((uint32_t *)out + i, &v, 4);
  }
}

/* ---- the named forms --------------------------------------------------------------------- */

#define WRITE(name, type, form)                                                                           \
  void name(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, const type *values) { \
    vt6421_store_values(base, channel, n, addresses, NULL, values, form);                                 \
  }
/* NULL selectors are allowed because only VT6421_P8 reads them. */
#define READ(name, type, form)                                                                   \
  void name(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, type *out) { \
    vt6421_load_values(base, channel, n, addresses, NULL, out, form);                            \
  }

void vt6421_p_int_write8(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                         const uint32_t *selectors, const uint8_t *values) {
  vt6421_store_values(base, channel, n, addresses, selectors, values, VT6421_P8);
}
void vt6421_p_int_read8(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                        const uint32_t *selectors, uint8_t *out) {
  vt6421_load_values(base, channel, n, addresses, selectors, out, VT6421_P8);
}
/* The 16-bit le and be names share a form, since a single 16-bit half has no word order to swap;
   the float names reuse the 32-bit integer forms bit for bit. */
WRITE(vt6421_s_int_write8, uint8_t, VT6421_S8)
WRITE(vt6421_le_p_int_write16, uint16_t, VT6421_P16)
WRITE(vt6421_be_p_int_write16, uint16_t, VT6421_P16)
WRITE(vt6421_le_s_int_write16, uint16_t, VT6421_S16)
WRITE(vt6421_be_s_int_write16, uint16_t, VT6421_S16)
WRITE(vt6421_le_p_int_write32, uint32_t, VT6421_LE_P32)
WRITE(vt6421_be_p_int_write32, uint32_t, VT6421_BE_P32)
WRITE(vt6421_le_s_int_write32, uint32_t, VT6421_LE_S32)
WRITE(vt6421_be_s_int_write32, uint32_t, VT6421_BE_S32)
WRITE(vt6421_le_p_fl_write32, float, VT6421_LE_P32)
WRITE(vt6421_be_p_fl_write32, float, VT6421_BE_P32)
WRITE(vt6421_le_s_fl_write32, float, VT6421_LE_S32)
WRITE(vt6421_be_s_fl_write32, float, VT6421_BE_S32)
READ(vt6421_s_int_read8, uint8_t, VT6421_S8)
READ(vt6421_le_p_int_read16, uint16_t, VT6421_P16)
READ(vt6421_be_p_int_read16, uint16_t, VT6421_P16)
READ(vt6421_le_s_int_read16, uint16_t, VT6421_S16)
READ(vt6421_be_s_int_read16, uint16_t, VT6421_S16)
READ(vt6421_le_p_int_read32, uint32_t, VT6421_LE_P32)
READ(vt6421_be_p_int_read32, uint32_t, VT6421_BE_P32)
READ(vt6421_le_s_int_read32, uint32_t, VT6421_LE_S32)
READ(vt6421_be_s_int_read32, uint32_t, VT6421_BE_S32)
READ(vt6421_le_p_fl_read32, float, VT6421_LE_P32)
READ(vt6421_be_p_fl_read32, float, VT6421_BE_P32)
READ(vt6421_le_s_fl_read32, float, VT6421_LE_S32)
READ(vt6421_be_s_fl_read32, float, VT6421_BE_S32)
