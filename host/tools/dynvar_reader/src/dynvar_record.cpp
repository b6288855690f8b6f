/*
 * Turns the raw bytes of one board record into host integers and strings; only the words depend on
 * the board's byte order.
 */
#include "zpr/dynvar_record.hpp"

#include <algorithm>

namespace zpr {
namespace {

std::uint32_t word(std::span<const std::byte, kDynamicVariableRecordSize> b, std::size_t at, BoardByteOrder order) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The most significant byte is shifted in first, whatever the host's order: for Little, C8 B3
    // A2 01 is read from index 3 down and gives 0x01A2B3C8.
    std::size_t k = order == BoardByteOrder::Little ? 3 - i : i;
    v = (v << 8) | std::to_integer<std::uint32_t>(b[at + k]);
  }
  return v;
}

std::string text(std::span<const std::byte, kDynamicVariableRecordSize> b, std::size_t at, std::size_t field) {
  auto first = b.begin() + static_cast<std::ptrdiff_t>(at);
  // The search leaves out the field's last byte, so an unterminated 256-byte field gives 255
  // characters.
  auto last = first + static_cast<std::ptrdiff_t>(field - 1);
  auto end = std::find(first, last, std::byte{0});
  std::string out;
  out.reserve(static_cast<std::size_t>(end - first));
  for (auto it = first; it != end; ++it) out.push_back(static_cast<char>(*it));
  return out;
}

}  // namespace

DynamicVariableRecord parseDynamicVariableRecord(std::span<const std::byte, kDynamicVariableRecordSize> bytes,
                                                 BoardByteOrder order) {
  DynamicVariableRecord r;
  r.dataType = word(bytes, 0, order);
  r.valueAddress = word(bytes, 4, order);
  r.flags = word(bytes, 8, order);
  // The text fields adjoin: 24 + 256 = 280, 280 + 512 = 792, 792 + 512 = 1304.
  r.name = text(bytes, 24, 256);
  r.description = text(bytes, 280, 512);
  r.pathName = text(bytes, 792, 512);
  r.sequenceName = text(bytes, 1304, 256);
  return r;
}

}  // namespace zpr
