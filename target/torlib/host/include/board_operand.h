/* A read of 1, 2, 4 or 8 bytes of board memory as one load of that width: the host
 * service's capture programs and trigger equations read every operand of every sample
 * through it, where a copy of a looked-up length is a loop. The caller has checked the
 * bytes lie in board memory; another width reads 0. */
#ifndef ZPR_BOARD_OPERAND_H
#define ZPR_BOARD_OPERAND_H

#include <stdint.h>
#include <string.h>

static inline uint64_t board_operand_read(const void *p, uint32_t bytes) {
  switch (bytes) {
    case 1: return *(const uint8_t *)p;
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
    }
    case 8: {
      uint64_t v;
      memcpy(&v, p, 8);
      return v;
    }
    default: return 0;
  }
}

#endif
