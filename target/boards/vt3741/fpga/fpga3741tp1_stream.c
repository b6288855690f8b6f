/* The bitstream's checks and unpacking before the FPGA module is programmed (fpga3741_stream.h).
 * The sizes are the caller's words: nothing is read or allocated on them before they agree. */
#include "fpga3741_stream.h"

#include <stdlib.h>

#include "vtcompress.h"

int fpga_stream_check(uint32_t bitstream_size, uint32_t image_size, int packed, uint32_t flash_bytes,
                      uint32_t header_bytes) {
  /* The bound in 64 bits: image_size x 257 overflows 32 bits above 16 MB. */
  if (packed ? (uint64_t)bitstream_size > (uint64_t)image_size * 257u / 256u + 1u : image_size > bitstream_size)
    return FPGA_STREAM_BAD_SIZE;
  /* No module takes more than its flash holds: neither read nor allocated beyond that. */
  if ((uint64_t)image_size + header_bytes > flash_bytes) return FPGA_STREAM_TOO_BIG;
  return FPGA_STREAM_OK;
}

int fpga_stream_prepare(const uint8_t *stream, uint32_t bitstream_size, uint32_t image_size, int packed,
                        uint32_t flash_bytes, uint32_t header_bytes, fpga_stream *out) {
  out->image = NULL;
  out->unpacked = NULL;
  out->unpacked_bytes = 0;
  const int refused = fpga_stream_check(bitstream_size, image_size, packed, flash_bytes, header_bytes);
  if (refused) return refused;
  if (!packed) {
    out->image = stream;
    return FPGA_STREAM_OK;
  }
  uint8_t *unpacked = malloc(image_size ? image_size : 1u);
  if (!unpacked) return FPGA_STREAM_NO_MEMORY;
  /* A stream that is damaged or unpacks to another size than the image is refused before
   * anything is erased. */
  const int32_t got = vtcompress_unpack(stream, unpacked, bitstream_size, image_size);
  out->unpacked_bytes = got;
  if (got < 0 || (uint32_t)got != image_size) {
    free(unpacked);
    return FPGA_STREAM_UNPACK_FAILED;
  }
  out->image = out->unpacked = unpacked;
  return FPGA_STREAM_OK;
}
