/*
 * Encodes, decodes and frees a C string in XDR form, a length followed by the bytes, checking the
 * length against maxsize before touching the data.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Internal.h"

namespace {
// Decoding never allocates a string of this size (terminator included) or more.
constexpr size_t kAllocLimit = 0x100000;
}  // namespace

extern "C" VTRPC_API bool_t xdr_string(XDR* xdrs, char** cpp, u_int maxsize) {
  char* sp = *cpp;
  u_int size = 0;
  switch (xdrs->x_op) {
    case XDR_FREE:
      std::free(sp);
      *cpp = nullptr;
      return TRUE;
    case XDR_ENCODE: {
      if (!sp) return FALSE;
      size_t length = std::strlen(sp);
      if (length > maxsize || length > UINT_MAX) return FALSE;
      size = static_cast<u_int>(length);
      return xdr_u_int(xdrs, &size) && xdr_opaque(xdrs, sp, size);
    }
    case XDR_DECODE:
      if (!xdr_u_int(xdrs, &size) || size > maxsize) return FALSE;
      if (!sp) {
        // Widened before adding, so a length of 0xFFFFFFFF cannot wrap to 0; the longest string
        // allocated has 1048574 characters.
        if (size_t(size) + 1 >= kAllocLimit || !(sp = static_cast<char*>(std::malloc(size_t(size) + 1)))) {
          vtrpc::report("xdr_string: out of memory\n");
          return FALSE;
        }
        *cpp = sp;
      }
      // A caller's own buffer therefore needs maxsize + 1 bytes.
      sp[size] = '\0';
      return xdr_opaque(xdrs, sp, size);
  }
  return FALSE;
}
