/* Capture buffers: preparation of linear, ring and stream buffers, downsampling, the two
 * capture entries and the descriptor load. Every position and size in a descriptor is
 * host data: a record is written only where it fits inside a buffer in board memory. */
#include "hsvc_capture.h"

#include <string.h>

#include "hostsvc.h"
#include "zpr_sim.h"

int hsvc_in_program(const uint32_t *at, uint32_t words) {
  const uint32_t *start, *end;
  if (!hsvc_running_program(&start, &end)) return 1;
  return at >= start && at <= end && (uint64_t)words <= (uint64_t)(end - at);
}

hsvc_buffer_struct *hsvc_entry_buffer(uint32_t *const *position) {
  uint32_t *entry = *position;
  if (!hsvc_in_program(entry, 2)) return NULL;
  uint32_t *d = entry + 1 + (uint64_t)entry[1];
  const uint32_t words = sizeof(hsvc_buffer_struct) / 4;
  if ((uintptr_t)d <= (uintptr_t)entry || !hsvc_in_program(d - 1, words + 1) ||
      !sim_mem_is_board(d, sizeof(hsvc_buffer_struct)))
    return NULL;
  return (hsvc_buffer_struct *)d;
}

/* ---- preparation ---------------------------------------------------------------------- */

void hsvc_lin_buffer_prepare(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  (void)time_stamp;
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  if (!d) return;
  if (d->finished == 1 || (uint64_t)d->write_position + d->sample_size > d->buffer_end) {
    d->finished = 1;
    hsvc_end_run(position, d);
    return;
  }
  *position += 2;
}

void hsvc_ring_buffer_prepare(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  (void)time_stamp;
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  if (!d) return;
  if (d->finished == 1) {
    hsvc_end_run(position, d);
    return;
  }
  if ((uint64_t)d->write_position + d->sample_size > d->buffer_end) d->write_position = d->buffer_start;
  *position += 2;
}

/* The writer moves from w over its record (wrapping to the start first when the record
 * does not fit before the end); it stops for good when that path would reach or pass the
 * reader's position r, as the record would then overwrite, or make look read, what the
 * host has not read. w = r is an empty buffer: the path leads away from r. */
void hsvc_stream_buffer_prepare(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  (void)time_stamp;
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  if (!d) return;
  if (d->finished == 1) {
    hsvc_end_run(position, d);
    return;
  }
  const uint64_t w = d->write_position, r = d->read_position, size = d->sample_size;
  const uint64_t start = d->buffer_start, end = d->buffer_end;
  int blocked;
  uint64_t at = w;
  if (w + size > end) {
    at = start;
    blocked = (r > w && r <= end) || (r >= start && r <= start + size);
  } else {
    blocked = r > w && r <= w + size;
  }
  if (blocked) {
    d->finished = 1;
    hsvc_end_run(position, d);
    return;
  }
  d->write_position = (uint32_t)at;
  *position += 2;
}

/* ---- downsampling and the descriptor load ------------------------------------------------ */

void hsvc_downsampling(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  (void)time_stamp;
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  if (!d) return;
  uint32_t *e = *position;
  if (!hsvc_in_program(e, 4)) return;
  /* A factor or countdown of 0 would count 2^32 samples: it acts as 1. */
  const uint32_t f = e[2] ? e[2] : 1;
  uint32_t c = e[3] ? e[3] : 1;
  if (f == 1) {
    d->mode &= 0xFFFFu & ~HSVC_MODE_SKIP;
  } else if (c == 1) {
    e[3] = f;
    d->mode |= HSVC_MODE_SKIP;
  } else {
    e[3] = --c;
    if (c == 1) d->mode &= 0xFFFFu & ~HSVC_MODE_SKIP;
    else d->mode |= HSVC_MODE_SKIP;
    hsvc_end_run(position, d);
    return;
  }
  *position += 4;
}

void hsvc_set_global_from_pointer(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  (void)time_stamp;
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 4)) return;
  uint32_t *word = (uint32_t *)d + (uint64_t)e[2];
  if (e[2] < 0x40000000u && hsvc_in_program(word, 1)) *word = (uint32_t)hsvc_read_operand(e[3], 4);
  *position += 4;
}

/* ---- capture ---------------------------------------------------------------------------- */

static void capture(uint32_t **position, const ts_timestamp_struct *time_stamp, int stamped) {
  hsvc_buffer_struct *d = hsvc_entry_buffer(position);
  uint32_t *e = *position;
  if (!d || !hsvc_in_program(e, 10)) return;
  static const uint8_t operand_words[8] = {1, 2, 1, 2, 1, 2, 1, 2};
  static const uint8_t stored_bytes[8] = {8, 8, 4, 4, 2, 2, 2, 2};
  uint64_t words = 10, bytes = stamped ? 8 : 0;
  for (int g = 0; g < 8; ++g) {
    words += (uint64_t)operand_words[g] * e[2 + g];
    bytes += (uint64_t)stored_bytes[g] * e[2 + g];
  }
  if (words > 0xFFFFFFFFu || !hsvc_in_program(e, (uint32_t)words)) return;
  const uint64_t w = d->write_position, start = d->buffer_start, end = d->buffer_end;
  /* A record larger than its reserved size, or one that leaves the buffer, is never
   * written: the buffer accepts nothing more. */
  if (bytes > d->sample_size || w < start || w + bytes > end || end > 0xFFFFFFFFu ||
      !sim_mem_is_board(sim_board_to_ptr((uint32_t)start), (size_t)(end - start))) {
    d->finished = 1;
    hsvc_end_run(position, d);
    return;
  }
  uint8_t *out = sim_board_to_ptr((uint32_t)w);
  if (stamped) {
    uint32_t t[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    if (time_stamp) {
      t[0] = time_stamp->macro;
      t[1] = time_stamp->micro;
    }
    memcpy(out, t, 8);
    out += 8;
  }
  const uint32_t *op = e + 10;
  for (int g = 0; g < 8; ++g) {
    for (uint32_t k = 0; k < e[2 + g]; ++k) {
      uint32_t address = *op++;
      if (g & 1) address = hsvc_operand_address(address, *op++);
      uint64_t v;
      if (g < 2) {
        v = hsvc_read_operand(address, 8);
        memcpy(out, &v, 8);
      } else if (g < 4) {
        uint32_t v32 = (uint32_t)hsvc_read_operand(address, 4);
        memcpy(out, &v32, 4);
      } else {
        /* Group 7 keeps the byte's neighbour in the high half; group 8 extends the sign. */
        uint16_t v16 =
            g < 7 ? (uint16_t)hsvc_read_operand(address, 2) : (uint16_t)(int16_t)(int8_t)hsvc_read_operand(address, 1);
        memcpy(out, &v16, 2);
      }
      out += stored_bytes[g];
    }
  }
  d->write_position = (uint32_t)((w + bytes + 7) & ~(uint64_t)7);
  if (stamped) ++d->sample_count;
  *position = e + words;
}

void hsvc_data_capture(uint32_t **position, const ts_timestamp_struct *time_stamp) { capture(position, time_stamp, 0); }
void hsvc_data_capture_ts(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  capture(position, time_stamp, 1);
}
