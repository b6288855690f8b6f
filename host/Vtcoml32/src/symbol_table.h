// Symbol names and addresses of one application image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zpr::vtcoml {

class SymbolTable {
 public:
  // A global symbol wins over a local one of the same name; otherwise the first one stays.
  void Add(std::string_view name, std::uint64_t address, bool global) {
    auto [it, inserted] = symbols_.try_emplace(std::string(name), Entry{address, global});
    if (!inserted && global && !it->second.global) it->second = Entry{address, global};
  }
  std::optional<std::uint64_t> Find(std::string_view name) const {
    auto it = symbols_.find(std::string(name));
    if (it == symbols_.end()) return std::nullopt;
    return it->second.address;
  }
  std::size_t size() const { return symbols_.size(); }

 private:
  struct Entry {
    std::uint64_t address;
    bool global;
  };
  std::unordered_map<std::string, Entry> symbols_;
};

bool IsElf(std::string_view bytes);
// Reads the symbol table (or, in a stripped image, the dynamic one); false if malformed.
bool ReadElfSymbols(std::string_view bytes, SymbolTable& table);
// Reads the symbol lines of a GNU ld map file.
void ReadLdMap(std::string_view text, SymbolTable& table);

}  // namespace zpr::vtcoml
