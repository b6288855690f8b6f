// The reports' formatter against the C library's for every conversion it offers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "vtfmt.h"

namespace {

// The returned length must equal what was stored, so each output passed through here has to fit in
// 2047 characters; a longer one would fail this check.
std::string ours(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vt_vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  EXPECT_EQ(n, static_cast<int>(strlen(buf))) << format;
  return buf;
}

std::string libc(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Both formatters receive the arguments, which are therefore evaluated twice: keep them free of
// side effects. The source text is printed on failure.
#define SAME(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__)) << #__VA_ARGS__

TEST(Format, IntegersCharactersAndStrings) {
  SAME("%d|%i|%d|%d", 0, -1, INT_MIN, INT_MAX);
  SAME("[%5d] [%-5d] [%05d] [%+d] [% d] [%+05d]", 42, 42, -42, 7, 7, -3);
  // A precision switches off the 0 flag, so %08.3d of 12 is padded with spaces to "     012"; %.0d
  // of 0 prints no digits.
  SAME("[%.3d] [%8.3d] [%-8.3d] [%.0d] [%08.3d]", 5, -5, 5, 0, 12);
  SAME("%x %X %#x %#X %#o %o %#o %#x", 0xbeefu, 0xbeefu, 0xbeefu, 0u, 8u, 8u, 0u, 0u);
  SAME("%u %lu %llu %zu", UINT_MAX, ULONG_MAX, ULLONG_MAX, static_cast<size_t>(12345));
  SAME("%ld %lld %jd %td", LONG_MIN, LLONG_MIN, static_cast<intmax_t>(-9), static_cast<ptrdiff_t>(-77));
  // Length modifiers narrow the promoted int: 300 becomes 44 as a char, 70000 becomes 4464 as a
  // short.
  SAME("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
  SAME("[%c] [%3c] [%-3c]", 'a', 'b', 'c');
  SAME("[%s] [%.2s] [%-6s] [%6s] [%.0s]", "hello", "hello", "ab", "ab", "x");
  // A negative * width means left-justify, so -4 with 7 gives "7   ".
  SAME("[%*d] [%-*d] [%*d] [%.*d]", 5, 42, 5, 42, -4, 7, 3, 9);
  SAME("100%% %s", "done");
  int x = 0;
  SAME("%p %p", static_cast<void*>(&x), static_cast<void*>(nullptr));
  SAME("[%10p] [%-20p]", static_cast<void*>(&x), static_cast<void*>(&x));
  // Checked against a literal because a null %s argument is undefined in standard C.
  EXPECT_EQ(ours("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(Format, FloatingPoint) {
  SAME("%f %f %f %f", 0.0, -0.0, 1.5, 2.675);
  SAME("%f %f %f", 1e20, 1e-5, 123456.789);
  // Exact ties go to the even digit: 0.5 gives 0, 1.5 and 2.5 both give 2.
  SAME("%.0f %.0f %.0f %.0f %#.0f", 0.5, 1.5, 2.5, 3.7, 2.0);
  SAME("%.10f %.15f %.19f", M_PI, 1.0 / 3.0, 0.1);
  SAME("[%10.3f] [%-10.3f] [%+.2f] [% .1f] [%010.2f] [%-+8.1f]", M_E, M_E, 9.999, 0.25, -3.14159, 2.5);
  // Rounding 9.9999999 to six decimals carries into the exponent: 1.000000e+01.
  SAME("%e %e %e %e", 0.0, 12345.678, 1e-300, 9.9999999);
  SAME("%.3e %E %+.2e %.0e %#.0e", 0.00012345, 6.02e23, -1.5, 5.5, 3.0);
  // %g turns to exponent form below 1e-4 and from 1e6 at the default precision.
  SAME("%g %g %g %g %g %g", 0.0001, 100000.0, 1e6, 1e-5, 123.456, 0.0);
  SAME("%#g %G %.3g %.10g %g", 1.0, 1e-10, 1234.5, M_PI, 1e300);
  SAME("%f %F %e %g [%6f] [%-6f]", INFINITY, INFINITY, -INFINITY, NAN, INFINITY, -INFINITY);
  SAME("%Lf %Le", 1.25L, 3.5e100L);
  SAME("%.2f %.2f %.2f", 0.125, 0.375, 1e15 + 0.5);
  SAME("%02d:%02d:%0*.*f%s", 1, 2, 9, 6, 5.5, " ");
  // Beyond 64-bit scaled digits the long tail is approximate; the leading digits hold.
  std::string big = ours("%f", 1e300), want = libc("%f", 1e300);
  EXPECT_EQ(big.size(), want.size());
  EXPECT_EQ(big.substr(0, 15), want.substr(0, 15));
  // Nineteen characters are "0." and 17 decimals.
  EXPECT_EQ(ours("%.25f", 0.1).substr(0, 19), libc("%.25f", 0.1).substr(0, 19));
}

TEST(Format, CutsAtTheBufferAndReportsTheWholeLength) {
  char buf[5] = "zzzz";
  // "abcdefgh-12" has 11 characters; four and the terminator fit.
  EXPECT_EQ(vt_snprintf(buf, sizeof buf, "%s-%d", "abcdefgh", 12), 11);
  EXPECT_STREQ(buf, "abcd");
  char none[1] = {'q'};
  // With size 0 not even a terminator may be written.
  EXPECT_EQ(vt_snprintf(none, 0, "%d", 12345), 5);
  EXPECT_EQ(none[0], 'q');
  EXPECT_EQ(vt_snprintf(none, 1, "%d", 12345), 5);
  EXPECT_EQ(none[0], 0);
  char wide[64];
  EXPECT_EQ(vt_snprintf(wide, sizeof wide, "%100000d", 1), 4096);  // widths are bounded
  // Unknown conversions are shown as written; %n writes nothing.
  int count = -1;
  EXPECT_EQ(ours("a%yb %n|", &count), "a%yb |");
  EXPECT_EQ(count, -1);
  EXPECT_EQ(ours("end%"), "end%");
}

}  // namespace
