/* The VT3615's on-board UART (see ser3615.h). */
#include "ser3615.h"

#include "vt3615.h"
#include "vt3615_lock.h"
#include "zpr_sim.h"

/* Sets up the UART and gives numbered access to its registers, counted from 1 and four bytes
   apart. vt3615_ser_config computes the divisor first, so a rejected rate changes neither the port
   nor the hardware, then programs the registers with the UART's interrupt line off. The port keeps
   the trigger level that vt3615_ser_fifo_reset uses later. */
enum { RBR = 1, IER = 2, FCR = 3, LCR = 4, MCR = 5, LSR = 6 };
#define LSR_DR 0x01u
#define LSR_THRE 0x20u
#define LCR_DLAB 0x80u
#define DRAIN_MAX 4096u

static uint32_t reg_address(unsigned number) { return VT3615_UART_BASE + 4u * (number - 1u); }
static uint8_t rd(unsigned number) { return (uint8_t)sim_reg_read32(reg_address(number)); }
static void wr(unsigned number, uint32_t value) { sim_reg_write32(reg_address(number), value & 0xFFu); }

uint32_t vt3615_serial_divisor(uint32_t baud, uint32_t *actual) {
  if (baud < VT3615_SER_BAUD_MIN || baud > VT3615_SER_BAUD_MAX) return 0;
  /* Rounds to the nearest divisor, so the real rate can differ from the request; *actual gets the
     rate the rounded divisor gives. An out-of-range rate returns 0 and leaves *actual untouched. */
  uint32_t divisor = (uint32_t)((double)VT3615_UART_CLOCK / (16.0 * baud) + 0.5);
  if (actual) *actual = (uint32_t)((double)VT3615_UART_CLOCK / (divisor * 16.0));
  return divisor;
}

static uint32_t parity_bits(uint32_t parity) {
  static const uint32_t bits[5] = {0x00u, 0x08u, 0x18u, 0x28u, 0x38u};
  return parity < 5 ? bits[parity] : 0x08u;
}

int vt3615_ser_config(vt3615_ser_port *port, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                      uint32_t parity, uint32_t uart_trigger, uint32_t mode) {
  if (!port) return VT3615_SER_NO_HANDLE;
  uint32_t actual = 0, divisor = vt3615_serial_divisor(baud, &actual);
  if (!divisor) return VT3615_SER_BAD_BAUD;
  vt3615_disable_hardware_int(VT3615_LINE_UART);
  vt3615_int_lock_t l = vt3615_int_lock();
  port->baud = actual, port->data_bits = data_bits, port->stop_bits = stop_bits, port->parity = parity;
  port->uart_trigger = uart_trigger;
  /* Data bits 5 to 8 become codes 0 to 3, so 8 bits with stop_bits 1 and parity 2 give 0x03 | 0x04
     | 0x18 = 0x1F. */
  uint32_t lcr = ((data_bits - 5u) & 3u) | (stop_bits == 1 ? 0x04u : 0u) | parity_bits(parity);
  wr(LCR, lcr | LCR_DLAB);
  /* While LCR_DLAB is set, registers 1 and 2 take the low and high divisor bytes; normal access
     returns only once LCR is rewritten without it. */
  wr(IER, divisor >> 8);
  wr(RBR, divisor);
  wr(LCR, lcr);
  wr(IER, 0);
  wr(MCR, 0);
  wr(FCR, 0);
  /* The transmitter drains on the board clock; what is left to receive is read away. */
  for (unsigned i = 0; i < DRAIN_MAX && !(rd(LSR) & LSR_THRE); ++i) sim_cpu_idle();
  for (unsigned i = 0; i < DRAIN_MAX && (rd(LSR) & LSR_DR); ++i) (void)rd(RBR);
  wr(FCR, ((uart_trigger & 3u) << 6) | 7u);
  uint8_t mcr = rd(MCR);
  wr(MCR, (mode & 1u) ? mcr | 0x22u : mcr & ~0x22u);
  wr(IER, port->ier & 0xFu);
  vt3615_int_unlock(l);
  vt3615_enable_hardware_int(VT3615_LINE_UART);
  return VT3615_SER_OK;
}

uint32_t vt3615_serial_register_read(unsigned number) { return number >= 1 && number <= 8 ? rd(number) : 0u; }

void vt3615_serial_register_write(unsigned number, uint32_t value) {
  if (number >= 1 && number <= 8) wr(number, value);
}

/* Leaves port->ier alone, so the next vt3615_ser_config replaces this value. */
int vt3615_serial_io_ier_set(uint32_t value) {
  wr(IER, value);
  return 0;
}

int vt3615_ser_fifo_reset(const vt3615_ser_port *port) {
  if (!port) return 0;
  vt3615_int_lock_t l = vt3615_int_lock();
  wr(IER, 0);
  wr(FCR, port->uart_trigger <= 3 ? 0x07u | (port->uart_trigger << 6) : 0xC7u);
  vt3615_int_unlock(l);
  return 0;
}
