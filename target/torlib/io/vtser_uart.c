/* The 16550 part of the I/O boards' UART drivers (vtser_uart.h). */
#include "vtser_uart.h"

#include "vtmem.h"
#include "vtser_board.h" /* the interrupt lock */
#include "xpbint.h"

/* The depth of the 16550's FIFOs: once LSR reports the transmitter empty, this many bytes can be
   written without polling between them. */
#define FIFO_BYTES 16u
/* Bounds one interrupt call, so a cause that doesn't clear can't hold the interrupt lock for good. */
#define HANDLER_PASSES_MAX 32u

/* Register offsets. Offset 0 is the receive buffer when read and the transmit register when
   written; offset 2 is the cause register when read and the FIFO control register when written. */
enum { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };

static int half_duplex(const vtser_uart *u, const vtser_channel_struct *h) { return u->half_duplex && (h->mode & 4u); }

/* Both FIFOs are made before the handle changes, so a failure returns 1 and leaves the old pair
   working. Bytes still in the old pair are lost on success. */
int vtser_uart_fifos(vtser_channel_struct *h, uint32_t fifo_size) {
  vtfifo_struct *tx = vtfifo_init(fifo_size, 0), *rx = vtfifo_init(fifo_size, 1);
  if (!tx || !rx) {
    vtfifo_free(tx);
    vtfifo_free(rx);
    return 1;
  }
  /* Replaced under the lock: the interrupt may be using the old ones. */
  torlib_int_lock_t l = torlib_int_lock();
  vtfifo_struct *old_tx = h->tx_fifo, *old_rx = h->rx_fifo;
  h->tx_fifo = tx;
  h->rx_fifo = rx;
  h->fifo_size = fifo_size;
  torlib_int_unlock(l);
  /* Freed only after the swap, when the interrupt can no longer find them in the handle. */
  vtfifo_free(old_tx);
  vtfifo_free(old_rx);
  return 0;
}

/* Up to a FIFO's worth from the transmit FIFO into the UART, the line driver on first in
 * half duplex; the count moved. */
static uint32_t send_from_fifo(const vtser_uart *u, vtser_channel_struct *h) {
  uint8_t buf[FIFO_BYTES];
  uint32_t n = h->tx_fifo ? vtfifo_read(h->tx_fifo, FIFO_BYTES, buf) : 0;
  if (n && half_duplex(u, h)) u->wr(h, MCR, 2);
  for (uint32_t i = 0; i < n; ++i) u->wr(h, RBR, buf[i]);
  return n;
}

/* Queues what fits, then starts the UART if it is idle. With an empty queue and an idle UART, 40
   bytes put 16 into the UART and leave 24 for the transmit interrupt. A partial take returns
   VTSER_OVERFLOW, yet the bytes taken are still sent. */
int vtser_uart_transmit(const vtser_uart *u, vtser_channel_struct *h, uint32_t count, const void *bytes,
                        uint32_t *written) {
  if (!h || !h->tx_fifo) return VTSER_INVALID;
  uint32_t taken = vtfifo_write(h->tx_fifo, count, bytes);
  if (written) *written = taken;
  torlib_int_lock_t l = torlib_int_lock();
  /* LSR bit 5 means the transmitter can take a new load; otherwise the transmit interrupt fetches
     the queued bytes later. */
  if (u->rd(h, LSR) & 0x20u) send_from_fifo(u, h);
  torlib_int_unlock(l);
  return taken < count ? VTSER_OVERFLOW : 0;
}

/* Goes past the transmit FIFO straight into the UART: at most 16 bytes, or 0 while it is still
   busy, so the caller must send the rest itself. */
uint32_t vtser_uart_write(const vtser_uart *u, vtser_channel_struct *h, uint32_t count, const void *bytes) {
  const uint8_t *in = bytes;
  uint32_t n = 0;
  torlib_int_lock_t l = torlib_int_lock();
  if (u->rd(h, LSR) & 0x20u) {
    if (half_duplex(u, h)) u->wr(h, MCR, 2);
    for (; n < count && n < FIFO_BYTES; ++n) u->wr(h, RBR, in[n]);
  }
  torlib_int_unlock(l);
  return n;
}

/* Reads the UART directly while LSR bit 0 shows data; bytes the interrupt has already moved to
   h->rx_fifo are not returned here. */
uint32_t vtser_uart_receive(const vtser_uart *u, vtser_channel_struct *h, uint32_t max, void *buffer) {
  uint8_t *out = buffer;
  uint32_t n = 0;
  torlib_int_lock_t l = torlib_int_lock();
  while (n < max && (u->rd(h, LSR) & 1u)) out[n++] = u->rd(h, RBR);
  torlib_int_unlock(l);
  return n;
}

int vtser_uart_fifo_reset(const vtser_uart *u, vtser_channel_struct *h) {
  static const uint8_t trigger_bits[4] = {0x00, 0x40, 0x80, 0xC0};
  if (!h) return 0;
  torlib_int_lock_t l = torlib_int_lock();
  /* Interrupts stay disabled on return; the caller has to set IER again. */
  u->wr(h, IER, 0);
  vtfifo_clear(h->tx_fifo);
  vtfifo_clear(h->rx_fifo);
  /* The low bits 7 enable the FIFOs and clear both; the top two set the receive trigger. A
     uart_trigger of 2 writes 0x87, and values above 3 count as 3. */
  u->wr(h, IIR, trigger_bits[h->uart_trigger > 3 ? 3 : h->uart_trigger] | 7u);
  torlib_int_unlock(l);
  return 0;
}

void vtser_uart_free(vtser_channel_struct *h, unsigned index, unsigned line) {
  torlib_int_lock_t l = torlib_int_lock();
  /* The vector and the table entry go first, under the lock, so no interrupt can reach the handle
     once its memory is freed. */
  xpbint_deinstall_slave_int_vector(h->base_address, line);
  if (vtser_lookup_table[index] == h) vtser_lookup_table[index] = NULL;
  vtser_is_used[index] = 0;
  torlib_int_unlock(l);
  vtfifo_free(h->tx_fifo);
  vtfifo_free(h->rx_fifo);
  torlib_free(h);
}

/* Serves one cause and returns the kind to report, or -1 if there is nothing to tell the user. A
   code of 1 tells the caller to stop. */
int vtser_uart_cause(const vtser_uart *u, vtser_channel_struct *h, uint32_t *code_out) {
  uint8_t iir = u->rd(h, IIR);
  h->latched_iir = iir;
  /* The upper bits show the FIFO state, so 0xC4 is still cause 4. */
  int code = iir & 0x0F, kind = -1;
  switch (code) {
    case 6:
      h->latched_lsr = u->rd(h, LSR);
      h->pending_subint = VTSER_MASK_LINE;
      kind = VTSER_KIND_LINE;
      break;
    case 4:
    /* Cause 12 is the receive timeout: bytes below the trigger level have waited too long. */
    case 12: {
      uint8_t buf[FIFO_BYTES];
      uint32_t n = 0;
      while (n < FIFO_BYTES && (u->rd(h, LSR) & 1u)) buf[n++] = u->rd(h, RBR);
      vtfifo_write(h->rx_fifo, n, buf);
      /* With a user_trigger of 32, a first drain of 16 bytes reports nothing and a second one
         reports receive. A trigger of 0 never reports. */
      if (h->user_trigger && vtfifo_in_count_get(h->rx_fifo) >= h->user_trigger) {
        h->pending_subint = VTSER_MASK_RECEIVE;
        kind = VTSER_KIND_RECEIVE;
      }
      break;
    }
    case 2:
      /* While the transmit FIFO still had bytes the kind stays -1; the user hears of transmit only
         when it has run dry. */
      if (send_from_fifo(u, h) == 0) {
        h->pending_subint = VTSER_MASK_TRANSMIT;
        kind = VTSER_KIND_TRANSMIT;
        if (half_duplex(u, h)) {
          /* The driver goes off once the last stop bit is out. */
          vtser_wait_lsr(h, u->rd, 0x40u, h->actual_baud, h->actual_baud);
          u->wr(h, MCR, 0);
        }
      }
      break;
    case 0:
      h->latched_msr = u->rd(h, MSR);
      h->pending_subint = VTSER_MASK_MODEM;
      kind = VTSER_KIND_MODEM;
      break;
    /* Causes unknown here are turned into 1, which ends the handler's loop. */
    default: code = 1; break;
  }
  if (code_out) *code_out = (uint32_t)code;
  return kind;
}

void vtser_uart_interrupt(const vtser_uart *u, int index) {
  torlib_int_lock_t l = torlib_int_lock();
  vtser_channel_struct *h = index >= 0 ? vtser_lookup_table[index] : NULL;
  if (!h || !h->tx_fifo || !h->rx_fifo) {
    /* Nobody to serve the causes: quiet the UART. */
    if (h) u->wr(h, IER, 0);
    torlib_int_unlock(l);
    return;
  }
  h->pending_subint = 0;
  int called = 0;
  for (uint32_t pass = 0; pass < HANDLER_PASSES_MAX; ++pass) {
    uint32_t code = 1;
    int kind = vtser_uart_cause(u, h, &code);
    if (code == 1) break;
    /* Causes are served even when the user has not enabled them; only the callback is held back.
       The callback runs with the interrupt lock held. */
    if (kind >= 0 && (h->subint_enable & (uint8_t)h->pending_subint)) {
      h->user_handler(h, kind);
      called = 1;
    }
    h->pending_subint = 0;
  }
  /* One closing call after all passes, and only if some cause was reported. */
  if (called) h->user_handler(h, VTSER_KIND_END);
  torlib_int_unlock(l);
}
