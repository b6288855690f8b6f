// The C interface of the address tables.
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "Vtcoml32.h"
#include "symbol_table.h"

// The C side holds only a pointer to this; the table inside does not change after it is loaded.
struct VAR_addr_table {
  zpr::vtcoml::SymbolTable symbols;
};

namespace {

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::error_code ec;
  // A directory can open as a stream on some systems, so the kind of file is checked first. The
  // error_code form reports failure without throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(s).str();
  return true;
}

}  // namespace

extern "C" int VAR_init_addr_table(const char* map_path, VAR_addr_table** handle) {
  if (handle == nullptr) return VAR_ERR_ARGUMENT;
  *handle = nullptr;
  if (map_path == nullptr) return VAR_ERR_ARGUMENT;
  std::string_view path(map_path);
  // One pair of surrounding quotes is dropped. The length test keeps a lone quote from counting as
  // both ends.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  if (path.empty()) return VAR_ERR_ARGUMENT;
  // Exceptions must not cross the C interface, so failed allocations become a return code.
  try {
    std::string bytes;
    if (!ReadWholeFile(std::string(path), bytes)) return VAR_ERR_OPEN;
    auto table = std::make_unique<VAR_addr_table>();
    // The content decides the reader, not the file's extension.
    if (zpr::vtcoml::IsElf(bytes)) {
      if (!zpr::vtcoml::ReadElfSymbols(bytes, table->symbols)) return VAR_ERR_FORMAT;
    } else {
      zpr::vtcoml::ReadLdMap(bytes, table->symbols);
    }
    // The map reader reports no errors and an image may hold no usable symbol, so an empty table
    // is the sign of a wrong file. Until the release below, each return frees the table.
    if (table->symbols.size() == 0) return VAR_ERR_FORMAT;
    *handle = table.release();
    return VAR_OK;
  } catch (const std::bad_alloc&) { return VAR_ERR_MEMORY; } catch (const std::length_error&) {
    return VAR_ERR_MEMORY;
  }
}

extern "C" int VAR_get_addr(const char* symbol, uint32_t* address, const VAR_addr_table* handle) {
  if (symbol == nullptr || address == nullptr || handle == nullptr) return VAR_ERR_ARGUMENT;
  const auto found = handle->symbols.Find(symbol);
  if (!found) return VAR_ERR_NOT_FOUND;
  // An address of 0x100000000 would be cut to 0, so it is refused. The caller's variable is
  // written only on success.
  if (*found > 0xFFFFFFFFu) return VAR_ERR_RANGE;
  *address = static_cast<uint32_t>(*found);
  return VAR_OK;
}

// Deleting null does nothing, so a handle from a failed open may be passed.
extern "C" void VAR_dispose_addr_table(VAR_addr_table* handle) { delete handle; }
