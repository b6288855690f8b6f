/* The recorder's host-visible layouts apart from the flash, so that they also run on the
 * processor itself: variable entries as bus words, records, and the time stamp. */
#include <math.h>
#include <string.h>

#include "vtflrec.h"

/* The board's tick (vtflash_board.h): the stamp's low word is t / TICK. */
#define TICK VTFLREC_TICK
#define TB_WRAP (4294967296.0 * VTFLREC_TICK) /* s: 2^32 ticks */

VtFlRecTimeStamp vtflrec_absolute_stamp(double t) {
  VtFlRecTimeStamp s;
  const double high = floor(t / TB_WRAP);
  s.high = (uint32_t)high;
  double low = floor((t - high * TB_WRAP) / TICK);
  if (low > 4294967295.0) low = 4294967295.0;
  s.low = (uint32_t)low;
  return s;
}

VtFlRecTimeStamp vtflrec_stamp_since(VtFlRecTimeStamp now, VtFlRecTimeStamp init, VtFlRecTimeStamp ref) {
  VtFlRecTimeStamp d = {.high = now.high - init.high - (now.low < init.low), .low = now.low - init.low};
  const uint32_t low = d.low + ref.low;
  d.high += ref.high + (low < d.low);
  d.low = low;
  return d;
}

/* The 32 words of an entry, bytes packed most significant first. */
void vtflrec_entry_words(uint8_t type, uint8_t id, const char *name, uint32_t w[32]) {
  uint8_t b[128] = {0};
  b[4] = type, b[5] = id;
  memcpy(b + 6, name, strlen(name));
  for (unsigned i = 0; i < 32; ++i)
    w[i] = (uint32_t)b[4 * i] << 24 | (uint32_t)b[4 * i + 1] << 16 | (uint32_t)b[4 * i + 2] << 8 | b[4 * i + 3];
}

void vtflrec_entry_name(const uint32_t w[32], char out[VTFLREC_NAME_MAX + 1]) {
  for (unsigned i = 0; i < VTFLREC_NAME_MAX; ++i) {
    const unsigned k = 6 + i;
    out[i] = (char)(w[k / 4] >> (24 - 8 * (k % 4)));
  }
  out[VTFLREC_NAME_MAX] = 0;
}

uint32_t vtflrec_value_word1(uint32_t id, VtFlRecTimeStamp ts) { return id << 24 | ((ts.low >> 7) & 0xFFFFFFu); }

uint32_t vtflrec_timebase_word1(VtFlRecTimeStamp ts) {
  return (uint32_t)VTFLREC_KIND_TIMEBASE << 24 | ((ts.low & 0x80000000u) ? 0x800000u : 0u);
}
