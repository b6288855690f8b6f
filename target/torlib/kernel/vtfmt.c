/* A printf formatter that interrupt handlers may call: no stdio, no locale, no heap.
 * Floating-point conversions round in extended precision, which gives the C library's
 * digits for every value whose scaled form fits 64 bits. */
#include "vtfmt.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

/* Output sink. len counts the characters the full result needs, including those that no longer
   fit, because vt_vsnprintf returns that total. */
struct out {
  char *buf;
  size_t cap, len;
};

static void put(struct out *o, char c) {
  /* The last byte is kept for the terminator. With cap 0 or 1 nothing is stored, yet the length
     still grows. */
  if (o->len + 1 < o->cap) o->buf[o->len] = c;
  o->len++;
}

static void put_n(struct out *o, const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) put(o, s[i]);
}

static void pad(struct out *o, char c, int n) {
  while (n-- > 0) put(o, c);
}

enum { F_MINUS = 1, F_PLUS = 2, F_SPACE = 4, F_HASH = 8, F_ZERO = 16 };

struct spec {
  int flags, width, prec; /* prec -1: none */
  char conv;
};

/* Emits sign/prefix, zero padding, the digits and the trailing padding of one field. */
static void field(struct out *o, const struct spec *sp, const char *prefix, const char *body, size_t body_len,
                  int zeros) {
  size_t pre = strlen(prefix);
  /* The width covers prefix, zeros and body together. For "%+06d" and 42 the prefix is "+", total
     is 3 and space is 3, giving "+00042". */
  int total = (int)(pre + body_len) + zeros;
  int space = sp->width > total ? sp->width - total : 0;
  /* Blanks go before the sign, while zero fill goes between sign and digits, so at most one of the
     two leading pads applies. */
  if (!(sp->flags & F_MINUS) && !(sp->flags & F_ZERO)) pad(o, ' ', space);
  put_n(o, prefix, pre);
  if (!(sp->flags & F_MINUS) && (sp->flags & F_ZERO)) pad(o, '0', space);
  pad(o, '0', zeros);
  put_n(o, body, body_len);
  if (sp->flags & F_MINUS) pad(o, ' ', space);
}

/* Writes backwards from end, without a terminator, and returns the digit count; the text starts at
   end - n. The do loop makes zero come out as "0" and not as nothing. */
static int utoa(char *end, uintmax_t v, unsigned base, int upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = 0;
  do {
    *--end = digits[v % base];
    v /= base;
    n++;
  } while (v);
  return n;
}

static void integer(struct out *o, struct spec sp, uintmax_t mag, int negative) {
  /* Room enough for a 64-bit value in octal, 22 digits. Zeros asked for by the precision are not
     stored here but emitted by field(). */
  char tmp[64];
  char *end = tmp + sizeof tmp;
  unsigned base = sp.conv == 'o' ? 8 : (sp.conv == 'x' || sp.conv == 'X' || sp.conv == 'p') ? 16 : 10;
  /* C prints no digits at all for a zero value with precision 0. */
  int n = (sp.prec == 0 && mag == 0) ? 0 : utoa(end, mag, base, sp.conv == 'X');
  const char *prefix = "";
  if (sp.conv == 'd' || sp.conv == 'i')
    prefix = negative ? "-" : (sp.flags & F_PLUS) ? "+" : (sp.flags & F_SPACE) ? " " : "";
  /* The precision is a minimum digit count: "%.5d" of 42 adds three zeros and gives "00042". */
  int zeros = sp.prec > n ? sp.prec - n : 0;
  if (sp.flags & F_HASH) {
    /* The alternate octal form adds one zero only if the result does not already begin with one: 8
       becomes "010", 0 stays "0". With precision 0 the value 0 has no digits, and this zero
       supplies one. */
    if (sp.conv == 'o' && zeros == 0 && (n == 0 || end[-n] != '0')) zeros = 1;
    if ((sp.conv == 'x' || sp.conv == 'X') && mag) prefix = sp.conv == 'x' ? "0x" : "0X";
  }
  if (sp.conv == 'p') prefix = "0x";
  /* A precision switches zero fill off, so "%08.3d" of 5 is five blanks and "005". */
  if (sp.prec >= 0) sp.flags &= ~F_ZERO;
  field(o, &sp, prefix, end - n, (size_t)n, zeros);
}

/* ---- floating point --------------------------------------------------------------------- */

#define MAX_PREC 512
/* Together with MAX_PREC this sizes the buffer in floating(), so the two limits and that buffer
   must change together. */
#define MAX_INT_DIGITS 400

/* Power of ten by repeated squaring: for 5, binary 101, r takes 10 and then 10^4, giving 10^5.
   Negative exponents use the reciprocal. */
static long double pow10l_int(int e) {
  long double r = 1.0L, b = 10.0L;
  unsigned u = e < 0 ? (unsigned)-e : (unsigned)e;
  while (u) {
    if (u & 1u) r *= b;
    b *= b;
    u >>= 1;
  }
  return e < 0 ? 1.0L / r : r;
}

/* Digits of a non-negative integral value (at most MAX_INT_DIGITS of them). */
static int int_digits(char *end, long double v) {
  int n = 0;
  /* Below 2^64 the value fits an integer and utoa gives exact digits. Larger values are taken
     apart one decimal digit at a time. */
  if (v < 18446744073709551616.0L) return utoa(end, (uintmax_t)v, 10, 0);
  while (v >= 1.0L && n < MAX_INT_DIGITS) {
    long double q = floorl(v / 10.0L);
    int d = (int)(v - q * 10.0L);
    /* The quotient is rounded once v has more digits than the format can hold, so the remainder
       may fall outside 0 to 9; clamping keeps the output a digit. */
    if (d < 0) d = 0;
    if (d > 9) d = 9;
    *--end = (char)('0' + d);
    v = q;
    n++;
  }
  return n;
}

/* x >= 0 in fixed notation with prec decimals into buf; returns the length. */
static size_t fixed(char *buf, size_t cap, long double x, int prec, int hash) {
  char tmp[MAX_INT_DIGITS + 32];
  char *end = tmp + sizeof tmp;
  size_t n = 0;
  long double scale = pow10l_int(prec);
  long double scaled = x * scale;
  /* When the scaled value fits 64 bits, the number is rounded once as an integer and the point is
     put in afterwards. 9.996 with two decimals scales to 999.6, rounds to 1000 and prints "10.00",
     so carries need no extra code. */
  if (prec <= 19 && scaled < 18446744073709551616.0L) {
    uintmax_t r = (uintmax_t)nearbyintl(scaled);
    int d = utoa(end, r, 10, 0);
    char *start = end - d;
    /* Leading zeros are added until one digit stands before the point: 0.05 with three decimals is
       50, padded to "0050" and printed as "0.050". */
    while (d <= prec) {
      *--start = '0';
      d++;
    }
    int whole = d - prec;
    memcpy(buf, start, (size_t)whole);
    n = (size_t)whole;
    if (prec > 0 || hash) buf[n++] = '.';
    memcpy(buf + n, start + whole, (size_t)prec);
    n += (size_t)prec;
    return n;
  }
  /* Values too large for the integer path have their whole and fractional parts converted
     separately. */
  long double ip = floorl(x), frac = x - ip;
  int d = 1;
  if (ip == 0.0L) end[-1] = '0';
  else d = int_digits(end, ip);
  memcpy(buf, end - d, (size_t)d);
  n = (size_t)d;
  if (prec > 0 || hash) buf[n++] = '.';
  for (int i = 0; i < prec && n + 1 < cap; ++i) {
    frac *= 10.0L;
    int digit = (int)frac;
    frac -= digit;
    buf[n++] = (char)('0' + digit);
  }
  return n;
}

/* x > 0 in exponent notation: mantissa digits with prec decimals, and the exponent. */
static size_t scientific(char *buf, long double x, int prec, int hash, char e_char, int *exp_out) {
  /* The logarithm is only an estimate and may be one off near a power of ten; the mantissa test
     below corrects it. Zero is given exponent 0 because its logarithm is not finite. */
  int e = x == 0.0L ? 0 : (int)floorl(log10l(x));
  long double m = x / pow10l_int(e);
  if (m >= 10.0L) {
    m /= 10.0L;
    e++;
  } else if (m < 1.0L && x != 0.0L) {
    m *= 10.0L;
    e--;
  }
  int p = prec > 19 ? 19 : prec;
  long double limit = pow10l_int(p + 1);
  long double r = nearbyintl(m * pow10l_int(p));
  /* Rounding can carry into a new digit. 9.996 with two decimals becomes 1000, which reaches the
     limit; it is reduced to 100 and the exponent raised, giving "1.00e+01". */
  if (r >= limit) {
    r = nearbyintl(r / 10.0L);
    e++;
  }
  char tmp[32];
  char *end = tmp + sizeof tmp;
  int d = utoa(end, (uintmax_t)r, 10, 0);
  size_t n = 0;
  buf[n++] = end[-d];
  if (prec > 0 || hash) buf[n++] = '.';
  for (int i = 1; i < d; ++i) buf[n++] = end[-d + i];
  for (int i = d - 1; i < prec; ++i) buf[n++] = '0';
  buf[n++] = e_char;
  buf[n++] = e < 0 ? '-' : '+';
  char ed[8];
  char *eend = ed + sizeof ed;
  int en = utoa(eend, (uintmax_t)(e < 0 ? -e : e), 10, 0);
  /* The exponent has at least two digits: 5 prints as "05", 308 as it is. */
  if (en < 2) buf[n++] = '0';
  memcpy(buf + n, eend - en, (size_t)en);
  n += (size_t)en;
  *exp_out = e;
  return n;
}

static void floating(struct out *o, struct spec sp, long double v) {
  int upper = sp.conv == 'F' || sp.conv == 'E' || sp.conv == 'G';
  /* signbit rather than a comparison with zero, so that negative zero keeps its minus sign. */
  int negative = signbit(v) != 0;
  long double x = negative ? -v : v;
  const char *prefix = negative ? "-" : (sp.flags & F_PLUS) ? "+" : (sp.flags & F_SPACE) ? " " : "";
  if (isnan(v) || isinf(v)) {
    /* Infinities and NaNs are padded with blanks even when zero fill was asked for. */
    sp.flags &= ~F_ZERO;
    const char *t = isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    field(o, &sp, prefix, t, 3, 0);
    return;
  }
  /* A missing precision means 6. */
  int prec = sp.prec < 0 ? 6 : sp.prec;
  if (prec > MAX_PREC) prec = MAX_PREC;
  char local[MAX_INT_DIGITS + MAX_PREC + 16];
  char *buf = local;
  size_t n;
  /* Fixed notation of a value with more integer digits than the buffer holds. */
  if ((sp.conv | 0x20) == 'f' && x >= 1e400L) sp.conv = upper ? 'E' : 'e';
  int hash = (sp.flags & F_HASH) != 0;
  char lower = (char)(sp.conv | 0x20);
  if (lower == 'f') {
    n = fixed(buf, sizeof local, x, prec, hash);
  } else if (lower == 'e') {
    int e;
    n = scientific(buf, x, prec, hash, upper ? 'E' : 'e', &e);
  } else {
    /* For %g the precision counts significant digits, and 0 is treated as 1. */
    int p = prec == 0 ? 1 : prec, e;
    char probe[64];
    (void)scientific(probe, x, p - 1 > 19 ? 19 : p - 1, 0, 'e', &e);
    if (x == 0.0L) e = 0;
    /* The choice needs the exponent after rounding, hence the trial run above. 99.99 with "%.3g"
       rounds to 1.00e+02, so e is 2 and fixed notation with no decimals prints "100". Judging by
       the unrounded exponent 1 would keep one decimal too many. */
    if (p > e && e >= -4) n = fixed(buf, sizeof local, x, p - 1 - e, hash);
    else n = scientific(buf, x, p - 1, hash, upper ? 'E' : 'e', &e);
    if (!hash) {
      size_t mant_end = n, exp_start = n;
      for (size_t i = 0; i < n; ++i)
        if (buf[i] == 'e' || buf[i] == 'E') {
          mant_end = exp_start = i;
          break;
        }
      int has_point = 0;
      /* Zeros are stripped only behind a decimal point; without this test "100" would shrink to
         "1". */
      for (size_t i = 0; i < mant_end; ++i) has_point |= buf[i] == '.';
      if (has_point) {
        size_t k = mant_end;
        while (k > 0 && buf[k - 1] == '0') k--;
        if (k > 0 && buf[k - 1] == '.') k--;
        /* The exponent moves down over the removed zeros: "1.50000e+10" becomes "1.5e+10". The two
           ranges can overlap, so memmove is needed. */
        memmove(buf + k, buf + exp_start, n - exp_start);
        n = k + (n - exp_start);
      }
    }
  }
  field(o, &sp, prefix, buf, n, 0);
}

/* ---- driver ----------------------------------------------------------------------------- */

int vt_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  struct out o = {buffer, size, 0};
  va_list ap;
  /* Arguments are taken from a copy, which leaves the caller's va_list where it was. */
  va_copy(ap, args);
  for (const char *f = format; f && *f; ++f) {
    if (*f != '%') {
      put(&o, *f);
      continue;
    }
    const char *start = f++;
    struct spec sp = {0, 0, -1, 0};
    for (;; ++f) {
      if (*f == '-') sp.flags |= F_MINUS;
      else if (*f == '+') sp.flags |= F_PLUS;
      else if (*f == ' ') sp.flags |= F_SPACE;
      else if (*f == '#') sp.flags |= F_HASH;
      else if (*f == '0') sp.flags |= F_ZERO;
      else break;
    }
    if (*f == '*') {
      sp.width = va_arg(ap, int);
      /* A negative width argument means left alignment with its absolute value. INT32_MIN has no
         positive counterpart and is treated as 0. */
      if (sp.width < 0) {
        sp.flags |= F_MINUS;
        sp.width = sp.width == INT32_MIN ? 0 : -sp.width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') {
        /* Further digits are read but ignored once the number reaches 100000, so a long run of
           digits cannot overflow the int. */
        if (sp.width < 100000) sp.width = sp.width * 10 + (*f - '0');
        ++f;
      }
    }
    if (*f == '.') {
      ++f;
      /* A point without digits counts as precision 0, while a negative argument counts as no
         precision. */
      sp.prec = 0;
      if (*f == '*') {
        sp.prec = va_arg(ap, int);
        if (sp.prec < 0) sp.prec = -1;
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') {
          if (sp.prec < 100000) sp.prec = sp.prec * 10 + (*f - '0');
          ++f;
        }
      }
    }
    /* Limits the padding a single conversion can produce, which matters when an interrupt handler
       is the caller. */
    if (sp.width > 4096) sp.width = 4096;
    if (sp.prec > 4096) sp.prec = 4096;
    /* Left alignment overrides zero fill, as in C. */
    if (sp.flags & F_MINUS) sp.flags &= ~F_ZERO;
    int len = 0; /* 1 h, 2 hh, 3 l, 4 ll, 5 j, 6 z, 7 t, 8 L */
    if (*f == 'h') {
      len = 1;
      if (f[1] == 'h') {
        len = 2;
        ++f;
      }
      ++f;
    } else if (*f == 'l') {
      len = 3;
      if (f[1] == 'l') {
        len = 4;
        ++f;
      }
      ++f;
    } else if (*f == 'q') {
      len = 4;
      ++f;
    } else if (*f == 'j') {
      len = 5;
      ++f;
    } else if (*f == 'z') {
      len = 6;
      ++f;
    } else if (*f == 't') {
      len = 7;
      ++f;
    } else if (*f == 'L') {
      len = 8;
      ++f;
    }
    sp.conv = *f;
    switch (*f) {
      case 'd':
      case 'i': {
        intmax_t v;
        switch (len) {
          /* Short and char arguments arrive promoted to int; the cast cuts them back, so "%hhd" of
             300 prints 44. */
          case 1: v = (short)va_arg(ap, int); break;
          case 2: v = (signed char)va_arg(ap, int); break;
          case 3: v = va_arg(ap, long); break;
          case 4:
          case 8: v = va_arg(ap, long long); break;
          case 5: v = va_arg(ap, intmax_t); break;
          case 6: v = (intmax_t)va_arg(ap, size_t); break;
          case 7: v = va_arg(ap, ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        /* The magnitude is formed in unsigned arithmetic because negating the smallest intmax_t
           would overflow. */
        integer(&o, sp, v < 0 ? (uintmax_t)0 - (uintmax_t)v : (uintmax_t)v, v < 0);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uintmax_t v;
        switch (len) {
          case 1: v = (unsigned short)va_arg(ap, unsigned); break;
          case 2: v = (unsigned char)va_arg(ap, unsigned); break;
          case 3: v = va_arg(ap, unsigned long); break;
          case 4:
          case 8: v = va_arg(ap, unsigned long long); break;
          case 5: v = va_arg(ap, uintmax_t); break;
          case 6: v = va_arg(ap, size_t); break;
          case 7: v = (uintmax_t)va_arg(ap, ptrdiff_t); break;
          default: v = va_arg(ap, unsigned); break;
        }
        integer(&o, sp, v, 0);
        break;
      }
      case 'p': {
        void *p = va_arg(ap, void *);
        if (!p) {
          sp.flags &= ~F_ZERO;
          field(&o, &sp, "", "(nil)", 5, 0);
        } else {
          integer(&o, sp, (uintmax_t)(uintptr_t)p, 0);
        }
        break;
      }
      case 'c': {
        char c = (char)va_arg(ap, int);
        sp.flags &= ~F_ZERO;
        field(&o, &sp, "", &c, 1, 0);
        break;
      }
      case 's': {
        const char *s = va_arg(ap, const char *);
        /* The placeholder for a null string appears whole or not at all: a precision below 6
           prints nothing. */
        if (!s) s = sp.prec < 0 || sp.prec >= 6 ? "(null)" : "";
        /* The precision is checked before the character is read, so a string with enough
           characters for it needs no terminator. */
        size_t n = 0;
        while ((sp.prec < 0 || n < (size_t)sp.prec) && s[n]) n++;
        sp.flags &= ~F_ZERO;
        field(&o, &sp, "", s, n, 0);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        long double v = len == 8 ? va_arg(ap, long double) : (long double)va_arg(ap, double);
        floating(&o, sp, v);
        break;
      }
      /* The argument is consumed to keep later ones in step, but nothing is stored through it. */
      case 'n': (void)va_arg(ap, void *); break;
      case '%': put(&o, '%'); break;
      default:
        /* Unknown or cut-off conversion: shown as written. */
        for (const char *c = start; c <= f && *c; ++c) put(&o, *c);
        /* At the end of the format f already stands on the terminator; stepping back lets the
           loop's increment land there again and stop. */
        if (!*f) f--;
        break;
    }
  }
  va_end(ap);
  /* The result is terminated whenever size is not zero, even if it was cut. */
  if (size) buffer[o.len < size ? o.len : size - 1] = 0;
  /* The return value is the untruncated length, so a result of size or more tells the caller that
     text was lost. */
  return o.len > 0x7FFFFFFF ? 0x7FFFFFFF : (int)o.len;
}

int vt_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vt_vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}
