/* The on-board UART driver. Register sequences run under measured interrupt locks; the
 * waits on the UART inside them are bounded, so a line whose far end never takes or
 * never stops sending data cannot hold the board with interrupts off. */
#include "ser3626.h"

#include <stdlib.h>

#include "init3626.h"
#include "int3626.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_sim.h"

/* Drives the single on-board UART, with the channel kept in vtser_lookup_table and the claiming
   core in ser3626_owner. Bytes travel either straight between the caller and the UART by polling,
   or through the channel's software FIFOs, which the interrupt handler empties and fills.
   vt3626_serial_init claims the port, vt3626_ser_init then attaches the FIFOs and the interrupt
   vector, and vt3626_ser_config sets the line and opens the interrupt. User callbacks run inside
   the handler, with its interrupt lock held. */
#define LSR_DR VT3626_UART_LSR_DR
#define LSR_THRE VT3626_UART_LSR_THRE
#define UART_FIFO VT3626_UART_FIFO
/* Received bytes dropped at most while configuring: four times the UART's FIFO. */
#define CONFIG_DRAIN_MAX 64u
/* Status polls at most while waiting for the transmitter (a clock that does not move
 * would never end a wait by time alone). */
#define THRE_POLLS_MAX 200000u
/* Passes of the interrupt handler at most: a sender that never pauses leaves the line
 * up and the handler is entered again after the more urgent sources. */
#define HANDLER_PASSES_MAX 32u
/* FIFO control with the FIFOs on and both emptied. */
#define FCR_ENABLE_AND_RESET (VT3626_UART_FCR_ENABLE | VT3626_UART_FCR_RX_RESET | VT3626_UART_FCR_TX_RESET)

static uint32_t reg_address(unsigned reg) { return VT3626_UART_BASE + VT3626_UART_OFFSET(reg); }

/* The fence keeps later memory accesses from being ordered before the register read; wr() does the
   same after its write. */
static uint8_t rd(unsigned reg) {
  uint32_t v = sim_reg_read32(reg_address(reg));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return (uint8_t)v;
}

static void wr(unsigned reg, uint32_t value) {
  sim_reg_write32(reg_address(reg), value & 0xFFu);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void vt3626_ser_dummy_fcn(vtser_channel_struct *channel, int kind) {
  (void)channel;
  (void)kind;
}

/* ---- channel --------------------------------------------------------------------------- */

static unsigned own_core(void) { return (apic_read(APIC_ID) >> 24) & 0xFu; }

/* The owner word holds the core number plus one, so that 0 can mean free: core 2 stores 3. A
   failed exchange loads the present owner into the local variable, which lets the same core call
   again and get the existing channel. */
vtser_channel_struct *vt3626_serial_init(void) {
  uint32_t mine = own_core() + 1u, owner = 0;
  if (!__atomic_compare_exchange_n(&ser3626_owner, &owner, mine, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
      owner != mine) {
    msg_error_printf(0, 0, "vt3626_serial_init(): serial port already in use by core %d", (int)owner - 1);
    return NULL;
  }
  vtser_channel_struct *ch = vtser_lookup_table[VTSER_ONBOARD];
  if (!ch) {
    ch = torlib_calloc(1, sizeof *ch);
    if (!ch) return NULL;
    ch->base_address = VT3626_UART_BASE;
    ch->board_type = VTSER_BOARD_ONBOARD;
    ch->uart_clock = VT3626_UART_CLOCK;
    ch->user_handler = vt3626_ser_dummy_fcn;
    vtser_lookup_table[VTSER_ONBOARD] = ch;
  }
  return ch;
}

int vt3626_ser_init(uint32_t base, uint32_t fifo_size, vtser_channel_struct **channel_out) {
  (void)base;
  vtser_channel_struct *ch = vtser_lookup_table[VTSER_ONBOARD];
  if (ch) {
    /* The FIFOs are unhooked under the lock before they are freed, so the handler finds NULL
       instead of freed memory. A handler run in this gap sets IER to 0, and the port needs
       configuring again afterwards. */
    torlib_int_lock_t l = torlib_int_lock();
    vtfifo_struct *tx = ch->tx_fifo, *rx = ch->rx_fifo;
    ch->tx_fifo = ch->rx_fifo = NULL;
    torlib_int_unlock(l);
    vtfifo_free(tx);
    vtfifo_free(rx);
  } else {
    ch = vt3626_serial_init();
    if (!ch) return 1;
  }
  vtfifo_struct *tx = vtfifo_init(fifo_size, 0), *rx = vtfifo_init(fifo_size, 1);
  if (!tx || !rx) {
    vtfifo_free(tx);
    vtfifo_free(rx);
    return 1;
  }
  /* Both pointers appear together, and the vector is installed only after them, so the handler has
     somewhere to put its data. */
  torlib_int_lock_t l = torlib_int_lock();
  ch->tx_fifo = tx;
  ch->rx_fifo = rx;
  ch->fifo_size = fifo_size;
  torlib_int_unlock(l);
  vt3626_set_interrupt_vector(VT3626_INT_UART, vt3626_ser_interrupt_handler, 1);
  if (channel_out) *channel_out = ch;
  return 0;
}

/* The interrupt source is closed even for a NULL channel. The table entry goes before the memory
   does, because the handler finds its channel through it. The core's claim stays until
   vt3626_serial_cleanup. */
void vt3626_serial_free(vtser_channel_struct *ch) {
  vt3626_disable_hardware_int(VT3626_INT_UART);
  if (!ch) return;
  torlib_int_lock_t l = torlib_int_lock();
  if (vtser_lookup_table[VTSER_ONBOARD] == ch) vtser_lookup_table[VTSER_ONBOARD] = NULL;
  vtser_is_used[VTSER_ONBOARD] = 0;
  torlib_int_unlock(l);
  vtfifo_free(ch->tx_fifo);
  vtfifo_free(ch->rx_fifo);
  torlib_free(ch);
}

void vt3626_serial_cleanup(void) {
  uint32_t mine = own_core() + 1u;
  /* Releases the port only if this core holds it; a call from another core changes nothing. */
  __atomic_compare_exchange_n(&ser3626_owner, &mine, 0, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* ---- configuration --------------------------------------------------------------------- */

int vt3626_ser_config(vtser_channel_struct *ch, vtser_handler_fn callback, uint32_t baud, uint32_t data_bits,
                      uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t reserved, uint32_t flags) {
  (void)callback;
  (void)reserved;
  if (!ch) return VTSER_E_HANDLE;
  if (baud > 230400u || baud < 5u) return VTSER_E_BAUD;
  vt3626_disable_hardware_int(VT3626_INT_UART);
  vt3626_serial_config(ch, baud, data_bits, stop_bits, parity, uart_trigger, flags, ch->interrupt_enable);
  vt3626_enable_hardware_int(VT3626_INT_UART);
  return 0;
}

/* Long enough for the UART to send its FIFO at the rate it had, at most 0.1 s. */
static uint64_t drain_ticks(uint32_t old_baud) {
  /* Allows 11 bit times for each byte plus 1 ms. With 16 bytes at 9600 baud that is 176 / 9600 +
     0.001, about 19.3 ms; at 300 baud the 0.1 s cap applies. A rate of 0, as on a new channel,
     leaves just the 1 ms. */
  double seconds = (old_baud ? UART_FIFO * 11.0 / old_baud : 0.0) + 0.001;
  if (seconds > 0.1) seconds = 0.1;
  return (uint64_t)(seconds / (vt3626_cpu_prd > 0 ? vt3626_cpu_prd : 1e-9));
}

/* Returns nothing on a timeout: the caller goes on either way. The unsigned difference stays right
   if the counter wraps. */
static void wait_transmitter_empty(uint32_t old_baud) {
  uint64_t start = sim_tsc_read(), limit = drain_ticks(old_baud);
  for (uint32_t polls = 0; polls < THRE_POLLS_MAX; ++polls) {
    if (rd(VT3626_UART_LSR) & LSR_THRE) return;
    if (sim_tsc_read() - start > limit) return;
  }
}

int vt3626_serial_config(vtser_channel_struct *ch, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t flags, uint32_t interrupt_enable) {
  static const uint8_t parity_bits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
  torlib_int_lock_t l = torlib_int_lock();
  /* Adding 0.5 before the cut rounds to the nearest divisor: a quotient of 2.7 becomes 3.2 and
     then 3. The clamp to 1..65535 keeps it nonzero and within the two latch bytes; a baud of 0
     takes the largest divisor. */
  double d = baud ? (double)VT3626_UART_CLOCK / (16.0 * baud) + 0.5 : 65535.0;
  uint32_t divisor = d < 1.0 ? 1u : d > 65535.0 ? 65535u : (uint32_t)d;
  /* Saved before the next line replaces it, since the transmitter wait is sized by the previous
     rate. */
  uint32_t old_baud = ch->actual_baud;
  ch->actual_baud = VT3626_UART_CLOCK / (16u * divisor);
  ch->data_bits = data_bits;
  ch->stop_bits = stop_bits;
  ch->parity = parity;
  ch->uart_trigger = uart_trigger;
  /* Word lengths 5 to 8 become codes 0 to 3. stop_bits is a code too, where 1 selects the STOP2
     bit. Eight data bits, stop_bits 0 and parity 2 give 3 | 0x18 = 0x1B; a parity above 4 sets no
     parity bits. */
  uint32_t lcr = ((data_bits - 5u) & 3u) | (stop_bits == 1 ? VT3626_UART_LCR_STOP2 : 0u) |
                 (parity <= 4 ? parity_bits[parity] : 0u);
  /* While DLAB is set, the IER and RBR addresses reach the divisor latch, so LCR must be written
     again without it before either is used normally. A divisor of 300 (0x012C) goes out as 0x01
     and 0x2C. */
  wr(VT3626_UART_LCR, lcr | VT3626_UART_LCR_DLAB);
  wr(VT3626_UART_IER, divisor >> 8); /* divisor latch high */
  wr(VT3626_UART_RBR, divisor & 0xFFu);
  wr(VT3626_UART_LCR, lcr);
  wr(VT3626_UART_IER, 0);
  wr(VT3626_UART_MCR, 0);
  /* A write to the IIR address reaches the FIFO control register; 0 switches the FIFOs off. */
  wr(VT3626_UART_IIR, 0);
  wait_transmitter_empty(old_baud);
  for (uint32_t n = 0; n < CONFIG_DRAIN_MAX && (rd(VT3626_UART_LSR) & LSR_DR); ++n) (void)rd(VT3626_UART_RBR);
  wr(VT3626_UART_IIR, (uart_trigger & 3u) << VT3626_UART_FCR_TRIGGER_SHIFT | FCR_ENABLE_AND_RESET);
  if (flags & 1u) wr(VT3626_UART_MCR, VT3626_UART_MCR_AUTOFLOW | VT3626_UART_MCR_RTS);
  /* Comes last, so that no cause is enabled while the line is half configured. */
  wr(VT3626_UART_IER, interrupt_enable & VT3626_UART_IER_ALL);
  torlib_int_unlock(l);
  return 0;
}

/* ---- data ------------------------------------------------------------------------------ */

uint32_t vt3626_serial_receive(vtser_channel_struct *ch, uint32_t max, void *buffer) {
  (void)ch;
  uint8_t *out = buffer;
  /* Reads past the receive FIFO of the channel and stops at the first poll without data, so the
     result may be below max, or 0. */
  uint32_t n = 0;
  torlib_int_lock_t l = torlib_int_lock();
  while (n < max && (rd(VT3626_UART_LSR) & LSR_DR)) out[n++] = rd(VT3626_UART_RBR);
  torlib_int_unlock(l);
  return n;
}

uint32_t vt3626_serial_transmit(vtser_channel_struct *ch, uint32_t count, const void *bytes) {
  (void)ch;
  const uint8_t *in = bytes;
  uint32_t n = 0;
  torlib_int_lock_t l = torlib_int_lock();
  /* An empty transmitter has room for a whole FIFO, so one status check covers the burst. Of 40
     bytes at most 16 go out, and the caller must offer the rest again; a busy transmitter takes
     none. */
  if (rd(VT3626_UART_LSR) & LSR_THRE)
    for (; n < count && n < UART_FIFO; ++n) wr(VT3626_UART_RBR, in[n]);
  torlib_int_unlock(l);
  return n;
}

/* Up to a FIFO's worth from the transmit FIFO to the UART; the count moved. */
static uint32_t send_from_fifo(vtser_channel_struct *ch) {
  uint8_t buf[UART_FIFO];
  /* The bytes leave the software FIFO here, so callers must already know that the transmitter is
     empty. A missing FIFO counts as nothing to send. */
  uint32_t n = ch->tx_fifo ? vtfifo_read(ch->tx_fifo, UART_FIFO, buf) : 0;
  for (uint32_t i = 0; i < n; ++i) wr(VT3626_UART_RBR, buf[i]);
  return n;
}

int vt3626_ser_transmit(vtser_channel_struct *ch, uint32_t count, const void *bytes, uint32_t *written_out) {
  if (!ch || !ch->tx_fifo) return VTSER_INVALID;
  uint32_t taken = vtfifo_write(ch->tx_fifo, count, bytes);
  if (written_out) *written_out = taken;
  torlib_int_lock_t l = torlib_int_lock();
  /* Starts an idle transmitter; if it is busy, the THRE interrupt fetches the queued bytes later. */
  if (rd(VT3626_UART_LSR) & LSR_THRE) send_from_fifo(ch);
  torlib_int_unlock(l);
  /* A partial write is still sent: with room for 60 of 100 bytes, written_out is 60 and the result
     is VTSER_OVERFLOW. */
  return taken < count ? VTSER_OVERFLOW : 0;
}

int vt3626_ser_fifo_reset(vtser_channel_struct *ch) {
  if (!ch) return 0;
  static const uint8_t trigger_bits[4] = {0x00, 0x40, 0x80, 0xC0};
  torlib_int_lock_t l = torlib_int_lock();
  /* IER stays 0 on return, so UART interrupts need enabling again afterwards. */
  wr(VT3626_UART_IER, 0);
  vtfifo_clear(ch->tx_fifo);
  vtfifo_clear(ch->rx_fifo);
  wr(VT3626_UART_IIR, trigger_bits[ch->uart_trigger > 3 ? 3 : ch->uart_trigger] | FCR_ENABLE_AND_RESET);
  torlib_int_unlock(l);
  return 0;
}

/* ---- interrupt ------------------------------------------------------------------------- */

void vt3626_ser_interrupt_handler(void) {
  vtser_channel_struct *ch = vtser_lookup_table[VTSER_ONBOARD];
  torlib_int_lock_t l = torlib_int_lock();
  if (!ch || !ch->tx_fifo || !ch->rx_fifo) {
    wr(VT3626_UART_IER, 0); /* nobody to serve the causes: let the line go down */
    goto out;
  }
  ch->pending_subint = 0;
  int called = 0;
  /* Each pass serves the one cause that IIR reports, and the loop ends when it reports none of
     those listed. */
  for (uint32_t pass = 0; pass < HANDLER_PASSES_MAX; ++pass) {
    uint8_t iir = rd(VT3626_UART_IIR);
    ch->latched_iir = iir;
    int kind = -1, done = 0;
    uint8_t mask = 0;
    switch (iir & VT3626_UART_IIR_ID) {
      case VT3626_UART_IIR_LINE_STATUS:
        /* Reading LSR is also what clears this cause in the UART, as reading MSR does for the
           modem cause. */
        ch->latched_lsr = rd(VT3626_UART_LSR);
        kind = VTSER_KIND_LINE;
        mask = VTSER_MASK_LINE;
        break;
      case VT3626_UART_IIR_MODEM:
        ch->latched_msr = rd(VT3626_UART_MSR);
        kind = VTSER_KIND_MODEM;
        mask = VTSER_MASK_MODEM;
        break;
      case VT3626_UART_IIR_THRE:
        /* The user hears of the transmitter only once the software FIFO has run dry; until then
           the refill is silent. */
        if (send_from_fifo(ch) == 0) {
          kind = VTSER_KIND_TRANSMIT;
          mask = VTSER_MASK_TRANSMIT;
        }
        break;
      case VT3626_UART_IIR_RX_DATA:
      case VT3626_UART_IIR_RX_TIMEOUT: {
        uint8_t buf[UART_FIFO];
        uint32_t n = 0;
        while (n < UART_FIFO && (rd(VT3626_UART_LSR) & LSR_DR)) buf[n++] = rd(VT3626_UART_RBR);
        vtfifo_write(ch->rx_fifo, n, buf);
        /* A user_trigger of 0 turns the receive callback off. With 10, a count of 8 stays quiet
           and 14 calls. */
        if (ch->user_trigger && vtfifo_in_count_get(ch->rx_fifo) >= ch->user_trigger) {
          kind = VTSER_KIND_RECEIVE;
          mask = VTSER_MASK_RECEIVE;
        }
        break;
      }
      default: done = 1; break;
    }
    /* A cause that is not enabled in subint_enable stays noted here after the handler returns,
       unless a later one replaces it. */
    if (mask) ch->pending_subint = (int8_t)mask;
    if (mask && (ch->subint_enable & mask)) {
      vtser_handler_fn fn = __atomic_load_n(&ch->user_handler, __ATOMIC_ACQUIRE);
      if (fn) fn(ch, kind);
      ch->pending_subint = 0;
      called = 1;
    }
    if (done) break;
  }
  /* Sent once per handler entry, after the last pass, and only if some callback was due. */
  if (called) {
    vtser_handler_fn fn = __atomic_load_n(&ch->user_handler, __ATOMIC_ACQUIRE);
    if (fn) fn(ch, VTSER_KIND_END);
  }
out:
  torlib_int_unlock(l);
}

/* ---- registers ------------------------------------------------------------------------- */

void vt3626_serial_register_write(vtser_channel_struct *ch, unsigned reg, uint32_t value) {
  (void)ch;
  if (reg >= 1 && reg <= 8) wr(reg, value);
}

uint32_t vt3626_serial_register_read(vtser_channel_struct *ch, unsigned reg) {
  (void)ch;
  /* Register numbers run from 1 to 8; others read as 0, which looks the same as a register holding
     0. */
  return reg >= 1 && reg <= 8 ? rd(reg) : 0;
}

void vt3626_serial_io_ier_set(vtser_channel_struct *ch, uint32_t value) {
  (void)ch;
  /* The channel's interrupt_enable is not updated, so the next vt3626_ser_config replaces this
     value. */
  wr(VT3626_UART_IER, value);
}
