/* The serial interface board VT6430S: board set-up, line settings of its UARTs, bytes and
 * words by polling or from interrupt code, half-duplex bytes with the line driver turned
 * around, and status registers. Per-slot tables take the slot by the bus's one rule for
 * both address forms. */
#include "vt6430s.h"

#include <stdlib.h>
#include <string.h>

#include "vtmem.h"
#include "vtmsg.h"
#include "vtser.h"
#include "vtser_board.h" /* the interrupt lock */
#include "vtser_wait.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_sim.h"

#define MSG_BOARDLIB 5
#define VCM_IOBOARDS 0x3000
#define TYPE 14
/* Register numbers as in a 16550 UART, where one number can serve several registers. Writing IIR
   sets the FIFO control, writing RBR sends a byte, and while LCR bit 7 is set RBR and IER are the
   low and high divisor bytes. */
enum { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };

/* Set by vt6430s_init once a line has been allocated for the slot. */
volatile int32_t vt6430s_interrupt_line[16];
/* Null until vt6430s_word_transfer_enable first runs for the slot; one block serves all four
   channels. */
vt6430s_word_state *vt6430s_pp[16];

static unsigned slot_of(uint32_t base) { return xpb_address_slot(base); }
static unsigned long slot_code(uint32_t base) { return (unsigned long)slot_of(base) * 16u; }
/* Rebuilds the address from the slot, so both address forms of a board reach the same words. */
static uint32_t word_address(uint32_t base, unsigned word) { return xpb_slot_form_base(slot_of(base)) + 4u * word; }
/* Bit 31 asks for messages; the low bits of the same word are the per-slot initialized flags that
   slot_initialised tests. */
static int verbose(void) { return (xpb_peripheral_init & 0x80000000u) != 0; }
static int valid_channel(int channel) { return channel >= 1 && channel <= 4; }

/* The select word is common to the four UARTs of a board. Selecting and reading must stay under
   one lock, or an interrupt that selects another register in between would make this read return
   the wrong one. */
uint8_t vt6430s_reg_read(uint32_t base, unsigned uart, unsigned reg) {
  torlib_int_lock_t l = torlib_int_lock();
  sim_reg_write32(word_address(base, VT6430S_SELECT_WORD), reg);
  uint8_t v = (uint8_t)sim_reg_read32(word_address(base, uart & 3u));
  torlib_int_unlock(l);
  return v;
}

void vt6430s_reg_write(uint32_t base, unsigned uart, unsigned reg, uint32_t value) {
  torlib_int_lock_t l = torlib_int_lock();
  sim_reg_write32(word_address(base, VT6430S_SELECT_WORD), reg);
  sim_reg_write32(word_address(base, uart & 3u), value & 0xFFu);
  torlib_int_unlock(l);
}

/* Channels count from 1 here and UARTs from 0. Channel 0 would wrap round and end up at UART 3, so
   callers check valid_channel first. */
static uint8_t rd(uint32_t base, int channel, unsigned reg) {
  return vt6430s_reg_read(base, (unsigned)channel - 1u, reg);
}
static void wr(uint32_t base, int channel, unsigned reg, uint32_t v) {
  vt6430s_reg_write(base, (unsigned)channel - 1u, reg, v);
}

/* ---- board --------------------------------------------------------------------------- */

void vt6430s_set_interrupt_line(uint32_t base, uint32_t line) {
  sim_reg_write32(word_address(base, VT6430S_LINE_WORD), line & 7u);
}

void vt6430s_init(uint32_t base) {
  static const char name[] = "vt6430s_init";
  /* A bad address or a wrong board stops the driver before any register is touched. Virtual slots
     go through the same registration below but skip every hardware access. */
  if (xpb_check_if_invalid_base_address(base, name) || xpb_check_if_board_not_exist(base, VT6430S_ID, name)) {
    xpb_driver_stop(1);
    return;
  }
  unsigned slot = slot_of(base);
  int virtual_slot = xpb_slot_is_virtual(slot);
  if (!virtual_slot) {
    torlib_int_lock_t l = torlib_int_lock();
    /* The upper three MCR bits read as 0 on a 16550, so a set bit in any of the four shows that no
       such UARTs answer. MCR is selected once for all four reads, which is why the lock covers the
       whole loop. */
    sim_reg_write32(word_address(base, VT6430S_SELECT_WORD), MCR);
    uint32_t bits = 0;
    for (unsigned u = 0; u < 4; ++u) bits |= sim_reg_read32(word_address(base, u)) & 0xE0u;
    torlib_int_unlock(l);
    if (bits) {
      msg_error_printf(MSG_BOARDLIB, -180, "vt6430s_init(0x%02lX): Board not found!",
                       (unsigned long)(base >> 2 & 0xFFu));
      exit(1);
    }
  }
  /* Leaves a board that is already running alone: the steps below would switch off its FIFOs and
     interrupts. */
  if (xpb_check_if_already_initialized(base, TYPE)) return;
  vcm_module_descriptor_struct *e = vcm_module_register(VT6430S_VCM_ID, vcm_module_find(VCM_IOBOARDS, NULL),
                                                        "VT6430S Serial Interface Board", 2, 2, 1, 0, 0, 0, base, 0);
  if (!virtual_slot) {
    sim_reg_write32(word_address(base, VT6430S_LINE_WORD), 0);
    uint32_t back = sim_reg_read32(word_address(base, VT6430S_LINE_WORD));
    if (back & 7u) {
      msg_warning_printf(MSG_BOARDLIB, -53,
                         "vt6430s_init(0x%02lX): Jumper setup is not matching SW default initialization!",
                         slot_code(base));
      msg_warning_printf(MSG_BOARDLIB, -53, "STP register: 0x%08lX instead of 0x%08lX.", (unsigned long)back, 0ul);
    }
    /* Silences all four UARTs before the board is given an interrupt line below. */
    for (unsigned u = 0; u < 4; ++u) {
      vt6430s_reg_write(base, u, IIR, 0);
      vt6430s_reg_write(base, u, IER, 0);
    }
  }
  xpb_board_initialized(base, TYPE, name);
  if (e) vcm_module_status_set(e, 1);
  if (!virtual_slot) {
    int line = xpbint_allocate_int_line(base);
    /* A negative result means no line; the line word then keeps the 0 written above. */
    if (line >= 0) {
      vt6430s_interrupt_line[slot] = line;
      vt6430s_set_interrupt_line(base, (uint32_t)line);
    }
  }
}

/* ---- line settings ------------------------------------------------------------------- */

static int slot_initialised(uint32_t base, const char *function) {
  /* Bit n of xpb_peripheral_init stands for slot n. A missing bit is reported and stops the
     driver, and the caller gets 0. */
  if (xpb_peripheral_init >> slot_of(base) & 1u) return 1;
  msg_error_printf(MSG_BOARDLIB, -50, "%s(0x%02lX): Board not initialized!", function, slot_code(base));
  xpb_driver_stop(-50);
  return 0;
}

/* Register access for vtser_wait_lsr. The handle counts channels from 0, so this bypasses rd,
   which would subtract 1 again. */
static uint8_t rd_channel(const vtser_channel_struct *h, unsigned reg) {
  return vt6430s_reg_read(h->base_address, h->channel, reg);
}

/* Programs one UART completely under the lock. A virtual slot or a channel outside 1-4 returns
   without a message, while an uninitialized slot is reported and stops the driver. The baud rate
   must not be 0, as it is divided by. */
void vt6430s_uart_init2(uint32_t base, int channel, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                        uint32_t parity, uint32_t transceiver, int32_t fifo_trigger, uint32_t interrupt_enable,
                        double clock) {
  if (xpb_slot_is_virtual(slot_of(base)) || !valid_channel(channel)) return;
  if (!slot_initialised(base, "vt6430s_uart_init")) return;
  float b = (float)baud;
  /* Adding 0.5 rounds to the nearest divisor: 1 MHz at 19200 baud is 3.26 and becomes 3. */
  uint32_t divisor = (uint32_t)(float)(clock / (b * 16.0f) + 0.5);
  /* Data bits 5-8 become 0-3, a second stop bit adds 4, parity adds 8 and even parity another
     0x10. Eight data bits, two stop bits and even parity give 0x1F. */
  uint32_t lcr =
      ((data_bits - 5u) & 3u) + (stop_bits == 2 ? 4u : 0u) + (parity ? 0x08u : 0u) + (parity == 2 ? 0x10u : 0u);
  torlib_int_lock_t l = torlib_int_lock();
  /* Bit 7 turns registers 0 and 1 into the divisor for the next two writes. It must be cleared
     again before IER is written, and interrupt code must not read data meanwhile. */
  wr(base, channel, LCR, lcr | 0x80u);
  wr(base, channel, IER, divisor >> 8 & 0xFFu);
  wr(base, channel, RBR, divisor & 0xFFu);
  wr(base, channel, LCR, lcr & 0x7Fu);
  /* Interrupts stay off until the last write, when line settings and FIFOs are ready. */
  wr(base, channel, IER, 0);
  wr(base, channel, MCR, transceiver == 1 ? 2u : 0u);
  /* Bounded: a stuck transmitter must not hold the lock for ever. */
  vtser_channel_struct probe = {.base_address = base, .channel = (uint32_t)channel - 1u};
  /* Bit 5 says that the transmit holding register is empty. Set-up goes on whatever the outcome. */
  vtser_wait_lsr(&probe, rd_channel, 0x20u, baud, baud);
  /* Throws away bytes received under the old settings, at most 64, so that a line that keeps
     sending cannot hold the lock. */
  for (unsigned n = 0; n < 64u && (rd(base, channel, LSR) & 1u); ++n) (void)rd(base, channel, RBR);
  /* A trigger of -1 switches the FIFOs off. Otherwise the low three bits enable and empty both of
     them and the top two keep the trigger level: 0x80 is written as 0x87. */
  wr(base, channel, IIR, fifo_trigger == -1 ? 0u : (((uint32_t)fifo_trigger | 7u) & 0xC7u));
  wr(base, channel, IER, interrupt_enable & 0xFu);
  torlib_int_unlock(l);
  if (verbose())
    msg_info_printf(MSG_BOARDLIB, 0, "vt6430s_init(0x%2lX): serial port channel %d initialized.",
                    (unsigned long)(base >> 2 & 0xFFu), channel);
}

void vt6430s_uart_init(uint32_t base, int channel, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                       uint32_t parity, uint32_t transceiver, int32_t fifo_trigger, uint32_t interrupt_enable) {
  vt6430s_uart_init2(base, channel, baud, data_bits, stop_bits, parity, transceiver, fifo_trigger, interrupt_enable,
                     VT6430S_CLOCK);
}

/* Null may be passed for values that are not wanted. A channel outside 1-4 leaves the outputs
   untouched, so callers preset them, as vt6430_serial_config does with 0. */
void vt6430s_read_uart_init2(uint32_t base, int channel, uint32_t *baud, uint32_t *data_bits, uint32_t *stop_bits,
                             uint32_t *parity, uint32_t *fifo_enabled, uint32_t *interrupt_enable, double clock) {
  if (!valid_channel(channel)) return;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t lcr = rd(base, channel, LCR);
  /* The divisor is visible only while bit 7 is set. The lock keeps interrupt code from taking a
     divisor byte for received data before the bit is cleared. */
  wr(base, channel, LCR, lcr | 0x80u);
  uint32_t divisor = (uint32_t)rd(base, channel, IER) << 8 | rd(base, channel, RBR);
  wr(base, channel, LCR, lcr & 0x7Fu);
  /* Reading IIR on a 16550 also clears a pending transmitter-empty interrupt, so this is not free
     of effects on a channel that is sending. */
  uint32_t iir = rd(base, channel, IIR), ier = rd(base, channel, IER);
  torlib_int_unlock(l);
  uint32_t p = lcr >> 3 & 3u;
  /* A divisor of 0 reports baud 0 instead of dividing by it. */
  if (baud) *baud = divisor ? (uint32_t)(clock / (divisor * 16.0)) : 0;
  if (data_bits) *data_bits = (lcr & 3u) + 5u;
  if (stop_bits) *stop_bits = (lcr >> 2 & 1u) + 1u;
  /* Undoes the coding of vt6430s_uart_init2: bits 1 give parity 1, bits 3 give the even parity 2. */
  if (parity) *parity = p == 3 ? 2u : p;
  /* A 16550 sets both top IIR bits while its FIFOs are enabled. */
  if (fifo_enabled) *fifo_enabled = (iir & 0xC0u) == 0xC0u;
  if (interrupt_enable) *interrupt_enable = ier & 0xFu;
}

void vt6430s_read_uart_init(uint32_t base, int channel, uint32_t *baud, uint32_t *data_bits, uint32_t *stop_bits,
                            uint32_t *parity, uint32_t *fifo_enabled, uint32_t *interrupt_enable) {
  vt6430s_read_uart_init2(base, channel, baud, data_bits, stop_bits, parity, fifo_enabled, interrupt_enable,
                          VT6430S_CLOCK);
}

void vt6430s_init_uart_int(uint32_t base, int channel, uint32_t interrupt_enable) {
  if (valid_channel(channel)) wr(base, channel, IER, interrupt_enable & 0xFu);
}
/* Forces the enable bit and keeps only the reset and trigger bits: 0xC0 is written as 0xC1, which
   enables the FIFOs without asking for a reset. */
void vt6430s_fifo_enable(uint32_t base, int channel, uint32_t fifo_control) {
  if (valid_channel(channel)) wr(base, channel, IIR, (fifo_control | 1u) & 0xC7u);
}
void vt6430s_fifo_disable(uint32_t base, int channel) {
  if (valid_channel(channel)) wr(base, channel, IIR, 0);
}
int vt6430s_fifo_state(uint32_t base, int channel) {
  return valid_channel(channel) && (rd(base, channel, IIR) & 0xC0u) == 0xC0u;
}

/* ---- bytes --------------------------------------------------------------------------- */

int vt6430s_tx_byte_poll(uint32_t base, int channel, uint8_t byte) {
  if (!valid_channel(channel)) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  /* Test and write share one lock, so interrupt code cannot fill the register in between. Busy and
     a bad channel both return 1. */
  int ready = (rd(base, channel, LSR) & 0x20u) != 0;
  if (ready) wr(base, channel, RBR, byte);
  torlib_int_unlock(l);
  return ready ? 0 : 1;
}

/* Does not test for room; the caller must know that the transmitter can take a byte, as in its
   interrupt. */
void vt6430s_tx_byte_int(uint32_t base, int channel, uint8_t byte) {
  if (valid_channel(channel)) wr(base, channel, RBR, byte);
}

int vt6430s_rx_byte_poll(uint32_t base, int channel, int32_t *byte) {
  uint8_t b;
  int rc = vt6430s_rx_byte_poll_u8(base, channel, &b);
  if (rc == 0 && byte) *byte = b;
  return rc;
}

int vt6430s_rx_byte_poll_u8(uint32_t base, int channel, uint8_t *byte) {
  if (!valid_channel(channel)) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  int ready = (rd(base, channel, LSR) & 1u) != 0;
  /* With a null pointer the byte stays in the UART and the call only tests for data.
     vt6430s_rx_byte_poll passes its own variable, so there the byte is removed even if the caller
     gave null. */
  if (ready && byte) *byte = rd(base, channel, RBR);
  torlib_int_unlock(l);
  return ready ? 0 : 1;
}

int32_t vt6430s_rx_byte_int(uint32_t base, int channel) { return vt6430s_rx_byte_int_u8(base, channel); }
/* Does not test for data, and 0 is returned both for a received 0 and for a channel outside 1-4. */
uint8_t vt6430s_rx_byte_int_u8(uint32_t base, int channel) {
  return valid_channel(channel) ? rd(base, channel, RBR) : 0;
}

/* Blocks until the byte has left the line or the wait gives up; returns 1 at once, with the driver
   untouched, if the transmitter is busy. */
int vt6430s_tx_byte_rs485(uint32_t base, int channel, uint8_t byte) {
  if (!valid_channel(channel)) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  if (!(rd(base, channel, LSR) & 0x20u)) {
    torlib_int_unlock(l);
    return 1;
  }
  /* The driver must be on before the byte is written, since the UART starts shifting it out right
     away. */
  wr(base, channel, MCR, 2);
  wr(base, channel, RBR, byte);
  uint32_t baud = 0;
  torlib_int_unlock(l);
  /* The rate comes from the divisor and VT6430S_CLOCK, and goes to the wait below. */
  vt6430s_read_uart_init(base, channel, &baud, NULL, NULL, NULL, NULL, NULL);
  l = torlib_int_lock();
  vtser_channel_struct probe = {.base_address = base, .channel = (uint32_t)channel - 1u};
  /* Bit 6 is set only when the shift register is empty too. Waiting for bit 5 would turn the
     driver off while the byte is still on its way out. */
  vtser_wait_lsr(&probe, rd_channel, 0x40u, baud, baud);
  wr(base, channel, MCR, 0);
  torlib_int_unlock(l);
  return 0;
}

/* ---- words --------------------------------------------------------------------------- */

void vt6430s_word_transfer_enable(uint32_t base, int channel) {
  static const char name[] = "vt6430s_word_transfer_enable";
  if (!valid_channel(channel) || !slot_initialised(base, name)) return;
  unsigned slot = slot_of(base);
  /* Allocated once per slot; enabling another channel of the board reuses the block. */
  if (!vt6430s_pp[slot]) vt6430s_pp[slot] = torlib_calloc(1, sizeof *vt6430s_pp[slot]);
  if (!vt6430s_pp[slot]) {
    msg_error_printf(MSG_BOARDLIB, -56, "%s(0x%02lX): Memory allocation error!", name, slot_code(base));
    xpb_driver_stop(-56);
    return;
  }
  memset(vt6430s_pp[slot], 0, sizeof *vt6430s_pp[slot]);
  /* Enables and empties both FIFOs with a receive trigger of four bytes, exactly one word. */
  wr(base, channel, IIR, 0x47);
}

void vt6430s_word_transfer_disable(uint32_t base, int channel) {
  if (valid_channel(channel)) wr(base, channel, IIR, 0);
}

/* The channel's word state, or null before the enable or for a channel outside 1-4. */
static vt6430s_word_state *words_of(uint32_t base, int channel) {
  return valid_channel(channel) ? vt6430s_pp[slot_of(base)] : NULL;
}

/* Low byte first: 0x11223344 goes out as 44, 33, 22, 11. collect puts words together in the same
   order. */
static void send_word(uint32_t base, int channel, uint32_t w) {
  for (unsigned i = 0; i < 4; ++i) wr(base, channel, RBR, w >> (8u * i) & 0xFFu);
}

int vt6430s_tx_word_poll(uint32_t base, int channel, const uint32_t *word) {
  if (!words_of(base, channel) || !word) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  /* One test is enough for four bytes: with the FIFOs on, bit 5 means that the transmit FIFO is
     empty. */
  int ready = (rd(base, channel, LSR) & 0x20u) != 0;
  if (ready) send_word(base, channel, *word);
  torlib_int_unlock(l);
  return ready ? 0 : 1;
}

/* Skips the ready test, so the caller must know that the FIFO has room for four bytes; 1 means no
   word state or a null word. */
int vt6430s_tx_word_int(uint32_t base, int channel, const uint32_t *word) {
  if (!words_of(base, channel) || !word) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  send_word(base, channel, *word);
  torlib_int_unlock(l);
  return 0;
}

/* Gathers a word over as many calls as it takes, keeping the partial word and its byte count per
   channel. The interrupt variant takes its first byte without testing LSR, because the interrupt
   has already announced it. */
static int collect(uint32_t base, int channel, uint32_t *word, int first_unconditional) {
  vt6430s_word_state *s = words_of(base, channel);
  if (!s) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  int take = first_unconditional;
  while (s->count[channel] < 4) {
    /* Returning 1 keeps what has been gathered: after two bytes the count stays 2, and the next
       call puts its first byte at bit 16. */
    if (!take && !(rd(base, channel, LSR) & 1u)) {
      torlib_int_unlock(l);
      return 1;
    }
    take = 0;
    s->word[channel] |= (uint32_t)rd(base, channel, RBR) << (8u * s->count[channel]);
    s->count[channel]++;
  }
  /* A null pointer drops the finished word, but the state is still cleared for the next one. */
  if (word) *word = s->word[channel];
  s->word[channel] = 0;
  s->count[channel] = 0;
  torlib_int_unlock(l);
  return 0;
}

int vt6430s_rx_word_poll(uint32_t base, int channel, uint32_t *word) { return collect(base, channel, word, 0); }
int vt6430s_rx_word_int(uint32_t base, int channel, uint32_t *word) { return collect(base, channel, word, 1); }

/* ---- status -------------------------------------------------------------------------- */

int vt6430s_transmitter_empty(uint32_t base, int channel) {
  /* Tests bit 5, so the last byte may still be shifting out; the half-duplex send waits for bit 6
     instead. */
  return valid_channel(channel) ? (rd(base, channel, LSR) >> 5 & 1u) : 0;
}
int vt6430s_data_ready(uint32_t base, int channel) {
  return valid_channel(channel) ? (rd(base, channel, LSR) & 1u) : 0;
}
uint32_t vt6430s_read_ier(uint32_t base, int channel) { return valid_channel(channel) ? rd(base, channel, IER) : 0; }
uint32_t vt6430s_read_iir(uint32_t base, int channel) { return valid_channel(channel) ? rd(base, channel, IIR) : 0; }
uint32_t vt6430s_read_mcr(uint32_t base, int channel) { return valid_channel(channel) ? rd(base, channel, MCR) : 0; }
/* On a 16550 this read also clears the latched receive error bits, so a second read no longer
   shows them. */
uint32_t vt6430s_read_lsr(uint32_t base, int channel) { return valid_channel(channel) ? rd(base, channel, LSR) : 0; }
/* Reading MSR likewise clears its change bits. */
uint32_t vt6430s_read_msr(uint32_t base, int channel) { return valid_channel(channel) ? rd(base, channel, MSR) : 0; }
void vt6430s_write_mcr(uint32_t base, int channel, uint32_t value) {
  /* Only the five low bits are passed on; the upper three are those that vt6430s_init expects to
     read as 0. */
  if (valid_channel(channel)) wr(base, channel, MCR, value & 0x1Fu);
}
