// A reader of a VT3615 flight recorder's flash contents as the host sees them: the HEAD
// block's configuration header of a recorder slot, its variable table, and the 8-byte
// records of its DATA chain up to the first erased record of each block, with the time of
// each value rebuilt from the time base records (50 ns ticks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flrecdecode {

constexpr std::uint32_t kBase = 0x18000000u, kBlock = 0x40000u, kBlocks = 64;
constexpr std::uint32_t kErased = 0xFFFFFFFFu;

// Reads count words from a flash address; false when it could not.
using Reader = std::function<bool(std::uint32_t address, std::uint32_t count, std::uint32_t* out)>;

struct Variable {
  unsigned id = 0, type = 0;
  std::string name;
};

struct Record {
  std::uint32_t block = 0, offset = 0;  // where it stands
  unsigned kind = 0;
  std::uint32_t w0 = 0, w1 = 0;
  std::uint64_t ticks = 0;  // values: since the initialisation
};

struct Stream {
  bool found = false;
  std::uint32_t mode = 0, firstData = 0;
  std::vector<Variable> variables;
  std::vector<Record> records;
  std::vector<std::uint32_t> blocks;  // DATA blocks in chain order
  std::string error;
};

inline Stream decode(const Reader& read, unsigned slot = 4) {
  Stream s;
  std::uint32_t head = 0, w = 0;
  for (std::uint32_t i = 0; i < kBlocks && !head; ++i)
    if (read(kBase + i * kBlock, 1, &w) && w == 0x48454144u) head = kBase + i * kBlock;
  if (!head) return s.error = "no HEAD block", s;
  std::uint32_t config[32];
  if (!read(head + 0x8000u * (slot + 1), 32, config) || config[0] != 0x486C5263u) return s.error = "no header", s;
  s.found = true;
  s.mode = config[7];
  s.firstData = config[2];
  if ((config[9] & 0xFFFF00u) > 0x010000u) return s.error = "unknown layout", s;
  for (std::uint32_t i = 0; i < 251; ++i) {
    std::uint32_t e[32];
    if (!read(config[1] + 128 * i, 32, e)) return s.error = "table unreadable", s;
    if ((e[1] >> 16) >= 0xFF00u) break;
    Variable v{(e[1] >> 16) & 0xFF, e[1] >> 24, {}};
    for (unsigned k = 6; k < 128; ++k) {
      const char c = static_cast<char>(e[k / 4] >> (24 - 8 * (k % 4)));
      if (!c) break;
      v.name += c;
    }
    s.variables.push_back(v);
  }
  std::uint64_t base = 0;
  for (std::uint32_t b = s.firstData; b != kErased && s.blocks.size() < kBlocks;) {
    s.blocks.push_back(b);
    std::vector<std::uint32_t> words((kBlock - 128) / 4);
    if (!read(b + 128, static_cast<std::uint32_t>(words.size()), words.data())) return s.error = "data unreadable", s;
    for (std::size_t i = 0; i + 1 < words.size() && words[i + 1] != kErased; i += 2) {
      Record r{b, static_cast<std::uint32_t>(128 + 4 * i), words[i + 1] >> 24, words[i], words[i + 1], 0};
      const std::uint32_t count = r.w1 & 0xFFFFFFu;
      if (r.kind == 0xFE) base = (std::uint64_t{r.w0} << 32) + std::uint64_t{count} * 256;
      else if (r.kind >= 1 && r.kind <= 250) r.ticks = base + std::uint64_t{count} * 128;
      s.records.push_back(r);
    }
    std::uint32_t next = 0;
    if (!read(b + 24, 1, &next)) return s.error = "header unreadable", s;
    b = next;
  }
  return s;
}

}  // namespace flrecdecode
