// zprmpopt: the optional-member section of a board's configuration block, which tells a
// multiprocessor application which of its optional processors are present.
//
//   zprmpopt BOARD --present 1,1,0 [--offset 0x7100] [--version 1.0.0]
//   zprmpopt BOARD --show
//
// --present writes the presence array (one word per processor, non-zero: present) at the
// offset inside the configuration block, the version, both valid words, the host's last,
// so that a board never applies a half-written section. Exit status 0, 1 when the board
// is not running or the section does not fit, 2 for bad arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "zpr/tool_options.hpp"

namespace {

constexpr std::uint32_t kConfigBase = 0x07FF0000u, kConfigSize = 0x10000u;
// The field offsets below count from kSection, but the value stored in the kOffs field counts from
// kConfigBase. With the default 0x7100 the array lies at 0x07FF7100.
constexpr std::uint32_t kSection = kConfigBase + 0x7000u;
constexpr std::uint32_t kVersionHigh = 0x04, kVersionLow = 0x08, kOffs = 0x0C, kSize = 0x10, kRtpValid = 0x18,
                        kHostReserved = 0x1C, kHostValid = 0x20, kRtpReserved = 0x14;
constexpr std::uint32_t kRtpValidWord = 0xDCE7A56Bu, kHostValidWord = 0xB5ECF013u;

int usage() {
  std::cerr << "usage: zprmpopt BOARD --present 1,1,0 [--offset 0x7100] [--version MAJOR.MINOR.SUB] | --show\n";
  return 2;
}

// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. On failure
// *out keeps its old value.
bool parse_number(const std::string& s, std::uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Appends to *out and does not clear it, so a repeated --present makes one longer list. An empty
// item, as in "1,,0", fails in parse_number, and an empty string gives no item and fails at the
// end.
bool parse_list(const std::string& s, char sep, std::vector<std::uint32_t>* out) {
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) {
    std::uint32_t v;
    if (!parse_number(item, &v)) return false;
    out->push_back(v);
  }
  return !out->empty();
}

// Prints the raw fields whether or not the valid words are set, so a section that was never
// written is shown as it stands.
int show(const zpr::BoardMemory& m) {
  auto w = [&](std::uint32_t off) { return m.read32(kSection + off); };
  std::printf("version 0x%08X 0x%08X\noffset 0x%X\nentries %u\nboard valid %s\nhost valid %s\n", w(kVersionHigh),
              w(kVersionLow), w(kOffs), w(kSize), w(kRtpValid) == kRtpValidWord ? "yes" : "no",
              w(kHostValid) == kHostValidWord ? "yes (not applied yet)" : "no");
  // Offset and size come from board memory and may hold anything, so the array is read only if it
  // lies inside the block. Dividing the room by 4 avoids an overflow in size * 4: at 0x7100 there
  // is room for 0x8F00 / 4 = 9152 entries.
  const std::uint32_t offs = w(kOffs), size = w(kSize);
  if (offs % 4 == 0 && offs < kConfigSize && size <= (kConfigSize - offs) / 4)
    for (std::uint32_t i = 0; i < size; ++i)
      std::printf("processor %u %s\n", i, m.read32(kConfigBase + offs + 4 * i) ? "present" : "absent");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprmpopt", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  if (argc < 3) return usage();
  const std::string board = argv[1];
  bool show_only = false;
  std::vector<std::uint32_t> present, version = {1, 0, 0};
  std::uint32_t offset = 0x7100;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that stands last without its value matches no branch below and ends in the usage.
    const bool has_value = i + 1 < argc;
    if (a == "--show") {
      show_only = true;
    } else if (a == "--present" && has_value) {
      if (!parse_list(argv[++i], ',', &present)) return usage();
    } else if (a == "--offset" && has_value) {
      if (!parse_number(argv[++i], &offset)) return usage();
    } else if (a == "--version" && has_value) {
      // The default 1.0.0 has to go first, since parse_list appends and the count would otherwise
      // be 6.
      version.clear();
      if (!parse_list(argv[++i], '.', &version) || version.size() != 3) return usage();
      // Each part gets eight bits of the version word, so 256 would spill into its neighbour.
      for (std::uint32_t v : version)
        if (v > 255) return usage();
    } else {
      return usage();
    }
  }
  // True when both --show and a list are given and when neither is: exactly one of them is
  // required.
  if (show_only == !present.empty()) return usage();
  // 0x7024 is the first word behind the section, whose last field is at 0x20. The test against the
  // block size comes before the subtraction, which would wrap around for a larger offset.
  if (offset % 4 || offset < 0x7024 || offset >= kConfigSize || present.size() > (kConfigSize - offset) / 4) {
    std::cerr << "zprmpopt: " << present.size() << " entries at 0x" << std::hex << offset
              << " do not fit in the configuration block behind the section\n";
    return 1;
  }
  try {
    auto entry = zpr::BoardDirectory().find(board);
    if (!entry) {
      std::cerr << "zprmpopt: no running board " << board << "\n";
      return 1;
    }
    zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
    // Returns before the first write, so --show leaves the section untouched.
    if (show_only) return show(m);
    m.storeRelease32(kSection + kHostValid, 0);  // not valid while it is written
    for (std::size_t i = 0; i < present.size(); ++i) m.write32(kConfigBase + offset + 4 * std::uint32_t(i), present[i]);
    // Version 1.0.0 becomes 0x0100000F: major, minor and sub from the top byte down, with 15 in
    // the lowest.
    m.write32(kSection + kVersionHigh, version[0] << 24 | version[1] << 16 | version[2] << 8 | 15u);
    m.write32(kSection + kVersionLow, 0);
    m.write32(kSection + kOffs, offset);
    m.write32(kSection + kSize, static_cast<std::uint32_t>(present.size()));
    m.write32(kSection + kRtpReserved, 0);
    m.write32(kSection + kHostReserved, 0);
    m.write32(kSection + kRtpValid, kRtpValidWord);
    // The release store makes the writes above visible to a reader that loads this word with
    // acquire order and finds it valid. A plain write could become visible ahead of the array or
    // the size.
    m.storeRelease32(kSection + kHostValid, kHostValidWord);
  } catch (const std::exception& e) {
    std::cerr << "zprmpopt: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
