/*
 * Turns the bytes of a BMP file into a size, a colour table and top-down rows without padding. The
 * header fields are checked first, because the table's place and the row layout are derived from
 * them. Input that fails a check gives nullopt, never a partly filled bitmap.
 */
#include "Dib.hpp"

#include <cstring>

namespace guidepost {

namespace {

template <typename T>
bool read(std::span<const std::uint8_t> bytes, std::size_t offset, T& out) {
  // The offset is compared first, so that the subtraction cannot wrap below zero.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

}  // namespace

std::optional<Dib> parseDib(std::span<const std::uint8_t> file) {
  std::uint32_t bitsOffset, headerSize, compression, used;
  std::int32_t width, height;
  std::uint16_t planes, bpp;
  if (file.size() < 14 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  if (!read(file, 10, bitsOffset) || !read(file, 14, headerSize) || headerSize < 40 || !read(file, 18, width) ||
      !read(file, 22, height) || !read(file, 26, planes) || !read(file, 28, bpp) || !read(file, 30, compression) ||
      !read(file, 46, used))
    return std::nullopt;
  if (planes != 1 || bpp != 8 || compression != 0 || width <= 0 || height == 0 || height == INT32_MIN ||
      width > 32768 || height > 32768 || height < -32768 || used > 256)
    return std::nullopt;
  const bool bottomUp = height > 0;
  Dib dib;
  dib.width = width;
  dib.height = bottomUp ? height : -height;
  // A count of 0 means the full 256 entries; with fewer, the rest of the table stays black.
  const std::size_t entries = used ? used : 256;
  const std::size_t tableAt = 14 + std::size_t{headerSize};
  if (tableAt + entries * 4 > file.size()) return std::nullopt;
  for (std::size_t i = 0; i < entries; ++i) {
    const auto* q = file.data() + tableAt + i * 4;  // blue, green, red, reserved
    dib.table[i] = {q[2], q[1], q[0]};
  }
  // File rows are padded to a multiple of 4 bytes: a width of 5 gives a stride of 8.
  const std::size_t stride = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
  const std::size_t rows = static_cast<std::size_t>(dib.height);
  if (bitsOffset > file.size() || (file.size() - bitsOffset) / stride < rows) return std::nullopt;
  dib.indices.resize(static_cast<std::size_t>(width) * rows);
  for (std::size_t y = 0; y < rows; ++y) {
    const std::size_t source = bottomUp ? rows - 1 - y : y;
    std::memcpy(dib.indices.data() + y * width, file.data() + bitsOffset + source * stride, width);
  }
  return dib;
}

}  // namespace guidepost
