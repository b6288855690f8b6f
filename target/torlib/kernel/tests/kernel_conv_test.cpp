// TI 32-bit floats of the slave DSP by bit patterns, the round trip of every normal IEEE
// single (all of them lie inside the TI range), and the clamped float-to-int32
// conversion.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "conv3626.h"

namespace {

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
float float_of(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The TI word's value from its definition: (1 + f) x 2^e or (-2 + f) x 2^e.
double ti_value(uint32_t w) {
  int e = static_cast<int8_t>(w >> 24);
  if (e == -128) return 0.0;
  double f = static_cast<double>(w & 0x7FFFFFu) / 8388608.0;
  return std::ldexp((w & 0x800000u) ? -2.0 + f : 1.0 + f, e);
}

TEST(TiFloats, BitPatternsBothWays) {
  struct Case {
    float ieee;
    uint32_t ti;
  };
  const Case cases[] = {
      {1.0f, 0x00000000u},
      {-1.0f, 0xFF800000u},  // -2 x 2^-1
      {1.5f, 0x00400000u},
      {-1.5f, 0x00400000u | 0x800000u},  // (-2 + 0.5) x 2^0
      {0.5f, 0xFF000000u},
      {-0.5f, 0xFE800000u},
      {2.0f, 0x01000000u},
      {-2.0f, 0x00800000u},
      {1024.0f, 0x0A000000u},
      {0.25f, 0xFE000000u},
      {-3.0f, 0x01400000u | 0x800000u},  // (-2 + 0.5) x 2^1
      {std::numeric_limits<float>::max(), 0x7F7FFFFFu},
      {std::numeric_limits<float>::min(), 0x82000000u},   // 2^-126
      {-std::numeric_limits<float>::min(), 0x81800000u},  // -2 x 2^-127
      {-std::ldexp(1.0f, 127), 0x7E800000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ieee << " / 0x" << std::hex << c.ti);
    EXPECT_EQ(vt3626_conv32_ieee_to_ti(c.ieee), c.ti);
    EXPECT_EQ(bits_of(vt3626_conv32_ti_to_ieee(c.ti)), bits_of(c.ieee));
    EXPECT_EQ(ti_value(c.ti), static_cast<double>(c.ieee));
  }
}

TEST(TiFloats, ZerosAndTheEdgesOfBothFormats) {
  // Exponent byte 0x80 is zero whatever the other bits.
  for (uint32_t w : {0x80000000u, 0x80800000u, 0x807FFFFFu, 0x80FFFFFFu})
    EXPECT_EQ(bits_of(vt3626_conv32_ti_to_ieee(w)), 0u) << std::hex << w;
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(0.0f), 0x80000000u);
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(-0.0f), 0x80000000u);

  // Infinities become the largest magnitude of their sign; NaN and denormals TI zero.
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(std::numeric_limits<float>::infinity()), 0x7F7FFFFFu);
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(-std::numeric_limits<float>::infinity()), 0x7F800000u);
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(std::numeric_limits<float>::quiet_NaN()), 0x80000000u);
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(-std::numeric_limits<float>::quiet_NaN()), 0x80000000u);
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(std::numeric_limits<float>::denorm_min()), 0x80000000u);
  EXPECT_EQ(vt3626_conv32_ieee_to_ti(-float_of(0x007FFFFFu)), 0x80000000u);

  // TI exponent -127 has its true value: an IEEE denormal, rounded to the nearest.
  EXPECT_EQ(vt3626_conv32_ti_to_ieee(0x81000000u), std::ldexp(1.0f, -127));
  EXPECT_EQ(bits_of(vt3626_conv32_ti_to_ieee(0x81000000u)), 0x00400000u);
  EXPECT_EQ(bits_of(vt3626_conv32_ti_to_ieee(0x817FFFFEu)), 0x007FFFFFu);  // (2 - 2^-22) x 2^-127
  EXPECT_EQ(bits_of(vt3626_conv32_ti_to_ieee(0x81C00000u)), 0x80600000u);  // (-2 + 0.5) x 2^-127
  for (uint32_t f : {0u, 1u, 2u, 3u, 0x400000u, 0x7FFFFFu})
    for (uint32_t sign : {0u, 0x800000u}) {
      uint32_t w = 0x81000000u | sign | f;
      EXPECT_EQ(static_cast<double>(vt3626_conv32_ti_to_ieee(w)), static_cast<double>(static_cast<float>(ti_value(w))))
          << std::hex << w;
    }
  // Powers of two across the whole exponent range, both signs.
  for (int e = -126; e <= 127; ++e) {
    float p = std::ldexp(1.0f, e);
    uint32_t byte = static_cast<uint32_t>(e) & 0xFFu;
    EXPECT_EQ(vt3626_conv32_ieee_to_ti(p), byte << 24) << e;
    EXPECT_EQ(vt3626_conv32_ieee_to_ti(-p), ((byte - 1u) & 0xFFu) << 24 | 0x800000u) << e;
  }
  // -2^128 has no single: it rounds to minus infinity.
  EXPECT_EQ(vt3626_conv32_ti_to_ieee(0x7F800000u), -std::numeric_limits<float>::infinity());
}

// Over 4 billion values: shared among a few threads (pure arithmetic, no board state),
// which keep every signal blocked so that the board's interrupts stay on the main one.
TEST(TiFloats, EveryNormalSingleSurvivesTheRoundTrip) {
  constexpr unsigned kWorkers = 4;
  std::atomic<uint64_t> failures{0};
  std::atomic<uint32_t> first_failure{0};
  auto work = [&](unsigned worker) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (uint32_t sign = 0; sign < 2; ++sign)
      for (uint32_t exponent = 1 + worker; exponent < 255; exponent += kWorkers)
        for (uint32_t fraction = 0; fraction < (1u << 23); ++fraction) {
          uint32_t b = sign << 31 | exponent << 23 | fraction;
          uint32_t back = bits_of(vt3626_conv32_ti_to_ieee(vt3626_conv32_ieee_to_ti(float_of(b))));
          if (back != b && failures++ == 0) first_failure = b;
        }
  };
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) workers.emplace_back(work, w);
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0u) << "first 0x" << std::hex << first_failure.load();
  // Spot checks of the TI side's meaning.
  for (uint32_t b : {0x3F800001u, 0xBF800001u, 0x00800000u, 0x80800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x4B3FFFFFu})
    EXPECT_EQ(ti_value(vt3626_conv32_ieee_to_ti(float_of(b))), static_cast<double>(float_of(b))) << std::hex << b;
}

TEST(FloatToInt32, TruncatesAndClampsAtTheRangeAndGivesZeroForNaN) {
  struct Case {
    double in;
    int32_t out;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {2147483647.0, INT32_MAX},
      {2147483647.5, INT32_MAX},
      {2147483648.0, INT32_MAX},
      {1e300, INT32_MAX},
      {std::numeric_limits<double>::infinity(), INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-2147483648.9, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {-std::numeric_limits<double>::infinity(), INT32_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vt3626_conv_float_to_int32(c.in), c.out) << c.in;
}

}  // namespace
