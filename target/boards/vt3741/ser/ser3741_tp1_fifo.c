/* The UART FIFO pairs in the CAN module's DPM. Both sides pre-increment: an index names the
 * last entry written or read; the module keeps its indices doubled. Every cell the module
 * writes is read until two reads agree. */
#include <stdlib.h>

#include "can3741_priv.h"
#include "ser3741.h"

/* Moves bytes between the board and the module through pairs of rings in the DPM, one transmit and
   one receive ring per UART. The board owns the transmit write and receive read indices, the
   module the two opposite ones, which are divided by the divider before use. Ring sizes must be
   powers of two, because indices wrap by masking. Events come as toggled bits that the board
   answers by flipping its own copy, and an optional semaphore guards the receive side.
   ser_tp1_fifo_init has to run before anything else. */
enum { C_TX_WRITE, C_RX_READ, C_RX_WRITE, C_TX_READ, C_TOGGLE, C_ACK, C_SEM, C_MSR, C_LSR };
#define SEM_WAIT_S 70e-6
#define ACK_WAIT_S 1.0

static uint32_t stable(const ser_tp1_fifo_struct *f, uint32_t index) {
  uint32_t v = f->read(f->context, index);
  /* After 64 rereads without agreement the latest value is returned, so a constantly changing cell
     cannot hang the caller. */
  for (int k = 0; k < 64; ++k) {
    const uint32_t again = f->read(f->context, index);
    if (again == v) break;
    v = again;
  }
  return v;
}

/* An existing array is reused, so a restart keeps pointers to it valid; 1 means no memory. */
int ser_tp1_fifo_init(ser_tp1_fifo_struct **list, uint32_t base, uint32_t pairs, uint32_t entries, uint32_t stride,
                      uint32_t divider, uint32_t context, ser_tp1_write_fcn write, ser_tp1_read_fcn read) {
  ser_tp1_fifo_struct *l = *list ? *list : calloc(pairs, sizeof *l);
  if (!l) return 1;
  *list = l;
  /* Rings of both directions first, then nine cells per pair interleaved by pair. */
  const uint32_t cells = base + 2u * pairs * entries * stride;
  for (uint32_t i = 0; i < pairs; ++i) {
    ser_tp1_fifo_struct *f = &l[i];
    f->tx_base = base + i * entries * stride;
    f->rx_base = base + (pairs + i) * entries * stride;
    f->tx_size = f->rx_size = entries;
    /* With two pairs and stride 2, cell n of pair i lies at cells + 4n + 2i, so cell 8 of pair 1
       is at cells + 34. */
    for (uint32_t n = 0; n < 9; ++n) f->cell[n] = cells + 2u * pairs * n + stride * i;
    f->divider = divider;
    f->context = context;
    f->write = write;
    f->read = read;
    f->pairs = pairs;
    for (uint32_t k = 0; k < entries; ++k) {
      write(context, f->tx_base + stride * k, 0);
      write(context, f->rx_base + stride * k, 0);
    }
    f->tx_write = f->rx_read = f->ack_copy = 0;
    write(context, f->cell[C_TX_WRITE], 0);
    write(context, f->cell[C_RX_READ], 0);
    /* Starting at C_TOGGLE skips C_RX_WRITE and C_TX_READ, the indices the module owns. */
    for (uint32_t n = C_TOGGLE; n <= C_LSR; ++n) write(context, f->cell[n], 0);
  }
  return 0;
}

void ser_tp1_fifo_clear(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  f->tx_write = f->rx_read = f->ack_copy = 0;
  for (uint32_t k = 0; k < f->tx_size; ++k) {
    /* The step is fixed at 2 here and in the read and write loops, so they rely on a stride of 2. */
    f->write(f->context, f->tx_base + 2u * k, 0);
    f->write(f->context, f->rx_base + 2u * k, 0);
  }
  f->write(f->context, f->cell[C_TX_WRITE], 0);
  f->write(f->context, f->cell[C_RX_READ], 0);
  for (uint32_t n = C_TOGGLE; n <= C_LSR; ++n) f->write(f->context, f->cell[n], 0);
}

uint32_t ser_tp1_fifo_transmit_space_get(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  /* One entry stays unused so that a full ring differs from an empty one. With size 16, module
     cell 20 (index 10) and tx_write 3, the space is 6 and the count 9, together 15. */
  return (stable(f, f->cell[C_TX_READ]) / f->divider - f->tx_write - 1u) & (f->tx_size - 1u);
}

uint32_t ser_tp1_fifo_transmit_count_get(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  return (f->tx_write - stable(f, f->cell[C_TX_READ]) / f->divider) & (f->tx_size - 1u);
}

uint32_t ser_tp1_fifo_receive_count_get(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  f->rx_read = f->read(f->context, f->cell[C_RX_READ]) & (f->rx_size - 1u);
  return (stable(f, f->cell[C_RX_WRITE]) / f->divider - f->rx_read) & (f->rx_size - 1u);
}

void ser_tp1_fifo_write(ser_tp1_fifo_struct *list, int fifo, uint32_t count, const uint8_t *data) {
  ser_tp1_fifo_struct *f = &list[fifo];
  const uint32_t l = vt3741_lock();
  for (uint32_t k = 0; k < count; ++k) {
    f->tx_write = (f->tx_write + 1u) & (f->tx_size - 1u);
    f->write(f->context, f->tx_base + 2u * f->tx_write, data[k]);
  }
  /* The index is published last; earlier, the module could fetch entries not yet written. */
  f->write(f->context, f->cell[C_TX_WRITE], f->tx_write);
  vt3741_unlock(l);
}

/* Does not look at the module's write index, so the caller must limit count. The entries are given
   back only by the index write at the end. */
static uint32_t read_upto(ser_tp1_fifo_struct *f, uint32_t count, uint8_t *data, int use_term, uint8_t term) {
  f->rx_read = f->read(f->context, f->cell[C_RX_READ]) & (f->rx_size - 1u);
  const uint32_t l = vt3741_lock();
  uint32_t k = 0;
  while (k < count) {
    f->rx_read = (f->rx_read + 1u) & (f->rx_size - 1u);
    const uint8_t b = (uint8_t)f->read(f->context, f->rx_base + 2u * f->rx_read);
    data[k++] = b;
    if (use_term && b == term) break;
  }
  f->write(f->context, f->cell[C_RX_READ], f->rx_read);
  vt3741_unlock(l);
  return k;
}

void ser_tp1_fifo_read(ser_tp1_fifo_struct *list, int fifo, uint32_t count, uint8_t *data) {
  read_upto(&list[fifo], count, data, 0, 0);
}

uint32_t ser_tp1_fifo_read_term(ser_tp1_fifo_struct *list, int fifo, uint32_t count, uint8_t *data, uint8_t term) {
  return read_upto(&list[fifo], count, data, 1, term);
}

/* The cell holds 1 for the board and 2 for the module. Reading the 1 back shows whether the claim
   stood; if not, it tries again until 70 microseconds have passed, then returns 201. */
int ser_tp1_fifo_semaphore_set(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  const double start = vt3741_timebase_fltread();
  for (;;) {
    while (f->read(f->context, f->cell[C_SEM]) == 2u)
      if (vt3741_timebase_fltread() - start > SEM_WAIT_S) return 201;
    if (vt3741_timebase_fltread() - start > SEM_WAIT_S) return 201;
    f->write(f->context, f->cell[C_SEM], 1);
    if (f->read(f->context, f->cell[C_SEM]) == 1u) return 0;
  }
}

int ser_tp1_fifo_semaphore_clear(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  if (f->read(f->context, f->cell[C_SEM]) != 1u) return 200;
  f->write(f->context, f->cell[C_SEM], 0);
  return 0;
}

uint32_t ser_tp1_fifo_error_read(ser_tp1_fifo_struct *list, int fifo) {
  ser_tp1_fifo_struct *f = &list[fifo];
  /* A bit is pending while the two sides differ: toggle 5 against copy 1 leaves 4. */
  return (stable(f, f->cell[C_TOGGLE]) ^ f->ack_copy) & 0xFFFFu;
}

void ser_tp1_fifo_error_clear(ser_tp1_fifo_struct *list, int fifo, uint32_t mask) {
  ser_tp1_fifo_struct *f = &list[fifo];
  /* Pass only pending bits, since flipping a settled one makes it look pending. */
  f->ack_copy ^= mask & 0xFFFFu;
  f->write(f->context, f->cell[C_ACK], f->ack_copy);
}

int ser_tp1_fifo_acknowledge_check(ser_tp1_fifo_struct *list, int fifo) {
  const double start = vt3741_timebase_fltread();
  while (!(ser_tp1_fifo_error_read(list, fifo) & SER_TP1_EV_ACK))
    if (vt3741_timebase_fltread() - start > ACK_WAIT_S) return 7;
  /* Settling the event makes the next check wait for a fresh acknowledgement. */
  ser_tp1_fifo_error_clear(list, fifo, SER_TP1_EV_ACK);
  return 0;
}
