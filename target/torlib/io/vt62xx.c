/* The single serial port of VT6222, VT6230 and VT6231: a 16550 at words 0x800A8 + n of the
 * board's fast window on a fixed 16 MHz clock, interrupting on slave interrupt 7. The three
 * boards differ only in names and messages, so one implementation takes a member record
 * and each board's functions forward to it. Every register sequence runs under the
 * interrupt lock; the waits inside it are bounded by a few character times. */
#include <stdlib.h>

#include "vtmem.h"
#include "vtmsg.h"
#include "vtser_board.h" /* the interrupt lock */
#include "vtser_drivers.h"
#include "vtser_uart.h"
#include "vtser_wait.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbint.h"
#include "zpr_sim.h"

#define MSG_BOARDLIB 5
#define FIFO_BYTES 16u

/* Offsets from the first UART word, named for reading. The same offsets also serve other
   registers: a write to IIR reaches the FIFO control, a write to RBR the transmitter, and while
   bit 7 of LCR is set, RBR and IER are the low and high byte of the baud divisor. */
enum { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };

/* Holds what differs between the boards: the name put into messages, the handler a new channel
   starts with, and the table of 16 interrupt entries, indexed by slot. The MEMBER macro makes one
   constant record per board. */
typedef struct member {
  const char *name; /* "vt6222" */
  vtser_handler_fn dummy;
  void (*const *entries)(void);
} member;

static unsigned slot_of(uint32_t base) { return xpb_address_slot(base); }
static unsigned long slot_code(uint32_t base) { return (unsigned long)slot_of(base) * 16u; }
static int verbose(void) { return (xpb_peripheral_init & 0x80000000u) != 0; }

/* Built from the slot alone, so the access goes through the fast window whichever address of the
   board h->base_address holds. */
static uint32_t reg_address(const vtser_channel_struct *h, unsigned reg) {
  return xpb_fast_form_base(slot_of(h->base_address)) + 4u * (VT62XX_UART_WORD0 + reg);
}
static uint8_t rd(const vtser_channel_struct *h, unsigned reg) { return (uint8_t)sim_reg_read32(reg_address(h, reg)); }
static void wr(const vtser_channel_struct *h, unsigned reg, uint32_t v) {
  sim_reg_write32(reg_address(h, reg), v & 0xFFu);
}
/* The line driver is set once by the transceiver mode, never by sending. */
static const vtser_uart uart = {rd, wr, 0};

/* The slot's bit in the bus's initialised set; otherwise the report and the stop. */
static int slot_ready(const member *m, uint32_t base, const char *function) {
  if (xpb_peripheral_init >> slot_of(base) & 1u) return 1;
  msg_error_printf(MSG_BOARDLIB, -50, "%s_%s(0x%02lX): Board not initialized!", m->name, function, slot_code(base));
  xpb_driver_stop(-50);
  return 0;
}

static vtser_channel_struct *serial_init(const member *m, uint32_t base) {
  if (!slot_ready(m, base, "serial_init")) return NULL;
  /* The lookup table is indexed with four entries per slot, and these boards use the first of them
     for their single port: slot 3 has entry 12. */
  unsigned index = slot_of(base) * 4u;
  vtser_channel_struct *h = vtser_lookup_table[index];
  /* A repeated call returns the existing handle with its settings untouched, so a port has one
     state however often it is initialised. */
  if (h) return h;
  h = torlib_calloc(1, sizeof *h);
  if (!h) return NULL;
  h->base_address = base;
  h->uart_clock = VT62XX_UART_CLOCK;
  /* The dummy keeps the pointer valid until a user handler takes its place, because the callback
     calls through it without a test. */
  h->user_handler = m->dummy;
  vtser_lookup_table[index] = h;
  return h;
}

static int ser_init(const member *m, uint32_t base, uint32_t fifo_size, vtser_channel_struct **out) {
  if (!slot_ready(m, base, "ser_init")) return 1;
  vtser_channel_struct *h = vtser_lookup_table[slot_of(base) * 4u];
  if (!h) h = serial_init(m, base);
  if (!h || vtser_uart_fifos(h, fifo_size)) return 1;
  /* The vector is installed last, when the handle is in the table and has its buffers, since the
     interrupt path is given only the table index. If vtser_uart_fifos fails, the handle stays in
     the table and a later call goes on with it. */
  xpbint_install_slave_int_vector(base, VT62XX_SLAVE_INT, m->entries[slot_of(base)]);
  if (out) *out = h;
  return 0;
}

static int serial_config(const member *m, vtser_channel_struct *h, uint32_t baud, uint32_t data_bits,
                         uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, uint32_t interrupt_enable,
                         uint32_t transceiver) {
  static const uint8_t parity_bits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
  unsigned long code = slot_code(h->base_address);
  torlib_int_lock_t l = torlib_int_lock();
  /* Rounds to the nearest divisor, and the rate really obtained is what actual_baud keeps. With
     the 16 MHz clock, 9600 baud gives 104.17, divisor 104 and 9615 baud; 115200 gives 8.68,
     divisor 9 and 111111 baud. */
  uint32_t divisor = (uint32_t)((double)VT62XX_UART_CLOCK / (16.0 * baud) + 0.5);
  /* Rates above 2000000 baud would round to divisor 0, by which the line for actual_baud would
     then divide. */
  if (divisor == 0) divisor = 1;
  /* Saved before it is replaced, because the wait for the transmitter below is given the former
     rate as well as the new one. */
  uint32_t old_baud = h->actual_baud;
  h->actual_baud = VT62XX_UART_CLOCK / (16u * divisor);
  h->data_bits = data_bits;
  h->stop_bits = stop_bits;
  h->parity = parity;
  h->uart_trigger = uart_trigger;
  /* stop_bits and parity are codes, not counts. Eight data bits with both codes 0 give 0x03; with
     stop code 1 and parity code 2 the value is 3 + 4 + 0x18 = 0x1F, which means two stop bits and
     even parity. A parity code above 4 sets no parity bits. */
  uint32_t lcr = ((data_bits - 5u) & 3u) | (stop_bits == 1 ? 4u : 0u) | (parity <= 4 ? parity_bits[parity] : 0u);
  /* Bit 7 opens the divisor latch at offsets 0 and 1. It has to be cleared again before IER is
     written as interrupt enable, or that value would land in the divisor. */
  wr(h, LCR, lcr | 0x80u);
  wr(h, IER, divisor >> 8);
  wr(h, RBR, divisor & 0xFFu);
  wr(h, LCR, lcr);
  /* The chip's interrupts go off here and its FIFOs a little further down, so that nothing is
     signalled while the transmitter runs empty and the receiver is read out. */
  wr(h, IER, 0);
  wr(h, MCR, transceiver == 2 ? 4u : 0u);
  wr(h, IIR, 0);
  if (verbose()) msg_info_printf(MSG_BOARDLIB, 0, "%s_ser_init(0x%02lX): tx_empty polling started.", m->name, code);
  vtser_wait_lsr(h, rd, 0x20u, old_baud, h->actual_baud);
  if (verbose()) {
    msg_info_printf(MSG_BOARDLIB, 0, "%s_ser_init(0x%02lX): tx_empty polling finished.", m->name, code);
    msg_info_printf(MSG_BOARDLIB, 0, "%s_ser_init(0x%02lX): receiver read polling started.", m->name, code);
  }
  /* Throws away what is still in the receiver from before the change. The limit of 64 reads, four
     times the FIFO, ends the loop even if LSR goes on reporting data, which matters because
     interrupts are locked. */
  for (unsigned n = 0; n < 4u * FIFO_BYTES && (rd(h, LSR) & 1u); ++n) (void)rd(h, RBR);
  if (verbose())
    msg_info_printf(MSG_BOARDLIB, 0, "%s_ser_init(0x%02lX): receiver read polling finished.", m->name, code);
  /* Enables both FIFOs and empties them, with the trigger code in bits 6-7: code 2 gives 0x87. */
  wr(h, IIR, (uart_trigger & 3u) << 6 | 7u);
  wr(h, MCR, rd(h, MCR) & 0xDDu);
  /* Written after the other registers, so that the first interrupt meets a port that is fully set
     up. */
  wr(h, IER, interrupt_enable & 0xFu);
  torlib_int_unlock(l);
  if (verbose())
    msg_info_printf(MSG_BOARDLIB, 0, "%s_ser_init(0x%02lX): serial communication interface initialized.", m->name,
                    code);
  return 0;
}

/* Checks what serial_config takes for granted: a handle, a known transceiver mode and a rate from
   300 baud up to 115200 for mode 2 or 1000000 for mode 0. The interrupt enable comes from the
   handle, so a change of line settings keeps it. */
static int ser_config(const member *m, vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                      uint32_t parity, uint32_t uart_trigger, uint32_t transceiver) {
  if (!h) return VTSER_E_HANDLE;
  uint32_t high;
  if (transceiver == 2) high = 115200u;
  else if (transceiver == 0) high = 1000000u;
  else return VTSER_E_TRANSCEIVER;
  if (baud < 300u || baud > high) return VTSER_E_BAUD;
  return serial_config(m, h, baud, data_bits, stop_bits, parity, uart_trigger, h->interrupt_enable, transceiver);
}

/* ---- the members ----------------------------------------------------------------------- */

#define ENTRY(p, n) \
  static void p##_ser_int_handler##n(void) { p##_ser_interrupt_handler(1##n - 100); }
/* The entries take no parameters, so each slot gets a function of its own with the slot number
   built in. ENTRY pastes a 1 before the two digits and subtracts 100 because 08 and 09 would be
   invalid octal constants: 108 - 100 gives 8. */
#define ENTRIES(p)                                                                                                     \
  ENTRY(p, 00)                                                                                                         \
  ENTRY(p, 01)                                                                                                         \
  ENTRY(p, 02) ENTRY(p, 03) ENTRY(p, 04) ENTRY(p, 05) ENTRY(p, 06) ENTRY(p, 07) ENTRY(p, 08) ENTRY(p, 09) ENTRY(p, 10) \
      ENTRY(p, 11) ENTRY(p, 12) ENTRY(p, 13) ENTRY(p, 14) ENTRY(p, 15) void (*const p##_ser_int_handlers[16])(         \
          void) = {p##_ser_int_handler00, p##_ser_int_handler01, p##_ser_int_handler02, p##_ser_int_handler03,         \
                   p##_ser_int_handler04, p##_ser_int_handler05, p##_ser_int_handler06, p##_ser_int_handler07,         \
                   p##_ser_int_handler08, p##_ser_int_handler09, p##_ser_int_handler10, p##_ser_int_handler11,         \
                   p##_ser_int_handler12, p##_ser_int_handler13, p##_ser_int_handler14, p##_ser_int_handler15};

/* Generates one board's public functions, which forward to the shared code with that board's
   record or the common uart. fifo_mode and user_trigger are accepted and ignored. The register
   functions count words from the start of the fast window, so UART register n is word
   VT62XX_UART_WORD0 + n. A slot outside 0-15 reaches vtser_uart_interrupt as -1, never as a wrong
   table index. The callback clears pending_subint only after the user handler has run, so the
   handler can still query the cause. */
#define MEMBER(p)                                                                                                   \
  void p##_serial_dummy_fcn(vtser_channel_struct *h, int kind) {                                                    \
    (void)h;                                                                                                        \
    (void)kind;                                                                                                     \
  }                                                                                                                 \
  ENTRIES(p)                                                                                                        \
  static const member p##_member = {#p, p##_serial_dummy_fcn, p##_ser_int_handlers};                                \
  vtser_channel_struct *p##_serial_init(uint32_t base) { return serial_init(&p##_member, base); }                   \
  int p##_ser_init(uint32_t base, uint32_t fifo_size, vtser_channel_struct **out) {                                 \
    return ser_init(&p##_member, base, fifo_size, out);                                                             \
  }                                                                                                                 \
  int p##_ser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,                \
                     uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger,              \
                     uint32_t transceiver) {                                                                        \
    (void)fifo_mode;                                                                                                \
    (void)user_trigger;                                                                                             \
    return ser_config(&p##_member, h, baud, data_bits, stop_bits, parity, uart_trigger, transceiver);               \
  }                                                                                                                 \
  int p##_serial_config(vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,             \
                        uint32_t parity, uint32_t uart_trigger, uint32_t interrupt_enable, uint32_t transceiver) {  \
    return serial_config(&p##_member, h, baud, data_bits, stop_bits, parity, uart_trigger, interrupt_enable,        \
                         transceiver);                                                                              \
  }                                                                                                                 \
  int p##_ser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {             \
    return vtser_uart_transmit(&uart, h, count, bytes, written);                                                    \
  }                                                                                                                 \
  uint32_t p##_serial_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes) {                        \
    return h ? vtser_uart_write(&uart, h, count, bytes) : 0;                                                        \
  }                                                                                                                 \
  uint32_t p##_serial_receive(vtser_channel_struct *h, uint32_t max, void *buffer) {                                \
    return h ? vtser_uart_receive(&uart, h, max, buffer) : 0;                                                       \
  }                                                                                                                 \
  int p##_ser_fifo_reset(vtser_channel_struct *h) { return vtser_uart_fifo_reset(&uart, h); }                       \
  void p##_serial_free(vtser_channel_struct *h) {                                                                   \
    if (h) vtser_uart_free(h, slot_of(h->base_address) * 4u, VT62XX_SLAVE_INT);                                     \
  }                                                                                                                 \
  uint32_t p##_serial_register_read(vtser_channel_struct *h, uint32_t word) {                                       \
    return h ? (uint32_t)(uint8_t)sim_reg_read32(xpb_fast_form_base(slot_of(h->base_address)) + 4u * word) : 0;     \
  }                                                                                                                 \
  void p##_serial_register_write(vtser_channel_struct *h, uint32_t word, uint32_t value) {                          \
    if (h) sim_reg_write32(xpb_fast_form_base(slot_of(h->base_address)) + 4u * word, value & 0xFFu);                \
  }                                                                                                                 \
  void p##_ser_interrupt_handler(int slot) { vtser_uart_interrupt(&uart, slot >= 0 && slot < 16 ? slot * 4 : -1); } \
  int p##_ser_subint_get(vtser_channel_struct *h, uint32_t *code) { return vtser_uart_cause(&uart, h, code); }      \
  void p##_ser_subint_clear(vtser_channel_struct *h) { h->pending_subint = 0; }                                     \
  int p##_ser_is_subint_enabled(vtser_channel_struct *h) {                                                          \
    return (h->subint_enable & (uint8_t)h->pending_subint) != 0;                                                    \
  }                                                                                                                 \
  int p##_ser_is_subint(vtser_channel_struct *h) { return h->pending_subint != 0; }                                 \
  void p##_ser_callback(vtser_channel_struct *h, int kind) {                                                        \
    h->user_handler(h, kind);                                                                                       \
    h->pending_subint = 0;                                                                                          \
  }                                                                                                                 \
  int p##_ser_io_ier_set(vtser_channel_struct *h, uint32_t value) {                                                 \
    torlib_int_lock_t l = torlib_int_lock();                                                                        \
    wr(h, IER, value & 0xFu);                                                                                       \
    torlib_int_unlock(l);                                                                                           \
    return 0;                                                                                                       \
  }

/* The generated serial_transmit, serial_receive and serial_register_read return 0 for a null
   handle, but the subint tests and the callback use h directly and need a valid one.
   ser_io_ier_set changes the chip and not h->interrupt_enable, so the next ser_config puts the
   stored value back. */
MEMBER(vt6222)
MEMBER(vt6230)
MEMBER(vt6231)

/* A word per slot that only these functions keep: allocated on first use, then 0. */
static uint32_t *subinit_words[2][16];

/* which selects the row of the table, 0 for vt6222 and 1 for vt6231. Name, number and text come
   from the caller, so that each board reports a failure in its own words. */
static void subinit(int which, uint32_t base, const char *name, int number, const char *what) {
  unsigned slot = slot_of(base);
  if (!subinit_words[which][slot]) subinit_words[which][slot] = torlib_malloc(sizeof(uint32_t));
  if (!subinit_words[which][slot]) {
    msg_error_printf(MSG_BOARDLIB, number, "%s(0x%02lx): %s", name, slot_code(base), what);
    /* Running out of memory ends the whole program here, whereas serial_init answers it with NULL. */
    exit(1);
  }
  *subinit_words[which][slot] = 0;
}

void vt6222_ser_subinit(uint32_t base) { subinit(0, base, "vt6222_init", 251, "Memory allocation error!"); }
void vt6231_ser_subinit(uint32_t base) { subinit(1, base, "vt6231_init", 101, "Memory access error!"); }
