// zprxpbcfg: writes the custom bus configuration of a board image into the image file: the
// entries of xpb_slot_custom_board_info (which board type and number sits in which slot, and
// whether it may or must be virtual), found through the executable's symbol table.
//
//   zprxpbcfg IMAGE --list
//   zprxpbcfg IMAGE --clear
//   zprxpbcfg IMAGE --add TYPE:NUMBER:SLOT:MODE ...   (MODE real, virtual or either; TYPE a
//                                                     board name such as VT6501 or its index)
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zpr/board_frame.hpp"
#include "zpr/tool_options.hpp"

namespace {

// The block's first word tells whether custom entries are in force (kMarker) or not (kAsBuilt is
// what --clear writes); its last word has to be kEnd.
constexpr std::uint32_t kMarker = 0x626C6121u, kAsBuilt = 0x11111111u, kEnd = 0x88888888u;
// 203 words are the marker, the count, 200 entries and the end word.
constexpr int kWords = 203, kEntries = 200;

// The board types by index, as the board library numbers them.
const char* const kTypes[] = {
    "unknown", "VT6411", "VT6201", "VT6301",  "VT6211", "VT6202", "VT6401", "VT6221", "VT6412", "VT6212", "VT6241",
    "VT6441",  "VT6203", "VT6461", "VT6430S", "VT6430", "VT6420", "VT6501", "VT6511", "VT6213", "VT6251", "VT6242",
    "VT6402",  "VT6302", "VT6403", "VT6442",  "VT6521", "VT6450", "VT6471", "VT6230", "VT6421", "VT6472", "VT6473",
    "VT6231",  "VT6204", "VT6222", "VT6522",  "VT6474", "VT6475", "VT6523", "VT6404", "VT583"};
// A name's position is the number stored in the image, so an insertion in the middle would change
// what existing entries mean. VT6501 is 17 and VT6230 is 29.
constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];
// Indexed by an entry's top two bits. The fourth name is there for listing only; entry_of accepts
// the first three.
const char* const kModes[] = {"real", "virtual", "either", "invalid"};

// File offset of a board address inside a loaded segment with file contents.
std::optional<std::uint64_t> file_offset(const std::string& image, std::uint32_t address, std::uint32_t size) {
  std::ifstream in(image, std::ios::binary);
  Elf64_Ehdr eh{};
  // The entry size has to match because the loop below steps through the program headers by sizeof
  // ph.
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return std::nullopt;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * sizeof ph));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return std::nullopt;
    // The end is computed in 64 bits so that an address near 4 GiB cannot wrap. The bound is
    // p_filesz, since zero-initialised memory behind it has no bytes in the file. With a segment
    // at 0x10000 stored at 0x2000, address 0x10400 gives offset 0x2400.
    if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address + std::uint64_t{size} <= ph.p_vaddr + ph.p_filesz)
      return ph.p_offset + (address - ph.p_vaddr);
  }
  return std::nullopt;
}

// A name is tried first, then a number in C notation, so VT6230, 29 and 0x1D are the same type.
// Index 0, "unknown", is refused either way.
std::optional<int> type_of(const std::string& text) {
  for (int t = 1; t < kTypeCount; ++t)
    if (text == kTypes[t]) return t;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (!text.empty() && *end == 0 && v >= 1 && v < kTypeCount) return static_cast<int>(v);
  return std::nullopt;
}

// TYPE:NUMBER:SLOT:MODE into an entry word.
std::optional<std::uint32_t> entry_of(const std::string& spec, std::string& why) {
  std::vector<std::string> parts;
  std::stringstream ss(spec);
  for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
  // The comma expression stores the reason and then yields the empty result; the other refusals
  // here do the same.
  if (parts.size() != 4) return why = "expected TYPE:NUMBER:SLOT:MODE", std::nullopt;
  auto type = type_of(parts[0]);
  if (!type) return why = "unknown board type '" + parts[0] + "'", std::nullopt;
  char* end = nullptr;
  long number = std::strtol(parts[1].c_str(), &end, 10);
  if (parts[1].empty() || *end || number < 1 || number > 16) return why = "board number must be 1 to 16", std::nullopt;
  long slot = std::strtol(parts[2].c_str(), &end, 10);
  // The test for an empty part matters: strtol turns "" into 0, which would pass as a slot. The
  // test of *end refuses trailing characters such as "2x".
  if (parts[2].empty() || *end || slot < 0 || slot > 15) return why = "slot must be 0 to 15", std::nullopt;
  int mode = -1;
  for (int m = 0; m < 3; ++m)
    if (parts[3] == kModes[m]) mode = m;
  if (mode < 0) return why = "mode must be real, virtual or either", std::nullopt;
  // Mode in bits 30 and 31, type from bit 8, number from bit 4, slot in bits 0 to 3. The number is
  // stored less one so that 16 fits into four bits. VT6501:2:2:real gives 0x1112, and
  // 29:2:5:virtual gives 0x40001D15.
  return static_cast<std::uint32_t>(mode) << 30 | static_cast<std::uint32_t>(*type) << 8 |
         static_cast<std::uint32_t>(number - 1) << 4 | static_cast<std::uint32_t>(slot);
}

int usage() {
  std::cerr << "usage: zprxpbcfg IMAGE --list | --clear | --add TYPE:NUMBER:SLOT:MODE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A negative result means that neither help nor version was asked for and the run goes on.
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprxpbcfg", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  if (argc < 3) return usage();
  std::string image = argv[1], command = argv[2];
  // The command line is checked whole before the image is touched.
  if ((command == "--list" || command == "--clear") ? argc != 3 : command != "--add" || argc < 4) return usage();
  auto address = zpr::imageSymbol(image, "xpb_slot_custom_board_info");
  if (!address) {
    std::cerr << "zprxpbcfg: " << image << " holds no custom bus configuration block\n";
    return 1;
  }
  auto offset = file_offset(image, *address, kWords * 4);
  if (!offset) {
    std::cerr << "zprxpbcfg: the configuration block of " << image << " is not in the file\n";
    return 1;
  }
  // Opening for both reading and writing keeps the contents; output alone would truncate the
  // image.
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  std::uint32_t block[kWords];
  f.seekg(static_cast<std::streamoff>(*offset));
  // The end word shows that a block of the expected length lies at this offset before anything is
  // changed.
  if (!f.read(reinterpret_cast<char*>(block), sizeof block) || block[kWords - 1] != kEnd) {
    std::cerr << "zprxpbcfg: " << image << ": the configuration block does not read back\n";
    return 1;
  }
  if (command == "--list") {
    if (block[0] != kMarker) {
      std::cout << "no custom configuration\n";
      return 0;
    }
    // The count comes from the file, so the loop is also bounded by the block's capacity.
    for (std::uint32_t i = 0; i < block[1] && i < kEntries; ++i) {
      std::uint32_t w = block[2 + i];
      unsigned type = w >> 8 & 0xFFu;
      // The type field has eight bits and can exceed the table, which prints as "?".
      std::cout << "[" << i << "] " << (type < kTypeCount ? kTypes[type] : "?") << ":" << ((w >> 4 & 0xFu) + 1) << ":"
                << (w & 0xFu) << ":" << kModes[w >> 30] << "\n";
    }
    return 0;
  }
  if (command == "--clear") {
    block[0] = kAsBuilt;
    // Stops before the last word: without its end word the block would be refused on the next run.
    for (int i = 1; i < kWords - 1; ++i) block[i] = 0;
  } else if (command == "--add") {
    if (argc < 4) return usage();
    // Entries are appended to a custom configuration already there; without the marker the count
    // word is ignored and filling starts at 0.
    std::uint32_t count = block[0] == kMarker ? block[1] : 0;
    // Everything is changed in memory first, so a bad specification or a full block returns with
    // the file as it was, even if earlier arguments were good.
    for (int a = 3; a < argc; ++a) {
      std::string why;
      auto w = entry_of(argv[a], why);
      if (!w) {
        std::cerr << "zprxpbcfg: " << argv[a] << ": " << why << "\n";
        return 2;
      }
      if (count >= kEntries) {
        std::cerr << "zprxpbcfg: the block holds " << kEntries << " entries at most\n";
        return 1;
      }
      // Entries start at word 2; the 200th lands in word 201, just before the end word.
      block[2 + count++] = *w;
    }
    block[0] = kMarker;
    block[1] = count;
  } else {
    return usage();
  }
  // Needed besides the position itself: a file stream must be repositioned between reading and
  // writing.
  f.seekp(static_cast<std::streamoff>(*offset));
  // The flush brings a failed write to light here, while it can still be reported.
  if (!f.write(reinterpret_cast<const char*>(block), sizeof block) || !f.flush()) {
    std::cerr << "zprxpbcfg: cannot write " << image << "\n";
    return 1;
  }
  return 0;
}
