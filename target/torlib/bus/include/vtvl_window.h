/* Where a physical link port's words and registers are, and how a double lies in two link
 * words (the high half at the lower word index), for the link drivers of every board. */
#ifndef ZPR_VTVL_WINDOW_H
#define ZPR_VTVL_WINDOW_H

#include <stdint.h>
#include <string.h>

#define VTVL_SWITCH_ALIAS 0x40000u
#define VTVL_REGISTER_PAGE 0x80000u

static inline uint32_t vtvl_port_base(unsigned port) {
  static const uint32_t base[4] = {0x14000000u, 0x14100000u, 0x15000000u, 0x15100000u};
  return base[port & 3u];
}
static inline uint32_t vtvl_word_address(unsigned port, unsigned channel, uint32_t word) {
  return vtvl_port_base(port) + (channel & 15u) * 0x4000u + 4u * (word & 2047u);
}
static inline uint32_t vtvl_phys_register(unsigned port, uint32_t offset) {
  return vtvl_port_base(port) + VTVL_REGISTER_PAGE + offset;
}

static inline uint32_t vtvl_high_half(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return (uint32_t)(b >> 32);
}
static inline uint32_t vtvl_low_half(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return (uint32_t)b;
}
static inline double vtvl_from_halves(uint32_t high, uint32_t low) {
  uint64_t b = (uint64_t)high << 32 | low;
  double v;
  memcpy(&v, &b, sizeof v);
  return v;
}

#endif
