/* The CAN module firmware's UARTs (variant 0): two 16550s with pseudo-terminals as their
 * lines (labels "<slot>.0" and "<slot>.1"), served through the byte rings, control cells,
 * commands and status service of the module's DPM. */
#ifndef SIM_CAN3741_UART_H
#define SIM_CAN3741_UART_H

#include <stdint.h>

struct sim_can3741_uart_port {
  uint32_t enabled, configured, mask, trigger;
  uint32_t tx_read, rx_write; /* entries last taken and last written */
  uint32_t tx_busy, seq_lsr, seq_msr, lsr, sem_stuck;
  uint8_t errors, last_errors;       /* line errors not reported yet; the last reported */
  uint32_t steal_after, steal_count; /* a faulty firmware takes the semaphore the unit holds */
};
struct sim_can3741_uarts {
  struct sim_can3741_uart_port port[2];
  uint32_t silent; /* the status service never answers */
};

typedef int (*sim_can3741_raise_fn)(void *ctx, unsigned n);

/* Creates the slot's two lines once (they outlive module resets); 0, or -1 without ptys. */
int sim_can3741_uart_lines(unsigned slot);
void sim_can3741_uart_reset(struct sim_can3741_uarts *s);
/* Words after a UART command's header, or -1 for a command of another kind. */
int sim_can3741_uart_command_len(uint32_t cmd);
void sim_can3741_uart_command(struct sim_can3741_uarts *s, unsigned slot, uint16_t *dp, uint32_t cmd,
                              const uint32_t *w);
void sim_can3741_uart_step(struct sim_can3741_uarts *s, unsigned slot, uint16_t *dp, sim_can3741_raise_fn raise,
                           void *ctx);
/* The status service's answer: interrupt identification, line status, modem status. */
void sim_can3741_uart_status(struct sim_can3741_uarts *s, unsigned slot, uint32_t uart, uint32_t *w);

struct sim_ser16550;
struct sim_ser16550 *sim_can3741_uart_line(unsigned slot, unsigned uart);
void sim_can3741_uart_stuck(struct sim_can3741_uarts *s, unsigned uart, int stuck);
void sim_can3741_uarts_steal(struct sim_can3741_uarts *s, unsigned uart, unsigned steps);

#endif
