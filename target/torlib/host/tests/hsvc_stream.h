/* Stream messages of the cross-process tests, made the same way on the board and on the
 * host: message n of a stream with seed s has a size and bytes that follow from (s, n),
 * starts with n and ends with a CRC-32 of what precedes it, so that a lost, reordered or
 * torn message is seen. Plain inline C for both sides; nothing here is linked. */
#ifndef ZPR_HSVC_STREAM_H
#define ZPR_HSVC_STREAM_H

#include <stdint.h>
#include <string.h>

#define HSVC_STREAM_MAX 2000u

static inline uint32_t hsvc_stream_rand(uint32_t *state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x ? x : 0x9E3779B9u;
}

static inline uint32_t hsvc_crc32(const uint8_t *p, uint32_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

/* Writes message n into out (HSVC_STREAM_MAX bytes); returns its size, 8 or more. */
static inline uint32_t hsvc_stream_message(uint32_t seed, uint32_t n, uint8_t *out) {
  uint32_t state = seed ^ (n * 2654435761u) ^ 0x5bd1e995u;
  hsvc_stream_rand(&state);
  uint32_t r = hsvc_stream_rand(&state);
  /* Mostly small, now and then up to the maximum. */
  uint32_t size = 8u + ((r & 7u) == 0 ? r % (HSVC_STREAM_MAX - 7u) : r % 120u);
  memcpy(out, &n, 4);
  for (uint32_t i = 4; i < size - 4; ++i) out[i] = (uint8_t)hsvc_stream_rand(&state);
  uint32_t crc = hsvc_crc32(out, size - 4);
  memcpy(out + size - 4, &crc, 4);
  return size;
}

/* 0 when `got` is message n of the stream, else 1. */
static inline int hsvc_stream_check(uint32_t seed, uint32_t n, const uint8_t *got, uint32_t size) {
  uint8_t want[HSVC_STREAM_MAX];
  uint32_t want_size = hsvc_stream_message(seed, n, want);
  if (size != want_size) return 1;
  uint32_t crc;
  memcpy(&crc, got + size - 4, 4);
  if (crc != hsvc_crc32(got, size - 4)) return 1;
  return memcmp(want, got, size) != 0;
}

/* The image's record (its board address in the simulator's image_anchor). The host
 * writes arg then request; the board answers in result and the other words, then clears
 * request and bumps done. */
enum {
  HSVC_IMAGE_MAGIC = 0x49565348u, /* "HSVI" */
  HSVC_REQ_RECEIVE = 1,           /* arg0 buffer size: one message from the host */
  HSVC_REQ_SEND = 2,              /* arg0 size, arg1 seed: one pattern message to the host */
  HSVC_REQ_PRESET = 3,            /* arg0 0 host-to-board queue / 1 board-to-host, arg1 position */
  HSVC_REQ_STREAM_SEND = 4,       /* arg0 count, arg1 seed: stream messages to the host */
  HSVC_REQ_STREAM_RECEIVE = 5,    /* arg0 count, arg1 seed: stream messages from the host */
  HSVC_REQ_SILENT = 6,            /* arg0 1: stop serving master commands, 0: serve again */
  HSVC_REQ_SCRATCH = 7            /* fill the scratch block with arg0 + word index */
};

/* 1 MiB: larger than any one transfer block, so that a host transfer of it goes in pieces. */
#define HSVC_SCRATCH_WORDS 0x40000u

typedef struct hsvc_image_record {
  uint32_t magic;
  uint32_t pipe_record; /* 12-byte address record of the test pipe, 4096 bytes each way */
  uint32_t scratch;     /* HSVC_SCRATCH_WORDS words */
  uint32_t request;
  uint32_t arg[4];
  uint32_t done;
  int32_t result;
  uint32_t crc;       /* of the last received message */
  uint32_t received;  /* stream: messages taken */
  uint32_t errors;    /* stream: messages that were not the expected ones */
  uint32_t commands;  /* master-command steps that found work */
  uint8_t last[4096]; /* the last received payload */
} hsvc_image_record;

/* The pattern message of SEND: byte i is (seed + 7 i). */
static inline void hsvc_pattern(uint8_t *out, uint32_t size, uint32_t seed) {
  for (uint32_t i = 0; i < size; ++i) out[i] = (uint8_t)(seed + 7u * i);
}

#endif
