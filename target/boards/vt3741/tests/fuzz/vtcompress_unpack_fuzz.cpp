// The unpacker on any bytes: the first two give the destination's room (little-endian),
// the rest is the packed stream, both on the heap at their exact sizes. A stream it takes
// must fit that room, and what it gave must pack (both packers) within the bound and come
// back unchanged (outputs up to 8 KiB, as the exhaustive packer is quadratic).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vtcompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t capacity = data[0] | uint32_t{data[1]} << 8;
  const uint32_t length = static_cast<uint32_t>(size - 2);
  std::unique_ptr<uint8_t[]> packed(new uint8_t[length]);
  std::memcpy(packed.get(), data + 2, length);
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  const int32_t n = vtcompress_unpack(packed.get(), out.get(), length, capacity);
  if (n < 0) return 0;
  if (static_cast<uint32_t>(n) > capacity) std::abort();
  if (n > 8192) return 0;

  const uint32_t un = static_cast<uint32_t>(n);
  std::unique_ptr<uint8_t[]> repacked(new uint8_t[VTCOMPRESS_PACKED_BOUND(un)]);
  std::unique_ptr<uint8_t[]> back(new uint8_t[un]);
  static std::vector<uint32_t> work(VTCOMPRESS_FAST_WORK_WORDS(8192));
  for (int fast = 0; fast < 2; ++fast) {
    const uint32_t p = fast ? vtcompress_packFast(out.get(), repacked.get(), un, work.data())
                            : vtcompress_pack(out.get(), repacked.get(), un);
    if (p > VTCOMPRESS_PACKED_BOUND(un) || (un > 0) != (p > 0)) std::abort();
    if (un == 0) continue;
    if (vtcompress_unpack(repacked.get(), back.get(), p, un) != n) std::abort();
    if (std::memcmp(back.get(), out.get(), un) != 0) std::abort();
  }
  return 0;
}
