/* Number conversions for I/O boards whose signal processors use the TI 32-bit floating-point
 * format: bits 24-31 a two's-complement exponent e, bit 23 the sign s, bits 0-22 the
 * fraction f; the value is (1 + f) x 2^e for s = 0 and (-2 + f) x 2^e for s = 1, and
 * exponent byte 0x80 means zero. */
#ifndef ZPR_CONV3626_H
#define ZPR_CONV3626_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3626_TI_ZERO 0x80000000u
#define VT3626_TI_MAX 0x7F7FFFFFu /* (2 - 2^-23) x 2^127 */
#define VT3626_TI_MIN 0x7F800000u /* -2^128 */

float vt3626_conv32_ti_to_ieee(uint32_t word);
uint32_t vt3626_conv32_ieee_to_ti(float value);
/* Truncation toward zero, clamped to the int32 range; NaN gives 0. */
int32_t vt3626_conv_float_to_int32(double value);

#ifdef __cplusplus
}
#endif
#endif
