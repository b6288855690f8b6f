/* Formatting for reports from any context: the printf conversions without stdio, locale
 * or allocation, into a caller's buffer. */
#ifndef ZPR_VTFMT_H
#define ZPR_VTFMT_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As vsnprintf: writes at most size - 1 characters and a NUL, returns the length the
 * whole output has. Conversions d i u o x X c s p f F e E g G %, flags - + space # 0,
 * width and precision (also *), length modifiers hh h l ll j z t L. %n writes nothing. */
int vt_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int vt_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
#endif
