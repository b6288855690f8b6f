// Board numbers and library types; IEEE singles and the TI 32-bit float of the signal
// processors. Both float formats have 8 exponent and 23 fraction bits, so the normal range
// maps by bit arithmetic; the edges are handled apart, as the board's own conversion does:
// infinities become the largest TI magnitude of their sign, NaNs and denormals zero, and
// TI exponent -127 (below IEEE's normal range) its true, denormal value.
#include <cmath>
#include <cstring>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

namespace {

struct BoardType {
  std::uint32_t number;
  std::uint16_t type;
};
constexpr BoardType kBoards[] = {
    {3112, 1}, {3113, 2}, {3114, 3}, {3121, 4}, {3131, 5}, {3653, 8}, {3741, 9}, {3615, 10}, {3664, 11}, {3626, 12},
};

constexpr std::uint32_t kTiZero = 0x80000000u;
constexpr std::uint32_t kTiMax = 0x7F7FFFFFu;  // (2 - 2^-23) x 2^127
constexpr std::uint32_t kTiMin = 0x7F800000u;  // -2^128
constexpr std::uint32_t kTiSign = 0x00800000u;
constexpr std::uint32_t kFraction = 0x007FFFFFu;

}  // namespace

std::uint16_t VTCHlibWrapper::MakeHlibBoardType(std::uint32_t number) {
  for (const auto& b : kBoards)
    if (b.number == number) return b.type;
  return 0;
}

std::uint32_t VTCHlibWrapper::MakeWBBoardType(std::uint16_t type) {
  for (const auto& b : kBoards)
    if (b.type == type) return b.number;
  return 0;
}

std::uint32_t VTCHlibWrapper::ConvertIeeeToTi(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu, fraction = bits & kFraction;
  const bool negative = (bits >> 31) != 0;
  if (exponent == 0xFFu) return fraction ? kTiZero : negative ? kTiMin : kTiMax;
  if (exponent == 0) return kTiZero;  // zeros and denormals
  std::uint32_t e = exponent - 127u;
  if (!negative) return (e & 0xFFu) << 24 | fraction;
  const std::uint32_t m = (0u - fraction) & kFraction;
  if (m == 0) e -= 1u;  // -2^e is -2 x 2^(e-1)
  return (e & 0xFFu) << 24 | kTiSign | m;
}

float VTCHlibWrapper::ConvertTiToIeee(std::uint32_t word) {
  const std::uint32_t exponent = word >> 24, fraction = word & kFraction;
  const bool negative = (word & kTiSign) != 0;
  if (exponent == 0x80u) return 0.0f;
  if (exponent == 0x81u) {
    // -127: the bit formula would wrap to IEEE exponent 0; the value is exact in a double.
    const double mantissa = (negative ? -2.0 : 1.0) + static_cast<double>(fraction) / 8388608.0;
    return static_cast<float>(std::ldexp(mantissa, -127));
  }
  const std::uint32_t field = ((word & 0xFF000000u) + 0x7F000000u) >> 1;
  std::uint32_t bits = negative ? ((field - fraction + 0x800000u) | 0x80000000u) : (field | fraction);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
