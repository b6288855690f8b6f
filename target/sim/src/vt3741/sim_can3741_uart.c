/* The CAN module firmware's UARTs. The unit writes a byte ring per UART and its index; the
 * firmware moves bytes into the 16550 as its transmitter takes them and out of it into the
 * receive ring, holding the receive semaphore (2) while it writes, and reports line and
 * modem status in cells with a sequence byte, events as toggle bits and sub-interrupts
 * 16-23 as the unit's masks allow. The 16550 model gives the line its timing on the
 * module's 3686400 Hz clock and the errors a peer at other settings causes. */
#include "sim_can3741_uart.h"

#include <stdio.h>
#include <string.h>

#include "zpr_sim_can3741.h"
#include "zpr_sim_ser16550.h"

/* Runs two simulated 16550s per slot against rings and cells in the shared memory dp. Commands set
   up a port's state; each step then sends from the transmit ring, drains received bytes and
   reports modem changes, raising sub-interrupts through the caller's callback. The 16550 models
   live in a static table and must be created by sim_can3741_uart_lines before a step can do
   anything, while the indexes, masks and pending errors live in the caller's sim_can3741_uarts. A
   port also stays idle until command 97 has configured it. */
#define SLOTS 16u
#define RING 64u
#define UART_CLOCK 3686400u

enum { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };
enum { LSR_DR = 0x01, LSR_OE = 0x02, LSR_ERRORS = 0x1E, LSR_THRE = 0x20, LSR_TEMT = 0x40 };
enum { C_TX_WRITE, C_RX_READ, C_RX_WRITE, C_TX_READ, C_TOGGLE, C_ACK, C_SEM, C_MSR, C_LSR };
enum { EV_ACK = 0x02, EV_RX_FULL = 0x04, EV_RX_OVERRUN = 0x08 };
/* The firmware's mask bits: sub-interrupt 16 + 4 x UART + bit number. */
enum { M_LINE = 1, M_RECEIVE = 2, M_TRANSMIT = 4, M_MODEM = 8 };

/* Kept apart from sim_can3741_uarts, so a reset of that state leaves the models in place. */
static sim_ser16550 *lines[SLOTS][2];

/* The results index dp. Cells of the two UARTs interleave: C_TOGGLE of UART 1 lies at 4 * 4 + 2 =
   18 past the base. Ring entries are 2 apart, so 64 of them fill the 128 of one UART. */
static uint32_t cell(unsigned uart, unsigned n) { return SIM_CAN3741_UART_CELLS + 4u * n + 2u * uart; }
static uint32_t tx_entry(unsigned uart, uint32_t k) { return SIM_CAN3741_UART_TX + 128u * uart + 2u * k; }
static uint32_t rx_entry(unsigned uart, uint32_t k) { return SIM_CAN3741_UART_RX + 128u * uart + 2u * k; }

/* Can be called again: lines that exist are kept, and after a failed create a new call makes just
   those still absent. */
int sim_can3741_uart_lines(unsigned slot) {
  if (slot >= SLOTS) return -1;
  for (unsigned u = 0; u < 2; ++u) {
    if (lines[slot][u]) continue;
    char label[16];
    snprintf(label, sizeof label, "%u.%u", slot, u);
    if (!(lines[slot][u] = sim_ser16550_create(label, UART_CLOCK, NULL, NULL))) return -1;
  }
  return 0;
}

sim_ser16550 *sim_can3741_uart_line(unsigned slot, unsigned uart) {
  return slot < SLOTS && uart < 2 ? lines[slot][uart] : NULL;
}

void sim_can3741_uart_reset(struct sim_can3741_uarts *s) {
  memset(s, 0, sizeof *s);
  for (unsigned u = 0; u < 2; ++u) s->port[u].enabled = 1;
}

/* Gives the number of parameter words a command takes, or -1 for an unknown one. */
int sim_can3741_uart_command_len(uint32_t cmd) {
  switch (cmd) {
    case 96: return 0;
    case 97: return 8;
    case 98:
    case 100:
    case 101:
    case 103: return 1;
    case 99:
    case 104: return 2;
    default: return -1;
  }
}

/* An event is pending while its toggle and acknowledge bits differ. Flipping again before the unit
   has answered would make them equal and lose the event, so repeats merge into the pending one. */
static void toggle(uint16_t *dp, unsigned uart, uint32_t bit) {
  if ((dp[cell(uart, C_TOGGLE)] ^ dp[cell(uart, C_ACK)]) & bit) return; /* still pending */
  dp[cell(uart, C_TOGGLE)] ^= (uint16_t)bit;
}

/* Mask and configuration survive. The cells in dp are not cleared here: if the unit's write index
   still stood at 5, the next step would send entries 1 to 5. */
static void port_reset(struct sim_can3741_uart_port *p, unsigned slot, unsigned uart) {
  p->tx_read = p->rx_write = p->tx_busy = 0;
  if (lines[slot][uart]) sim_ser16550_write(lines[slot][uart], IIR, 0x07); /* FIFOs cleared */
}

/* Out-of-range words are bent into range, not refused: divisor 0 becomes 1 and data bits are held
   to 5-8. Divisor 24, 8 bits, w[2] at 0 and parity 2 (even) give 3686400 / 16 / 24 = 9600 baud and
   an LCR of 0x1B. */
static void configure(struct sim_can3741_uart_port *p, sim_ser16550 *u, const uint32_t *w) {
  static const uint8_t parity_bits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
  static const uint32_t levels[4] = {1, 4, 8, 14};
  const uint32_t divisor = w[0] ? w[0] : 1u, data = w[1] < 5 ? 5 : w[1] > 8 ? 8 : w[1];
  const uint8_t lcr = (uint8_t)((data - 5u) | (w[2] ? 0x04u : 0u) | parity_bits[w[3] % 5u]);
  p->trigger = w[5] == 0xFFFFu ? levels[w[4] & 3u] : w[5];
  p->configured = 1;
  if (!u) return;
  /* With the top LCR bit set, offsets 0 and 1 are the divisor latch. The real LCR value must
     follow before IER is written, or that write would change the divisor. */
  sim_ser16550_write(u, LCR, 0x80);
  sim_ser16550_write(u, RBR, (uint8_t)divisor);
  sim_ser16550_write(u, IER, (uint8_t)(divisor >> 8));
  sim_ser16550_write(u, LCR, lcr);
  sim_ser16550_write(u, IIR, (uint8_t)(0x07u | (w[4] & 3u) << 6));
  sim_ser16550_write(u, IER, 0);
  sim_ser16550_write(u, MCR, 0x0B);
}

void sim_can3741_uart_command(struct sim_can3741_uarts *s, unsigned slot, uint16_t *dp, uint32_t cmd,
                              const uint32_t *w) {
  /* w[0] is read even for command 96, which takes no parameters, so w must always point to a
     readable word. The slot must be below 16. */
  const unsigned uart = (cmd == 97 ? w[7] : w[0]) & 1u;
  struct sim_can3741_uart_port *p = &s->port[uart];
  switch (cmd) {
    case 96:
      for (unsigned u = 0; u < 2; ++u) port_reset(&s->port[u], slot, u);
      toggle(dp, 0, EV_ACK);
      break;
    case 97: configure(p, lines[slot][uart], w); break;
    /* Lets the next step raise the transmit interrupt even if no byte was moved, once the
       transmitter is empty. */
    case 98: p->tx_busy = 1; break;
    case 99: p->mask |= w[1] & 0xFu; break;
    case 104: p->mask &= ~w[1] & 0xFu; break;
    case 100: p->enabled = 0; break;
    case 101: p->enabled = 1; break;
    case 103:
      port_reset(p, slot, uart);
      toggle(dp, uart, EV_ACK);
      break;
    default: break;
  }
}

/* A read of the line status clears its error bits: they are kept until reported. */
static uint8_t read_lsr(struct sim_can3741_uart_port *p, sim_ser16550 *u) {
  const uint8_t v = sim_ser16550_read(u, LSR);
  p->errors |= v & LSR_ERRORS;
  p->lsr = v;
  return v;
}

static void transmit(struct sim_can3741_uart_port *p, sim_ser16550 *u, uint16_t *dp, unsigned uart,
                     sim_can3741_raise_fn raise, void *ctx) {
  const uint32_t wr = dp[cell(uart, C_TX_WRITE)] & (RING - 1u);
  uint8_t lsr = read_lsr(p, u);
  if (p->tx_read != wr && (lsr & LSR_THRE)) {
    /* tx_read names the last entry sent, so it advances before the read: from 62 with the unit's
       index at 1, entries 63, 0 and 1 go out. One pass sends at most 16 bytes, the depth of the
       FIFO. */
    for (unsigned k = 0; k < 16 && p->tx_read != wr; ++k) {
      p->tx_read = (p->tx_read + 1u) & (RING - 1u);
      sim_ser16550_write(u, RBR, (uint8_t)dp[tx_entry(uart, p->tx_read)]);
    }
    dp[cell(uart, C_TX_READ)] = (uint16_t)(2u * p->tx_read);
    p->tx_busy = 1;
    /* The status from before the writes may still say empty and would signal completion too early. */
    lsr = read_lsr(p, u);
  }
  if (p->tx_busy && p->tx_read == wr && (lsr & LSR_TEMT)) {
    p->tx_busy = 0;
    if (p->mask & M_TRANSMIT) raise(ctx, 18u + 4u * uart);
  }
}

static void line_status(struct sim_can3741_uart_port *p, uint16_t *dp, unsigned uart, uint8_t lsr,
                        sim_can3741_raise_fn raise, void *ctx) {
  /* The sequence byte changes with each report, so two equal statuses in a row can be told apart. */
  p->seq_lsr = (p->seq_lsr + 1u) & 0xFFu;
  p->last_errors = lsr & LSR_ERRORS;
  dp[cell(uart, C_LSR)] = (uint16_t)(p->seq_lsr << 8 | lsr);
  if (p->mask & M_LINE) raise(ctx, 16u + 4u * uart);
}

static void receive(struct sim_can3741_uart_port *p, sim_ser16550 *u, uint16_t *dp, unsigned uart,
                    sim_can3741_raise_fn raise, void *ctx) {
  uint16_t *sem = &dp[cell(uart, C_SEM)];
  if (p->sem_stuck) {
    *sem = 2;
    return;
  }
  if (*sem == 1) { /* the unit reads: the bytes wait in the UART */
    /* Counts the steps that find the semaphore at 1, adjacent or not, then takes it once; the
       bytes move on the next step. */
    if (p->steal_after && ++p->steal_count >= p->steal_after) {
      *sem = 2;
      p->steal_after = 0;
    }
    return;
  }
  unsigned taken = 0;
  for (;;) {
    const uint8_t lsr = read_lsr(p, u); /* the next byte's errors too */
    const uint8_t errors = p->errors;
    p->errors = 0;
    /* Comes before the data-ready test, so errors without a waiting byte are reported too,
       including those transmit picked up. */
    if (errors) line_status(p, dp, uart, (uint8_t)(lsr | errors), raise, ctx);
    if (errors & LSR_OE) toggle(dp, uart, EV_RX_OVERRUN);
    if (!(lsr & LSR_DR)) break;
    const uint8_t byte = sim_ser16550_read(u, RBR);
    const uint32_t next = (p->rx_write + 1u) & (RING - 1u);
    /* One entry stays free to tell full from empty, so the ring holds 63 bytes. */
    if (next == (dp[cell(uart, C_RX_READ)] & (RING - 1u))) {
      toggle(dp, uart, EV_RX_FULL); /* the ring is full: the byte is lost */
      continue;
    }
    *sem = 2;
    p->rx_write = next;
    dp[rx_entry(uart, next)] = byte;
    /* Published after the byte is stored, so the index never points at an entry not yet written. */
    dp[cell(uart, C_RX_WRITE)] = (uint16_t)(2u * next);
    ++taken;
  }
  if (*sem == 2) *sem = 0;
  /* The mask handles the wrap: write index 2 and read index 62 give a level of 4. Below the
     trigger, bytes wait in the ring without an interrupt. */
  const uint32_t level = (p->rx_write - (dp[cell(uart, C_RX_READ)] & (RING - 1u))) & (RING - 1u);
  if (taken && level >= (p->trigger ? p->trigger : 1u) && (p->mask & M_RECEIVE)) raise(ctx, 17u + 4u * uart);
}

static void modem_status(struct sim_can3741_uart_port *p, sim_ser16550 *u, uint16_t *dp, unsigned uart,
                         sim_can3741_raise_fn raise, void *ctx) {
  const uint8_t msr = sim_ser16550_read(u, MSR);
  /* The low four bits mark changes since the last read, which clears them on a 16550; a status
     query that reads MSR first therefore uses up the change. */
  if (!(msr & 0x0Fu)) return;
  p->seq_msr = (p->seq_msr + 1u) & 0xFFu;
  dp[cell(uart, C_MSR)] = (uint16_t)(p->seq_msr << 8 | msr);
  if (p->mask & M_MODEM) raise(ctx, 19u + 4u * uart);
}

void sim_can3741_uart_step(struct sim_can3741_uarts *s, unsigned slot, uint16_t *dp, sim_can3741_raise_fn raise,
                           void *ctx) {
  if (slot >= SLOTS) return;
  for (unsigned uart = 0; uart < 2; ++uart) {
    struct sim_can3741_uart_port *p = &s->port[uart];
    sim_ser16550 *u = lines[slot][uart];
    if (!u || !p->configured || !p->enabled) continue;
    transmit(p, u, dp, uart, raise, ctx);
    receive(p, u, dp, uart, raise, ctx);
    modem_status(p, u, dp, uart, raise, ctx);
  }
}

/* Fills three words; without a line, w[0] is 1, the 16550's value for no interrupt pending. */
void sim_can3741_uart_status(struct sim_can3741_uarts *s, unsigned slot, uint32_t uart, uint32_t *w) {
  sim_ser16550 *u = slot < SLOTS ? lines[slot][uart & 1u] : NULL;
  w[0] = u ? sim_ser16550_read(u, IIR) : 1u;
  struct sim_can3741_uart_port *p = &s->port[uart & 1u];
  w[1] = (u ? read_lsr(p, u) : 0u) | p->last_errors; /* errors since the last answer */
  p->last_errors = 0;
  w[2] = u ? sim_ser16550_read(u, MSR) : 0u;
}

void sim_can3741_uart_stuck(struct sim_can3741_uarts *s, unsigned uart, int stuck) {
  s->port[uart & 1u].sem_stuck = stuck != 0;
}

/* A count of 0 turns stealing off; 3 takes the semaphore on the third step that finds it held by
   the unit. */
void sim_can3741_uarts_steal(struct sim_can3741_uarts *s, unsigned uart, unsigned steps) {
  s->port[uart & 1u].steal_after = steps;
  s->port[uart & 1u].steal_count = 0;
}
