/*
 * Finds a model variable by its path in a TRZ image held in memory and fills in where and how to
 * record it. load reads the whole file and keeps the offsets of its tables; find walks down from
 * the root node, one path part a level, using those offsets as limits. load must have succeeded
 * before find is called, since find reads the root straight away.
 */
#include "trz.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace zprdaq {
namespace {

constexpr std::uint32_t kMagic = 0x315A5254u;  // "TRZ1"
constexpr std::uint32_t kLastWithoutSampling = 0x01000001u;
constexpr std::uint32_t kNode = 20, kCountMask = 0x7FFFFFu;

// "a//b/c" gives "a/b" and "c". An empty path gives one empty part, so the result has at least one
// element.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') {
      parts.back() += path[i];
    } else if (i + 1 < path.size() && path[i + 1] == '/') {
      parts.back() += '/';
      ++i;
    } else {
      parts.emplace_back();
    }
  }
  return parts;
}

// The TRZ's value types as the board's evaluator numbers them (0 "Float" is a double).
std::uint32_t board_type(std::uint32_t code) {
  // Only even codes are listed because find clears the pointer bit first; a result of 0 makes it
  // refuse the variable.
  switch (code) {
    case 2: return 9;
    case 0:
    case 4: return 10;
    case 6: return 6;
    case 8: return 2;
    case 10: return 4;
    case 14: return 1;
    case 16: return 3;
    case 18: return 5;
    default: return 0;
  }
}

}  // namespace

std::string Trz::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  image_.assign(std::istreambuf_iterator<char>(in), {});
  std::uint32_t w[6] = {};
  if (image_.size() < sizeof w) return path + " is not a TRZ image";
  std::memcpy(w, image_.data(), sizeof w);
  if (w[0] != kMagic) return path + " is not a TRZ image";
  // Newer headers have one more word ahead of the table offsets, which moves them from words 2 to
  // 4 to words 3 to 5.
  const bool old = w[1] <= kLastWithoutSampling;
  nodes_ = old ? w[2] : w[3];
  strings_ = old ? w[3] : w[4];
  arrays_ = old ? w[4] : w[5];
  // The tables must start after the 24 header bytes, and the node table needs room for at least
  // the root's 20-byte record.
  if (!(24 <= nodes_ && nodes_ + kNode <= strings_ && strings_ <= arrays_ && arrays_ <= image_.size()))
    return path + ": its tables are out of order";
  return {};
}

std::string Trz::find(const std::string& path, Signal& out) const {
  auto word = [&](std::uint32_t at) {
    std::uint32_t v;
    std::memcpy(&v, image_.data() + at, 4);
    return v;
  };
  // An offset at or beyond arrays_, or a string with no terminator before it, reads as an empty
  // name.
  auto name = [&](std::uint32_t off) -> std::string {
    const std::uint32_t at = strings_ + off;
    if (at >= arrays_) return {};
    const char* begin = reinterpret_cast<const char*>(image_.data() + at);
    const void* end = std::memchr(begin, 0, arrays_ - at);
    return end ? std::string(begin, static_cast<const char*>(end)) : std::string();
  };
  std::uint32_t node = nodes_;  // the root
  const std::vector<std::string> parts = split(path);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    // The top byte is 0 for a group, whose low 23 bits count its children, and the type code plus
    // 1 for an element.
    const std::uint32_t info = word(node + 4);
    if ((info >> 24) != 0) return "not a group on the way to " + path;
    const std::uint32_t count = info & kCountMask, first = word(node + 8);
    bool found = false;
    for (std::uint32_t i = 0; i < count && !found; ++i) {
      const std::uint32_t at = first + kNode * i;
      // A child must be a whole record on the table's 20-byte grid: with nodes_ at 24, offset 44
      // fits and offset 50 does not (26 % 20 is 6).
      if (at < nodes_ || at + kNode > strings_ || (at - nodes_) % kNode) return "a damaged node table";
      const bool group = (word(at + 4) >> 24) == 0, last = p + 1 == parts.size();
      // A group and an element may share a name: the path's last part wants the element.
      if (name(word(at)) == parts[p] && group != last) {
        node = at;
        found = true;
      }
    }
    if (!found) return "no variable " + path;
  }
  const std::uint32_t info = word(node + 4);
  if (info & (1u << 23)) return path + " is an array";
  // The last part matched an element, so the top byte is at least 1 and the subtraction cannot
  // wrap. A top byte of 3 gives code 2, a plain f32; 4 gives code 3, a pointer to f32.
  const std::uint32_t code = (info >> 24) - 1, type = board_type(code & ~1u);
  if (!type) return path + " has a type zprdaq cannot record";
  out.type = type;
  out.address = word(node + 8);
  out.levels = code & 1;
  out.offset = word(node + 12);
  // Without a pointer the offset can be added at once: address 0x1000 with offset 8 becomes 0x1008
  // with offset 0.
  if (!out.levels) out.address += out.offset, out.offset = 0;
  return {};
}

}  // namespace zprdaq
