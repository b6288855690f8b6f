// Resource lookup through the module's own table.
#include "zpr/resources.hpp"

#include <dlfcn.h>

#include <cwchar>

namespace zpr::resources {

// Walks the module's exported table and returns a view, not a copy, of the first entry matching id
// and type. A module without the table gives the same empty result as a miss.
std::optional<std::span<const unsigned char>> find(void* module, unsigned id, const wchar_t* type) {
  if (module == nullptr || type == nullptr) { return std::nullopt; }
  auto* table = static_cast<const zpr_resource*>(dlsym(module, kTableSymbol));
  for (const zpr_resource* r = table; r != nullptr && r->type != nullptr; ++r) {
    if (r->id == id && std::wcscmp(r->type, type) == 0) { return std::span<const unsigned char>(r->data, r->size); }
  }
  return std::nullopt;
}

}  // namespace zpr::resources
