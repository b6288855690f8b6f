// Whole-text unsigned or signed numbers, decimal or with a 0x prefix, as the board
// directory and the board tools read them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace zpr {

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zpr
