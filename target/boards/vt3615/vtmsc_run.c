/* The run-time exchange over a synchronised channel (vtmsc.h): rings, parameter sets,
 * FIFOs and semaphores. Index, counter, marker and busy updates run under the interrupt
 * lock; data words are copied with interrupts enabled between a reservation and its
 * commit, so a call that interrupts another sees the reservation and takes another set,
 * works inside it without publishing, or fails with its code. Nothing waits. */
#include <stdlib.h>

#include "vtrxcu_board.h"
#include "vtmsc.h"

/* Exchanges commands, error codes, parameter sets and FIFO words with a slave through cells of a
   shared memory. Handles are carved from that memory one after another by advancing h->cursor and
   are then passed to the send and read calls. A set or FIFO transfer reserves its place under the
   interrupt lock, copies the words unlocked, then locks again to commit by writing a counter or
   index cell. The slave's progress is known only from its own cells, so a transfer reads those
   before it reserves. Overwriting types also claim a semaphore before they replace unread words. */
#define SEM_FREE 0
#define SEM_MASTER 1
#define SEM_SLAVE 2

static uint16_t rd(const VtMscHandle *h, uint32_t at) { return vtmsc_word_read(h, at); }
static uint16_t stable(const VtMscHandle *h, uint32_t at) { return vtmsc_stable_read(h, at); }
static void wr(const VtMscHandle *h, uint32_t at, uint16_t v) { vtmsc_word_write(h, at, v); }
static void reserved(void) {
  if (vtmsc_reserved_hook) vtmsc_reserved_hook();
}

/* ---- allocation -------------------------------------------------------------------------- */

/* Before the initialisation commands are finished, the area from the result cell on is the
 * command list's. */
static int room(const VtMscHandle *h, uint32_t bytes) {
  /* The new area must end below memory_size - 2: in a memory of 0x1000 bytes an area ending at
     0xFFC fits and one ending at 0xFFE is refused. */
  if (h->cursor + bytes >= h->memory_size - 2) return 0;
  if (!h->init_done && h->init_result && h->cursor + bytes > h->init_result) return 0;
  return 1;
}

/* Lays out the sets, then the writer, reader and marker cells, then any semaphores. With cursor
   0x100, word step 2 and four sets of three fixed words in a VTMSC_QUEUED_OVERWRITE handle, the
   sets start at 0x100, 0x106, 0x10C and 0x112, the cells at 0x118, the semaphores at 0x11E, and
   the cursor ends at 0x126. The number of sets must be a power of two, because sets - 1 serves as
   a mask. */
int vtmsc_param_handle_get(VtMscHandle *h, VtMscParamHandle **out, uint16_t type, uint16_t direction, uint16_t form,
                           uint16_t sets, uint16_t data_words) {
  const uint32_t w = h->master_word, words = data_words + (form == VTMSC_VARIABLE ? 1u : 0u);
  const uint32_t semaphores = type == VTMSC_QUEUED_OVERWRITE ? sets : 0;
  if (words > 0xFFFFu || !room(h, w * (sets * words + 3u + semaphores))) return VTMSC_NO_DPM_SPACE;
  VtMscParamHandle *p = calloc(1, sizeof *p);
  if (!p) return VTMSC_NO_MEMORY;
  p->type = type;
  p->direction = direction;
  p->form = form;
  p->first = h->cursor;
  p->sets = sets;
  p->words = (uint16_t)words;
  /* calloc may return NULL for zero elements, which the check below would take for a failure. */
  p->set = calloc(sets ? sets : 1, sizeof *p->set);
  p->busy = direction == VTMSC_TO_SLAVE ? calloc(sets ? sets : 1, sizeof *p->busy) : NULL;
  p->semaphore = semaphores ? calloc(sets, sizeof *p->semaphore) : NULL;
  if (!p->set || (direction == VTMSC_TO_SLAVE && !p->busy) || (semaphores && !p->semaphore)) return VTMSC_NO_MEMORY;
  for (uint32_t i = 0; i < sets; ++i) p->set[i] = h->cursor + i * words * w;
  const uint32_t cells = h->cursor + sets * words * w;
  p->writer_cell = cells;
  p->reader_cell = cells + w;
  p->marker_cell = cells + 2 * w;
  for (uint32_t i = 0; i < semaphores; ++i) p->semaphore[i] = cells + (3 + i) * w;
  h->cursor = cells + (3 + semaphores) * w;
  *out = p;
  return VTMSC_OK;
}

/* The size must be a power of two for the index masks. Equal indexes mean empty, so at most size -
   1 words can wait in the ring. */
int vtmsc_fifo_handle_get(VtMscHandle *h, VtMscFifoHandle **out, uint16_t type, uint16_t second, uint16_t size) {
  const uint32_t w = h->master_word;
  if (!room(h, w * (size + 3u))) return VTMSC_NO_DPM_SPACE;
  VtMscFifoHandle *f = calloc(1, sizeof *f);
  if (!f) return VTMSC_NO_MEMORY;
  f->type = type;
  f->second = second;
  f->ring = h->cursor;
  f->size = size;
  f->write_cell = h->cursor + size * w;
  f->read_cell = f->write_cell + w;
  f->semaphore_cell = f->write_cell + 2 * w;
  h->cursor = f->write_cell + 3 * w;
  *out = f;
  return VTMSC_OK;
}

uint32_t vtmsc_dpm_space_get(const VtMscHandle *h) { return (h->memory_size - h->cursor) / h->master_word; }

/* ---- rings ------------------------------------------------------------------------------- */

int vtmsc_cmd_send(VtMscHandle *h, uint16_t code, uint16_t parameter) {
  const uint16_t mask = h->cmd_slots - 1u, word = (uint16_t)((code & 0xFFFu) | (parameter & 0xFu) << 12);
  vtrxcu_lock_t l = vtrxcu_lock();
  const uint16_t r = stable(h, h->m2s_cmd_read_cell), w = h->m2s_cmd_write;
  /* Two slots must be free, one for the word and one for the zero behind it. With 8 slots and r =
     0, w = 5 gives 2 and is accepted, while w = 6 gives 1 and is refused. */
  if (((r - w - 1u) & mask) < 2u) {
    vtrxcu_unlock(l);
    return VTMSC_CMD_RING_FULL;
  }
  const uint16_t next = (w + 1u) & mask;
  /* The zero goes in before the word; in the other order a reader arriving between the two writes
     could run on into an old word from the previous round. */
  wr(h, h->m2s_cmd + next * h->master_word, 0);
  wr(h, h->m2s_cmd + w * h->master_word, word);
  h->m2s_cmd_write = next;
  vtrxcu_unlock(l);
  return VTMSC_OK;
}

/* A zero word means empty: *out becomes 0 and the index stays. Otherwise the advanced index is
   written to the cell, which gives the slot back to the other side. */
static void ring_read(VtMscHandle *h, uint32_t ring, uint32_t cell, uint16_t slots, uint16_t *index, uint16_t *out) {
  vtrxcu_lock_t l = vtrxcu_lock();
  const uint16_t v = stable(h, ring + *index * h->master_word);
  if (v) {
    *index = (*index + 1u) & (slots - 1u);
    wr(h, cell, *index);
  }
  vtrxcu_unlock(l);
  *out = v;
}

void vtmsc_cmd_read(VtMscHandle *h, uint16_t *out) {
  ring_read(h, h->s2m_cmd, h->s2m_cmd_read_cell, h->cmd_slots, &h->s2m_cmd_read, out);
}

int vtmsc_error_write(VtMscHandle *h, uint16_t code) {
  const uint16_t mask = h->err_slots - 1u;
  vtrxcu_lock_t l = vtrxcu_lock();
  const uint16_t r = stable(h, h->m2s_err_read_cell), w = h->m2s_err_write;
  if (((r - w - 1u) & mask) < 2u) {
    vtrxcu_unlock(l);
    return VTMSC_ERROR_RING_FULL;
  }
  const uint16_t next = (w + 1u) & mask;
  wr(h, h->m2s_err + next * h->master_word, 0);
  h->m2s_err_write = next;
  vtrxcu_unlock(l);
  /* Slot w still holds the zero left by the previous write, so until this store a reader stops
     there, and a code from an interrupting call waits behind it. */
  wr(h, h->m2s_err + w * h->master_word, code);
  return VTMSC_OK;
}

void vtmsc_error_read(VtMscHandle *h, uint16_t *out) {
  ring_read(h, h->s2m_err, h->s2m_err_read_cell, h->err_slots, &h->s2m_err_read, out);
}

/* ---- semaphores -------------------------------------------------------------------------- */

int vtmsc_semaphore_set(VtMscHandle *h, uint32_t at) {
  if (stable(h, at) == SEM_SLAVE) return VTMSC_SEMAPHORE_HELD;
  wr(h, at, SEM_MASTER);
  /* If both sides write at nearly the same moment, this second read shows whose value stayed; the
     master gives way to the slave's. */
  return stable(h, at) == SEM_SLAVE ? VTMSC_SEMAPHORE_HELD : VTMSC_OK;
}

int vtmsc_semaphore_clear(VtMscHandle *h, uint32_t at) {
  if (stable(h, at) != SEM_MASTER) return VTMSC_SEMAPHORE_NOT_HELD;
  wr(h, at, SEM_FREE);
  return VTMSC_OK;
}

/* ---- parameter sets ---------------------------------------------------------------------- */

static int queued(const VtMscParamHandle *p) { return (p->type & 0xFFu) == 2u; }

static int send(VtMscHandle *h, VtMscParamHandle *p, uint16_t code, uint16_t parameter, int variable, uint16_t length,
                const uint16_t *values) {
  if (variable && length > p->words - 1u) return VTMSC_NO_DPM_SPACE;
  const uint16_t mask = p->sets - 1u;
  int sem = 0;
  uint32_t value, chosen = 0;
  vtrxcu_lock_t l = vtrxcu_lock();
  if (queued(p)) {
    chosen = (p->counter + 1u) & mask;
    /* The marker holds the set index plus 1, so 0 means no read is under way. A queued type cannot
       skip an occupied set, since the reader takes the numbers in sequence. */
    if (p->busy[chosen] || stable(h, p->marker_cell) == chosen + 1u) {
      vtrxcu_unlock(l);
      return VTMSC_NO_FREE_SET;
    }
    const uint16_t reader = stable(h, p->reader_cell);
    /* The reader cell holds the number last read. With 4 sets, counter 6 and reader 2, 7 - 2 = 5
       exceeds 4: set 3 still holds the unread number 3. */
    if (((p->counter + 1u - reader) & 0xFFFFu) > p->sets) {
      if (p->type == VTMSC_QUEUED) {
        vtrxcu_unlock(l);
        return VTMSC_SET_OVERRUN;
      }
      if (vtmsc_semaphore_set(h, p->semaphore[chosen]) != VTMSC_OK) {
        vtrxcu_unlock(l);
        return VTMSC_SEMAPHORE_HELD;
      }
      sem = 1;
    }
    value = p->counter + 1u;
  } else {
    uint32_t skip = 0;
    for (; skip < p->sets; ++skip) {
      /* Without a queue, occupied sets are passed over and their numbers skipped with them, which
         keeps number & mask equal to the set. With 4 sets and counter 5, a reader in set 2 makes
         the value go out as number 7 in set 3. */
      chosen = (p->counter + 1u + skip) & mask;
      if (!p->busy[chosen] && stable(h, p->marker_cell) != chosen + 1u) break;
    }
    if (skip == p->sets) {
      vtrxcu_unlock(l);
      return VTMSC_NO_FREE_SET;
    }
    value = p->counter + 1u + skip;
  }
  p->counter = (uint16_t)value;
  p->busy[chosen] = 1;
  vtrxcu_unlock(l);

  reserved();
  const uint32_t w = h->master_word, at = p->set[chosen];
  if (variable) {
    wr(h, at, length);
    for (uint32_t k = 0; k < length; ++k) wr(h, at + (k + 1) * w, values[k]);
  } else {
    for (uint32_t k = 0; k < p->words; ++k) wr(h, at + k * w, values[k]);
  }

  int rc = VTMSC_OK;
  l = vtrxcu_lock();
  p->busy[chosen] = 0;
  uint32_t cell = rd(h, p->writer_cell);
  if (value > 0xC000u && cell < 0x4000u) cell += 0x10000u; /* the cell only moves forward across the wrap */
  /* An interrupting send may already have published a later number, which must not be taken back.
     If send 0xFFFF was interrupted by send 0x10000, the cell reads 0, counts as 0x10000 and stays. */
  if (cell < value) wr(h, p->writer_cell, (uint16_t)value);
  /* Released only once the writer's counter names the new set: a reader free to take the
   * semaphore before would go by the old counter, take this set for the oldest one still
   * present and read the newest value in its place, out of order. */
  if (sem) rc = vtmsc_semaphore_clear(h, p->semaphore[chosen]);
  vtrxcu_unlock(l);
  /* The values are already published here, even if the command ring is full and that code is
     returned. */
  if (code) return vtmsc_cmd_send(h, code, parameter);
  return rc;
}

int vtmsc_send(VtMscHandle *h, VtMscParamHandle *p, uint16_t code, uint16_t parameter, const uint16_t *values) {
  return send(h, p, code, parameter, 0, 0, values);
}

int vtmsc_var_send(VtMscHandle *h, VtMscParamHandle *p, uint16_t code, uint16_t parameter, uint16_t length,
                   const uint16_t *values) {
  return send(h, p, code, parameter, 1, length, values);
}

static int read_set(VtMscHandle *h, VtMscParamHandle *p, uint16_t *pending, int variable, uint16_t *length,
                    uint16_t *values) {
  const uint16_t mask = p->sets - 1u;
  int sem = 0, own = 0;
  uint32_t index, number = 0;
  uint16_t writer, reader;
  vtrxcu_lock_t l = vtrxcu_lock();
  const uint16_t marker = rd(h, p->marker_cell);
  writer = stable(h, p->writer_cell);
  reader = rd(h, p->reader_cell);
  /* A marker already set means this call interrupted another read. It copies the same set and
     leaves marker, reader cell and semaphore to the interrupted call. */
  if (marker) {
    index = (marker - 1u) & mask;
  } else {
    own = 1;
    if (queued(p) && writer != reader) {
      /* Only the last p->sets numbers are still held. With 4 sets and writer 9, reader 3 gives 6,
         the oldest one left, and reader 6 gives 7. */
      number = ((writer - reader) & 0xFFFFu) > p->sets ? writer - p->sets + 1u : reader + 1u;
      if (p->type == VTMSC_QUEUED_OVERWRITE) {
        if (vtmsc_semaphore_set(h, p->semaphore[number & mask]) != VTMSC_OK) {
          vtrxcu_unlock(l);
          return VTMSC_SEMAPHORE_HELD;
        }
        sem = 1;
      }
    } else {
      /* With nothing new in a queue, the newest set is handed out again and *pending is 0. */
      number = writer;
    }
    index = number & mask;
    wr(h, p->marker_cell, (uint16_t)(index + 1u));
  }
  vtrxcu_unlock(l);

  *pending = (uint16_t)(writer - reader);
  reserved();
  int rc = VTMSC_OK;
  const uint32_t w = h->master_word, at = p->set[index];
  if (variable) {
    /* *length brings the room in values and takes back the words copied. A stored length of 10
       with room for 6 copies 6 and returns VTMSC_SET_OVERRUN; the commit below goes ahead
       regardless. */
    const uint16_t n = rd(h, at), capacity = p->words - 1u, room_words = *length < capacity ? *length : capacity;
    const uint16_t copy = n < room_words ? n : room_words;
    for (uint32_t k = 0; k < copy; ++k) values[k] = rd(h, at + (k + 1) * w);
    if (copy < n) rc = VTMSC_SET_OVERRUN;
    *length = copy;
  } else {
    for (uint32_t k = 0; k < p->words; ++k) values[k] = rd(h, at + k * w);
  }
  if (!own) return rc;
  /* Both cells change in one locked step: a read interrupting between them would find no marker
     and the old reader number, and would take the same set again. */
  l = vtrxcu_lock();
  wr(h, p->marker_cell, 0);
  wr(h, p->reader_cell, (uint16_t)number);
  if (sem) {
    int s = vtmsc_semaphore_clear(h, p->semaphore[index]);
    if (s != VTMSC_OK) rc = s;
  }
  vtrxcu_unlock(l);
  return rc;
}

int vtmsc_read(VtMscHandle *h, VtMscParamHandle *p, uint16_t *pending, uint16_t *values) {
  return read_set(h, p, pending, 0, NULL, values);
}

int vtmsc_var_read(VtMscHandle *h, VtMscParamHandle *p, uint16_t *pending, uint16_t *length, uint16_t *values) {
  return read_set(h, p, pending, 1, length, values);
}

/* ---- FIFOs ------------------------------------------------------------------------------- */

uint16_t vtmsc_fifo_space_get(VtMscHandle *h, VtMscFifoHandle *f) {
  /* Space is measured from reserved_write, so the words of an interrupted send count as used. */
  const uint16_t r = stable(h, f->read_cell);
  return (uint16_t)((r - f->reserved_write - 1u) & (f->size - 1u));
}

uint16_t vtmsc_fifo_count_get(VtMscHandle *h, VtMscFifoHandle *f) {
  f->published_write = stable(h, f->write_cell); /* on this side: the write index last seen */
  f->seen_read = stable(h, f->read_cell);
  return (uint16_t)((f->published_write - f->seen_read) & (f->size - 1u));
}

int vtmsc_fifo_send(VtMscHandle *h, VtMscFifoHandle *f, uint16_t code, uint16_t parameter, uint16_t count,
                    const uint16_t *values) {
  const uint16_t mask = f->size - 1u;
  int overflow = 0, rc = VTMSC_OK;
  vtrxcu_lock_t l = vtrxcu_lock();
  const int nested = f->reserved_write != f->published_write;
  const uint16_t sem = rd(h, f->semaphore_cell);
  /* Room left before running into words that an interrupted send has reserved but not published.
     With size 8, published 2 and reserved 5 it is 4; with no such send it is size - 1. */
  const uint16_t inside = (uint16_t)((f->published_write - f->reserved_write - 1u) & mask);
  /* The master already holds the semaphore when this call interrupts a send that is dropping old
     words. That send later sets the read index for both and releases the semaphore. */
  if (sem == SEM_MASTER) {
    if (inside < count) {
      vtrxcu_unlock(l);
      return VTMSC_FIFO_NO_SPACE;
    }
  } else if (vtmsc_fifo_space_get(h, f) < count) {
    if (f->type == VTMSC_QUEUED || inside < count) {
      vtrxcu_unlock(l);
      return VTMSC_FIFO_NO_SPACE;
    }
    if (vtmsc_semaphore_set(h, f->semaphore_cell) != VTMSC_OK) {
      vtrxcu_unlock(l);
      return VTMSC_SEMAPHORE_HELD;
    }
    /* The slave may have read words between the look at the space and the semaphore; the
     * ring made full from a stale read index would hand those words over again. */
    if (vtmsc_fifo_space_get(h, f) >= count) rc = vtmsc_semaphore_clear(h, f->semaphore_cell);
    else overflow = 1;
  }
  const uint16_t start = f->reserved_write;
  f->reserved_write = (uint16_t)((start + count) & mask);
  vtrxcu_unlock(l);

  reserved();
  for (uint32_t k = 0; k < count; ++k) wr(h, f->ring + ((start + 1u + k) & mask) * h->master_word, values[k]);

  l = vtrxcu_lock();
  if (overflow) {
    /* Reading starts one past the read index, so this leaves size - 1 words. With size 8, read
       index 0, write index 6 and 3 new words, the write index becomes 1 and the read index 2: the
       old words in slots 1 and 2 are lost. */
    const uint16_t r = (uint16_t)((f->reserved_write + 1u) & mask);
    wr(h, f->read_cell, r); /* the oldest words dropped: the ring shows full */
    rc = vtmsc_semaphore_clear(h, f->semaphore_cell);
  }
  /* An interrupting send must not publish, as that would expose words the interrupted one has not
     copied yet; the outer send publishes both stretches. */
  if (!nested) {
    f->published_write = f->reserved_write;
    wr(h, f->write_cell, f->published_write);
  }
  vtrxcu_unlock(l);
  if (code) {
    int c = vtmsc_cmd_send(h, code, parameter);
    if (c) return c;
  }
  return overflow ? VTMSC_FIFO_OVERFLOW : rc;
}

int vtmsc_fifo_read(VtMscHandle *h, VtMscFifoHandle *f, uint16_t count, uint16_t *values) {
  const uint16_t mask = f->size - 1u;
  int owner = 0, rc = VTMSC_OK;
  vtrxcu_lock_t l = vtrxcu_lock();
  const uint16_t sem = rd(h, f->semaphore_cell);
  if (sem == SEM_MASTER) { /* inside an interrupted read of this master: what it left */
    if (((f->published_write - f->reserved_read) & mask) < count) {
      vtrxcu_unlock(l);
      return VTMSC_FIFO_NO_DATA;
    }
  } else {
    if (vtmsc_fifo_count_get(h, f) < count) {
      vtrxcu_unlock(l);
      return VTMSC_FIFO_NO_DATA;
    }
    int s = vtmsc_semaphore_set(h, f->semaphore_cell);
    if (s != VTMSC_OK) {
      vtrxcu_unlock(l);
      return s;
    }
    /* The index is read again under the semaphore, because the slave may have moved it since the
       count. */
    f->seen_read = f->reserved_read = stable(h, f->read_cell);
    owner = 1;
  }
  const uint16_t start = f->reserved_read;
  f->reserved_read = (uint16_t)((start + count) & mask);
  vtrxcu_unlock(l);

  reserved();
  for (uint32_t k = 0; k < count; ++k) values[k] = rd(h, f->ring + ((start + 1u + k) & mask) * h->master_word);

  if (!owner) return VTMSC_OK;
  l = vtrxcu_lock();
  /* By now reserved_read also covers what interrupting reads took behind this one, so a single
     store gives back all those slots, and only after their words were copied. */
  f->seen_read = f->reserved_read;
  wr(h, f->read_cell, f->seen_read);
  rc = vtmsc_semaphore_clear(h, f->semaphore_cell);
  vtrxcu_unlock(l);
  return rc;
}
