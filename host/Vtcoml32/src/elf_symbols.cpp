// Symbols of an ELF image, 32 or 64 bit, either byte order. Every offset is checked against
// the file: the image is outside input.
#include <cstring>

#include "symbol_table.h"

namespace zpr::vtcoml {
namespace {

constexpr std::uint32_t kSymtab = 2, kStrtab = 3, kDynsym = 11;
constexpr unsigned kStbLocal = 0;
constexpr unsigned kSttNotype = 0, kSttObject = 1, kSttFunc = 2, kSttCommon = 5;

// Reads integers and names at offsets of the file, in the file's byte order. It keeps a view, not
// a copy, so the image must outlive it.
class Bytes {
 public:
  Bytes(std::string_view data, bool big) : data_(data), big_(big) {}
  bool Has(std::uint64_t offset, std::uint64_t size) const {
    // The first test guards the subtraction against wrapping; offset + size could wrap with huge
    // values from the file. Size 0 at the very end passes.
    return offset <= data_.size() && size <= data_.size() - offset;
  }
  std::optional<std::uint64_t> Read(std::uint64_t offset, int size) const {
    if (!Has(offset, static_cast<std::uint64_t>(size))) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      // The most significant byte is taken first in either order: little-endian bytes 34 12 are
      // read from index 1 down to 0 and give 0x1234.
      const auto b = static_cast<unsigned char>(data_[offset + (big_ ? i : size - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  }
  // A NUL-terminated name inside [table, table + size).
  std::optional<std::string_view> Name(std::uint64_t table, std::uint64_t size, std::uint64_t offset) const {
    // An offset equal to size is refused, and the search stops at the table's end, so a last name
    // without a NUL gives nullopt instead of running on into other data.
    if (!Has(table, size) || offset >= size) return std::nullopt;
    const char* start = data_.data() + table + offset;
    const void* nul = std::memchr(start, 0, size - offset);
    if (nul == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<const char*>(nul) - start);
  }

 private:
  std::string_view data_;
  bool big_;
};

// Where each field lies in one ELF class, so that one reader serves both. A symbol's name has no
// entry: it is the 4 bytes at offset 0 in both.
struct Layout {
  bool wide;
  // ELF header fields
  int shoff_at, shoff_size, shentsize_at, shnum_at;
  // section header fields
  int sh_size_min, type_at, offset_at, size_at, link_at, entsize_at, word;
  // symbol fields
  int sym_size, value_at, info_at, shndx_at;
};

// The values fill Layout in declaration order; a field added there needs its value at the same
// place in both tables.
constexpr Layout kElf32{false, 0x20, 4, 0x2E, 0x30, 0x28, 4, 0x10, 0x14, 0x18, 0x24, 4, 16, 4, 12, 14};
constexpr Layout kElf64{true, 0x28, 8, 0x3A, 0x3C, 0x40, 4, 0x18, 0x20, 0x28, 0x38, 8, 24, 8, 4, 6};

struct Section {
  std::uint64_t type = 0, offset = 0, size = 0, link = 0, entsize = 0;
};

}  // namespace

bool IsElf(std::string_view bytes) {
  return bytes.size() >= 16 && std::memcmp(bytes.data(),
                                           "\x7f"
                                           "ELF",
                                           4) == 0;
}

bool ReadElfSymbols(std::string_view data, SymbolTable& table) {
  if (!IsElf(data)) return false;
  const int cls = data[4], order = data[5];
  if ((cls != 1 && cls != 2) || (order != 1 && order != 2)) return false;
  const Layout& l = cls == 2 ? kElf64 : kElf32;
  const Bytes b(data, order == 2);

  const auto shoff = b.Read(l.shoff_at, l.shoff_size);
  const auto shentsize = b.Read(l.shentsize_at, 2);
  auto shnum = b.Read(l.shnum_at, 2);
  if (!shoff || !shentsize || !shnum || *shoff == 0 || *shoff > data.size() ||
      *shentsize < static_cast<unsigned>(l.sh_size_min)) {
    return false;
  }
  // Once the whole entry is known to lie in the file, the field reads can be dereferenced: an
  // entry is at least sh_size_min bytes, which covers them all. The limit on i keeps the product
  // from wrapping.
  auto section = [&](std::uint64_t i) -> std::optional<Section> {
    const std::uint64_t at = *shoff + i * *shentsize;
    if (i > 0xFFFFFFFFu || !b.Has(at, *shentsize)) return std::nullopt;
    Section s;
    s.type = *b.Read(at + l.type_at, 4);
    s.offset = *b.Read(at + l.offset_at, l.word);
    s.size = *b.Read(at + l.size_at, l.word);
    s.link = *b.Read(at + l.link_at, 4);
    s.entsize = *b.Read(at + l.entsize_at, l.word);
    return s;
  };
  if (*shnum == 0) {  // more sections than fit the header: the count is in section 0
    const auto first = section(0);
    if (!first) return false;
    shnum = first->size;
  }

  std::optional<Section> symbols;
  // A full symbol table ends the search even after a dynamic one was found. A huge section count
  // can't loop for long, since the first entry outside the file fails.
  for (std::uint64_t i = 0; i < *shnum; ++i) {
    const auto s = section(i);
    if (!s) return false;
    if (s->type == kSymtab) {
      symbols = s;
      break;
    }
    if (s->type == kDynsym && !symbols) symbols = s;
  }
  if (!symbols || symbols->link >= *shnum) return false;
  const auto strings = section(symbols->link);
  if (!strings || strings->type != kStrtab || !b.Has(strings->offset, strings->size) ||
      !b.Has(symbols->offset, symbols->size)) {
    return false;
  }
  // An entry size of 0 falls back to the class's own, which also avoids a division by zero. Larger
  // entries are stepped over whole; smaller ones would let field reads leave the table.
  const std::uint64_t entsize = symbols->entsize != 0 ? symbols->entsize : l.sym_size;
  if (entsize < static_cast<std::uint64_t>(l.sym_size)) return false;

  // The division drops a partial last entry, so all reads below stay inside the checked table.
  const std::uint64_t count = symbols->size / entsize;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = symbols->offset + i * entsize;
    const auto info = *b.Read(at + l.info_at, 1);
    const auto shndx = *b.Read(at + l.shndx_at, 2);
    // The low four bits are the type, the high four the binding: 0x11 is a global object.
    const unsigned type = info & 0xF, bind = static_cast<unsigned>(info >> 4);
    if (shndx == 0) continue;  // undefined here
    if (type != kSttNotype && type != kSttObject && type != kSttFunc && type != kSttCommon) continue;
    const auto name = b.Name(strings->offset, strings->size, *b.Read(at, 4));
    // A bad name costs only its own symbol, not the image.
    if (!name || name->empty()) continue;
    // Any binding but local, weak included, counts as global here.
    table.Add(*name, *b.Read(at + l.value_at, l.word), bind != kStbLocal);
  }
  return true;
}

}  // namespace zpr::vtcoml
