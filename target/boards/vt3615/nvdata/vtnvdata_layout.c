/* The NVDA section's byte layout, apart from the flash so that it also runs on the
 * processor itself: fields big-endian whatever the host's byte order. */
#include "vtnvdata.h"

uint32_t vtnvdata_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void vtnvdata_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

void vtnvdata_header_decode(const uint8_t b[VTNVDATA_HEADER_SIZE], VTNVDataHeader *h) {
  h->crc = vtnvdata_be32(b), h->first_entry = vtnvdata_be32(b + 4), h->size = vtnvdata_be32(b + 8);
  h->count = (uint16_t)(b[12] << 8 | b[13]), h->zero = (uint16_t)(b[14] << 8 | b[15]);
  h->major = b[16], h->minor = b[17], h->zero2 = b[18], h->type = b[19];
  h->reserved = vtnvdata_be32(b + 20);
}

void vtnvdata_header_encode(const VTNVDataHeader *h, uint8_t b[VTNVDATA_HEADER_SIZE]) {
  vtnvdata_put32(b, h->crc), vtnvdata_put32(b + 4, h->first_entry), vtnvdata_put32(b + 8, h->size);
  b[12] = (uint8_t)(h->count >> 8), b[13] = (uint8_t)h->count, b[14] = (uint8_t)(h->zero >> 8), b[15] = (uint8_t)h->zero;
  b[16] = h->major, b[17] = h->minor, b[18] = h->zero2, b[19] = h->type;
  vtnvdata_put32(b + 20, h->reserved);
}
