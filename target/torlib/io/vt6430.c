/* The UARTs of the VT6430S behind the generic serial channels: channel c (0-3) is UART c of
 * the board, reached through the board's indirect window (vt6430s.c), interrupting on
 * slave interrupt c. Half-duplex mode (mode bit 2) turns the line driver on for sending
 * and off once the last stop bit is out. */
#include <stdlib.h>

#include "int3626.h"
#include "vt6430s.h"
#include "vtmem.h"
#include "vtser_drivers.h"
#include "vtser_wait.h"
#include "xpb.h"
#include "xpbint.h"

#define FIFO_BYTES 16u
#define HANDLER_PASSES_MAX 32u
enum { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };

static unsigned index_of(uint32_t base, uint32_t channel) { return xpb_address_slot(base) * 4u + (channel & 3u); }

uint32_t vt6430_serial_register_read(vtser_channel_struct *h, uint32_t reg) {
  return h ? vt6430s_reg_read(h->base_address, h->channel, reg) : 0;
}
void vt6430_serial_register_write(vtser_channel_struct *h, uint32_t reg, uint32_t value) {
  if (h) vt6430s_reg_write(h->base_address, h->channel, reg, value);
}
static uint8_t rd(const vtser_channel_struct *h, unsigned reg) {
  return vt6430s_reg_read(h->base_address, h->channel, reg);
}
static void wr(const vtser_channel_struct *h, unsigned reg, uint32_t v) {
  vt6430s_reg_write(h->base_address, h->channel, reg, v);
}

void vt6430_serial_dummy_fcn(vtser_channel_struct *h, int kind) {
  (void)h;
  (void)kind;
}

vtser_channel_struct *vt6430_serial_init(uint32_t base, uint32_t channel) {
  unsigned index = index_of(base, channel);
  vtser_channel_struct *h = vtser_lookup_table[index];
  if (h) return h;
  h = torlib_calloc(1, sizeof *h);
  if (!h) return NULL;
  h->base_address = base;
  h->channel = channel;
  h->uart_clock = VT6430_UART_CLOCK;
  h->user_handler = vt6430_serial_dummy_fcn;
  vtser_lookup_table[index] = h;
  return h;
}

int vt6430_ser_init(uint32_t base, uint32_t channel, uint32_t fifo_size, vtser_channel_struct **out) {
  vtser_channel_struct *h = vtser_lookup_table[index_of(base, channel)];
  if (!h) {
    xpbint_install_slave_int_vector(base, channel & 3u, vt6430_ser_int_handlers[index_of(base, channel)]);
    h = vt6430_serial_init(base, channel);
    if (!h) return 1;
  }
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
  vtfifo_free(old_tx);
  vtfifo_free(old_rx);
  if (out) *out = h;
  return 0;
}

int vt6430_serial_config(vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t mode, uint32_t interrupt_enable) {
  static const uint8_t trigger_bits[4] = {0x00, 0x40, 0x80, 0xC0};
  torlib_int_lock_t l = torlib_int_lock();
  h->mode = mode;
  h->uart_trigger = uart_trigger;
  h->data_bits = data_bits;
  h->stop_bits = stop_bits;
  h->parity = parity;
  uint32_t transceiver = (mode & 4u) ? 2u : (mode & 2u) ? 1u : 0u;
  vt6430s_uart_init2(h->base_address, (int)h->channel + 1, baud, data_bits, stop_bits + 1u, parity, transceiver,
                     trigger_bits[uart_trigger & 3u], interrupt_enable, (double)h->uart_clock);
  uint32_t actual = 0;
  vt6430s_read_uart_init2(h->base_address, (int)h->channel + 1, &actual, NULL, NULL, NULL, NULL, NULL,
                          (double)h->uart_clock);
  h->actual_baud = actual;
  torlib_int_unlock(l);
  return 0;
}

int vt6430_ser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                      uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode) {
  (void)fifo_mode;
  (void)user_trigger;
  if (!h) return VTSER_E_HANDLE;
  uint32_t limit = (mode & 6u) ? h->uart_clock / 16u : 115200u;
  if (baud <= 4u || baud > limit) return VTSER_E_BAUD;
  return vt6430_serial_config(h, baud, data_bits, stop_bits, parity, uart_trigger, mode, h->interrupt_enable);
}

/* Up to a FIFO's worth from the transmit FIFO, the line driver on first in half duplex. */
static uint32_t send_from_fifo(vtser_channel_struct *h) {
  uint8_t buf[FIFO_BYTES];
  uint32_t n = h->tx_fifo ? vtfifo_read(h->tx_fifo, FIFO_BYTES, buf) : 0;
  if (n && (h->mode & 4u)) wr(h, MCR, 2);
  for (uint32_t i = 0; i < n; ++i) wr(h, RBR, buf[i]);
  return n;
}

int vt6430_ser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {
  if (!h || !h->tx_fifo) return VTSER_INVALID;
  uint32_t taken = vtfifo_write(h->tx_fifo, count, bytes);
  if (written) *written = taken;
  torlib_int_lock_t l = torlib_int_lock();
  if (rd(h, LSR) & 0x20u) send_from_fifo(h);
  torlib_int_unlock(l);
  return taken < count ? VTSER_OVERFLOW : 0;
}

uint32_t vt6430_serial_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes) {
  if (!h || count == 0) return 0;
  const uint8_t *in = bytes;
  uint32_t n = 0;
  torlib_int_lock_t l = torlib_int_lock();
  if (rd(h, LSR) & 0x20u) {
    if (h->mode & 4u) wr(h, MCR, 2);
    for (; n < count && n < FIFO_BYTES; ++n) wr(h, RBR, in[n]);
  }
  torlib_int_unlock(l);
  return n;
}

uint32_t vt6430_serial_receive(vtser_channel_struct *h, uint32_t max, void *buffer) {
  if (!h) return 0;
  uint8_t *out = buffer;
  uint32_t n = 0;
  torlib_int_lock_t l = torlib_int_lock();
  while (n < max && (rd(h, LSR) & 1u)) out[n++] = rd(h, RBR);
  torlib_int_unlock(l);
  return n;
}

int vt6430_ser_fifo_reset(vtser_channel_struct *h) {
  static const uint8_t trigger_bits[4] = {0x00, 0x40, 0x80, 0xC0};
  if (!h) return 0;
  torlib_int_lock_t l = torlib_int_lock();
  wr(h, IER, 0);
  vtfifo_clear(h->tx_fifo);
  vtfifo_clear(h->rx_fifo);
  wr(h, IIR, trigger_bits[h->uart_trigger > 3 ? 3 : h->uart_trigger] | 7u);
  torlib_int_unlock(l);
  return 0;
}

void vt6430_serial_free(vtser_channel_struct *h) {
  if (!h) return;
  unsigned index = index_of(h->base_address, h->channel);
  torlib_int_lock_t l = torlib_int_lock();
  xpbint_deinstall_slave_int_vector(h->base_address, h->channel & 3u);
  if (vtser_lookup_table[index] == h) vtser_lookup_table[index] = NULL;
  vtser_is_used[index] = 0;
  torlib_int_unlock(l);
  vtfifo_free(h->tx_fifo);
  vtfifo_free(h->rx_fifo);
  torlib_free(h);
}

/* ---- interrupt ------------------------------------------------------------------------- */

void vt6430_ser_interrupt_handler(int slot, int channel) {
  torlib_int_lock_t l = torlib_int_lock();
  vtser_channel_struct *h = slot >= 0 && slot < 16 ? vtser_lookup_table[slot * 4 + (channel & 3)] : NULL;
  if (!h || !h->tx_fifo || !h->rx_fifo) {
    if (h) wr(h, IER, 0);
    torlib_int_unlock(l);
    return;
  }
  h->pending_subint = 0;
  int called = 0;
  for (uint32_t pass = 0; pass < HANDLER_PASSES_MAX; ++pass) {
    uint8_t iir = rd(h, IIR);
    h->latched_iir = iir;
    int kind = -1;
    switch (iir & 0x0F) {
      case 6:
        h->latched_lsr = rd(h, LSR);
        h->pending_subint = VTSER_MASK_LINE;
        kind = VTSER_KIND_LINE;
        break;
      case 4:
      case 12: {
        uint8_t buf[FIFO_BYTES];
        uint32_t n = 0;
        while (n < FIFO_BYTES && (rd(h, LSR) & 1u)) buf[n++] = rd(h, RBR);
        vtfifo_write(h->rx_fifo, n, buf);
        if (h->user_trigger && vtfifo_in_count_get(h->rx_fifo) >= h->user_trigger) {
          h->pending_subint = VTSER_MASK_RECEIVE;
          kind = VTSER_KIND_RECEIVE;
        }
        break;
      }
      case 2:
        if (send_from_fifo(h) == 0) {
          h->pending_subint = VTSER_MASK_TRANSMIT;
          kind = VTSER_KIND_TRANSMIT;
          if (h->mode & 4u) {
            /* Half duplex: the driver goes off once the last stop bit is out. */
            vtser_wait_lsr(h, rd, 0x40u, h->actual_baud, h->actual_baud);
            wr(h, MCR, 0);
          }
        }
        break;
      case 0:
        h->latched_msr = rd(h, MSR);
        h->pending_subint = VTSER_MASK_MODEM;
        kind = VTSER_KIND_MODEM;
        break;
      default: pass = HANDLER_PASSES_MAX; break;
    }
    if (kind >= 0 && (h->subint_enable & (uint8_t)h->pending_subint)) {
      h->user_handler(h, kind);
      called = 1;
    }
    h->pending_subint = 0;
  }
  if (called) h->user_handler(h, VTSER_KIND_END);
  torlib_int_unlock(l);
}

#define E(s, c) \
  static void vt6430_ser_int_handler##s##_##c(void) { vt6430_ser_interrupt_handler(1##s - 100, c); }
#define SLOT(s) E(s, 0) E(s, 1) E(s, 2) E(s, 3)
SLOT(00)
SLOT(01)
SLOT(02) SLOT(03) SLOT(04) SLOT(05) SLOT(06) SLOT(07) SLOT(08) SLOT(09) SLOT(10) SLOT(11) SLOT(12) SLOT(13) SLOT(14)
    SLOT(15)
#define R(s)                                                                                   \
  vt6430_ser_int_handler##s##_0, vt6430_ser_int_handler##s##_1, vt6430_ser_int_handler##s##_2, \
      vt6430_ser_int_handler##s##_3
        void (*const vt6430_ser_int_handlers[64])(void) = {R(00), R(01), R(02), R(03), R(04), R(05), R(06), R(07),
                                                           R(08), R(09), R(10), R(11), R(12), R(13), R(14), R(15)};
