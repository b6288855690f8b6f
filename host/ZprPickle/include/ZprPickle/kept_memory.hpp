#pragma once
// Memory policy for a process that decodes large values one after another (the manager
// server, zprrun). Left to itself, malloc serves every block over 32 MiB from fresh pages,
// which the kernel clears again at each decode and takes back at each free: a dict of a
// million items (48 MB) then costs about a third more per item than one of 256k items.

#include <cstdint>

namespace zprpickle {

// The largest freed block, and the most freed memory at the heap's top, the process keeps
// for its next values: a 4M-item dict and its reader's scratch. Less where an eighth of what
// the process may use (processLimits) is less. Larger blocks still go back to the kernel.
inline constexpr std::uint64_t kKeptBlockBytes = std::uint64_t(256) << 20;

// Call once at start, before the process decodes. The price is that the process keeps the
// memory its largest value took, up to the bound above. False where malloc does not take
// the setting (a sanitizer's allocator).
bool keepFreedBlocks();

}  // namespace zprpickle
