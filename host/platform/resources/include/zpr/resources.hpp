// Resources of a module (an executable or a shared library): byte blobs looked up by number and
// type, linked in as a table that the build generates (zpr_add_resources in CMake). A module is
// named by its dlopen handle; dlopen(nullptr) names the program.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

extern "C" {
struct zpr_resource {
  unsigned id;
  const wchar_t* type;
  const unsigned char* data;
  std::size_t size;
};
}

namespace zpr::resources {

// Symbol of each module's table (an array ending with a null type) in its dynamic symbols.
inline constexpr const char* kTableSymbol = "zpr_resource_table";

// The bytes of resource `id` of `type` in `module`, or nothing when it has none.
std::optional<std::span<const unsigned char>> find(void* module, unsigned id, const wchar_t* type);

}  // namespace zpr::resources
