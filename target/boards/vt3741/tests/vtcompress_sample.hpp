// A deterministic stand-in for an FPGA configuration bitstream: a sync header, then frames
// of 101 big-endian words, most empty, many sparse (routing and logic bits), some dense
// (memory contents), and some repeating a recent frame with a few words changed.
#ifndef ZPR_VTCOMPRESS_SAMPLE_HPP
#define ZPR_VTCOMPRESS_SAMPLE_HPP

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vtcompress_sample {

inline std::vector<uint8_t> bitstream(std::size_t size, uint32_t seed = 3741) {
  constexpr std::size_t kFrame = 101 * 4;
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size + kFrame);
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0x00, 0x80, 0x01}) out.push_back(b);
  auto word = [&](uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
  };
  while (out.size() < size) {
    const std::size_t frameStart = out.size();
    const unsigned kind = rng() % 100;
    if (kind < 45) {
      for (int i = 0; i < 101; ++i) word(0);
    } else if (kind < 75) {
      for (int i = 0; i < 101; ++i) word(rng() % 4 ? 0 : (1u << (rng() % 32)) | (rng() % 3 ? 0 : 1u << (rng() % 32)));
    } else if (kind < 85) {
      for (int i = 0; i < 101; ++i) word(static_cast<uint32_t>(rng()));
    } else if (frameStart >= 12 + 40 * kFrame) {
      const std::size_t from = frameStart - kFrame * (1 + rng() % 40);
      for (std::size_t i = 0; i < kFrame; ++i) out.push_back(out[from + i]);
      for (int edits = rng() % 4; edits > 0; --edits) out[frameStart + (rng() % kFrame)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else {
      for (int i = 0; i < 101; ++i) word(0);
    }
  }
  out.resize(size);
  return out;
}

}  // namespace vtcompress_sample

#endif
