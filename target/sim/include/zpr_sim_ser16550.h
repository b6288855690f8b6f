/* A 16550 UART whose line is a pseudo-terminal, one instance per channel of the bus
 * boards' serial ports and one for the board's own port. Characters take their line time on the board clock (start bit,
 * data, parity and stop bits at the programmed divisor), both ways: the transmitter
 * empties its FIFO one character time after another and the receiver takes what the peer
 * wrote at the same pace, so THRE/TEMT, the receive trigger and the character time-out
 * follow the board's time, stepped or real. MCR bit 4 loops the transmitter back.
 *
 * The peer's own line settings are the pseudo-terminal's termios: as long as no peer set
 * them, the model keeps them equal to the UART's; a peer at another speed, size or stop
 * bits makes every byte a framing error, another parity a parity error. (A pseudo-terminal
 * forces 8 bits without parity on its termios, so a peer declares size and parity on the
 * control socket.) A byte that finds
 * the receive FIFO full is lost with an overrun. A pseudo-terminal has no modem lines:
 * the peer's CTS/DSR/RI/DCD, a break, a stuck transmitter and the UART's MCR outputs go
 * through a control socket named beside it (a line protocol, see sim_ser16550.c). */
#ifndef ZPR_SIM_SER16550_H
#define ZPR_SIM_SER16550_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sim_ser16550 sim_ser16550;
/* Called each time the interrupt output rises (an enabled cause became pending), under
 * the model's lock. */
typedef void (*sim_ser16550_irq_fn)(void *ctx);

/* An instance with its pseudo-terminal and control socket; null when none can be made.
 * `label` names it in the board's directory entry ("3.0"). */
sim_ser16550 *sim_ser16550_create(const char *label, uint32_t clock_hz, sim_ser16550_irq_fn irq, void *ctx);
/* Called every few milliseconds while the output stays up, for a board whose interrupt
 * path may have lost the request. */
void sim_ser16550_set_again(sim_ser16550 *u, sim_ser16550_irq_fn again);
/* For an interrupt line that is a level (the on-board UART's): called with the output's
 * state after every access and event, so that a flag cleared while a cause is still
 * pending comes back and one without a cause goes. Under the model's lock. */
typedef void (*sim_ser16550_level_fn)(void *ctx, int up);
void sim_ser16550_set_level(sim_ser16550 *u, sim_ser16550_level_fn level);
uint8_t sim_ser16550_read(sim_ser16550 *u, unsigned reg);
void sim_ser16550_write(sim_ser16550 *u, unsigned reg, uint8_t value);
/* 1 while an enabled cause is pending. */
int sim_ser16550_pending(sim_ser16550 *u);

const char *sim_ser16550_pty(const sim_ser16550 *u);
const char *sim_ser16550_ctl(const sim_ser16550 *u);
const char *sim_ser16550_label(const sim_ser16550 *u);
/* Instances in creation order (for the directory entry); null past the last. The
 * on-board UART's is among them (sim_uart_instance). */
sim_ser16550 *sim_ser16550_at(unsigned index);

/* What the control socket does, also for tests in the board process. Modem inputs are
 * the MSR state bits (0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD). */
void sim_ser16550_modem_inputs(sim_ser16550 *u, uint8_t states);
void sim_ser16550_send_break(sim_ser16550 *u);
void sim_ser16550_stuck(sim_ser16550 *u, int stuck);
uint8_t sim_ser16550_mcr(sim_ser16550 *u);

void sim_ser16550_shutdown(void);

/* Puts the serial ports of a board model behind a slot of this process's bus (the boot
 * does it for every slot described as a VT6222, VT6230, VT6231 or VT6430S): quad, the
 * four UARTs of a VT6430S, else the single port. Tests that place boards themselves. */
int sim_xpb_serial_board(unsigned slot, int quad);
sim_ser16550 *sim_xpb_serial_uart(unsigned slot, unsigned channel);

#ifdef __cplusplus
}
#endif
#endif
