/* The recorder's storage engine. Words go into RAM units; a full unit is queued as one
 * unit-sized program at priority 2 and reused only once the machine confirmed it. In a ring
 * the block two ahead of the writer is recycled at priority 3 (marker, erase, header
 * back). The task path never touches the flash and never allocates. */
#include <stdlib.h>
#include <string.h>

#include "vtflash_port.h"
#include "vtflrec.h"

#define UNIT_WORDS VTFLASH_UNIT_WORDS
#define HEADER_COPY_WORDS 32u

VtFlRecState VTFlRecStateHandle;

static uint32_t block_size(void) { return vtflash_block_size(); }
static uint32_t *unit_of(VtFlRecState *s, uint16_t u) { return s->units + (uint32_t)u * UNIT_WORDS; }

static void fresh_unit(VtFlRecState *s, uint16_t u) { memset(unit_of(s, u), 0xFF, UNIT_WORDS * 4u); }

/* The exit flush's view: the unit being filled, and whether its program is queued. */
static void flush_update(VtFlRecState *s) {
  s->flush.block_address = s->full ? VTFLASH_NONE : s->current_block;
  s->flush.unit_offset = s->offset;
  s->flush.word_position = s->word_position;
  s->flush.unit = s->units ? unit_of(s, s->fill_unit) : NULL;
  s->flush.queued = s->stop == VTFLREC_ALL_PENDING;
}

static int is_empty(uint32_t address) {
  uint32_t w[2] = {0, 0};
  if (vtflash_block_read32(address, 2, w)) return 0;
  return w[0] == VTFLASH_NONE && w[1] == VTFLASH_NONE;
}

VtFlRecState *vtflash_flight_rec_init(vtflash_handle_type *h, VtFlRecState *s) {
  vtflash_board_cfg *c = vtflash_cfg();
  c->vtflash_error_state = 0;
  const uint32_t first = h->data[VTFLREC_SLOT];
  uint32_t hd[VTFLASH_HEADER_WORDS], mode = 0;
  if (first == VTFLASH_NONE || h->flrec_head == VTFLASH_NONE || vtflash_block_read32(first, VTFLASH_HEADER_WORDS, hd) ||
      vtflash_block_read32(h->flrec_head + VTFLREC_CONFIG_OFFSET + 0x1Cu, 1, &mode)) {
    c->vtflash_error_state = VTFLASH_E_NO_FLREC_HEADER;
    return 0;
  }
  *s = (VtFlRecState){.first_block = first,
                      .block_count = (uint16_t)hd[VTFLASH_W_COUNT],
                      .mode = (uint16_t)(mode == VTFLREC_RING ? VTFLREC_RING : VTFLREC_LINEAR),
                      .current_block = first,
                      .offset = VTFLREC_FIRST_OFFSET,
                      .first_offset = VTFLREC_FIRST_OFFSET,
                      .recycle_position = (uint16_t)hd[VTFLASH_W_COUNT]};
  s->headers = malloc((size_t)s->block_count * HEADER_COPY_WORDS * 4u);
  s->blocks = malloc((size_t)s->block_count * 4u);
  if (!s->block_count || !s->headers || !s->blocks) {
    c->vtflash_error_state = VTFLASH_E_FLREC_ALLOC;
    return 0;
  }
  memset(s->headers, 0xFF, (size_t)s->block_count * HEADER_COPY_WORDS * 4u);
  uint32_t at = first;
  for (uint16_t i = 0; i < s->block_count; ++i) {
    if (at == VTFLASH_NONE || vtflash_block_read32(at, VTFLASH_HEADER_WORDS, s->headers[i])) {
      c->vtflash_error_state = VTFLASH_E_FLREC_ALLOC;
      return 0;
    }
    s->blocks[i] = at;
    at = s->headers[i][VTFLASH_W_NEXT];
  }
  vtflash_flight_rec_border_get(s);
  if (VTFlashQueueHandleNum >= VTFLASH_HANDLES_MAX) {
    c->vtflash_error_state = VTFLASH_E_QUEUE_HANDLES;
    return 0;
  }
  VTFlashQueueHandle[VTFlashQueueHandleNum++] = (VTFlashQueueHandleType){
      .allocated = 0, .demand = &s->demand, .buffer_count = &s->unit_count, .buffer = &s->units, .indexes = &s->indexes};
  if (VTFlashStateHandleNum >= VTFLASH_HANDLES_MAX) {
    c->vtflash_error_state = VTFLASH_E_STATE_HANDLES;
    return 0;
  }
  VTFlashStateHandlePtr[VTFlashStateHandleNum++] = &s->flush;
  flush_update(s);
  return s;
}

/* The first unit of the block at the position after the current one. */
static void next_block(VtFlRecState *s) {
  s->current_block = s->headers[s->current_sequence][VTFLASH_W_NEXT];
  ++s->current_sequence;
  s->offset = s->first_offset;
  if (s->current_block == VTFLASH_NONE || s->current_sequence >= s->block_count) {
    if (s->mode == VTFLREC_RING) {
      s->current_block = s->first_block;
      s->current_sequence = 0;
    } else {
      s->current_block = VTFLASH_NONE;
      s->full = 1;
    }
  }
}

static int recycle(VtFlRecState *s) {
  if (s->recycle_position >= s->block_count) s->recycle_position = 0;
  uint32_t *hd = s->headers[s->recycle_position];
  const uint32_t data = (uint32_t)(uintptr_t)hd;
  hd[VTFLASH_W_VALIDITY] = VTFLASH_RELEASING;
  static const uint16_t steps[3] = {VTFLASH_CMD_PROGRAM, VTFLASH_CMD_ERASE, VTFLASH_CMD_PROGRAM};
  for (unsigned k = 0; k < 3; ++k) {
    int32_t index;
    const int rc = vtflash_command_request(steps[k], 3, s->recycle_block, data, &index);
    if (rc) return rc;
    s->recycle_indexes[s->recycle_slot][k] = (uint32_t)index;
  }
  ++s->recycle_position;
  s->recycle_block = hd[VTFLASH_W_NEXT] == VTFLASH_NONE ? s->first_block : hd[VTFLASH_W_NEXT];
  ++s->recycles_pending;
  s->recycle_slot = (uint16_t)((s->recycle_slot + 1u) % 4u);
  return 0;
}

static int recycle_if_due(VtFlRecState *s) {
  if (s->mode != VTFLREC_RING || s->full) return 0;
  int distance = (int)s->recycle_position - (int)s->current_sequence;
  if (s->recycle_position < s->current_sequence) distance += s->block_count;
  return distance <= 2 && s->recycles_pending < 2 ? recycle(s) : 0;
}

static int queue_unit(VtFlRecState *s, uint16_t u) {
  int32_t index;
  const int rc = vtflash_command_request(VTFLASH_CMD_PROGRAM, 2, s->current_block + s->offset,
                                         (uint32_t)(uintptr_t)unit_of(s, u), &index);
  s->indexes[u] = (uint32_t)index;
  return rc;
}

static int write_locked(VtFlRecState *s, uint32_t count, const uint32_t *words) {
  if (!s->units || !s->unit_count) return VTFLASH_QUEUE_OVERFLOW; /* the queues are not made yet */
  if (s->full) return 0;
  if (s->stop != VTFLREC_RUNNING || s->pending >= s->unit_count) {
    s->lost_words += count;
    return VTFLREC_NOT_STORED;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t u = s->fill_unit;
    unit_of(s, u)[s->word_position++] = words[i];
    if (s->word_position < UNIT_WORDS) continue;
    ++s->pending;
    if (s->pending >= s->unit_count) {
      s->word_position = UNIT_WORDS - 1u;
      s->stop = VTFLREC_ALL_PENDING;
    } else if (s->offset + VTFLREC_UNIT_BYTES >= block_size() && s->recycles_pending >= 2) {
      s->word_position = UNIT_WORDS - 1u;
      s->stop = VTFLREC_WAIT_RECYCLE;
    } else {
      s->word_position = 0;
      s->fill_unit = (uint16_t)((u + 1u) % s->unit_count);
      fresh_unit(s, s->fill_unit);
    }
    if (s->stop != VTFLREC_WAIT_RECYCLE) {
      int rc = queue_unit(s, u);
      if (rc) return rc;
      s->offset += VTFLREC_UNIT_BYTES;
      if (s->offset >= block_size()) next_block(s);
      if ((rc = recycle_if_due(s))) return rc;
    }
    if (s->full && i + 1u < count) return 0; /* the chain's end: nothing more is kept */
    if (s->stop != VTFLREC_RUNNING) {
      s->lost_words = count - i - 1u;
      if (s->lost_words) return VTFLREC_NOT_STORED;
    }
  }
  return 0;
}

int vtflash_flight_rec_write32(VtFlRecState *s, uint32_t count, const uint32_t *words) {
  vtflash_lock_t lock = vtflash_lock();
  const int rc = write_locked(s, count, words);
  flush_update(s);
  vtflash_unlock(lock);
  return rc;
}

int vtflash_flight_rec_overwrite32(VtFlRecState *s, uint32_t count, const uint32_t *words) {
  if (count > UNIT_WORDS || count > s->word_position) return VTFLREC_BAD_OVERWRITE;
  vtflash_lock_t lock = vtflash_lock();
  uint32_t *unit = unit_of(s, s->fill_unit);
  for (uint32_t i = 0; i < count; ++i) unit[s->word_position - count + 1u + i] = words[i];
  vtflash_unlock(lock);
  return 0;
}

/* A recycle is done when its last command is; its first two results are taken then too,
 * so that no stale entry is left for a later command of the same index. */
static int recycle_check(VtFlRecState *s) {
  while (s->recycles_pending) {
    const uint32_t *idx = s->recycle_indexes[s->oldest_recycle];
    const uint16_t last = vtflash_command_executed(3, (int32_t)idx[2]);
    if (last == VTFLASH_RESULT_NONE) return 0;
    const uint16_t marker = vtflash_command_executed(3, (int32_t)idx[0]);
    const uint16_t erase = vtflash_command_executed(3, (int32_t)idx[1]);
    /* A result is collected once: a failed recycle is over too, reported now. */
    s->oldest_recycle = (uint16_t)((s->oldest_recycle + 1u) % 4u);
    --s->recycles_pending;
    if (last == VTFLASH_RESULT_FAILED || marker == VTFLASH_RESULT_FAILED || erase == VTFLASH_RESULT_FAILED)
      return VTFLREC_FLASH_FAILED;
  }
  return 0;
}

static int exec_check_locked(VtFlRecState *s) {
  while (s->pending) {
    const uint16_t r = vtflash_command_executed(2, (int32_t)s->indexes[s->oldest_pending]);
    if (r == VTFLASH_RESULT_NONE) break;
    /* A result is collected once: a unit whose program failed is given up (its records
     * are lost) and reported now, or the pool would wait for it for ever. */
    s->oldest_pending = (uint16_t)((s->oldest_pending + 1u) % s->unit_count);
    --s->pending;
    if (r == VTFLASH_RESULT_FAILED) return VTFLREC_FLASH_FAILED;
  }
  int rc = recycle_check(s);
  if (rc) return rc;
  const int resume = s->pending < s->unit_count &&
                     (s->stop == VTFLREC_ALL_PENDING || (s->stop == VTFLREC_WAIT_RECYCLE && s->recycles_pending < 2));
  if (!resume) return 0;
  if (s->stop == VTFLREC_WAIT_RECYCLE) {
    if ((rc = queue_unit(s, s->fill_unit))) return rc;
    next_block(s);
    if ((rc = recycle_if_due(s))) return rc;
  }
  s->lost_words = 0;
  s->fill_unit = (uint16_t)((s->fill_unit + 1u) % s->unit_count);
  fresh_unit(s, s->fill_unit);
  s->word_position = 0;
  s->stop = VTFLREC_RUNNING;
  return 0;
}

int vtflash_flight_rec_exec_check(VtFlRecState *s) {
  vtflash_lock_t lock = vtflash_lock();
  const int rc = exec_check_locked(s);
  flush_update(s);
  vtflash_unlock(lock);
  return rc;
}

/* The first empty unit of a block by halving; never before the first unit. */
static uint32_t first_empty(uint32_t block) {
  uint32_t step = block_size() / 2u, p = block + step;
  while (step >= VTFLREC_UNIT_BYTES) {
    step /= 2u;
    if (is_empty(p)) {
      if (step >= VTFLREC_UNIT_BYTES) p -= step;
    } else {
      p += step >= VTFLREC_UNIT_BYTES ? step : VTFLREC_UNIT_BYTES;
    }
  }
  const uint32_t offset = p - block;
  return offset < VTFLREC_FIRST_OFFSET ? VTFLREC_FIRST_OFFSET : offset;
}

void vtflash_flight_rec_border_get(VtFlRecState *s) {
  const uint16_t n = s->block_count;
  int end_found = 0, start_found = 0;
  uint16_t end_position = 0, start_position = 0;
  uint32_t end_block = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const uint32_t cur = s->blocks[i], prev = s->blocks[(i + n - 1u) % n];
    const int cur_empty = is_empty(cur + VTFLREC_FIRST_OFFSET), prev_empty = is_empty(prev + VTFLREC_FIRST_OFFSET);
    if (cur_empty && !prev_empty && !end_found) end_found = 1, end_position = i, end_block = prev;
    if (!cur_empty && prev_empty && !start_found) start_found = 1, start_position = i;
  }
  s->current_sequence = 0;
  s->offset = s->first_offset;
  if (!end_found && !start_found) {
    s->recycle_block = s->first_block;
    s->current_block = s->first_block;
    if (s->mode == VTFLREC_LINEAR && !is_empty(s->first_block + VTFLREC_FIRST_OFFSET)) {
      s->current_block = VTFLASH_NONE;
      s->full = 1;
    }
    return;
  }
  s->current_block = end_found ? end_block : 0;
  s->current_sequence = end_found ? (uint16_t)(end_position ? end_position - 1u : n - 1u) : 0;
  if (start_found) {
    /* The oldest data in the writer's own block (a ring not yet round) are a whole round
     * ahead, not due at once. */
    s->recycle_position = start_position;
    if (start_position == s->current_sequence && end_found) s->recycle_position = (uint16_t)(start_position + n);
    s->recycle_block = s->blocks[start_position];
  } else {
    s->recycle_block = s->first_block;
  }
  /* No end found: the ring goes on at its recycle block, and is searched there. */
  if (s->current_block == 0) {
    s->current_block = s->mode == VTFLREC_RING ? s->recycle_block : s->first_block;
    for (uint16_t i = 0; i < n; ++i)
      if (s->blocks[i] == s->current_block) s->current_sequence = i;
  }
  s->offset = first_empty(s->current_block);
  if (s->offset >= block_size()) next_block(s);
}
