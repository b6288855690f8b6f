/* The bitstream handed to the FPGA module's programming, made ready before anything is
 * erased or loaded: its sizes checked against each other and the module flash before any
 * byte of it is read or any memory taken, then a packed one unpacked. Free of the board's
 * and the simulator's headers, so that a fuzzer builds it as it is. */
#ifndef ZPR_FPGA3741_STREAM_H
#define ZPR_FPGA3741_STREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a stream is refused: the programming's message numbers. */
enum {
  FPGA_STREAM_OK = 0,
  FPGA_STREAM_NO_MEMORY = 15,
  FPGA_STREAM_TOO_BIG = 320,   /* image and header beyond the module flash */
  FPGA_STREAM_BAD_SIZE = 329,  /* packed: above the packing bound; plain: longer than handed over */
  FPGA_STREAM_UNPACK_FAILED = 330
};

typedef struct fpga_stream {
  const uint8_t *image; /* image_size bytes to program: the stream itself or `unpacked` */
  uint8_t *unpacked;    /* owned: free() it */
  int32_t unpacked_bytes; /* what the unpacker gave (negative: its error) */
} fpga_stream;

/* The sizes alone: 0, FPGA_STREAM_BAD_SIZE or FPGA_STREAM_TOO_BIG. `flash_bytes` is the
 * module flash, `header_bytes` the flash image's header before the stream. */
int fpga_stream_check(uint32_t bitstream_size, uint32_t image_size, int packed, uint32_t flash_bytes,
                      uint32_t header_bytes);
/* The check, then a packed stream unpacked: 0 with `out` filled, or one of the numbers
 * above with nothing held. */
int fpga_stream_prepare(const uint8_t *stream, uint32_t bitstream_size, uint32_t image_size, int packed,
                        uint32_t flash_bytes, uint32_t header_bytes, fpga_stream *out);

#ifdef __cplusplus
}
#endif
#endif
