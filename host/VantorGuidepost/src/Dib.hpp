// A device-independent bitmap of 8 bits per pixel with its colour table, as a BMP file
// holds it: the rows top-down, one table index per pixel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace guidepost {

struct Rgb {
  std::uint8_t r, g, b;
};

struct Dib {
  int width = 0;
  int height = 0;
  std::array<Rgb, 256> table{};
  std::vector<std::uint8_t> indices;  // width * height, top row first

  Rgb at(int x, int y) const { return table[indices[static_cast<std::size_t>(y) * width + x]]; }
};

// Nothing for anything but an uncompressed 8-bit bitmap whose bytes are all there.
std::optional<Dib> parseDib(std::span<const std::uint8_t> file);

}  // namespace guidepost
