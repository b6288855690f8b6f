/* TI 32-bit floats of the I/O boards' signal processors and IEEE singles. Both formats
 * have 8 exponent and 23 fraction bits, so the normal range maps by bit arithmetic; the
 * edges (TI exponent -127, IEEE infinities, NaNs and denormals) are handled apart. */
#include "conv3626.h"

#include <math.h>
#include <string.h>

#define TI_SIGN 0x00800000u
#define TI_FRACTION 0x007FFFFFu
#define TI_EXP_ZERO 0x80u
#define TI_EXP_MIN 0x81u /* -127: one below IEEE's smallest normal exponent */

static float float_of(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

float vt3626_conv32_ti_to_ieee(uint32_t word) {
  uint32_t exponent = word >> 24, fraction = word & TI_FRACTION;
  int negative = (word & TI_SIGN) != 0;
  if (exponent == TI_EXP_ZERO) return 0.0f;
  if (exponent == TI_EXP_MIN) {
    /* The bit formula would wrap to IEEE exponent 0; the true value is a denormal (or,
     * for -2 x 2^-127, the smallest normal), exact in a double and rounded once. */
    double mantissa = (negative ? -2.0 : 1.0) + (double)fraction / 8388608.0;
    return (float)ldexp(mantissa, -127);
  }
  uint32_t field = ((word & 0xFF000000u) + 0x7F000000u) >> 1;
  if (!negative) return float_of(field | fraction);
  /* (-2 + f) x 2^e = -(1 + (1 - f)) x 2^e; f = 0 carries into the exponent. */
  return float_of((field - fraction + 0x800000u) | 0x80000000u);
}

uint32_t vt3626_conv32_ieee_to_ti(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  uint32_t exponent = (bits >> 23) & 0xFFu, fraction = bits & TI_FRACTION;
  int negative = (bits >> 31) != 0;
  if (exponent == 0xFFu) return fraction ? VT3626_TI_ZERO : negative ? VT3626_TI_MIN : VT3626_TI_MAX;
  if (exponent == 0) return VT3626_TI_ZERO; /* zeros and denormals */
  uint32_t e = exponent - 127u;
  if (!negative) return (e & 0xFFu) << 24 | fraction;
  uint32_t f = (0u - fraction) & TI_FRACTION;
  if (f == 0) e -= 1u; /* -2^e is -2 x 2^(e-1) */
  return (e & 0xFFu) << 24 | TI_SIGN | f;
}

int32_t vt3626_conv_float_to_int32(double value) {
  if (isnan(value)) return 0;
  if (value > 2147483647.0) return INT32_MAX;
  if (value < -2147483648.0) return INT32_MIN;
  return (int32_t)value;
}
