// Allocation helpers that report into an error list pool, and the library's lock timeout.
#include <atomic>
#include <new>

#include "VtErrorHandling/VtCErrorListPool.h"

namespace VtNErrorManager {
// While this is nonzero, allocate() leaves the heap alone and takes its failure path, so the
// out-of-memory handling of callers can be exercised.
volatile std::uint32_t DebugSimulateMemoryOverflow = 0;

namespace {
// In milliseconds. Relaxed access is enough because the value stands alone and publishes no other
// data.
std::atomic<long> gLockTimeout{5000};
}
long getLockTimeout() { return gLockTimeout.load(std::memory_order_relaxed); }
void setLockTimeout(long milliseconds) { gLockTimeout.store(milliseconds, std::memory_order_relaxed); }
}  // namespace VtNErrorManager

namespace {
constexpr std::uint32_t kNoMemory = 0x100401;
constexpr std::uint32_t kNullPointer = 0x100400;

// The nothrow forms turn a failed request into null plus a kNoMemory entry in the pool, which
// keeps exceptions out of the noexcept operators below.
void* allocate(std::size_t size, VtCErrorListPool& pool, const char* function, bool array) {
  void* p = nullptr;
  if (!VtNErrorManager::DebugSimulateMemoryOverflow)
    p = array ? ::operator new[](size, std::nothrow) : ::operator new(size, std::nothrow);
  if (!p) pool.setError(kNoMemory, __LINE__, function);
  return p;
}
}  // namespace

void* operator new(std::size_t size, VtCErrorListPool& pool) noexcept {
  return allocate(size, pool, "operator new", false);
}

void* operator new[](std::size_t size, VtCErrorListPool& pool) noexcept {
  return allocate(size, pool, "operator new[]", true);
}

// A delete expression cannot select this form; it is called by name and runs no destructor. Null
// is reported and then still passed on, which the global operator accepts.
void operator delete(void* block, VtCErrorListPool& pool) noexcept {
  if (!block) pool.setError(kNullPointer, __LINE__, "operator delete", "%s", "void* pRawMemory");
  ::operator delete(block);
}

void operator delete[](void* block, VtCErrorListPool& pool) noexcept {
  if (!block) pool.setError(kNullPointer, __LINE__, "operator delete[]", "%s", "void* pRawMemory");
  ::operator delete[](block);
}
