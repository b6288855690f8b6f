/* Interrupt registers of the ADC board VT6204 (bus type 34): per interrupt kind an enable
 * and a status/acknowledge register in the board's memory window; channel c (1-16) is bit
 * c - 1, bits 27-31 of a status register summarise the kind's pending state. Channels
 * outside 1-16 touch nothing. */
#ifndef ZPR_VT6204_H
#define ZPR_VT6204_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT6204_BURST_START_ENABLE 0x404u
#define VT6204_DATA_READY_ENABLE 0x414u
#define VT6204_DATA_LOST_ENABLE 0x424u
#define VT6204_CONV_TRIGGER_OVFL_ENABLE 0x434u
#define VT6204_STATUS_OF(enable_reg) ((enable_reg) + 4u)

#define VT6204_KIND(kind)                                            \
  void vt6204_##kind##_int_enable(uint32_t base, uint32_t channel);  \
  void vt6204_##kind##_int_disable(uint32_t base, uint32_t channel); \
  void vt6204_##kind##_int_ack(uint32_t base, uint32_t channel);     \
  uint32_t vt6204_##kind##_int_pending(uint32_t base);               \
  void vt6204_##kind##_int_read(uint32_t base, uint32_t *value);
VT6204_KIND(burst_start)
VT6204_KIND(data_ready)
VT6204_KIND(data_lost)
VT6204_KIND(conv_trigger_ovfl)
#undef VT6204_KIND

#ifdef __cplusplus
}
#endif
#endif
