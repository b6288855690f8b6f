// The BSD byte helpers as the host libraries expect them. Built without builtins, so the
// compiler cannot turn these bodies back into calls to themselves.
#include <strings.h>

#include <cstring>

#include "Internal.h"

extern "C" {

// Copies as memmove does: a forward byte copy would smear overlapping ranges.
VTRPC_API void bcopy(const void* src, void* dst, size_t n) noexcept { std::memmove(dst, src, n); }

VTRPC_API void bzero(void* s, size_t n) noexcept { std::memset(s, 0, n); }

VTRPC_API int bcmp(const void* a, const void* b, size_t n) noexcept {
  auto p = static_cast<const unsigned char*>(a);
  auto q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return 1;
  return 0;
}
}
