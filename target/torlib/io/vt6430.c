/* The UARTs of the VT6430S behind the generic serial channels: channel c (0-3) is UART c of
 * the board, reached through the board's indirect window (vt6430s.c), interrupting on
 * slave interrupt c. Half-duplex mode (mode bit 2) turns the line driver on for sending
 * and off once the last stop bit is out. */
#include <stdlib.h>

#include "vt6430s.h"
#include "vtmem.h"
#include "vtser_board.h" /* the interrupt lock */
#include "vtser_drivers.h"
#include "vtser_uart.h"
#include "xpb.h"
#include "xpbint.h"


/* Shared index of the handle table and the handler table: slot 2, channel 3 is entry 11. The
   interrupt handler computes the same number, so the two formulas must stay alike. */
static unsigned index_of(uint32_t base, uint32_t channel) { return xpb_address_slot(base) * 4u + (channel & 3u); }

uint32_t vt6430_serial_register_read(vtser_channel_struct *h, uint32_t reg) {
  return h ? vt6430s_reg_read(h->base_address, h->channel, reg) : 0;
}
void vt6430_serial_register_write(vtser_channel_struct *h, uint32_t reg, uint32_t value) {
  if (h) vt6430s_reg_write(h->base_address, h->channel, reg, value);
}
/* Accessors for the shared UART code. Unlike the public register functions they use h without a
   null check. */
static uint8_t rd(const vtser_channel_struct *h, unsigned reg) {
  return vt6430s_reg_read(h->base_address, h->channel, reg);
}
static void wr(const vtser_channel_struct *h, unsigned reg, uint32_t v) {
  vt6430s_reg_write(h->base_address, h->channel, reg, v);
}
static const vtser_uart uart = {rd, wr, 1};

/* Stands in as user_handler from creation, so the field of a new channel is not null. */
void vt6430_serial_dummy_fcn(vtser_channel_struct *h, int kind) {
  (void)h;
  (void)kind;
}

/* A second call for the same slot and channel returns the existing handle with its settings
   untouched; only a first call allocates. Null means that the allocation failed. */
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

/* The interrupt vector is installed only when the channel has no handle yet. A repeated call keeps
   vector and handle and just passes the new FIFO size on. */
int vt6430_ser_init(uint32_t base, uint32_t channel, uint32_t fifo_size, vtser_channel_struct **out) {
  vtser_channel_struct *h = vtser_lookup_table[index_of(base, channel)];
  if (!h) {
    xpbint_install_slave_int_vector(base, channel & 3u, vt6430_ser_int_handlers[index_of(base, channel)]);
    h = vt6430_serial_init(base, channel);
    if (!h) return 1;
  }
  if (vtser_uart_fifos(h, fifo_size)) return 1;
  if (out) *out = h;
  return 0;
}

/* Here stop_bits counts from 0, so 0 means one stop bit, and the board function gets stop_bits +
   1. The lock spans storing the settings, programming the UART and reading the rate back, so
   interrupt code does not meet a half-configured channel. */
int vt6430_serial_config(vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t mode, uint32_t interrupt_enable) {
  static const uint8_t trigger_bits[4] = {0x00, 0x40, 0x80, 0xC0};
  torlib_int_lock_t l = torlib_int_lock();
  h->mode = mode;
  h->uart_trigger = uart_trigger;
  h->data_bits = data_bits;
  h->stop_bits = stop_bits;
  h->parity = parity;
  /* Bit 2 wins over bit 1: mode 6 gives 2, mode 2 gives 1. The board set-up turns the line driver
     on only for 1, so a half-duplex channel starts with it off. */
  uint32_t transceiver = (mode & 4u) ? 2u : (mode & 2u) ? 1u : 0u;
  vt6430s_uart_init2(h->base_address, (int)h->channel + 1, baud, data_bits, stop_bits + 1u, parity, transceiver,
                     trigger_bits[uart_trigger & 3u], interrupt_enable, (double)h->uart_clock);
  /* The divisor is a whole number, so the real rate can differ from the wanted one: a 1 MHz clock
     and 9600 baud give divisor 7 and an actual 8928. */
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
  /* A sixteenth of the clock is the rate at divisor 1, the fastest the UART can run; with neither
     mode bit 1 nor bit 2 set the limit is 115200. */
  uint32_t limit = (mode & 6u) ? h->uart_clock / 16u : 115200u;
  if (baud <= 4u || baud > limit) return VTSER_E_BAUD;
  return vt6430_serial_config(h, baud, data_bits, stop_bits, parity, uart_trigger, mode, h->interrupt_enable);
}

int vt6430_ser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {
  return vtser_uart_transmit(&uart, h, count, bytes, written);
}

uint32_t vt6430_serial_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes) {
  if (!h || count == 0) return 0;
  return vtser_uart_write(&uart, h, count, bytes);
}

uint32_t vt6430_serial_receive(vtser_channel_struct *h, uint32_t max, void *buffer) {
  return h ? vtser_uart_receive(&uart, h, max, buffer) : 0;
}

int vt6430_ser_fifo_reset(vtser_channel_struct *h) { return vtser_uart_fifo_reset(&uart, h); }

void vt6430_serial_free(vtser_channel_struct *h) {
  if (h) vtser_uart_free(h, index_of(h->base_address, h->channel), h->channel & 3u);
}

/* ---- interrupt ------------------------------------------------------------------------- */

void vt6430_ser_interrupt_handler(int slot, int channel) {
  /* A slot outside 0-15 is passed on as -1 instead of an index into another channel; slot 3,
     channel 2 is 14. */
  vtser_uart_interrupt(&uart, slot >= 0 && slot < 16 ? slot * 4 + (channel & 3) : -1);
}

/* A vector takes no arguments, so each slot and channel needs its own function. Pasting a 1 in
   front of the slot keeps 08 and 09 from being read as malformed octal numbers: 108 - 100 is 8. */
#define E(s, c) \
  static void vt6430_ser_int_handler##s##_##c(void) { vt6430_ser_interrupt_handler(1##s - 100, c); }
/* The handler table must list these functions in slot * 4 + channel order, because vt6430_ser_init
   picks the vector by index_of. */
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
