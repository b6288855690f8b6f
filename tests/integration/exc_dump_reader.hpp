// The processor exception record as a host reads it from board memory: the dump area at
// 0x00700000 (header, the 15-word register frame, the exception text, the stack copy) and
// the configuration words of the last exception (id 0x244, frame 0x290, FXSAVE image
// 0x2CC, instruction pointer 0x410). Every address in the header is checked against the
// area before it is followed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace excdump {

struct Frame {
  std::uint32_t ebx, ecx, edx, esi, edi, ebp, eax, ds, es, orig_eax, eip, cs, eflags, esp, ss;
};

struct Dump {
  Frame frame{};
  std::string text;
  std::vector<std::uint8_t> stack;
  std::uint32_t stack_address = 0;
};

struct LastException {
  std::uint32_t id = 0;
  std::uint32_t ip = 0;
  Frame frame{};
  std::array<double, 8> x87{};  // the converted register slots of the FXSAVE copy
  std::uint32_t mxcsr = 0;
};

// Memory: any type with std::uint32_t read32(std::uint32_t board_address) const.
template <class Memory>
class Reader {
 public:
  static constexpr std::uint32_t kArea = 0x00700000u, kAreaSize = 0x8000u;
  static constexpr std::uint32_t kCfg = 0x07FF0000u;

  explicit Reader(const Memory& m) : m_(m) {}

  // Empty while the area holds no dump (cleared at start) or one that does not fit it.
  std::optional<Dump> dump() const {
    const std::uint32_t regs = m_.read32(kArea), regs_size = m_.read32(kArea + 4);
    const std::uint32_t stack = m_.read32(kArea + 8), stack_size = m_.read32(kArea + 12);
    const std::uint32_t text = m_.read32(kArea + 16), text_size = m_.read32(kArea + 20);
    if (regs != kArea + 0x20 || regs_size != 60 || stack != kArea + 0x200 || stack_size > 8192 ||
        text != kArea + 0x100 || text_size == 0 || text_size > 224)
      return std::nullopt;
    Dump d;
    d.frame = frame(regs);
    d.stack_address = stack;
    for (std::uint32_t i = 0; i < stack_size; ++i) d.stack.push_back(byte(stack + i));
    for (std::uint32_t i = 0; i + 1 < text_size; ++i) d.text.push_back(static_cast<char>(byte(text + i)));
    if (byte(text + text_size - 1) != 0) return std::nullopt;
    return d;
  }

  LastException last() const {
    LastException e;
    e.id = m_.read32(kCfg + 0x244);
    e.ip = m_.read32(kCfg + 0x410);
    e.frame = frame(kCfg + 0x290);
    const std::uint32_t fx = kCfg + 0x2CC;
    e.mxcsr = m_.read32(fx + 24);
    for (int i = 0; i < 8; ++i) {
      std::uint64_t bits = m_.read32(fx + 32 + 16 * i) | static_cast<std::uint64_t>(m_.read32(fx + 36 + 16 * i)) << 32;
      __builtin_memcpy(&e.x87[i], &bits, sizeof bits);
    }
    return e;
  }

 private:
  Frame frame(std::uint32_t at) const {
    std::uint32_t w[15];
    for (int i = 0; i < 15; ++i) w[i] = m_.read32(at + 4 * i);
    return Frame{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14]};
  }
  std::uint8_t byte(std::uint32_t at) const {
    return static_cast<std::uint8_t>(m_.read32(at & ~3u) >> (8 * (at & 3u)));
  }

  const Memory& m_;
};

}  // namespace excdump
