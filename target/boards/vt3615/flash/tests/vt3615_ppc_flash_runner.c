/* The flash's portable parts on the PowerPC itself (big-endian, -mcpu=750), run under an
 * emulator: the CRC over bytes in memory and the handle's layout that host tools share. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vtcrc.h"
#include "vtflash.h"

static int failures;
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("  FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                              \
    }                                                          \
  } while (0)

static uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

static void crc_vectors(void) {
  static uint32_t aligned[4];
  memcpy(aligned, "abc", 3);
  CHECK(vtcrc_generation(addr(aligned), 3) == 0x2C17398Cu);
  memcpy(aligned, "123456789", 9);
  CHECK(vtcrc_generation(addr(aligned), 9) == 0x89A1897Fu);
  CHECK(vtcrc_generation(addr(aligned), 0) == 0);
  static const uint32_t word = 0x11223344u; /* a native word: its bytes in board order */
  CHECK(vtcrc_swop_generation(addr(&word), 4) == 0x41911FA7u);
  static uint8_t bytes[12];
  memcpy(bytes + 1, "123456789", 9);
  CHECK(vtcrc_generation(addr(bytes + 1), 9) == 0x89A1897Fu);
}

static void handle_layout(void) {
  CHECK(offsetof(vtflash_handle_type, payload) == 16);
  CHECK(offsetof(vtflash_handle_type, block) == 20);
  CHECK(offsetof(vtflash_handle_type, appl) == 20 + 4 * 512);
  CHECK(sizeof(vtflash_appl_slot) == 24);
  CHECK(offsetof(vtflash_handle_type, flrec_head) == 2068 + 4 * 24);
  CHECK(offsetof(vtflash_handle_type, data) == 2168);
  CHECK(offsetof(vtflash_handle_type, nvdata) == 2188);
  CHECK(offsetof(vtflash_handle_type, custom) == 2192);
  CHECK(sizeof(vtflash_handle_type) == 2196);
  CHECK(VTFLASH_W_VALIDITY == 9 && VTFLASH_W_NEXT == 6 && VTFLASH_HEADER_SIZE == 4 * VTFLASH_HEADER_WORDS);
  CHECK(memcmp("vali", &(uint32_t){VTFLASH_VALID}, 4) == 0); /* the words read as text in board order */
  CHECK(memcmp("APPL", &(uint32_t){VTFLASH_TAG_APPL}, 4) == 0);
  CHECK((VTFLASH_RELEASING & ~VTFLASH_VALID) == 0);
}

int main(void) {
  crc_vectors();
  handle_layout();
  printf("%s: %d failures\n", failures ? "FAILED" : "passed", failures);
  return failures != 0;
}
