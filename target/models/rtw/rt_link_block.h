/* The model's link blocks on a multiprocessor system: one signal each way, six words on
 * port 0, channel 0 (double-buffered, so a block is taken whole). The signal's eight
 * bytes are the first two words; the rest stay zero. A port with no partner reads
 * zeros. */
#ifndef RT_LINK_BLOCK_H
#define RT_LINK_BLOCK_H

#include <stdint.h>
#include <string.h>

#include "rtwtypes.h"
#include "vtvl.h"

#define RT_LINK_BLOCK_WORDS 6u

static inline void rt_link_block_send(real_T value) {
  uint32_t block[RT_LINK_BLOCK_WORDS] = {0};
  memcpy(block, &value, sizeof value);
  vtvl_block_write(0, 0, 0, RT_LINK_BLOCK_WORDS, block, 1);
}

static inline real_T rt_link_block_receive(void) {
  uint32_t block[RT_LINK_BLOCK_WORDS] = {0};
  vtvl_block_read(0, 0, 0, RT_LINK_BLOCK_WORDS, block, 1);
  real_T value;
  memcpy(&value, block, sizeof value);
  return value;
}

#endif
