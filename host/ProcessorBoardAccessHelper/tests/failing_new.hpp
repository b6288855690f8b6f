// A seam for the flight-recorder tests: this test program's operator new, which can be made
// to fail. Only allocations made by the helper library's own code count; the board-access
// library, a C library in real use, never sees an exception.
#pragma once

#include <cstdint>

namespace pbah_test {

// The nth allocation of the helper library on this thread from now (1: the next) throws
// std::bad_alloc; 0 disarms.
void failHelperAllocation(std::uint64_t nth);
// Whether the armed allocation has failed since it was armed.
bool helperAllocationFailed();

}  // namespace pbah_test
