// Address tables from a real linker map and a real ELF image, and from damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include "Vtcoml32.h"
#include "symbol_table.h"

namespace {

// Lets unique_ptr free handles through the C interface, as a caller would.
struct TableCloser {
  void operator()(VAR_addr_table* t) const { VAR_dispose_addr_table(t); }
};
using Table = std::unique_ptr<VAR_addr_table, TableCloser>;

// The fixture's own view of its addresses.
std::map<std::string, std::uint64_t> FixtureAddresses() {
  // Runs the fixture and parses its "name address" lines. If it can't be started the map stays
  // empty, which the caller's count of six catches.
  std::map<std::string, std::uint64_t> out;
  FILE* p = popen(VTCOML32_FIXTURE, "r");
  if (p == nullptr) return out;
  char name[128];
  void* address = nullptr;
  // The width 127 leaves room for the terminating NUL in name.
  while (std::fscanf(p, "%127s %p", name, &address) == 2) { out[name] = reinterpret_cast<std::uintptr_t>(address); }
  pclose(p);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file with the given bytes that lives as long as the object, so it has to stay in scope while
// its path is in use.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char pattern[] = "/tmp/vtcoml32_XXXXXX";
    const int fd = mkstemp(pattern);
    // mkstemp writes the real name into pattern, so the path is copied after the call.
    path_ = pattern;
    if (fd >= 0) {
      // A short write clears the path, so a later Open fails with an argument error instead of
      // testing a truncated file.
      if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) path_.clear();
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Checks the result code and takes ownership of the handle. A failed open leaves the handle null,
// so the returned Table is then empty.
Table Open(const std::string& path, int expected = VAR_OK) {
  VAR_addr_table* t = nullptr;
  EXPECT_EQ(VAR_init_addr_table(path.c_str(), &t), expected) << path;
  return Table(t);
}

// Compares three sources: the addresses the running program prints, its map file and its symbol
// table. They can agree only if the program runs at the addresses it was linked for.
TEST(Vtcoml32, MapFileAndSymbolTableAgreeWithTheRunningImage) {
  const auto expected = FixtureAddresses();
  ASSERT_EQ(expected.size(), 6u);
  const Table from_map = Open(VTCOML32_FIXTURE_MAP);
  const Table from_elf = Open(VTCOML32_FIXTURE);
  ASSERT_TRUE(from_map && from_elf);
  for (const auto& [name, address] : expected) {
    // The interface returns 32-bit addresses, so a fixture loaded higher could not be compared.
    ASSERT_LT(address, 0x100000000u) << name;
    std::uint32_t a = 0;
    EXPECT_EQ(VAR_get_addr(name.c_str(), &a, from_elf.get()), VAR_OK) << name;
    EXPECT_EQ(a, address) << name;
    if (name == "fixture_local") {
      // ld lists only global symbols in its map.
      EXPECT_EQ(VAR_get_addr(name.c_str(), &a, from_map.get()), VAR_ERR_NOT_FOUND);
      continue;
    }
    // Cleared so that the value found through the image can't pass for the map's.
    a = 0;
    EXPECT_EQ(VAR_get_addr(name.c_str(), &a, from_map.get()), VAR_OK) << name;
    EXPECT_EQ(a, address) << name;
  }
}

TEST(Vtcoml32, LookupErrors) {
  const Table t = Open(VTCOML32_FIXTURE);
  ASSERT_TRUE(t);
  std::uint32_t a = 0;
  // A range error also shows that the name was found: an unknown name gives VAR_ERR_NOT_FOUND
  // before the address is looked at.
  EXPECT_EQ(VAR_get_addr("Fixture_Far", &a, t.get()), VAR_ERR_RANGE);
  EXPECT_EQ(VAR_get_addr("no_such_symbol", &a, t.get()), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(VAR_get_addr("", &a, t.get()), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(VAR_get_addr(nullptr, &a, t.get()), VAR_ERR_ARGUMENT);
  EXPECT_EQ(VAR_get_addr("main", nullptr, t.get()), VAR_ERR_ARGUMENT);
  EXPECT_EQ(VAR_get_addr("main", &a, nullptr), VAR_ERR_ARGUMENT);
  const Table m = Open(VTCOML32_FIXTURE_MAP);
  EXPECT_EQ(VAR_get_addr("Fixture_Far", &a, m.get()), VAR_ERR_RANGE);
  VAR_dispose_addr_table(nullptr);
}

TEST(Vtcoml32, OpenErrorsAndQuotedPaths) {
  // Starts as a non-null value, so that the null check below proves the failed call cleared it.
  VAR_addr_table* t = reinterpret_cast<VAR_addr_table*>(&t);
  EXPECT_EQ(VAR_init_addr_table(nullptr, &t), VAR_ERR_ARGUMENT);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(VAR_init_addr_table("x.map", nullptr), VAR_ERR_ARGUMENT);
  Open("", VAR_ERR_ARGUMENT);
  Open("\"\"", VAR_ERR_ARGUMENT);
  Open("/no/such/file.map", VAR_ERR_OPEN);
  // A directory exists but is not a regular file, so it counts as a failure to open.
  Open("/tmp", VAR_ERR_OPEN);
  // An empty file opens, is not ELF and yields no symbols, hence a format error and not an open
  // error.
  const TempFile empty("");
  Open(empty.path(), VAR_ERR_FORMAT);
  // The second line has the shape of a symbol line, two fields with a valid name, and is dropped
  // only because "without" is no hex number.
  const TempFile text("just some text\nwithout symbols\n");
  Open(text.path(), VAR_ERR_FORMAT);
  // The "_application" form of a TRC file keeps its quotes.
  const Table quoted = Open(std::string("\"") + VTCOML32_FIXTURE_MAP + "\"");
  EXPECT_TRUE(quoted);
}

// Mixes three usable names with lines that come close. Section and fill lines have a number as
// their second field, the PROVIDE line lacks "=" as its third, and the line before the heading is
// cut off with the text above it. One counter line ends in CR LF, which must not become part of
// the name.
TEST(Vtcoml32, MapLinesThatAreNotSymbols) {
  const TempFile map(
      "Archive member included to satisfy reference by file (symbol)\n"
      "0x0000000000000001 before_the_map\n"
      "Linker script and memory map\n\n"
      "                0x0000000000400000                PROVIDE (__executable_start = 0x400000)\n"
      "                0x0000000000400238                . = (0x400000 + SIZEOF_HEADERS)\n"
      " .data          0x0000000000601000       0x10 /tmp/a.o\n"
      "                0x0000000000601000                counter\r\n"
      " *fill*         0x0000000000601004        0x4 \n"
      " .data.long_section_name\n"
      "                0x0000000000601010        0x8 /tmp/b.o\n"
      "                0x0000000000601010                _ZN3zpr5valueE\n"
      "                0x0000000000601018                _end = .\n"
      "                0x0000000000601018                counter\n");
  const Table t = Open(map.path());
  ASSERT_TRUE(t);
  std::uint32_t a = 0;
  EXPECT_EQ(VAR_get_addr("counter", &a, t.get()), VAR_OK);
  EXPECT_EQ(a, 0x601000u);  // the first of two lines wins
  EXPECT_EQ(VAR_get_addr("_ZN3zpr5valueE", &a, t.get()), VAR_OK);
  EXPECT_EQ(a, 0x601010u);
  EXPECT_EQ(VAR_get_addr("_end", &a, t.get()), VAR_OK);
  EXPECT_EQ(a, 0x601018u);
  for (const char* not_symbol :
       {"before_the_map", "PROVIDE", "__executable_start", ".", ".data", "*fill*", "0x4", "0x10"}) {
    EXPECT_EQ(VAR_get_addr(not_symbol, &a, t.get()), VAR_ERR_NOT_FOUND) << not_symbol;
  }
}

// The results of the reader are ignored on purpose: damage may leave an image readable or not, and
// either answer is fine.
TEST(Vtcoml32, DamagedImagesNeverCrash) {
  const std::string image = Slurp(VTCOML32_FIXTURE);
  ASSERT_TRUE(zpr::vtcoml::IsElf(image));
  // Every cut of the file, then random byte damage; each must end in a clean result.
  for (std::size_t len = 0; len < image.size(); len += (len < 4096 ? 1 : 97)) {
    zpr::vtcoml::SymbolTable table;
    zpr::vtcoml::ReadElfSymbols(std::string_view(image).substr(0, len), table);
  }
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = image;
    const int hits = 1 + static_cast<int>(rng() % 8);
    for (int h = 0; h < hits; ++h) {
      // Mostly the headers, where offsets and sizes live.
      const std::size_t at = (rng() % 4 == 0) ? rng() % damaged.size() : rng() % 128;
      damaged[at] = static_cast<char>(rng());
    }
    if (round % 3 == 0) {  // section header table damage
      std::uint64_t shoff = 0;
      // The offset comes from the intact image, as the hits above may have changed it in the copy.
      // 0x28 is its place in a 64-bit header.
      std::memcpy(&shoff, image.data() + 0x28, sizeof shoff);
      if (shoff < damaged.size()) damaged[shoff + rng() % (damaged.size() - shoff)] = static_cast<char>(rng());
    }
    zpr::vtcoml::SymbolTable table;
    zpr::vtcoml::ReadElfSymbols(damaged, table);
  }
}

// Covers the class and byte order that differ from a 64-bit little-endian host's own images, so no
// linked program is needed.
TEST(Vtcoml32, ThirtyTwoBitBigEndianImage) {
  // A hand-made ELF32 MSB image: header, three sections (null, symtab, strtab), one symbol.
  std::string img(0x200, '\0');
  // Writes the highest byte first: put(0x2E, 0x28, 2) stores 00 28.
  auto put = [&img](std::size_t at, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) img[at + i] = static_cast<char>(v >> (8 * (size - 1 - i)));
  };
  img.replace(0, 4,
              "\x7f"
              "ELF");
  img[4] = 1;           // 32-bit
  img[5] = 2;           // big-endian
  // With entries of 0x28 bytes the three section headers start at 0x100, 0x128 and 0x150.
  put(0x20, 0x100, 4);  // e_shoff
  put(0x2E, 0x28, 2);   // e_shentsize
  put(0x30, 3, 2);      // e_shnum
  // section 1: symtab at 0x80, two entries, link 2
  put(0x100 + 0x28 + 4, 2, 4);
  put(0x100 + 0x28 + 0x10, 0x80, 4);
  // 32 bytes at 16 each make two symbols. The first, at 0x80, stays all zero and is skipped as
  // undefined; the second is at 0x90.
  put(0x100 + 0x28 + 0x14, 32, 4);
  put(0x100 + 0x28 + 0x18, 2, 4);
  put(0x100 + 0x28 + 0x24, 16, 4);
  // section 2: strtab at 0xC0
  put(0x100 + 0x50 + 4, 3, 4);
  put(0x100 + 0x50 + 0x10, 0xC0, 4);
  put(0x100 + 0x50 + 0x14, 16, 4);
  // The explicit length keeps the leading NUL, which puts the name at offset 1. The zero fill of
  // the image ends it.
  img.replace(0xC0, 8, std::string("\0ppc_var", 8));
  // symbol 1: name 1, value 0x00123400, global object in section 5
  put(0x90, 1, 4);
  put(0x94, 0x00123400, 4);
  img[0x90 + 12] = 0x11;
  // Section 5 does not exist among the three, but the reader only asks whether the index is 0.
  put(0x90 + 14, 5, 2);
  zpr::vtcoml::SymbolTable table;
  ASSERT_TRUE(zpr::vtcoml::ReadElfSymbols(img, table));
  // Find returns an optional, so a missing symbol fails the comparison too.
  EXPECT_EQ(table.Find("ppc_var"), 0x00123400u);
}

}  // namespace
