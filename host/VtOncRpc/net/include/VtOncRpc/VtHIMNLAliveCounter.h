// Alive counters: per board address, the tick of the last successful exchange, in one table
// that every process of the user shares (a named shared-memory object created by the first
// process that uses it). Another process can then ask whether a board answered anybody
// since that process last asked.
//
// Slots are addressed by a 1-based index (1 to 2048); 0 means no slot. Ticks are the
// system's millisecond tick counter, wrapping at 2^32. Nothing is recorded into the pool.
#pragma once

#include <cstdint>

#include "VtNetApi.h"

class VtCErrorListPool;

namespace VtNAliveCounter {
inline constexpr std::uint32_t SlotCount = 2048;
}

// The address's slot (one more reference when it exists), or 0 when the table is full.
VTNET_API std::uint32_t createAliveCounterIndex(VtCErrorListPool& pool, std::uint32_t ipAddress);
// One reference less; the slot is cleared at the last. 0 and indices above 2048 are ignored.
VTNET_API void returnAliveCounterIndex(VtCErrorListPool& pool, std::uint32_t index);
// Notes a successful exchange at the tick.
VTNET_API void setAliveCounter(VtCErrorListPool& pool, std::uint32_t tick, std::uint32_t index);
// 1 when a successful exchange with the address happened since this process last asked.
VTNET_API std::uint32_t VtHIMNL_isAlive(VtCErrorListPool& pool, std::uint32_t ipAddress);

// The system's millisecond tick (monotonic, the same for all processes), as setAliveCounter
// expects it.
VTNET_API std::uint32_t VtHIMNL_tickCount();
