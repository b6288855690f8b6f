/* The compact unit's packed form of FPGA bitstreams: byte 0 is an escape byte, then
 * literals and copies.  A byte other than the escape is itself; the escape followed by 0x00
 * is the escape value; the escape followed by two varsize numbers L and D copies L bytes
 * from D back in the output.  The same source builds for the unit and for host tools, which
 * pack the bitstreams the unit unpacks. */
#ifndef ZPR_VTCOMPRESS_H
#define ZPR_VTCOMPRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies reach at most this far back (vtcompress_packFast stops one short of it). */
#define VTCOMPRESS_WINDOW 20000u
/* Words of the work area vtcompress_packFast needs for a source of n bytes. */
#define VTCOMPRESS_FAST_WORK_WORDS(n) (65536u + (uint32_t)(n))
/* The longest stream either packer writes for n bytes: 1 + n + n / 256. */
#define VTCOMPRESS_PACKED_BOUND(n) (1u + (uint32_t)(n) + (uint32_t)(n) / 256u)
/* The longest varsize number. */
#define VTCOMPRESS_VARSIZE_MAX 5u

/* Pack length bytes of source into destination, which must hold VTCOMPRESS_PACKED_BOUND
 * (a length whose bound fits 32 bits): the bytes written, 0 for an empty source.  Tries
 * every distance of the window. */
uint32_t vtcompress_pack(const uint8_t *source, uint8_t *destination, uint32_t length);

/* The same stream as vtcompress_pack (but for matches exactly VTCOMPRESS_WINDOW back),
 * searched over chains of the positions with the same two leading bytes; work holds
 * VTCOMPRESS_FAST_WORK_WORDS(length) words. */
uint32_t vtcompress_packFast(const uint8_t *source, uint8_t *destination, uint32_t length, uint32_t *work);

/* Unpack length packed bytes into destination, which holds capacity bytes: the bytes
 * written, or -1 for an empty or damaged stream (a token or number cut off by the end, a
 * number longer than 5 bytes or above 32 bits, a copy from before the start of the output
 * or from distance 0, more output than capacity).  Never reads past the packed bytes nor
 * writes past capacity (above INT32_MAX it counts as INT32_MAX, so that the count fits the
 * result); what it wrote before finding the damage is left in destination. */
int32_t vtcompress_unpack(const uint8_t *source, uint8_t *destination, uint32_t length, uint32_t capacity);

/* Writes value as 1 to 5 groups of 7 bits, the most significant first: the bytes written. */
uint32_t vtcompress_WriteVarSize(uint32_t value, uint8_t *destination);

/* Reads a number vtcompress_WriteVarSize wrote, from at most 5 bytes: the bytes read, or 0
 * when the number runs past 5 bytes or does not fit in 32 bits (value is then left alone). */
uint32_t vtcompress_ReadVarSize(uint32_t *value, const uint8_t *source);

/* The first index at or after start where a and b differ, or limit. */
uint32_t vtcompress_StringCompare(const uint8_t *a, const uint8_t *b, uint32_t start, uint32_t limit);

#ifdef __cplusplus
}
#endif

#endif
