/* Master/slave word FIFO pairs: a transmit ring the master fills and a receive ring the
 * slave fills, 16-bit values one per word, with position cells (the slave's scaled by
 * the divider), an error cell with its acknowledge word, and a semaphore cell. */
#include <stdlib.h>

#include "int3626.h"
#include "vtmcom.h"
#include "vtstd.h"

/* Moves 16-bit values between master and slave through pairs of rings in shared memory, and guards
   shared use with a semaphore. Each side publishes its own position in a cell and reads the
   other's; a position names the last word handled, so both directions step first and then access.
   Callers ask for the space or the count before they write or read, since the transfers do not
   check it. Errors are kept once for the whole table, in element 0. */
#define SEMAPHORE_WAIT_S 1000.0

static vtmcom_fifo_struct *fifo(vtmcom_fifo_struct *table, uint32_t index) {
  if (!table || index >= table[0].count) return NULL;
  return &table[index];
}

/* The slave may change a cell during the access, so two agreeing reads are wanted. */
static uint32_t cell_read(const vtmcom_fifo_struct *f, unsigned k) {
  return vtmcom_stable_read(f->user, f->read, f->cell[k], 0);
}

static void cell_write(const vtmcom_fifo_struct *f, unsigned k, uint32_t v) { f->write(f->user, f->cell[k], 0, v); }

/* The slave's own position cells are left alone. The local positions are not reset here either:
   init has them zero from calloc, and clear sets them itself. */
static void fifo_wipe(vtmcom_fifo_struct *f) {
  for (uint32_t k = 0; k < f->tx_len; ++k) f->write(f->user, f->tx_ring, k, 0);
  for (uint32_t k = 0; k < f->rx_len; ++k) f->write(f->user, f->rx_ring, k, 0);
  cell_write(f, VTMCOM_FIFO_TX_WRITE, 0);
  cell_write(f, VTMCOM_FIFO_RX_READ, 0);
  cell_write(f, VTMCOM_FIFO_ERROR, 0);
  cell_write(f, VTMCOM_FIFO_ERROR_ACK, 0);
  cell_write(f, VTMCOM_FIFO_SEMAPHORE, 0);
}

int vtmcom_fifo_init(vtmcom_fifo_struct **table_out, uint32_t base, uint32_t user, uint32_t count, uint32_t ring_len,
                     uint32_t stride, uint32_t divider, vtmcom_write_fcn write, vtmcom_read_fcn read) {
  if (!table_out || count == 0 || ring_len < 2 || (ring_len & (ring_len - 1)) || divider == 0 || !write || !read)
    return VTMCOM_NO_MEMORY;
  vtmcom_fifo_struct *t = calloc(count, sizeof *t);
  if (!t) return VTMCOM_NO_MEMORY;
  const uint32_t a = base, s = stride, n = ring_len, c = count;
  for (uint32_t i = 0; i < c; ++i) {
    vtmcom_fifo_struct *f = &t[i];
    /* Cells are grouped by kind behind all the rings. With 2 pairs, rings of 8 and stride 4, cell
       3 of pair 1 lies at base + 4 * (1 + 2 * 19) = base + 156. */
    for (unsigned k = 0; k < VTMCOM_FIFO_CELLS; ++k) f->cell[k] = a + s * (i + c * (2 * n + k));
    f->divider = divider;
    f->tx_ring = a + n * s * i;
    f->rx_ring = a + n * s * (c + i);
    f->tx_len = f->rx_len = n;
    f->user = user;
    f->write = write;
    f->read = read;
    f->count = c;
    fifo_wipe(f);
  }
  *table_out = t;
  return VTMCOM_OK;
}

int vtmcom_fifo_clear(vtmcom_fifo_struct *table, uint32_t index) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return VTMCOM_BAD_CHANNEL;
  torlib_int_lock_t l = torlib_int_lock();
  f->tx_write_pos = f->rx_read_pos = f->error_ack = 0;
  fifo_wipe(f);
  torlib_int_unlock(l);
  return VTMCOM_OK;
}

uint32_t vtmcom_fifo_transmit_space_get(vtmcom_fifo_struct *table, uint32_t index) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return 0;
  torlib_int_lock_t l = torlib_int_lock();
  /* One place stays free to tell full from empty. With length 8, divider 2, a cell of 6 and write
     position 5, the space is (3 - 5 - 1) & 7 = 5. */
  uint32_t space = (f->tx_len - 1) & (cell_read(f, VTMCOM_FIFO_TX_READ) / f->divider - f->tx_write_pos - 1);
  torlib_int_unlock(l);
  return space;
}

uint32_t vtmcom_fifo_receive_count_get(vtmcom_fifo_struct *table, uint32_t index) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return 0;
  torlib_int_lock_t l = torlib_int_lock();
  /* The read position is taken back from its cell, so the cell and not the local copy decides. */
  f->rx_read_pos = f->read(f->user, f->cell[VTMCOM_FIFO_RX_READ], 0) & (f->rx_len - 1);
  /* No 1 is subtracted here, so equal positions mean empty. With length 8, slave position 2 and
     read position 6, four words wait: 7, 0, 1 and 2. */
  uint32_t n = (f->rx_len - 1) & (cell_read(f, VTMCOM_FIFO_RX_WRITE) / f->divider - f->rx_read_pos);
  torlib_int_unlock(l);
  return n;
}

int vtmcom_fifo_write(vtmcom_fifo_struct *table, uint32_t index, uint32_t count, const uint16_t *values) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return VTMCOM_BAD_CHANNEL;
  const uint32_t mask = f->tx_len - 1;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t w = f->tx_write_pos;
  /* count must not exceed the space reported beforehand, or words the slave has not read yet are
     overwritten. */
  for (uint32_t k = 0; k < count; ++k) f->write(f->user, f->tx_ring, w = (w + 1) & mask, values[k]);
  f->tx_write_pos = w;
  /* The position is published after the words, so the slave is not pointed at places still to be
     filled. */
  cell_write(f, VTMCOM_FIFO_TX_WRITE, w);
  torlib_int_unlock(l);
  return VTMCOM_OK;
}

int vtmcom_fifo_read(vtmcom_fifo_struct *table, uint32_t index, uint32_t count, uint16_t *dst) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return VTMCOM_BAD_CHANNEL;
  const uint32_t mask = f->rx_len - 1;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t r = f->read(f->user, f->cell[VTMCOM_FIFO_RX_READ], 0) & mask;
  /* count must not exceed the receive count; beyond it the ring still holds old words. */
  for (uint32_t k = 0; k < count; ++k) dst[k] = (uint16_t)f->read(f->user, f->rx_ring, r = (r + 1) & mask);
  f->rx_read_pos = r;
  cell_write(f, VTMCOM_FIFO_RX_READ, r);
  torlib_int_unlock(l);
  return VTMCOM_OK;
}

void vtmcom_fifo_error_read(vtmcom_fifo_struct *table, uint32_t *bits_out) {
  if (!table || !bits_out) return;
  torlib_int_lock_t l = torlib_int_lock();
  *bits_out = (cell_read(&table[0], VTMCOM_FIFO_ERROR) ^ table[0].error_ack) & 0xFFFFu;
  torlib_int_unlock(l);
}

void vtmcom_fifo_error_clear(vtmcom_fifo_struct *table, uint32_t mask) {
  if (!table) return;
  torlib_int_lock_t l = torlib_int_lock();
  /* A bit is pending while the error cell and the acknowledge word differ. With cell 5 and
     acknowledge 1, the read gives 4; clearing 4 makes the acknowledge 5 and the read 0. Pass only
     bits that were read as pending, as flipping another would make it appear. */
  table[0].error_ack ^= mask & 0xFFFFu;
  cell_write(&table[0], VTMCOM_FIFO_ERROR_ACK, table[0].error_ack);
  torlib_int_unlock(l);
}

static uint32_t sem_read(const vtmcom_fifo_struct *f) {
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t v = cell_read(f, VTMCOM_FIFO_SEMAPHORE);
  torlib_int_unlock(l);
  return v;
}

/* Each cell access is locked on its own: the wait for a slave that holds the semaphore
 * runs with interrupts on. */
int vtmcom_fifo_semaphore_set(vtmcom_fifo_struct *table, uint32_t index) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return VTMCOM_BAD_CHANNEL;
  ts_timestamp_struct start, last;
  uint32_t still = 0;
  ts_timestamp_read(&start);
  last = start;
  for (;;) {
    uint32_t v = sem_read(f);
    if (vtmcom_wait_over(&start, SEMAPHORE_WAIT_S, &last, &still)) return VTMCOM_NO_ANSWER;
    /* A 2 means the slave holds the semaphore, so polling goes on without writing. */
    if (v == 2) continue;
    torlib_int_lock_t l = torlib_int_lock();
    cell_write(f, VTMCOM_FIFO_SEMAPHORE, 1);
    torlib_int_unlock(l);
    /* The claim counts only if it reads back as 1; otherwise the slave wrote in between and the
       round is repeated. A cell already at 1 is claimed again at once, so claims do not nest and
       one clear releases them. */
    if (sem_read(f) == 1) return VTMCOM_OK;
  }
}

int vtmcom_fifo_semaphore_clear(vtmcom_fifo_struct *table, uint32_t index) {
  vtmcom_fifo_struct *f = fifo(table, index);
  if (!f) return VTMCOM_BAD_CHANNEL;
  torlib_int_lock_t l = torlib_int_lock();
  int rc = VTMCOM_SEM_NOT_HELD;
  /* Only the master's own claim is released; a 2 from the slave stays in place and gives
     VTMCOM_SEM_NOT_HELD, as does a free semaphore. */
  if (cell_read(f, VTMCOM_FIFO_SEMAPHORE) == 1) {
    cell_write(f, VTMCOM_FIFO_SEMAPHORE, 0);
    rc = VTMCOM_OK;
  }
  torlib_int_unlock(l);
  return rc;
}
