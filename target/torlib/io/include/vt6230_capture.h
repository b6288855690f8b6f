/* Ignition and injection pulse capture of the VT6230: the board's event FIFOs drained into
 * per-family rings and decoded into per-channel pulse lists (the last completed cycle) and
 * per-channel event FIFOs. Ignition channels 1-6, aux 1 = 7, aux 2 = 8; injection 1-8. */
#ifndef ZPR_VT6230_CAPTURE_H
#define ZPR_VT6230_CAPTURE_H

#include <stdint.h>

#include "vt6230.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT6230_ANGLE_UNIT 0.00274658203 /* degrees per count of an angle value */

/* Event words. */
#define VT6230_EVENT_EMPTY 0x80000000u
#define VT6230_EVENT_BOTH (1u << 3)
#define VT6230_EVENT_END_OF_CYCLE (1u << 4)
#define VT6230_EVENT_START (1u << 5)
#define VT6230_EVENT_VALUE_SHIFT 13

void vt6230_capture_record_reset(vt6230_capture_record *r);

void vt6230_ign_capture_mode_set(uint32_t base, int flag, int type, int limit);
void vt6230_aux1_capture_mode_set(uint32_t base, int flag, int type, int limit);
void vt6230_aux2_capture_mode_set(uint32_t base, int flag, int type, int limit);
void vt6230_inj_capture_mode_set(uint32_t base, int flag, int type, int limit);
void vt6230_icf_read(uint32_t base);
void vt6230_fcf_read(uint32_t base);
void vt6230_ignition_capture_read(uint32_t base, int channel, int32_t *count, double *start, double *end);
void vt6230_injection_capture_read(uint32_t base, int channel, int32_t *count, double *start, double *end);
int32_t vt6230_ignition_fifo_read(uint32_t base, int channel, int32_t n, int32_t *edges, double *values,
                                  int32_t *count);
int32_t vt6230_injection_fifo_read(uint32_t base, int channel, int32_t n, int32_t *edges, double *values,
                                   int32_t *count);
void vt6230_ignition_status_read(uint32_t base, const int *channels, int count, int32_t *states);
void vt6230_injection_status_read(uint32_t base, const int *channels, int count, int32_t *states);

#ifdef __cplusplus
}
#endif
#endif
