/* The model's channels to the FPGA application: single registers, register groups latched
 * or taken over together at a strobe, and buffers with data ports of their own; values
 * scaled and read or written signed or unsigned. */
#include <math.h>

#include "fpga3741_priv.h"

/* Converts between the model's doubles and the FPGA application's 32-bit register words. Writes
   scale a value and saturate it into a word, reads turn the word back and then scale it, and
   format bit 0 picks unsigned or signed both ways. Groups and buffers use the same conversions and
   add a latch, strobe or handshake whose place before or after the data matters. */
#define FORMAT_UNSIGNED 1u

/* Saturates rather than wraps, because C leaves the conversion of an out-of-range double
   undefined: 3.9 gives 3 and 5e9 gives 0xFFFFFFFF. */
uint32_t fpga_tp1_conv_float_to_uint32(double v) {
  if (v > 4294967295.0) return 0xFFFFFFFFu;
  if (!(v >= 0.0)) return 0; /* below 0, and NaN */
  return (uint32_t)v;
}

static uint32_t to_int32(double v) {
  if (v >= 2147483647.0) return 0x7FFFFFFFu;
  if (v <= -2147483648.0) return 0x80000000u;
  /* NaN fails both limit comparisons above, so it must be caught before the cast. */
  if (v != v) return 0;
  return (uint32_t)(int32_t)v;
}

uint32_t fpga_tp1_to_word(double value, double scale, uint32_t format) {
  const double v = value * scale;
  return format & FORMAT_UNSIGNED ? fpga_tp1_conv_float_to_uint32(v) : to_int32(v);
}

/* Multiplies by the scale just as writing does, so a round trip needs reciprocal scales: 1.5
   written with 100 becomes 150, which reads back as 1.5 with 0.01. */
double fpga_tp1_from_word(uint32_t word, double scale, uint32_t format) {
  return (format & FORMAT_UNSIGNED ? (double)word : (double)(int32_t)word) * scale;
}

void fpga_tp1_read_reg(uint32_t address, uint32_t reg, double *value, const double *scale, uint32_t format) {
  *value = fpga_tp1_from_word(fpga_rd32(address, FPGA3741_READ_REG(reg)), *scale, format);
}

void fpga_tp1_write_reg(uint32_t address, uint32_t reg, const double *value, const double *scale, uint32_t format) {
  fpga_wr32(address, FPGA3741_WRITE_REG(reg), fpga_tp1_to_word(*value, *scale, format));
}

/* Groups 0-63; a number beyond has no bit of its own, and gets none. */
static void group_bit(uint32_t address, uint32_t lo, uint32_t hi, uint32_t group) {
  /* Split because shifting a 32-bit one by 32 or more is undefined; group 35 sets bit 3 of the
     high register. */
  if (group < 32) fpga_wr32(address, lo, 1u << group);
  else if (group < 64) fpga_wr32(address, hi, 1u << (group - 32u));
}

void fpga_tp1_read_reg_grp(uint32_t address, uint32_t group, uint32_t count, const uint32_t *regs, double *values,
                           const double *scales, const uint32_t *formats) {
  /* Latch first, so that the reads below return values held from one moment. */
  group_bit(address, FPGA3741_READ_LATCH_LO, FPGA3741_READ_LATCH_HI, group);
  for (uint32_t k = 0; k < count; ++k) fpga_tp1_read_reg(address, regs[k], &values[k], &scales[k], formats[k]);
}

void fpga_tp1_write_reg_grp(uint32_t address, uint32_t group, uint32_t count, const uint32_t *regs,
                            const double *values, const double *scales, const uint32_t *formats) {
  for (uint32_t k = 0; k < count; ++k) fpga_tp1_write_reg(address, regs[k], &values[k], &scales[k], formats[k]);
  /* Strobe last, or the group would be taken over before its new values are in place. */
  group_bit(address, FPGA3741_WRITE_STROBE_LO, FPGA3741_WRITE_STROBE_HI, group);
}

void fpga_tp1_read_buf(uint32_t address, uint32_t buffer, uint32_t *count, double *values, uint32_t capacity,
                       const double *scale, uint32_t format, uint32_t *status) {
  const uint32_t request = FPGA3741_RBUF_REQUEST(buffer);
  (void)fpga_rd32(address, request);
  fpga_wr32(address, request, 1);
  const uint32_t reply = fpga_rd32(address, request);
  /* The upper half of the reply is the element count: 0x00050001 offers 5, and a capacity of 3
     moves 3. */
  uint32_t n = reply >> 16;
  /* Never more than the caller's array holds. */
  if (n > capacity) n = capacity;
  for (uint32_t k = 0; k < n; ++k)
    values[k] = fpga_tp1_from_word(fpga_rd32(address, FPGA3741_RBUF_DATA(buffer)), *scale, format);
  *count = n;
  *status = reply & FPGA3741_RBUF_STATUS_MASK;
}

void fpga_tp1_write_buf(uint32_t address, uint32_t buffer, uint32_t count, const double *values, const double *scale,
                        uint32_t format) {
  for (uint32_t k = 0; k < count; ++k)
    fpga_wr32(address, FPGA3741_WBUF_DATA(buffer), fpga_tp1_to_word(values[k], *scale, format));
  /* Commit follows the data, which hands over the elements just written. */
  const uint32_t commit = FPGA3741_WBUF_COMMIT(buffer);
  (void)fpga_rd32(address, commit);
  fpga_wr32(address, commit, 1);
}
