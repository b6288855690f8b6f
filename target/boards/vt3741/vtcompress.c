/* Packing and unpacking of the unit's escape-byte LZ77 streams (vtcompress.h).  Both packers
 * take, at every position, the longest match of the window, the nearest of equal length, and
 * keep it only where its token is shorter than the bytes it replaces; they differ in how they
 * find it, so that the streams they write are the same. */
#define _GNU_SOURCE /* memrchr */
#include "vtcompress.h"

#include <string.h>

#define NO_POSITION 0xFFFFFFFFu
#define HEADS 65536u

static uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t vtcompress_WriteVarSize(uint32_t value, uint8_t *destination) {
  uint32_t groups = value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
  for (uint32_t i = 0; i < groups; i++) {
    uint32_t shift = 7 * (groups - 1 - i);
    destination[i] = (uint8_t)(((value >> shift) & 0x7Fu) | (i + 1 < groups ? 0x80u : 0u));
  }
  return groups;
}

/* A number from at most min(available, 5) bytes: the bytes it took, 0 when it is cut off,
 * runs on past 5 bytes or holds more than 32 bits. */
static uint32_t read_number(const uint8_t *source, uint32_t available, uint32_t *value) {
  uint32_t v = 0;
  uint32_t most = min_u32(available, VTCOMPRESS_VARSIZE_MAX);
  for (uint32_t i = 0; i < most; i++) {
    if (v >> 25) return 0;
    v = (v << 7) | (source[i] & 0x7Fu);
    if (!(source[i] & 0x80u)) {
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

uint32_t vtcompress_ReadVarSize(uint32_t *value, const uint8_t *source) {
  return read_number(source, VTCOMPRESS_VARSIZE_MAX, value);
}

uint32_t vtcompress_StringCompare(const uint8_t *a, const uint8_t *b, uint32_t start, uint32_t limit) {
  uint32_t i = start;
  /* Eight bytes at a time, then the word that differs byte by byte. */
  while (i < limit && limit - i >= 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < limit && a[i] == b[i]) i++;
  return i;
}

/* The least frequent byte value, the lowest of equals. */
static uint8_t choose_escape(const uint8_t *source, uint32_t length) {
  uint32_t count[256] = {0};
  for (uint32_t i = 0; i < length; i++) count[source[i]]++;
  uint32_t best = 0;
  for (uint32_t v = 1; v < 256; v++)
    if (count[v] < count[best]) best = v;
  return (uint8_t)best;
}

/* A copy pays only where its token is shorter than the bytes: 1 + varsize(L) + varsize(D). */
static int worth_copying(uint32_t length, uint32_t distance) {
  switch (length) {
    case 0: case 1: case 2: case 3: return 0;
    case 4: return distance <= 0x7Fu;
    case 5: return distance <= 0x3FFFu;
    case 6: return distance <= 0x1FFFFFu;
    case 7: return distance <= 0xFFFFFFFu;
    default: return 1;
  }
}

struct vtcompress_writer {
  uint8_t *out;
  uint32_t n;
  uint8_t escape;
};

static void put_literal(struct vtcompress_writer *w, uint8_t b) {
  w->out[w->n++] = b;
  if (b == w->escape) w->out[w->n++] = 0x00;
}

static void put_copy(struct vtcompress_writer *w, uint32_t length, uint32_t distance) {
  w->out[w->n++] = w->escape;
  w->n += vtcompress_WriteVarSize(length, w->out + w->n);
  w->n += vtcompress_WriteVarSize(distance, w->out + w->n);
}

/* A candidate can replace the best only when it is longer, so it must agree at the best
 * length; the caller keeps best below left, so that byte lies inside the source. */
static uint32_t longer_match(const uint8_t *s, uint32_t pos, uint32_t cand, uint32_t left, uint32_t best,
                             uint32_t known) {
  uint32_t d = pos - cand;
  if (d <= best || s[cand + best] != s[pos + best]) return 0;
  uint32_t len = vtcompress_StringCompare(s + cand, s + pos, known, min_u32(left, d));
  return len > best ? len : 0;
}

/* Every distance from 3 to the window, nearest first; distance 3 cannot beat the starting
 * best of 3, nor can any distance up to the best so far. */
static uint32_t search_window(const uint8_t *s, uint32_t pos, uint32_t left, uint32_t *distance) {
  uint32_t best = 3;
  uint32_t far = min_u32(pos, VTCOMPRESS_WINDOW);
  if (far < 4) return best;
  const uint8_t *lo = s + pos - far, *hi = s + pos - 4; /* candidates, nearest at hi */
  while (best < left && best < far && hi >= lo) {
    const uint8_t *c = memrchr(lo, s[pos], (size_t)(hi - lo) + 1);
    if (!c) break;
    uint32_t cand = (uint32_t)(c - s);
    uint32_t len = longer_match(s, pos, cand, left, best, 1);
    if (len) {
      best = len;
      *distance = pos - cand;
    }
    if (c == lo) break;
    hi = c - 1;
  }
  return best;
}

/* The positions with the same two leading bytes, nearest first, up to 19999 back. */
static uint32_t search_chain(const uint8_t *s, const uint32_t *chain, uint32_t pos, uint32_t left,
                             uint32_t *distance) {
  uint32_t best = 3;
  for (uint32_t cand = chain[pos]; cand != NO_POSITION && best < left; cand = chain[cand]) {
    if (pos - cand >= VTCOMPRESS_WINDOW) break;
    uint32_t len = longer_match(s, pos, cand, left, best, 2);
    if (len) {
      best = len;
      *distance = pos - cand;
    }
  }
  return best;
}

/* The token loop both packers share; chain is null for the exhaustive search.  A copy may
 * reach the end; 3 bytes or fewer left over are literals. */
static uint32_t pack_with(const uint8_t *source, uint8_t *destination, uint32_t length, const uint32_t *chain) {
  if (length == 0) return 0;
  struct vtcompress_writer w = {destination, 0, choose_escape(source, length)};
  w.out[w.n++] = w.escape;
  uint32_t pos = 0, left = length;
  while (left > 3) {
    uint32_t distance = 0;
    uint32_t len = chain ? search_chain(source, chain, pos, left, &distance)
                         : search_window(source, pos, left, &distance);
    if (worth_copying(len, distance)) {
      put_copy(&w, len, distance);
      pos += len;
      left -= len;
    } else {
      put_literal(&w, source[pos]);
      pos++;
      left--;
    }
  }
  while (left--) put_literal(&w, source[pos++]);
  return w.n;
}

uint32_t vtcompress_pack(const uint8_t *source, uint8_t *destination, uint32_t length) {
  return pack_with(source, destination, length, NULL);
}

uint32_t vtcompress_packFast(const uint8_t *source, uint8_t *destination, uint32_t length, uint32_t *work) {
  if (length == 0) return 0;
  uint32_t *head = work, *chain = work + HEADS;
  memset(head, 0xFF, HEADS * sizeof *head);
  for (uint32_t i = 0; i + 1 < length; i++) {
    uint32_t key = (uint32_t)source[i] << 8 | source[i + 1];
    chain[i] = head[key];
    head[key] = i;
  }
  chain[length - 1] = NO_POSITION;
  return pack_with(source, destination, length, chain);
}

int32_t vtcompress_unpack(const uint8_t *source, uint8_t *destination, uint32_t length, uint32_t capacity) {
  if (length == 0) return -1;
  if (capacity > INT32_MAX) capacity = INT32_MAX; /* the count must fit the result */
  const uint8_t escape = source[0];
  uint32_t r = 1, w = 0;
  while (r < length) {
    if (source[r] != escape) {
      /* A run of literals up to the next escape. */
      const uint8_t *next = memchr(source + r, escape, length - r);
      uint32_t run = next ? (uint32_t)(next - (source + r)) : length - r;
      if (run > capacity - w) return -1;
      memcpy(destination + w, source + r, run);
      w += run;
      r += run;
      continue;
    }
    if (length - r < 2) return -1; /* a lone escape at the end */
    if (source[r + 1] == 0x00) {
      if (w == capacity) return -1;
      destination[w++] = escape;
      r += 2;
      continue;
    }
    r++;
    uint32_t len, distance, n;
    if (!(n = read_number(source + r, length - r, &len))) return -1;
    r += n;
    if (!(n = read_number(source + r, length - r, &distance))) return -1;
    r += n;
    if (distance == 0 || distance > w || len > capacity - w) return -1;
    uint8_t *to = destination + w;
    const uint8_t *from = to - distance;
    if (distance >= len) {
      memcpy(to, from, len);
    } else {
      /* Overlapping: each byte is read after the one distance back was written. */
      for (uint32_t i = 0; i < len; i++) to[i] = from[i];
    }
    w += len;
  }
  return (int32_t)w;
}
