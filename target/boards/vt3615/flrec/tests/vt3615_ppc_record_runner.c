/* The host-visible layouts of the non-volatile data and the flight recorder on the
 * PowerPC itself (big-endian, -mcpu=750), run under an emulator: the bus words the board
 * code programs, stored as the processor stores them, must give the bytes a host reads. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vtcrc.h"
#include "vtflrec.h"
#include "vtnvdata.h"

static int failures;
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("  FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                              \
    }                                                          \
  } while (0)

static uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

/* The NVDA header and an entry: each field at its offset, and the CRC over the image the
 * same as over the words a flash read gives back. */
static void nvdata_layout(void) {
  static uint8_t image[24 + 16];
  const VTNVDataHeader h = {.crc = 0x11223344u, .first_entry = 0x18040078u, .size = 40, .count = 1, .major = 1, .type = 15};
  vtnvdata_header_encode(&h, image);
  static const uint8_t want[24] = {0x11, 0x22, 0x33, 0x44, 0x18, 0x04, 0x00, 0x78, 0, 0, 0, 40,
                                   0,    1,    0,    0,    1,    0,    0,    15,   0, 0, 0, 0};
  CHECK(memcmp(image, want, sizeof want) == 0);
  VTNVDataHeader back;
  vtnvdata_header_decode(image, &back);
  CHECK(back.size == 40 && back.count == 1 && back.first_entry == 0x18040078u && back.type == 15);
  memcpy(image + 24, "abc       ", 10);
  image[34] = 0, image[35] = 4;
  const int32_t value = 0x01020304;
  memcpy(image + 36, &value, 4);
  CHECK(image[36] == 1 && image[39] == 4); /* item data in memory order: big-endian here */
  static uint32_t words[10];
  for (unsigned i = 0; i < 10; ++i) words[i] = vtnvdata_be32(image + 4 * i);
  CHECK(memcmp(words, image, sizeof words) == 0);
  CHECK(vtcrc_generation(addr(image + 4), 36) == vtcrc_generation(addr(words) + 4, 36));
}

static void recorder_layout(void) {
  CHECK(sizeof(VtFlRecVariableEntry) == 128);
  uint32_t w[32];
  vtflrec_entry_words(6, 42, "torque", w);
  const uint8_t *b = (const uint8_t *)w;
  CHECK(b[0] == 0 && b[3] == 0 && b[4] == 6 && b[5] == 42);
  CHECK(memcmp(b + 6, "torque", 7) == 0);
  char name[VTFLREC_NAME_MAX + 1];
  vtflrec_entry_name(w, name);
  CHECK(strcmp(name, "torque") == 0);
  /* Version fields of the configuration header as 16-bit words at bytes 20, 22, 24. */
  const uint32_t config[7] = {0, 0, 0, 0, 0, 2u << 16 | 1u, 1u << 16};
  const uint8_t *c = (const uint8_t *)config;
  CHECK(c[20] == 0 && c[21] == 2 && c[22] == 0 && c[23] == 1 && c[24] == 0 && c[25] == 1);
}

static void time_stamps(void) {
  /* 300 s is 1 high word and 85.2516352 s: 1705032704 ticks of 50 ns. */
  const VtFlRecTimeStamp t = vtflrec_absolute_stamp(300.0);
  CHECK(t.high == 1 && t.low >= 1705032703u && t.low <= 1705032704u);
  const VtFlRecTimeStamp init = vtflrec_absolute_stamp(0.5), zero = {0, 0};
  const VtFlRecTimeStamp d = vtflrec_stamp_since(t, init, zero);
  CHECK(d.high == 1 && d.low == t.low - init.low);
  const VtFlRecTimeStamp borrow = vtflrec_stamp_since((VtFlRecTimeStamp){2, 5}, (VtFlRecTimeStamp){0, 10}, zero);
  CHECK(borrow.high == 1 && borrow.low == 0xFFFFFFFBu);
  const VtFlRecTimeStamp s = {3, 0x80000000u | 0x123456u << 7};
  CHECK(vtflrec_value_word1(7, s) == 0x07123456u);
  CHECK(vtflrec_timebase_word1(s) == 0xFE800000u);
  CHECK(vtflrec_timebase_word1((VtFlRecTimeStamp){3, 0x7FFFFFFFu}) == 0xFE000000u);
}

int main(void) {
  nvdata_layout();
  recorder_layout();
  time_stamps();
  printf("%s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
