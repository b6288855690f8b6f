// The shared table behind the alive counters, for the library and its tests.
#pragma once

#include <cstdint>

class VtCErrorListPool;

namespace vtnet::alive {

// Slot layout in the shared object (little-endian on this host).
struct Slot {
  std::uint32_t address;       // IPv4 in network order; 0 marks a free slot
  std::uint32_t lastCheck;     // exchange tick seen by the latest alive check of any process
  std::uint32_t lastExchange;  // tick of the last successful exchange
  std::uint32_t refCount;
};
static_assert(sizeof(Slot) == 16);

inline constexpr const char* kDefaultTableName = "VtHIMNLAliveCounterTable";

// Binds this process to the table of that name (and its lock), replacing an earlier
// binding; tests use names of their own. False when the table cannot be mapped.
bool useTable(VtCErrorListPool& pool, const char* name);

// The bound table (bound to the default name on first use), or null.
const Slot* slots(VtCErrorListPool& pool);

}  // namespace vtnet::alive
