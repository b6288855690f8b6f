/* Length counters of the timing boards VT6402 (type 22: three 9-bit counters in words 0-2,
 * the letters i, d and s) and VT6501 (type 17: a 9-bit counter in word 13), each read with a
 * software offset that the board's own driver keeps in its per-slot records. A selector
 * outside the board's range reads 0 and changes nothing. */
#ifndef ZPR_VT6402_H
#define ZPR_VT6402_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A VT6402 channel record (index slot x 8 + selector), as far as the hooks and the length
 * helpers use it. */
typedef struct vt6402_channel_record {
  int32_t length;    /* written by the hook */
  int32_t threshold; /* 0: none */
  uint32_t reserved[4];
  int32_t offset; /* software offset of the counter (byte 0x18) */
} vt6402_channel_record;

/* A VT6501 slot record. */
typedef struct vt6501_slot_record {
  int32_t length[16];
  uint32_t reserved[96];
  int32_t offset[16]; /* words 112 + selector */
} vt6501_slot_record;

extern vt6402_channel_record *vt6402_pp[128];
extern vt6501_slot_record *vt6501_pp[16];

/* Counter + offset, at most 511; selector 0-7 (VT6402), 0-15 (VT6501). */
int32_t vt6402_length_iread(uint32_t base, uint32_t selector);
int32_t vt6402_length_dread(uint32_t base, uint32_t selector);
int32_t vt6402_length_sread(uint32_t base, uint32_t selector);
int32_t vt6501_length_read(uint32_t base, uint32_t selector);

/* Takes n events off: from the offset while it holds n (counter written 0), else the
 * counter is written n - offset and the offset becomes 0. */
void vt6402_length_isub(uint32_t base, uint32_t selector, int32_t n);
void vt6402_length_dsub(uint32_t base, uint32_t selector, int32_t n);
void vt6402_length_ssub(uint32_t base, uint32_t selector, int32_t n);

#ifdef __cplusplus
}
#endif
#endif
