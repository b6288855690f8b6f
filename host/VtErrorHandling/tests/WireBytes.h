// Building and patching big-endian byte images in tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline void be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
inline void be64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
inline void wireString(Bytes& b, const std::string& s) {
  be32(b, static_cast<std::uint32_t>(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
inline std::uint32_t read32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline void patch32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// Prefixes a record with its raw-block size word.
inline Bytes rawBlock(const Bytes& record) {
  Bytes out;
  out.reserve(record.size() + 4);  // also keeps GCC 12 -O3 from a false -Wstringop-overread
  be32(out, static_cast<std::uint32_t>(record.size() + 4));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}
// Takes over a block handed out by serialize (released with free).
inline Bytes takeBlock(unsigned char* raw) {
  if (!raw) return {};
  const std::uint32_t n =
      (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
  Bytes out(raw, raw + n);
  std::free(raw);
  return out;
}
