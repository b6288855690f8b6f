// zprflash: the flash of a board that keeps it in a file, found through the board's
// directory entry or given as a file of the VT3615's geometry.
//
//   zprflash BOARD|--file PATH list
//   zprflash BOARD|--file PATH format
//   zprflash BOARD|--file PATH erase ADDRESS [BYTES]
//
// list prints one line per block: address, state, and for a block in use its tag, slot,
// sub-slot, sequence/count, previous and next; a flash that holds only zeros (never
// formatted) is said to be so instead. format leaves every block free (all ones, word 9
// "vali"); erase sets the blocks the range touches to all ones: one block is left as an
// interrupted erase, which the board's next start-up finishes; of more blocks each is
// marked free as well, since the start-up finishes only one interrupted erase. Exit status
// 0, 1 when the flash cannot be opened or the range lies outside it, 2 for bad arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "zpr/board_directory.hpp"
#include "zpr/flash_file.hpp"
#include "zpr/tool_options.hpp"

namespace {

constexpr std::uint32_t kBase = 0x18000000u, kSize = 0x01000000u, kBlock = 0x00040000u;
constexpr std::uint32_t kNone = 0xFFFFFFFFu, kValid = 0x76616C69u, kReleasing = 0x32202421u;

int usage() {
  std::cerr << "usage: zprflash BOARD|--file PATH list | format | erase ADDRESS [BYTES]\n";
  return 2;
}

std::optional<std::uint32_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFull || s[0] == '-') return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string tagText(std::uint32_t tag) {
  std::string t;
  for (int i = 3; i >= 0; --i) {
    char c = static_cast<char>(tag >> (8 * i));
    t += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return t;
}

bool knownTag(std::uint32_t tag) {
  for (const char* t : {"APPL", "PARA", "HEAD", "DATA", "NVDA", "CUST"})
    if (tagText(tag) == t) return true;
  return false;
}

// The states of a block by its words 0 and 9.
const char* state(std::uint32_t tag, std::uint32_t valid) {
  if (valid == kReleasing) return "releasing";
  if (tag == kNone) return valid == kValid ? "free" : valid == kNone ? "erased, not marked free" : "damaged";
  if (!knownTag(tag)) return "damaged";
  return valid == kValid ? "in use" : valid == kNone ? "header incomplete" : "damaged";
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

std::string signedSlot(std::uint32_t v) { return v == kNone ? "-" : std::to_string(v); }

bool onlyZeros(const zpr::FlashFile& f) {
  std::uint32_t w[1024];
  for (std::uint64_t at = f.base(); at < std::uint64_t{f.base()} + f.size(); at += sizeof w) {
    f.read(static_cast<std::uint32_t>(at), w);
    for (std::uint32_t v : w)
      if (v) return false;
  }
  return true;
}

void list(const zpr::FlashFile& f) {
  if (onlyZeros(f)) {
    std::cout << "the flash holds only zeros: no block header, never formatted (format clears it)\n";
    return;
  }
  std::uint32_t h[10];
  for (std::uint64_t at = f.base(); at < std::uint64_t{f.base()} + f.size(); at += f.block()) {
    const auto a = static_cast<std::uint32_t>(at);
    f.read(a, h);
    std::cout << hex(a) << " " << state(h[0], h[9]);
    if (h[0] != kNone)
      std::cout << " " << tagText(h[0]) << " slot " << signedSlot(h[1]) << " sub " << signedSlot(h[2]) << " seq "
                << h[3] << "/" << h[4] << " prev " << hex(h[5]) << " next " << hex(h[6]);
    std::cout << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprflash", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  if (argc < 3) return usage();
  int i = 1;
  std::string file;
  std::uint32_t base = kBase, size = kSize, block = kBlock;
  if (std::string(argv[i]) == "--file") {
    if (argc < 4) return usage();
    file = argv[++i];
  } else {
    auto entry = zpr::BoardDirectory().find(argv[i]);
    if (!entry || !zpr::BoardDirectory::isAlive(*entry)) {
      std::cerr << "zprflash: no running board " << argv[i] << "\n";
      return 1;
    }
    if (entry->flashFile.empty()) {
      std::cerr << "zprflash: board " << argv[i] << " keeps no flash in a file\n";
      return 1;
    }
    file = entry->flashFile.string(), base = entry->flashBase, size = entry->flashSize, block = entry->flashBlock;
  }
  const std::string command = argv[++i];
  try {
    zpr::FlashFile flash(file, base, size, block);
    if (command == "list" && i + 1 == argc) {
      list(flash);
      return 0;
    }
    if (command == "format" && i + 1 == argc) {
      flash.format();
      return 0;
    }
    if (command == "erase" && (i + 2 == argc || i + 3 == argc)) {
      auto address = number(argv[i + 1]);
      auto bytes = i + 3 == argc ? number(argv[i + 2]) : std::optional<std::uint32_t>(4);
      if (!address || !bytes) return usage();
      if (!flash.erase(*address, *bytes)) {
        std::cerr << "zprflash: " << hex(*address) << " + " << *bytes << " lies outside the flash\n";
        return 1;
      }
      const std::uint32_t first = (*address - flash.base()) / flash.block();
      const std::uint32_t last = *bytes ? (*address - flash.base() + *bytes - 1) / flash.block() : first;
      if (last > first) {
        const std::uint32_t mark[1] = {kValid};
        for (std::uint32_t b = first; b <= last; ++b) flash.program(flash.base() + b * flash.block() + 36, mark);
        std::cout << (last - first + 1) << " blocks erased and marked free\n";
      }
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "zprflash: " << e.what() << "\n";
    return 1;
  }
}
