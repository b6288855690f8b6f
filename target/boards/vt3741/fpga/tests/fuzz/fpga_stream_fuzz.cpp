// The FPGA module's bitstream checks on any sizes and bytes: the first four bytes give the
// image size (little-endian, the top byte spread over the whole range), the fifth whether
// the stream is packed, the rest is the stream handed over, on the heap at its exact size.
// A stream taken must fit the module flash, and every byte of its image is read as the
// programming reads it: a check that lets an image run past what backs it is a sanitizer
// report here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fpga3741_stream.h"
#include "zpr_sim_fpga3741.h"

namespace {
constexpr uint32_t kHeader = 4;  // the flash image's header before the stream
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t image_size = data[0] | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
  const int packed = data[4] & 1;
  const uint32_t length = static_cast<uint32_t>(size - 5);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[length ? length : 1]);
  std::memcpy(stream.get(), data + 5, length);
  fpga_stream s;
  const int rc = fpga_stream_prepare(stream.get(), length, image_size, packed, FPGA3741_FLASH_SIZE, kHeader, &s);
  if (rc != fpga_stream_check(length, image_size, packed, FPGA3741_FLASH_SIZE, kHeader) &&
      rc != FPGA_STREAM_NO_MEMORY && rc != FPGA_STREAM_UNPACK_FAILED)
    std::abort();
  if (rc != FPGA_STREAM_OK) {
    if (s.image || s.unpacked) std::abort();  // nothing held on a refusal
    return 0;
  }
  if (uint64_t{image_size} + kHeader > FPGA3741_FLASH_SIZE) std::abort();
  if (packed != (s.unpacked != nullptr)) std::abort();
  volatile uint8_t sum = 0;
  for (uint32_t k = 0; k < image_size; ++k) sum = static_cast<uint8_t>(sum + s.image[k]);
  std::free(s.unpacked);
  return 0;
}
