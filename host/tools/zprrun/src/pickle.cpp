/*
 * Builds pickle protocol 2 bytes by hand, for one text or for None.
 */
#include "pickle.hpp"

namespace zprrun {

std::vector<std::uint8_t> pickleText(const std::string& text) {
  std::vector<std::uint8_t> p = {0x80, 0x02, 'X'};  // PROTO 2, BINUNICODE
  const auto n = static_cast<std::uint32_t>(text.size());
  // The byte count goes low byte first: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  p.insert(p.end(), text.begin(), text.end());
  p.insert(p.end(), {'q', 0x00, '.'});  // BINPUT 0, STOP
  return p;
}

std::vector<std::uint8_t> pickleNone() { return {0x80, 0x02, 'N', '.'}; }

}  // namespace zprrun
