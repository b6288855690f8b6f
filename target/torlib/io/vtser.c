/* Generic serial channels over the board's UART drivers. Base 0 is the processor board's
 * own UART, whose driver and descriptor column the board's roles name (vtser_board.h);
 * any other base goes to the bus boards' drivers by the bus board type (vtser_bus.h).
 * Everything the UART interrupt shares with task level is changed under the interrupt
 * lock; configuration errors are reported and end the application. */
#include "vtser.h"

#include <stdio.h>
#include <stdlib.h>

#include "vtmsg.h"
#include "vtser_board.h"
#include "vtser_bus.h"
#include "vtvcm.h"

/* Opens, configures and serves serial channels, passing each call to the on-board UART driver or
   to the bus drivers according to the channel's board type. The usual order is vtser_init,
   vtser_config, then vtser_enable: init clears the interrupt mask, config fills it and enable
   writes it to the UART. Received bytes are taken from the channel's receive FIFO, while
   transmission goes through the driver. Closing a channel with vtser_free clears just its used
   flag, so a later vtser_init finds the handle here and takes it up again. */
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
/* Decides whether vtser_handle_get gives a handle out. An entry in the lookup table alone doesn't
   mean that the channel is open. */
volatile uint8_t vtser_is_used[VTSER_CHANNELS];

/* Rows: channels, autoflow, transceiver modes 0, 2, 4, 6, mark/space parity, UART clock. */
const int32_t vtser_board_descr[8][9] = {
    {2, 1, 1, 1, 4, 1, 1, 1, 1}, {0, 1, 1, 0, 0, 1, 1, 0, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 0, 1, 1},
    {0, 0, 0, 0, 1, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0},
    {1, 1, 1, 1, 0, 1, 1, 1, 1}, {3686400, 0, 0, 0, 1843200, 16000000, 0, 0, 0},
};

void vtser_vcm_register(void) {
  static int done;
  if (done) return;
  vcm_module_descriptor_struct *e = vcm_module_register(VTSER_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "Serial Communication Module", 2, 3, 0, 15, 0, 0, 0, 0);
  if (!e) {
    msg_error_printf(VTSER_MODULE, 15, "Memory allocation error.");
    exit(1);
  }
  vcm_module_status_set(e, 1);
  done = 1;
}

/* ---- errors --------------------------------------------------------------------------- */

static const struct {
  /* The code equals the number reported except for code 1, which is reported as 501. Each text
     takes the same two arguments, the value as a long and then the channel, and a new text must
     keep to that. */
  int code, number;
  const char *text;
} error_texts[] = {
    {1, 501, "( 0x%02lX, ch=%d, memory: Allocation error on master."},
    {100, 100, "( 0x%02lX, ch=%d, Board not found!"},
    {601, 601, "( 0x%02lX, ch=%d, serCh: The UART channel wasn't initialized."},
    {602, 602, "( 0x%02lX, ch=%d, baudrate: Illegal !"},
    {603, 603, "( 0x%02lX, ch=%d, databits: Use range 5..8 bits!"},
    {604, 604, "( 0x%02lX, ch=%d, stopbits: Illegal number (1-2 bits allowed)!"},
    {605, 605, "( 0x%02lX, ch=%d, parity: Illegal parity!"},
    {606, 606, "( 0x%02lX, ch=%d, trigger_level: Illegal UART trigger level!"},
    {607, 607, "( 0x%02lX, ch=%d, trigger_level: Illegal user trigger level!"},
    {608, 608, "( 0x%02lX, ch=%d, fifo_mode: Use range 0..(fifo_size - 1) bytes!"},
    {609, 609, "( 0x%02lX, ch=%d, uart_mode: Transceiver not supported!"},
    {611, 611, "( 0x%02lX, ch=%d, uart_mode: Autoflow is not supported!"},
    {612, 612, "( 0x%02lX, ch=%d, Buffersize: Illegal"},
};

/* Does not return: it reports the error and ends the application, silently when the code is 0. The
   checks in vtser_init and vtser_config depend on this, since they carry on without a return of
   their own after calling it. */
void vtser_message_wrapper(uint32_t value, int channel, int code, const char *function) {
  if (code != 0) {
    const char *text = NULL;
    int number = code;
    for (size_t i = 0; i < sizeof error_texts / sizeof error_texts[0]; ++i)
      if (error_texts[i].code == code) {
        text = error_texts[i].text;
        number = error_texts[i].number;
      }
    if (text) {
      /* The function names are this module's own; the texts are the table's. */
      char format[160];
      snprintf(format, sizeof format, "%s%s", function, text);
      msg_error_printf(VTSER_MODULE, number, format, (unsigned long)value, channel);
    } else {
      /* A code without an entry in the table, such as one handed up by a driver, is still reported
         under its own number. */
      msg_error_printf(VTSER_MODULE, number, "%s( 0x%02lX, ch=%d)", function, (unsigned long)value, channel);
    }
  }
  exit(1);
}

/* ---- boards --------------------------------------------------------------------------- */

static int32_t board_type_of(uint32_t base) { return base == 0 ? VTSER_BOARD_ONBOARD : vtser_bus_board_type(base); }

static int column_of(int32_t type) {
  return type == VTSER_BOARD_ONBOARD ? VTSER_ONBOARD_COLUMN : vtser_bus_column(type);
}

static unsigned slot_of(uint32_t base) { return base == 0 ? 0u : vtser_bus_slot(base); }

/* Gives each bus slot four consecutive entries, so slot 2 with channel 1 is entry 9. The on-board
   UART has the one fixed entry VTSER_ONBOARD, whatever the channel. */
static int index_of(uint32_t base, uint32_t channel, int32_t type) {
  return type == VTSER_BOARD_ONBOARD ? VTSER_ONBOARD : (int)(slot_of(base) * 4u + (channel & 3u));
}

/* Finds the entry again from the handle alone. The on-board case passes 0 as base, the value that
   selects that UART in vtser_init. */
static int slot_index(const vtser_channel_struct *h) {
  return index_of(h->board_type == VTSER_BOARD_ONBOARD ? 0 : h->base_address, h->channel, h->board_type);
}

static int onboard(const vtser_channel_struct *h) { return h->board_type == VTSER_BOARD_ONBOARD; }

/* Opens a channel, or reopens one whose handle is still in the table. Illegal arguments end the
   application, while NULL comes back when a reopened channel gets no new FIFOs or a bus driver
   isn't ready. */
vtser_channel_struct *vtser_init(uint32_t base, uint32_t channel, uint32_t fifo_size) {
  uint32_t value = slot_of(base);
  int32_t type = board_type_of(base);
  int column = column_of(type);
  /* Must come before the channel check, which uses the column as an index into the description
     table. */
  if (column < 0) vtser_message_wrapper(value, (int)channel, VTSER_E_BOARD, "vtser_init");
  if (channel >= (uint32_t)vtser_board_descr[0][column])
    vtser_message_wrapper(value, (int)channel, VTSER_E_CHANNEL, "vtser_init");
  if (fifo_size < 64) vtser_message_wrapper(value, (int)channel, VTSER_E_BUFFER, "vtser_init");

  int index = index_of(base, channel, type);
  vtser_channel_struct *h = vtser_lookup_table[index];
  /* A known handle is reused and the driver's init isn't called again. Its FIFOs are cleared if
     the size is unchanged and replaced otherwise, so old data doesn't survive in either case. */
  if (h) {
    if (vtser_fifo_realloc(h, fifo_size) != 0) {
      /* The channel keeps no FIFOs worth serving: quiet and closed, not half open. */
      vtser_disable(h);
      vtser_is_used[index] = 0;
      return NULL;
    }
  } else {
    int rc = type == VTSER_BOARD_ONBOARD ? board_ser_init(base, fifo_size, &h)
                                         : vtser_bus_init(type, base, channel, fifo_size, &h);
    /* A driver that found its slot not initialised has reported it (avoid-exit mode). */
    if (rc == VTSER_BUS_NOT_READY) return NULL;
    if (rc != 0 || !h) vtser_message_wrapper(value, (int)channel, rc ? rc : VTSER_E_MEMORY, "vtser_init");
  }
  vtser_is_used[index] = 1;
  h->board_type = type;
  h->descr_column = column;
  h->channel = channel;
  /* With an empty mask vtser_enable would switch nothing on, so vtser_config has to run first,
     also for a reopened channel. */
  h->interrupt_enable = 0;
  h->pending_subint = 0;
  /* A zero in the clock row means that the table has no clock for this board, and the value
     already in the handle stays. */
  if (vtser_board_descr[7][column]) h->uart_clock = (uint32_t)vtser_board_descr[7][column];
  return h;
}

/* Looks up an open channel without reporting anything: an unknown board, a bus channel out of
   range or a closed channel gives NULL. */
vtser_channel_struct *vtser_handle_get(uint32_t base, uint32_t channel) {
  int32_t type = board_type_of(base);
  if (column_of(type) < 0) return NULL;
  int index = index_of(base, channel, type);
  if (type != VTSER_BOARD_ONBOARD && channel >= (uint32_t)vtser_board_descr[0][column_of(type)]) return NULL;
  return vtser_is_used[index] ? vtser_lookup_table[index] : NULL;
}

/* Checks the arguments against the board's column of the description table, stores what the
   channel needs and hands the settings to the driver. It returns 0 or not at all, since each error
   ends the application. */
int vtser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                 uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode) {
  static const char fn[] = "vtser_config";
  if (!h) vtser_message_wrapper(0, 0, VTSER_E_HANDLE, fn);
  uint32_t value = h->base_address;
  int ch = (int)h->channel, col = h->descr_column;
  if (data_bits < 5 || data_bits > 8) vtser_message_wrapper(value, ch, VTSER_E_DATABITS, fn);
  if (stop_bits > 1) vtser_message_wrapper(value, ch, VTSER_E_STOPBITS, fn);
  if (uart_trigger > 3) vtser_message_wrapper(value, ch, VTSER_E_TRIGGER, fn);
  /* Parity values 3 and 4 additionally need the mark/space row of the table to be set for this
     board. */
  if (parity > 4 || (parity >= 3 && !vtser_board_descr[6][col])) vtser_message_wrapper(value, ch, VTSER_E_PARITY, fn);
  if ((mode & 1u) && !vtser_board_descr[1][col]) vtser_message_wrapper(value, ch, VTSER_E_AUTOFLOW, fn);
  /* Bit 0 of mode asks for autoflow and bits 1 to 3 choose the transceiver. Mode 5 is autoflow
     with transceiver mode 4, looked up in row 2 + 4 / 2 = 4. Values above 6 are refused first, as
     they would reach into the parity and clock rows. */
  uint32_t transceiver = mode & 0xEu;
  if (transceiver > 6 || !vtser_board_descr[2 + transceiver / 2][col])
    vtser_message_wrapper(value, ch, VTSER_E_TRANSCEIVER, fn);
  h->mode = mode;
  /* What the receive ring holds, not the size asked for: a power of two less one. */
  uint32_t capacity = h->rx_fifo ? h->rx_fifo->size - 1u : h->fifo_size - 1u;
  /* The value -1 stands for following the UART's own trigger level. With a ring of 256 the largest
     level accepted is 255. */
  if (user_trigger < -1 || (user_trigger >= 0 && (uint32_t)user_trigger > capacity))
    vtser_message_wrapper(value, ch, VTSER_E_USER_TRIGGER, fn);
  static const uint32_t trigger_bytes[4] = {1, 4, 8, 14};
  /* Translates -1 into the byte count of the chosen UART level, so uart_trigger 2 gives 8 bytes.
     The driver call below still receives the original -1. */
  h->user_trigger = user_trigger == -1 ? trigger_bytes[uart_trigger] : (uint32_t)user_trigger;
  if (fifo_mode > capacity) vtser_message_wrapper(value, ch, VTSER_E_FIFO_MODE, fn);
  h->rx_fifo->overflow_block = fifo_mode;
  h->fifo_mode = fifo_mode;
  /* Bits 0 and 1 are the receive and transmit interrupts in the 16550's enable register. They are
     only noted in the mask here; vtser_enable writes the mask to the UART. */
  h->interrupt_enable |= 0x03u;
  int rc = onboard(h)
               ? board_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, mode)
               : vtser_bus_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, mode);
  if (rc != 0) vtser_message_wrapper(value, ch, rc, fn);
  return 0;
}

/* ---- data ----------------------------------------------------------------------------- */

int vtser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {
  if (!h) return VTSER_INVALID;
  return onboard(h) ? board_ser_transmit(h, count, bytes, written) : vtser_bus_transmit(h, count, bytes, written);
}

/* An overflow is reported together with data and then cleared, so it shows up once. When nothing
   was read the status stays, and the next successful read reports it. */
static int receive_result(vtser_channel_struct *h, uint32_t got) {
  if (got == 0) return VTSER_NOTHING;
  torlib_int_lock_t l = torlib_int_lock();
  /* Test and clear happen under one lock, so an overflow that the interrupt notes in between can't
     be wiped out unseen. */
  int overflow = h->rx_fifo->status == VTFIFO_OVERFLOW;
  if (overflow) h->rx_fifo->status = 0;
  torlib_int_unlock(l);
  return overflow ? VTSER_OVERFLOW : VTSER_OK;
}

int vtser_receive(vtser_channel_struct *h, uint32_t count, void *buffer, uint32_t *received) {
  if (!h) return VTSER_INVALID;
  uint32_t got = vtfifo_read(h->rx_fifo, count, buffer);
  if (received) *received = got;
  return receive_result(h, got);
}

int vtser_receive_term(vtser_channel_struct *h, uint32_t count, void *buffer, uint32_t *received, uint8_t terminator) {
  if (!h) return VTSER_INVALID;
  uint32_t got = vtfifo_read_term(h->rx_fifo, count, buffer, terminator);
  if (received) *received = got;
  return receive_result(h, got);
}

/* Returns the receive FIFO's status itself and clears it, so an overflow fetched here isn't
   reported again by the next receive. */
int vtser_error_read(vtser_channel_struct *h) {
  if (!h) return VTSER_INVALID;
  torlib_int_lock_t l = torlib_int_lock();
  int status = h->rx_fifo->status;
  h->rx_fifo->status = 0;
  torlib_int_unlock(l);
  return status;
}

uint32_t vtser_transmit_fifo_level(vtser_channel_struct *h) { return h ? vtfifo_in_count_get(h->tx_fifo) : 0; }
uint32_t vtser_receive_fifo_level(vtser_channel_struct *h) { return h ? vtfifo_in_count_get(h->rx_fifo) : 0; }

/* ---- status and control --------------------------------------------------------------- */

/* A UART register (16550 numbering: 2 IIR, 5 LSR, 6 MSR) of the channel's own board; 0 for
 * an unknown type. The on-board UART numbers its registers from 1. */
static uint32_t uart_register(vtser_channel_struct *h, unsigned reg) {
  return onboard(h) ? board_serial_register_read(h, reg + 1u) & 0xFFu : vtser_bus_register(h, reg);
}

static void ier_write(vtser_channel_struct *h, uint32_t value) {
  if (onboard(h)) board_serial_io_ier_set(h, value & 0xFFu);
  else vtser_bus_ier_write(h, value);
}

/* Refreshes the status fields chosen by kinds and leaves the others as they were. A latched value
   is preferred and used up by the call; the register is read only when the latch is zero. This
   matters because reading a 16550 status register clears conditions in it, so a value that was
   read earlier can't be had from the UART again. */
int vtser_status_read(vtser_channel_struct *h, uint32_t kinds) {
  if (!h || !(kinds & 7u)) return VTSER_INVALID;
  torlib_int_lock_t l = torlib_int_lock();
  if (kinds & VTSER_STATUS_IIR) {
    uint8_t latched = h->latched_iir;
    h->int_id_status = latched ? latched : uart_register(h, 2);
    h->latched_iir = 0;
  }
  if (kinds & VTSER_STATUS_LINE) {
    uint8_t latched = h->latched_lsr;
    h->line_status = latched ? latched : uart_register(h, 5);
    h->latched_lsr = 0;
  }
  if (kinds & VTSER_STATUS_MODEM) {
    uint8_t latched = h->latched_msr;
    h->modem_status = latched ? latched : uart_register(h, 6);
    h->latched_msr = 0;
  }
  torlib_int_unlock(l);
  return VTSER_OK;
}

int vtser_enable(vtser_channel_struct *h) {
  if (!h) return VTSER_INVALID;
  ier_write(h, h->interrupt_enable);
  return VTSER_OK;
}

/* Writes zero to the UART but keeps the mask in the handle, so vtser_enable restores the same set
   of interrupts. */
int vtser_disable(vtser_channel_struct *h) {
  if (!h) return VTSER_INVALID;
  ier_write(h, 0);
  return VTSER_OK;
}

int vtser_fifo_reset(vtser_channel_struct *h) {
  if (!h) return VTSER_INVALID;
  return onboard(h) ? board_ser_fifo_reset(h) : vtser_bus_fifo_reset(h);
}

/* The new FIFOs are made before the old ones go: when memory runs out the channel keeps
 * what it had. */
int vtser_fifo_realloc(vtser_channel_struct *h, uint32_t size) {
  if (!h) return VTSER_E_HANDLE;
  /* The comparison is with the size last asked for, not with the ring's real size. An equal size
     just empties both FIFOs, which avoids an allocation. */
  if (size == h->fifo_size) {
    torlib_int_lock_t l = torlib_int_lock();
    vtfifo_clear(h->tx_fifo);
    vtfifo_clear(h->rx_fifo);
    torlib_int_unlock(l);
    return VTSER_OK;
  }
  vtfifo_struct *tx = vtfifo_init(size, 0), *rx = vtfifo_init(size, 1);
  if (!tx || !rx) {
    vtfifo_free(tx);
    vtfifo_free(rx);
    return VTSER_NO_MEMORY;
  }
  /* Both pointers and the size change in one locked step, so the interrupt sees either the old
     pair or the new one. Bytes still in the old FIFOs are not carried over. */
  torlib_int_lock_t l = torlib_int_lock();
  vtfifo_struct *old_tx = h->tx_fifo, *old_rx = h->rx_fifo;
  h->tx_fifo = tx;
  h->rx_fifo = rx;
  h->fifo_size = size;
  torlib_int_unlock(l);
  /* Freed after the swap, when the interrupt can no longer pick up the old pointers through the
     handle. */
  vtfifo_free(old_tx);
  vtfifo_free(old_rx);
  return VTSER_OK;
}

/* Option 1 sets the UART clock; other options and a NULL value are accepted and ignored. Call it
   after vtser_init, which overwrites the clock on boards that have one in the table. */
int vtser_set(vtser_channel_struct *h, int option, const uint32_t *value) {
  if (!h) return VTSER_INVALID;
  if (option == 1 && value) h->uart_clock = *value;
  return VTSER_OK;
}

vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *h, vtser_handler_fn handler) {
  if (!h) return NULL;
  vtser_handler_fn previous = h->user_handler;
  /* The release order makes whatever the caller set up for the handler visible before the pointer
     itself. The previous handler is returned so that it can be put back later. */
  __atomic_store_n(&h->user_handler, handler, __ATOMIC_RELEASE);
  return previous;
}

int vtser_subint_enable(vtser_channel_struct *h, uint8_t mask) {
  if (!h) return VTSER_INVALID;
  torlib_int_lock_t l = torlib_int_lock();
  /* The mask is changed under the lock, because the read and the write back must not be split by
     the interrupt. */
  h->subint_enable |= mask;
  if (mask) {
    if (mask & VTSER_MASK_MODEM) h->interrupt_enable |= 0x08u;
    if (mask & VTSER_MASK_LINE) h->interrupt_enable |= 0x04u;
    /* Writes the whole stored mask, so the receive and transmit interrupts noted by vtser_config
       go live here too, even before vtser_enable. */
    vtser_io_ier_set(h, h->interrupt_enable);
  }
  torlib_int_unlock(l);
  return VTSER_OK;
}

/* Line-status causes stay enabled at the UART: they are still read and dropped. */
int vtser_subint_disable(vtser_channel_struct *h, uint8_t mask) {
  if (!h) return VTSER_INVALID;
  torlib_int_lock_t l = torlib_int_lock();
  h->subint_enable &= (uint8_t)~mask;
  if (mask & VTSER_MASK_MODEM) {
    /* Takes out the modem bit alone: a mask of 0x0F becomes 0x07 and the other interrupts keep
       running. */
    h->interrupt_enable &= ~0x08u;
    vtser_io_ier_set(h, h->interrupt_enable);
  }
  torlib_int_unlock(l);
  return VTSER_OK;
}

int vtser_free(vtser_channel_struct *h) {
  if (!h) return VTSER_E_HANDLE;
  /* Refuses to close while bytes wait in the transmit FIFO, so callers have to repeat the call
     until it no longer returns VTSER_BUSY. */
  if (vtfifo_in_count_get(h->tx_fifo) > 0) return VTSER_BUSY;
  vtser_disable(h);
  int index = slot_index(h);
  /* Handle and FIFOs stay allocated for the next vtser_init. Only vtser_handle_get treats the
     channel as closed; a pointer kept by a caller isn't invalidated. */
  if (index >= 0) vtser_is_used[index] = 0;
  return VTSER_OK;
}

uint32_t vtser_word2bytes(uint32_t value) { return value; }
uint32_t vtser_bytes2word(uint32_t value) { return value; }

/* Kind 4 reads the interrupt identification, 1 the line status and any other kind the modem
   status. It goes straight to the register, bypassing the latches that vtser_status_read looks at
   first, and on a 16550 the read itself can clear conditions. */
int vtser_io_status_read(vtser_channel_struct *h, int kind, uint32_t *value) {
  if (!h || column_of(h->board_type) < 0) return VTSER_INVALID;
  uint32_t v = uart_register(h, kind == 4 ? 2u : kind == 1 ? 5u : 6u);
  if (value) *value = v;
  return VTSER_OK;
}

/* Changes the UART only and not the stored mask, so the next vtser_enable or vtser_subint_enable
   replaces the value written here. */
int vtser_io_ier_set(vtser_channel_struct *h, uint32_t value) {
  if (!h) return VTSER_INVALID;
  ier_write(h, value);
  return VTSER_OK;
}
