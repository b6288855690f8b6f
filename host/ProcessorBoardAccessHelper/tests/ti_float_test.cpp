/*
 * Checks the conversion between IEEE single floats and the 32-bit TI float format in both
 * directions. Two tables pin the edges, such as zero, NaN, denormals and the ends of the range,
 * and a random test requires that a value converted there and back has the same bits. Most
 * comparisons go through the bit pattern, because float equality cannot tell 0 from -0.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

namespace {

std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float floatOf(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The top byte is a two's complement exponent, followed by the sign and 23 fraction bits. A set
// sign with a zero fraction means -2, so -1.0 is -2 times 2^-1, or 0xFF800000. NaN and denormals
// become the TI zero, and infinities go to the ends of the range.
TEST(TiFloat, IeeeToTiTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    std::uint32_t ti;
  } cases[] = {
      {0.0f, 0x80000000u},
      {-0.0f, 0x80000000u},
      {1.0f, 0x00000000u},
      {-1.0f, 0xFF800000u},
      {1.5f, 0x00400000u},
      {-1.5f, 0x00C00000u},
      {2.0f, 0x01000000u},
      {-2.0f, 0x00800000u},
      {0.5f, 0xFF000000u},
      {inf, 0x7F7FFFFFu},
      {-inf, 0x7F800000u},
      {FLT_MAX, 0x7F7FFFFFu},
      {-FLT_MAX, 0x7F800001u},
      {FLT_MIN, 0x82000000u},
      {-FLT_MIN, 0x81800000u},
      {std::numeric_limits<float>::quiet_NaN(), 0x80000000u},
      {-std::numeric_limits<float>::quiet_NaN(), 0x80000000u},
      {std::numeric_limits<float>::denorm_min(), 0x80000000u},
      {-FLT_MIN / 2, 0x80000000u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VTCHlibWrapper::ConvertIeeeToTi(c.value), c.ti) << c.value << " " << std::hex << bitsOf(c.value);
}

// Exponent -128 means zero whatever the other bits hold, as in 0x80123456.
TEST(TiFloat, TiToIeeeTable) {
  const struct {
    std::uint32_t ti;
    float value;
  } cases[] = {
      {0x80000000u, 0.0f},
      {0x80123456u, 0.0f},
      {0x00000000u, 1.0f},
      {0xFF800000u, -1.0f},
      {0x00400000u, 1.5f},
      {0x00C00000u, -1.5f},
      {0x7F7FFFFFu, FLT_MAX},
      {0x7F800001u, -FLT_MAX},
      {0x82000000u, FLT_MIN},
      {0x81800000u, -FLT_MIN},
      // Exponent -127 lies below IEEE's normal range: its true, denormal value.
      {0x81000000u, floatOf(0x00400000u)},
      {0x81400000u, floatOf(0x00600000u)},
      {0x81C00000u, -floatOf(0x00600000u)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bitsOf(VTCHlibWrapper::ConvertTiToIeee(c.ti)), bitsOf(c.value)) << std::hex << c.ti;
  EXPECT_EQ(VTCHlibWrapper::ConvertTiToIeee(0x7F800000u), -std::numeric_limits<float>::infinity());  // -2^128
}

TEST(TiFloat, NormalValuesRoundTripBothWays) {
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 1000000; ++i) {
    std::uint32_t b = any(rng);
    const std::uint32_t exponent = (b >> 23) & 0xFF;
    // Flipping the exponent's top bit turns 0 into 0x80 and 0xFF into 0x7F, both normal.
    if (exponent == 0 || exponent == 0xFF) b ^= 0x40000000u;  // into the normal range
    ASSERT_EQ(bitsOf(VTCHlibWrapper::ConvertTiToIeee(VTCHlibWrapper::ConvertIeeeToTi(floatOf(b)))), b) << std::hex << b;

    std::uint32_t t = any(rng);
    const auto e = static_cast<std::int8_t>(t >> 24);
    // Exponents -128 and -127 give zero or a denormal, which would not come back; they are
    // replaced by 16.
    if (e < -126) t = (t & 0x00FFFFFFu) | 0x10000000u;  // TI values with an IEEE normal
    ASSERT_EQ(VTCHlibWrapper::ConvertIeeeToTi(VTCHlibWrapper::ConvertTiToIeee(t)), t) << std::hex << t;
  }
}

}  // namespace
