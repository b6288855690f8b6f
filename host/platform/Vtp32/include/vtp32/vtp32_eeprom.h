/* The serial EEPROM of a VT3113 behind its test-bus controller, as the stand-in models it
 * and the host reads it: 16 bytes, bytes 2 and 3 a check word over bytes 0 and 1. */
#ifndef ZPR_VTP32_EEPROM_H
#define ZPR_VTP32_EEPROM_H

#include <stdint.h>

/* The controller's ports from the board's port base (ordinal 13). */
#define VTP32_TBC_CONTROL_PORT 5 /* 8-bit: bits 0-4 register select, bit 6 clock, bit 7 enable */
#define VTP32_TBC_DATA_PORT 6    /* 16-bit: the selected register */
#define VTP32_EEPROM_BYTES 16

/* The constant of the check word: bytes 0 and 1 as v, four times v = (v >> 1) ^ K. */
#define VTP32_EEPROM_CHECK_K 0xA6C3u

static inline uint16_t vtp32_eeprom_check_word(uint8_t b0, uint8_t b1) {
  uint16_t v = (uint16_t)(b0 + 256u * b1);
  for (int i = 0; i < 4; ++i) v = (uint16_t)((v >> 1) ^ VTP32_EEPROM_CHECK_K);
  return v;
}

#endif
