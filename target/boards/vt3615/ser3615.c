/* The VT3615's on-board UART (see ser3615.h), its handle at the serial layer's on-board
 * entry. The UART's registers are reached under the interrupt lock, so the line 17
 * handler and a background transmit never write the transmitter at once; the waits on
 * the UART are bounded. */
#include "ser3615.h"

#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtfifo.h"
#include "vtmem.h"
#include "zpr_sim.h"

/* Numbers count from one, so reg_address subtracts one: LSR, 6, lies 20 bytes above the base. IIR
   and FCR share number 3, read for the cause and written for FIFO control. RBR is the transmitter
   when written, and the divisor's low byte while LCR_DLAB is set, with IER as its high byte. */
enum { RBR = 1, IER = 2, IIR = 3, FCR = 3, LCR = 4, MCR = 5, LSR = 6, MSR = 7 };
#define LSR_DR 0x01u
#define LSR_THRE 0x20u
#define LCR_DLAB 0x80u
#define UART_FIFO 16u
#define DRAIN_MAX 4096u
/* Passes of the handler at most: a sender that never pauses leaves the line up, and the
 * handler is entered again after the other sources. */
#define HANDLER_PASSES_MAX 32u

static uint32_t reg_address(unsigned number) { return VT3615_UART_BASE + 4u * (number - 1u); }
static uint8_t rd(unsigned number) { return (uint8_t)sim_reg_read32(reg_address(number)); }
static void wr(unsigned number, uint32_t value) { sim_reg_write32(reg_address(number), value & 0xFFu); }

void vt3615_ser_dummy_fcn(vtser_channel_struct *handle, int kind) {
  (void)handle;
  (void)kind;
}

/* Rounds to the nearest divisor, so a quotient of 6.5 gives 7 and 6.4 gives 6. A baud rate out of
   range gives 0 and leaves actual unwritten; otherwise actual is the rate that the rounded divisor
   really yields, truncated. */
uint32_t vt3615_serial_divisor(uint32_t baud, uint32_t *actual) {
  if (baud < VT3615_SER_BAUD_MIN || baud > VT3615_SER_BAUD_MAX) return 0;
  uint32_t divisor = (uint32_t)((double)VT3615_UART_CLOCK / (16.0 * baud) + 0.5);
  if (actual) *actual = (uint32_t)((double)VT3615_UART_CLOCK / (divisor * 16.0));
  return divisor;
}

/* ---- the handle ---------------------------------------------------------------------------- */

vtser_channel_struct *vt3615_serial_handle(void) { return vtser_lookup_table[VTSER_ONBOARD]; }

/* Creates the handle once; later calls return the same one. Its FIFOs stay NULL until
   vt3615_ser_init sets them, which the data paths and the handler test for. */
vtser_channel_struct *vt3615_serial_init(void) {
  vtser_channel_struct *h = vtser_lookup_table[VTSER_ONBOARD];
  if (h) return h;
  h = torlib_calloc(1, sizeof *h);
  if (!h) return NULL;
  h->base_address = VT3615_UART_BASE;
  h->uart_clock = VT3615_UART_CLOCK;
  h->user_handler = vt3615_ser_dummy_fcn;
  /* Published last, when the dummy handler is already in place for an interrupt that finds the
     handle. */
  vtser_lookup_table[VTSER_ONBOARD] = h;
  return h;
}

void vt3615_serial_free(vtser_channel_struct *h) {
  if (!h) return;
  /* The line goes off first, as its handler uses the handle and the FIFOs released below. */
  vt3615_disable_hardware_int(VT3615_LINE_UART);
  vtfifo_free(h->tx_fifo);
  vtfifo_free(h->rx_fifo);
  if (vtser_lookup_table[VTSER_ONBOARD] == h) {
    vtser_lookup_table[VTSER_ONBOARD] = NULL;
    vtser_is_used[VTSER_ONBOARD] = 0;
  }
  torlib_free(h);
}

/* On a handle already in use this replaces both FIFOs and drops their contents. The line stays off
   afterwards until vt3615_ser_config enables it. When memory runs out the handle remains, without
   FIFOs, and handle_out has already been set if a new handle was made or an old one found. */
int vt3615_ser_init(uint32_t base, uint32_t fifo_size, vtser_channel_struct **handle_out) {
  (void)base;
  vtser_channel_struct *h = vtser_lookup_table[VTSER_ONBOARD];
  if (h) {
    /* The handler may be on: it must not meet the FIFOs being freed. */
    vt3615_disable_hardware_int(VT3615_LINE_UART);
    vt3615_int_lock_t l = vt3615_int_lock();
    vtfifo_struct *tx = h->tx_fifo, *rx = h->rx_fifo;
    /* Detached under the lock, freed outside it: nobody who takes the lock later can reach the old
       FIFOs. */
    h->tx_fifo = h->rx_fifo = NULL;
    vt3615_int_unlock(l);
    vtfifo_free(tx);
    vtfifo_free(rx);
  } else {
    h = vt3615_serial_init();
    if (!h) return VT3615_SER_NO_MEMORY;
  }
  if (handle_out) *handle_out = h;
  vtfifo_struct *tx = vtfifo_init(fifo_size, 0), *rx = vtfifo_init(fifo_size, 1);
  if (!tx || !rx) {
    vtfifo_free(tx);
    vtfifo_free(rx);
    return VT3615_SER_NO_MEMORY;
  }
  vt3615_int_lock_t l = vt3615_int_lock();
  h->tx_fifo = tx;
  h->rx_fifo = rx;
  h->fifo_size = fifo_size;
  vt3615_int_unlock(l);
  vt3615_set_interrupt_vector(VT3615_LINE_UART, vt3615_ser_interrupt_handler, 1);
  return VT3615_SER_OK;
}

/* ---- line settings --------------------------------------------------------------------------- */

static uint32_t parity_bits(uint32_t parity) {
  static const uint32_t bits[5] = {0x00u, 0x08u, 0x18u, 0x28u, 0x38u};
  return parity < 5 ? bits[parity] : 0x08u;
}

int vt3615_serial_config(vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t mode, uint32_t interrupt_enable) {
  uint32_t actual = 0, divisor = vt3615_serial_divisor(baud, &actual);
  vt3615_int_lock_t l = vt3615_int_lock();
  h->actual_baud = actual, h->data_bits = data_bits, h->stop_bits = stop_bits, h->parity = parity;
  h->uart_trigger = uart_trigger;
  /* Eight data bits give 3 in the low two bits. Only a stop_bits value of 1 sets 0x04. Data bits
     8, stop_bits 0 and parity 1 make 0x0B. */
  uint32_t lcr = ((data_bits - 5u) & 3u) | (stop_bits == 1 ? 0x04u : 0u) | parity_bits(parity);
  /* While LCR_DLAB is set the next two writes reach the divisor: 0x0123 goes out as 0x01 and then
     0x23, since wr keeps the low byte. Writing LCR without the bit brings the data and interrupt
     enable registers back. */
  wr(LCR, lcr | LCR_DLAB);
  wr(IER, divisor >> 8);
  wr(RBR, divisor);
  wr(LCR, lcr);
  wr(IER, 0);
  wr(MCR, 0);
  wr(FCR, 0);
  /* The transmitter drains on the board clock; what is left to receive is read away. */
  for (unsigned i = 0; i < DRAIN_MAX && !(rd(LSR) & LSR_THRE); ++i) sim_cpu_idle();
  for (unsigned i = 0; i < DRAIN_MAX && (rd(LSR) & LSR_DR); ++i) (void)rd(RBR);
  /* The trigger goes to the top two bits, and 7 enables and clears both UART FIFOs: trigger 2
     writes 0x87. */
  wr(FCR, ((uart_trigger & 3u) << 6) | 7u);
  uint8_t mcr = rd(MCR);
  wr(MCR, (mode & 1u) ? mcr | 0x22u : mcr & ~0x22u);
  /* Interrupt sources come on last, when the line settings are complete. */
  wr(IER, interrupt_enable & 0xFu);
  vt3615_int_unlock(l);
  return VT3615_SER_OK;
}

/* Handle and baud rate are checked before the hardware is touched, so a refused call changes
   nothing. The interrupt sources come from the handle's interrupt_enable. */
int vt3615_ser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                      uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, uint32_t user_trigger,
                      uint32_t mode) {
  (void)fifo_mode;
  (void)user_trigger; /* the serial layer keeps it in the handle */
  if (!h) return VT3615_SER_NO_HANDLE;
  if (!vt3615_serial_divisor(baud, NULL)) return VT3615_SER_BAD_BAUD;
  vt3615_disable_hardware_int(VT3615_LINE_UART);
  vt3615_serial_config(h, baud, data_bits, stop_bits, parity, uart_trigger, mode, h->interrupt_enable);
  vt3615_enable_hardware_int(VT3615_LINE_UART);
  return VT3615_SER_OK;
}

/* ---- data -------------------------------------------------------------------------------------- */

/* Up to 16 bytes of the transmit FIFO to the transmitter; how many. Under the lock. */
static uint32_t feed_transmitter(vtser_channel_struct *h) {
  uint8_t bytes[UART_FIFO];
  /* The caller has seen LSR_THRE, so the transmitter has room for all 16 bytes. */
  uint32_t n = h->tx_fifo ? vtfifo_read(h->tx_fifo, UART_FIFO, bytes) : 0;
  for (uint32_t i = 0; i < n; ++i) wr(RBR, bytes[i]);
  return n;
}

/* Queues the data, then starts an idle transmitter by hand; the transmitter-empty interrupt
   fetches the rest through serve. With 40 bytes accepted into an empty FIFO, 16 leave now, then
   16, then 8. */
int vt3615_ser_transmit(vtser_channel_struct *h, uint32_t count, const void *data, uint32_t *written) {
  uint32_t n = h && h->tx_fifo ? vtfifo_write(h->tx_fifo, count, data) : 0;
  if (written) *written = n;
  if (h) {
    vt3615_int_lock_t l = vt3615_int_lock();
    if (rd(LSR) & LSR_THRE) feed_transmitter(h);
    vt3615_int_unlock(l);
  }
  return n < count ? VT3615_SER_FIFO_FULL : VT3615_SER_OK;
}

/* Leaves the UART's interrupt sources off; vt3615_serial_io_ier_set or a new configuration turns
   them on again. A trigger above 3 is taken as 3, which gives 0xC7. */
int vt3615_ser_fifo_reset(vtser_channel_struct *h) {
  if (!h) return 0;
  vt3615_int_lock_t l = vt3615_int_lock();
  wr(IER, 0);
  vtfifo_clear(h->rx_fifo);
  vtfifo_clear(h->tx_fifo);
  wr(FCR, h->uart_trigger <= 3 ? 0x07u | (h->uart_trigger << 6) : 0xC7u);
  vt3615_int_unlock(l);
  return 0;
}

/* Raw access has the register's side effects: reading number 1 takes a received byte away from the
   handler. A number outside 1 to 8 reads as 0. */
uint32_t vt3615_serial_register_read(vtser_channel_struct *h, unsigned number) {
  (void)h;
  return number >= 1 && number <= 8 ? rd(number) : 0u;
}

void vt3615_serial_register_write(vtser_channel_struct *h, unsigned number, uint32_t value) {
  (void)h;
  if (number >= 1 && number <= 8) wr(number, value);
}

/* Changes the UART alone; the next vt3615_ser_config writes the handle's interrupt_enable again. */
int vt3615_serial_io_ier_set(vtser_channel_struct *h, uint32_t value) {
  (void)h;
  wr(IER, value);
  return 0;
}

/* Takes bytes straight from the UART, past the receive FIFO, and returns early when no more are
   there. */
uint32_t vt3615_serial_receive(vtser_channel_struct *h, uint32_t maximum, void *buffer) {
  (void)h;
  uint8_t *out = buffer;
  uint32_t n = 0;
  vt3615_int_lock_t l = vt3615_int_lock();
  while (n < maximum && (rd(LSR) & LSR_DR)) out[n++] = rd(RBR);
  vt3615_int_unlock(l);
  return n;
}

/* Bypasses the transmit FIFO and sends at most 16 bytes, or none while the transmitter is busy.
   The caller repeats with what is left. */
uint32_t vt3615_serial_transmit(vtser_channel_struct *h, uint32_t count, const void *data) {
  (void)h;
  const uint8_t *in = data;
  uint32_t n = 0;
  vt3615_int_lock_t l = vt3615_int_lock();
  if (rd(LSR) & LSR_THRE)
    for (; n < count && n < UART_FIFO; ++n) wr(RBR, in[n]);
  vt3615_int_unlock(l);
  return n;
}

/* ---- line 17 ----------------------------------------------------------------------------------- */

/* One cause of the identification byte: its bit (0 for none), its kind (left -1 when
 * the byte names no cause). */
static uint8_t serve(vtser_channel_struct *h, uint8_t iir, int *kind) {
  switch (iir & 0x0Fu) {
    case 6:
      /* Reading the status register clears this cause, so the handle keeps the value for the user
         handler. */
      h->latched_lsr = rd(LSR);
      *kind = 2;
      return VT3615_SER_CAUSE_LINE;
    case 4:
    case 12: {
      uint8_t bytes[UART_FIFO];
      /* Bytes are read even without a receive FIFO, because unread data would keep the cause up.
         What exceeds 16 waits for the next pass. */
      uint32_t n = 0;
      while (n < UART_FIFO && (rd(LSR) & LSR_DR)) bytes[n++] = rd(RBR);
      if (h->rx_fifo) vtfifo_write(h->rx_fifo, n, bytes);
      *kind = 0;
      /* The user hears of received data only from user_trigger bytes on; a trigger of 0 turns that
         off. */
      return h->rx_fifo && h->user_trigger && vtfifo_in_count_get(h->rx_fifo) >= h->user_trigger ? VT3615_SER_CAUSE_RX
                                                                                                 : 0;
    }
    /* Reported as empty only when the FIFO had nothing left to send. */
    case 2: *kind = 1; return feed_transmitter(h) ? 0 : VT3615_SER_CAUSE_TX_EMPTY;
    case 0:
      h->latched_msr = rd(MSR);
      *kind = 3;
      return VT3615_SER_CAUSE_MODEM;
    default: return 0;
  }
}

/* Serves causes until none is pending. The user handler runs with the interrupt lock held. */
void vt3615_ser_interrupt_handler(unsigned argument) {
  (void)argument;
  vtser_channel_struct *h = vtser_lookup_table[VTSER_ONBOARD];
  if (!h) return;
  vt3615_int_lock_t l = vt3615_int_lock();
  int called = 0;
  h->pending_subint = 0;
  for (unsigned pass = 0; pass < HANDLER_PASSES_MAX; ++pass) {
    uint8_t iir = rd(IIR);
    h->latched_iir = iir;
    int kind = -1;
    h->pending_subint = (int8_t)(h->pending_subint | serve(h, iir, &kind));
    /* Causes not enabled stay collected in pending_subint and are still visible at a later call of
       the user handler in this entry. */
    if ((uint8_t)h->pending_subint & h->subint_enable) {
      h->user_handler(h, kind);
      h->pending_subint = 0;
      called = 1;
    }
    if (kind == -1) break; /* nothing pending (or nothing known) */
  }
  /* Kind -1 closes the entry, once, after at least one call for a cause. */
  if (called) h->user_handler(h, -1);
  vt3615_int_unlock(l);
}
