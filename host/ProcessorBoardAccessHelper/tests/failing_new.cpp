/*
 * Replaces the program's global operator new and delete, so that a test can make one chosen
 * allocation fail. failHelperAllocation arms a per-thread countdown, and operator new finds from
 * its return address which module is calling. Other callers are served by malloc without being
 * counted.
 */
#include "failing_new.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include "ProcessorBoardAccessHelper/VTFlightRecorderStruct.hpp"

namespace {

thread_local std::uint64_t countdown = 0;
thread_local bool failed = false;

bool fromHelper(void* caller) {
  static void* const helper = [] {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&VTFreeFRAMeasurement), &info) ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return helper && ::dladdr(caller, &info) && info.dli_fbase == helper;
}

}  // namespace

namespace pbah_test {

void failHelperAllocation(std::uint64_t nth) {
  countdown = nth;
  failed = false;
}
bool helperAllocationFailed() { return failed; }

}  // namespace pbah_test

// Paired with the deletes below, so that a sanitizer sees malloc and free.
void* operator new(std::size_t size) {
  // The countdown is tested first, so a disarmed new skips the lookup. Armed with 2, the first
  // helper allocation leaves 1; the second reaches 0, throws and thereby disarms it.
  if (countdown != 0 && fromHelper(__builtin_return_address(0)) && --countdown == 0) {
    failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
