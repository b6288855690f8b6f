// Symbol lines of a GNU ld map file: in its memory map, a symbol is a line of an address and
// a name ("0x0000000000401000   counter"), or an assignment ("0x... _end = .").
#include <vector>

#include "symbol_table.h"

namespace zpr::vtcoml {
namespace {

bool IsSymbolName(std::string_view s) {
  if (s.empty() || s == ".") return false;
  auto head = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '$';
  };
  if (!head(s[0])) return false;
  for (char c : s) {
    if (!head(c) && !(c >= '0' && c <= '9') && c != '@') return false;
  }
  return true;
}

std::optional<std::uint64_t> Hex(std::string_view s) {
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s.substr(2)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::vector<std::string_view> Fields(std::string_view line, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

void ReadLdMap(std::string_view text, SymbolTable& table) {
  // Only the memory map lists symbols; a file without that heading is read as a plain list.
  const std::size_t map = text.find("Linker script and memory map");
  if (map != std::string_view::npos) text.remove_prefix(map);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const auto f = Fields(line, 4);
    if (f.size() < 2 || !IsSymbolName(f[1])) continue;
    const bool plain = f.size() == 2;
    const bool assignment = f.size() >= 3 && f[2] == "=";
    if (!plain && !assignment) continue;
    if (const auto address = Hex(f[0])) table.Add(f[1], *address, true);
  }
}

}  // namespace zpr::vtcoml
