// Memory helpers of the operating-system layer: identity mappings and heap blocks.
#include <cstdint>
#include <cstdlib>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {
constexpr std::uint32_t kCannotMapFixed = 0x80000A;
constexpr std::uint32_t kNoContiguousMemory = 0x80000D;

// %x takes an unsigned int, so reports show only the low half of a 64-bit address: 0x123456789
// becomes 0x23456789.
unsigned int low32(std::uintptr_t v) { return static_cast<unsigned int>(v); }
}  // namespace

namespace VtNRtosAbstraction {

// No mapping is created: the number itself is returned as the pointer, which is why unmapIo has
// nothing to undo.
void* mapIo(VtCErrorListPool&, unsigned long physical, unsigned long) { return reinterpret_cast<void*>(physical); }
void* mapMemory(VtCErrorListPool&, unsigned long physical, unsigned long) { return reinterpret_cast<void*>(physical); }

// Succeeds only when the wanted address equals the physical one. Otherwise the pool gets both
// addresses, the wanted one first, and the result is null.
void* mapIoFixed(VtCErrorListPool& pool, unsigned long physical, unsigned long, void* wanted) {
  if (reinterpret_cast<void*>(physical) == wanted) return wanted;
  pool.setError(kCannotMapFixed, __LINE__, "VtNRtosAbstraction::mapIoFixed", "%x%x",
                low32(reinterpret_cast<std::uintptr_t>(wanted)), low32(physical));
  return nullptr;
}

// The inverse of the identity mapping above; no page table is consulted.
unsigned long getPhysicalAddress(VtCErrorListPool&, const void* address, unsigned long) {
  return reinterpret_cast<unsigned long>(address);
}

void unmapIo(VtCErrorListPool&, void*, unsigned long) {}
void protectMemory(VtCErrorListPool&, void*, unsigned long, bool, bool, bool) {}

void* mallocContiguous(VtCErrorListPool& pool, unsigned long size) { return mallocContiguous(pool, size, ""); }

// An ordinary heap block: malloc does not promise physically contiguous pages. For size 0 it may
// return null, which is reported as a failure.
void* mallocContiguous(VtCErrorListPool& pool, unsigned long size, const char* resource) {
  void* block = std::malloc(size);
  if (!block)
    pool.setError(kNoContiguousMemory, __LINE__, "VtNRtosAbstraction::mallocContiguous", "%s%i",
                  resource ? resource : "", static_cast<int>(size));
  return block;
}

// The block must come from mallocContiguous; null is accepted and the size is ignored.
void freeContiguous(VtCErrorListPool&, void* block, unsigned long) { std::free(block); }

// This and the functions after it are empty, so calling them changes nothing.
void configureFPUPrecision() {}
void disableSigPipe() {}
void enableIOPrivilege() {}
void enableIOPrivilege(VtCErrorListPool&) {}

}  // namespace VtNRtosAbstraction

namespace VtNRtosTasks::HostIfManager::FifoConnect {
const char* const Name = "Him_FifoConnect";
}
