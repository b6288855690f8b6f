/* The on-board UART: an instance of the 16550 model (line time on the board clock, the
 * peer's settings, the control socket) behind the VT3626's registers 1 to 8, four bytes
 * apart. Its interrupt (17) is a level: up while an enabled cause is pending. */
#include "sim_internal.h"
#include "vt3626_regs.h"
#include "zpr_sim_ser16550.h"

/* Names it in the control socket's name; the directory entry's lines have no label. */
#define ONBOARD_LABEL "board"

static sim_ser16550 *onboard;

const char *sim_uart_pty_path(void) { return onboard ? sim_ser16550_pty(onboard) : ""; }
const char *sim_uart_ctl_name(void) { return onboard ? sim_ser16550_ctl(onboard) : ""; }
sim_ser16550 *sim_uart_instance(void) { return onboard; }

static void drive_line(void *ctx, int up) {
  (void)ctx;
  if (up) sim_intc_raise(VT3626_INT_UART);
  else sim_intc_lower(VT3626_INT_UART);
}

static uint32_t uart_read(void *ctx, uint32_t offset, unsigned width) {
  (void)ctx;
  (void)width;
  return onboard ? sim_ser16550_read(onboard, VT3626_UART_REG_OF(offset) - 1u) : 0xFFu;
}

static void uart_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  if (onboard) sim_ser16550_write(onboard, VT3626_UART_REG_OF(offset) - 1u, (uint8_t)value);
}

static const sim_device_ops uart_ops = {.read = uart_read, .write = uart_write};

void sim_uart_init(void) {
  if (sim_dev_register(VT3626_UART_BASE, VT3626_UART_SIZE, &uart_ops, NULL, "vt3626-uart") != 0) return;
  onboard = sim_ser16550_create(ONBOARD_LABEL, VT3626_UART_CLOCK, NULL, NULL);
  if (onboard) sim_ser16550_set_level(onboard, drive_line);
}
