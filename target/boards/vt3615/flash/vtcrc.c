/* CRC-32 over words fetched through a reader. The table is built on every call, on the
 * stack, as the reader may be the flash driver and nothing is kept between calls. */
#include "vtcrc.h"


#define POLY 0x04C11DB7u

static void table_build(uint32_t table[256]) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ POLY : c << 1;
    table[i] = c;
  }
}

static uint32_t step(const uint32_t table[256], uint32_t crc, uint8_t byte) {
  return (crc << 8) ^ table[(crc >> 24) ^ byte];
}

/* Words as the board's processor loads them: the byte at the lowest address is the most
 * significant, whatever the order of the machine the simulation runs on. */
int vtcrc_read_32(uint32_t address, uint32_t count, uint32_t *destination) {
  const uint8_t *p = (const uint8_t *)(uintptr_t)address;
  for (uint32_t i = 0; i < count; ++i, p += 4)
    destination[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  return 0;
}

/* Byte k of a word in feeding order: swapped feeds the least significant first. */
static uint8_t byte_of(uint32_t word, unsigned k, int swapped) {
  return (uint8_t)(swapped ? word >> (8 * k) : word >> (24 - 8 * k));
}

static uint32_t calculate(uint32_t address, uint32_t length, vtcrc_reader reader, int swapped) {
  uint32_t crc = 0;
  if (length == 0) return 0;
  uint32_t table[256];
  table_build(table);
  uint32_t at = address & ~3u;
  unsigned first = address & 3u;
  while (length) {
    uint32_t word = 0xFFFFFFFFu;
    reader(at, 1, &word);
    for (unsigned k = first; k < 4 && length; ++k, --length) crc = step(table, crc, byte_of(word, k, swapped));
    first = 0;
    at += 4;
  }
  return crc;
}

uint32_t vtcrc_calculation(uint32_t address, uint32_t length, vtcrc_reader reader) {
  return calculate(address, length, reader, 0);
}

/* A range that starts inside a word feeds that word's bytes from the start address on in
 * the swapped order too; no caller uses it. */
uint32_t vtcrc_swop_calculation(uint32_t address, uint32_t length, vtcrc_reader reader) {
  return calculate(address, length, reader, 1);
}

uint32_t vtcrc_generation(uint32_t address, uint32_t length) { return vtcrc_calculation(address, length, vtcrc_read_32); }

uint32_t vtcrc_swop_generation(uint32_t address, uint32_t length) {
  return vtcrc_swop_calculation(address, length, vtcrc_read_32);
}
