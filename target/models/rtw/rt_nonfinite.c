/* Non-finite numbers from their IEEE bit patterns, so that no floating-point operation
 * (and no trap) is needed to make them. */
#include "rt_nonfinite.h"

#include <string.h>

real_T rtInf, rtMinusInf, rtNaN;
real32_T rtInfF, rtMinusInfF, rtNaNF;

static real_T from_bits64(uint64_t bits) {
  real_T v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

static real32_T from_bits32(uint32_t bits) {
  real32_T v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

void rt_InitInfAndNaN(size_t realSize) {
  (void)realSize;
  rtInf = from_bits64(0x7FF0000000000000ULL);
  rtMinusInf = from_bits64(0xFFF0000000000000ULL);
  rtNaN = from_bits64(0xFFF8000000000000ULL);
  rtInfF = from_bits32(0x7F800000U);
  rtMinusInfF = from_bits32(0xFF800000U);
  rtNaNF = from_bits32(0xFFC00000U);
}

boolean_T rtIsInf(real_T value) { return (boolean_T)(value == rtInf || value == rtMinusInf); }
boolean_T rtIsInfF(real32_T value) { return (boolean_T)(value == rtInfF || value == rtMinusInfF); }
boolean_T rtIsNaN(real_T value) { return (boolean_T)(value != value); }
boolean_T rtIsNaNF(real32_T value) { return (boolean_T)(value != value); }
