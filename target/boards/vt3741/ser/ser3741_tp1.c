/* The CAN module's UARTs: serial start, configuration, data, control, status and the
 * serial error handler. Commands go on the UART's master/slave channel; the module answers
 * the status service on channel 6. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"
#include "ser3741.h"

/* Runs the two UARTs of a CAN module in each slot from the board's side. Payload bytes travel
   through rings in the module's DPM, while short commands on a per-channel queue tell the module
   to configure, send, reset or switch a channel. A handle from ser_tp1_init comes first, because
   that call starts the slot, builds the rings and registers the status service the other calls
   lean on. State lives in tables indexed by slot and UART, so handles carry only settings and last
   readings. Functions hand back 0 or a code; the start, configuration and registration wrappers
   pass a nonzero code to the error handler, which ends the program. */
#define DEBUG_INFO (can_tp1_debug_word & 1u)
#define STATUS_WAIT_S 1.0
#define FIFO_BASE 7296u

ser_tp1_fifo_struct *ser_tp1_fifo_list[16];
vtser_channel_struct *ser_tp1_channel_ptr[16][2];
uint8_t ser_tp1_channel_status[16][2];
/* The low byte of an entry is the register value and bits 8 to 15 are its sequence number;
   ser_tp1_subint_valid fills them and ser_tp1_status_read_fast reads them. */
uint32_t ser_tp1_subint_lsr_reg[16][2], ser_tp1_subint_msr_reg[16][2];
uint8_t ser_tp1_subint_lsr_status[16][2], ser_tp1_subint_msr_status[16][2];
ser_tp1_channel_ext ser_tp1_ext[16][2];
static uint8_t serial_started[16];

static void fifo_write(uint32_t context, uint32_t index, uint32_t value) { can3741_dpm_write(context, index, value); }
static uint32_t fifo_read(uint32_t context, uint32_t index) { return can3741_dpm_read(context, index); }

static ser_tp1_channel_ext *ext_of(const vtser_channel_struct *h) {
  return &ser_tp1_ext[VT3741_MODULE_SLOT(h->base_address)][h->channel & 1u];
}
static int slot_of(const vtser_channel_struct *h) { return CAN3741_SLOT(h->base_address); }
static vtmcom_set set_of(const vtser_channel_struct *h) { return can_tp1_task_list[slot_of(h)]; }

static void info(int slot, int number, const char *format) {
  if (!DEBUG_INFO) return;
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(slot, &variant, &ordinal);
  msg_info_printf(CAN_TP1_MSG_MODULE, number, format, variant, ordinal);
}

/* ---- error handler ---------------------------------------------------------------------- */

struct code_text {
  int code, number;
  const char *text;
};

/* The firmware's texts, kept as they are. */
static const struct code_text codes[] = {
    {1, 501, "TP%d_M%d Memory: Allocation error on master."},
    {2, 502, "TP%d_M%d Queue: Illegal communication queue."},
    {3, 503, "TP%d_M%d Index: Illegal function index."},
    {4, 504, "TP%d_M%d Queue: Master to slave overflow."},
    {7, 505, "TP%d_M%d Slave: Not responding."},
    {8, 506, "TP%d_M%d Slave: Memory allocation error."},
    {9, 507, "TP%d_M%d Slave: Slave to master overflow."},
    {508, 508, "TP%d_M%d Channel: Use range 0..1 !"},
    {509, 509, "TP%d_M%d Module: No serial interface available"},
    {601, 601, "TP%d_M%d serCh: The UART channel wasn't initialized."},
    {602, 602, "TP%d_M%d Baudrate: Use range 5..230400 Baud!"},
    {603, 603, "TP%d_M%d Databits: Use range 5..8 bits!"},
    {604, 604, "TP%d_M%d Stopbits: Illegal number (1-2 bits allowed)!"},
    {605, 605, "TP%d_M%d Parity: Illegal parity!"},
    {606, 606, "TP%d_M%d Trigger_level: Illegal UART trigger level!"},
    {607, 607, "TP%d_M%d Trigger_level: Illegal user trigger level!"},
    {608, 608, "TP%d_M%d Fifo_mode: Use range 0..63 bytes!"},
};

/* The message's format: the name (its % doubled), the slot and the code's text. */
static void compose(char *out, size_t size, const char *name, int slot, const char *text) {
  size_t n = 0;
  /* Stopping at n + 2 < size leaves room for a doubled percent sign plus the terminator. The %d
     pairs in the text stay unexpanded, since the message call fills them with variant and ordinal
     later. */
  for (const char *p = name ? name : ""; *p && n + 2 < size; ++p) {
    if (*p == '%') out[n++] = '%';
    out[n++] = *p;
  }
  snprintf(out + n, size - n, "(%d,..) %s", slot, text);
}

/* Code 0 is no error and returns at once. Any other code is printed, under its own number if the
   table lacks it, and then vt3741_exit(1) is called; callers still return a failure value in case
   that hook comes back. */
void ser_tp1_error_handler(int slot, int code, const char *function) {
  if (code == 0) return;
  const struct code_text *c = NULL;
  for (size_t k = 0; k < sizeof codes / sizeof codes[0] && !c; ++k)
    if (codes[k].code == code) c = &codes[k];
  static char format[CAN3741_MSG_TEXT];
  /* The format buffer is static and shared by all slots, so the lock is held from composing until
     the message is printed, and released before the exit hook runs. */
  const uint32_t l = vt3741_lock();
  if (c) {
    int variant = 0, ordinal = 0;
    can_tp1_module_numbers(slot, &variant, &ordinal);
    compose(format, sizeof format, function, slot, c->text);
    msg_error_printf(CAN_TP1_MSG_MODULE, c->number, format, variant, ordinal);
  } else {
    compose(format, sizeof format, function, slot, " Unknown error ! ");
    msg_error_printf(CAN_TP1_MSG_MODULE, code, "%s", format);
  }
  vt3741_unlock(l);
  vt3741_exit(1);
}

/* ---- start ------------------------------------------------------------------------------ */

int ser_tp1_communication_init_internal(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  can_tp1_communication_init(address, 0);
  if (!can_tp1_task_list[slot]) return 7;
  int rc =
      ser_tp1_fifo_init(&ser_tp1_fifo_list[slot], FIFO_BASE, 2, SER_TP1_RING, 2, 2, address, fifo_write, fifo_read);
  if (rc) return rc;
  rc = vtmcom_send(can_tp1_task_list[slot], 0, SER_TP1_CMD_START, 0, NULL);
  if (rc) return rc;
  /* The start is acknowledged once for the whole module, through the event cell of UART 0. */
  return ser_tp1_fifo_acknowledge_check(ser_tp1_fifo_list[slot], 0);
}

void ser_tp1_communication_init(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  const int rc = ser_tp1_communication_init_internal(address);
  /* The firmware's name, kept as it is. */
  if (rc) ser_tp1_error_handler(slot, rc, "ser_tp1_communcation_init");
  else info(slot, 501, "TP%d_M%d Communication Init: FIFO initialized.");
}

static void status_tables_reset(int slot) {
  for (int u = 0; u < 2; ++u) {
    /* Sequence 0xFF makes the first cell value with a sequence below 0x80 count as new, by the
       wrap rule in is_new. */
    ser_tp1_subint_lsr_reg[slot][u] = ser_tp1_subint_msr_reg[slot][u] = 0xFF00u;
    ser_tp1_subint_lsr_status[slot][u] = ser_tp1_subint_msr_status[slot][u] = 0;
  }
}

/* Returns the one handle of this slot and UART. A repeated call gives back the same handle with
   its settings intact and changes only the queue, which must be 0 to 6. Failures go to the error
   handler and yield NULL. */
vtser_channel_struct *ser_tp1_init(uint32_t address, uint32_t uart, uint32_t queue) {
  const int slot = CAN3741_SLOT(address);
  static const char name[] = "ser_tp1_init";
  if (vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + slot] & 4u) {
    ser_tp1_error_handler(slot, 509, name);
    return NULL;
  }
  if (uart > 1) {
    ser_tp1_error_handler(slot, 508, name);
    return NULL;
  }
  /* Both UARTs share one start per slot. Running it again for the second UART would zero the rings
     and indices the first may already be using. */
  if (!serial_started[slot]) {
    ser_tp1_communication_init(address);
    if (!ser_tp1_fifo_list[slot]) return NULL;
    serial_started[slot] = 1;
    status_tables_reset(slot);
  }
  vtser_channel_struct *h = ser_tp1_channel_ptr[slot][uart];
  if (h) {
    if (queue >= 7) {
      ser_tp1_error_handler(slot, 2, name);
      return NULL;
    }
    ser_tp1_ext[slot][uart].queue = queue;
    return h;
  }
  if (!(h = calloc(1, sizeof *h))) {
    ser_tp1_error_handler(slot, 1, name);
    return NULL;
  }
  if (queue >= 7) {
    free(h);
    ser_tp1_error_handler(slot, 2, name);
    return NULL;
  }
  h->base_address = address;
  h->channel = uart;
  h->uart_clock = SER_TP1_UART_CLOCK;
  h->fifo_size = SER_TP1_RING;
  /* Must precede the registration, which looks in this entry for an existing service block; the
     fresh value leaves that pointer null, so a new block is allocated. */
  ser_tp1_ext[slot][uart] = (ser_tp1_channel_ext){.slot = (uint32_t)slot, .queue = queue};
  if (!ser_tp1_service_register(h, SER_TP1_FN_STATUS)) {
    free(h);
    return NULL;
  }
  ser_tp1_channel_status[slot][uart] = 0;
  /* The handle is entered in the table only after the service registered, so a failed call leaves
     no pointer to freed memory there. */
  ser_tp1_channel_ptr[slot][uart] = h;
  info(slot, 502, "TP%d_M%d Init: Serial interface initialized.");
  return h;
}

/* ---- configuration ---------------------------------------------------------------------- */

uint32_t ser_tp1_divisor(uint32_t clock, uint32_t baud) { return ((clock / baud / 8u) + 1u) >> 1; }

/* All arguments are checked before the first field is stored, so a rejected setting leaves the
   handle as it was. If only the send fails, the handle already holds the new values although the
   module did not get them. */
int ser_tp1_config_internal(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                            uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger) {
  if (!h) return 601;
  if (baud < 5 || baud > 115200) return 602;
  if (data_bits < 5 || data_bits > 8) return 603;
  if (stop_bits > 1) return 604;
  if (parity > 4) return 605;
  if (uart_trigger > 3) return 606;
  if (user_trigger != -1 && (user_trigger < 1 || user_trigger > 63)) return 607;
  if (fifo_mode > 63) return 608;
  const uint32_t divisor = ser_tp1_divisor(h->uart_clock, baud);
  static const uint32_t levels[4] = {1, 4, 8, 14};
  h->fifo_mode = fifo_mode;
  /* The rate really obtained, worked back from the rounded divisor: at clock 1843200 a request for
     7000 gives divisor 16 and so 7200. */
  h->actual_baud = h->uart_clock / (16u * divisor);
  h->data_bits = data_bits;
  h->stop_bits = stop_bits;
  h->parity = parity;
  h->uart_trigger = uart_trigger;
  /* A user trigger of -1 means follow the UART's own level, so uart_trigger 2 stores 8 here. The
     module is still sent the -1, as 0xFFFF, not the resolved level. */
  h->user_trigger = user_trigger == -1 ? levels[uart_trigger] : (uint32_t)user_trigger;
  const uint32_t w[8] = {divisor,   data_bits, stop_bits, parity, uart_trigger, (uint32_t)user_trigger & 0xFFFFu,
                         fifo_mode, h->channel};
  return vtmcom_send(set_of(h), ext_of(h)->queue, SER_TP1_CMD_CONFIG, 8, w);
}

int ser_tp1_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                   uint32_t parity, uint32_t uart_trigger, int32_t user_trigger) {
  const int rc = ser_tp1_config_internal(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger);
  /* A null handle has no slot, so its error is reported against slot 0. */
  const int slot = h ? slot_of(h) : 0;
  if (rc) ser_tp1_error_handler(slot, rc, "ser_tp1_config");
  else info(slot, 503, "TP%d_M%d Init: Serial interface configured.");
  return rc;
}

/* ---- data ------------------------------------------------------------------------------- */

static ser_tp1_fifo_struct *fifos(const vtser_channel_struct *h) { return ser_tp1_fifo_list[slot_of(h)]; }

/* Queues what fits and reports the rest: with count 100 and space 40, 40 bytes go in, *written is
   40 and the result is 202. A send error outranks 202. With check set, a command queue with fewer
   than 3 free places gives 4 before any byte is stored. */
static int transmit(vtser_channel_struct *h, uint32_t count, const uint8_t *data, uint32_t *written, int check) {
  if (written) *written = 0;
  if (!h || !fifos(h)) return 601;
  /* Held from the space query to the command, so that another sender cannot take the space just
     measured or slip its bytes in between. */
  const uint32_t l = vt3741_lock();
  const uint32_t queue = ext_of(h)->queue;
  if (check && vtmcom_buffer_space(set_of(h)[queue]) < 3) {
    vt3741_unlock(l);
    return 4;
  }
  const uint32_t space = ser_tp1_fifo_transmit_space_get(fifos(h), (int)h->channel);
  const uint32_t n = count < space ? count : space;
  ser_tp1_fifo_write(fifos(h), (int)h->channel, n, data);
  const uint32_t w = h->channel;
  const int rc = vtmcom_send(set_of(h), queue, SER_TP1_CMD_TRANSMIT, 1, &w);
  vt3741_unlock(l);
  if (written) *written = n;
  return rc ? rc : n < count ? 202 : 0;
}

int ser_tp1_transmit(vtser_channel_struct *h, uint32_t count, const uint8_t *data, uint32_t *written) {
  return transmit(h, count, data, written, 0);
}
int ser_tp1_transmit_internal(vtser_channel_struct *h, uint32_t count, const uint8_t *data, uint32_t *written) {
  return transmit(h, count, data, written, 1);
}

/* Skips the space query to save DPM reads. The caller must know that count bytes fit, for example
   from ser_tp1_transmit_fifo_level, or entries the module has not read yet are overwritten. */
int ser_tp1_transmit_fast(vtser_channel_struct *h, uint32_t count, const uint8_t *data) {
  if (!h || !fifos(h)) return 601;
  ser_tp1_fifo_write(fifos(h), (int)h->channel, count, data);
  const uint32_t w = h->channel;
  return vtmcom_send(set_of(h), ext_of(h)->queue, SER_TP1_CMD_TRANSMIT, 1, &w);
}

/* A pending receive overflow takes the place of the result. */
static int overflow_check(vtser_channel_struct *h, int rc) {
  const uint32_t pending = ser_tp1_fifo_error_read(fifos(h), (int)h->channel);
  /* Only one event is cleared per call, the full ring first; if an overrun is pending too, the
     next receive reports it. The bytes and count already handed out stay valid beside 251 or 252. */
  if (pending & SER_TP1_EV_RX_FULL) {
    ser_tp1_fifo_error_clear(fifos(h), (int)h->channel, SER_TP1_EV_RX_FULL);
    return 251;
  }
  if (pending & SER_TP1_EV_RX_OVERRUN) {
    ser_tp1_fifo_error_clear(fifos(h), (int)h->channel, SER_TP1_EV_RX_OVERRUN);
    return 252;
  }
  return rc;
}

/* A negative max takes everything waiting, and a larger max is cut to that amount when check_level
   is set; an empty ring then gives 5. Without check_level exactly the asked number is read,
   whatever is waiting. */
static int receive(vtser_channel_struct *h, int32_t max, uint8_t *buffer, uint32_t *received, int use_term,
                   uint8_t term, int check_level) {
  if (received) *received = 0;
  if (!h || !fifos(h)) return 601;
  const int u = (int)h->channel;
  int rc = 0;
  /* The semaphore is used only when a fifo mode is configured. Once it is taken, each way out has
     to release it, including the empty case below, or the module stays locked out of the ring. */
  if (h->fifo_mode && ser_tp1_fifo_semaphore_set(fifos(h), u)) return overflow_check(h, 201);
  const uint32_t waiting = ser_tp1_fifo_receive_count_get(fifos(h), u);
  uint32_t n = max < 0 ? waiting : (uint32_t)max;
  if (check_level && n > waiting) n = waiting;
  if (check_level && waiting == 0) {
    if (h->fifo_mode) ser_tp1_fifo_semaphore_clear(fifos(h), u);
    return overflow_check(h, 5);
  }
  uint32_t got = n;
  /* The count includes the terminator when it was found; otherwise it is the full n. */
  if (use_term) got = ser_tp1_fifo_read_term(fifos(h), u, n, buffer, term);
  else ser_tp1_fifo_read(fifos(h), u, n, buffer);
  if (h->fifo_mode) rc = ser_tp1_fifo_semaphore_clear(fifos(h), u);
  if (received) *received = got;
  return overflow_check(h, rc);
}

int ser_tp1_receive(vtser_channel_struct *h, int32_t max, uint8_t *buffer, uint32_t *received) {
  return receive(h, max, buffer, received, 0, 0, 1);
}
int ser_tp1_receive_term(vtser_channel_struct *h, int32_t max, uint8_t *buffer, uint32_t *received, uint8_t term) {
  return receive(h, max, buffer, received, 1, term, 1);
}
/* The caller must first make sure that count bytes are waiting. Asking for more returns old ring
   contents and moves the read index past the module's write index. */
int ser_tp1_receive_fast(vtser_channel_struct *h, uint32_t count, uint8_t *buffer) {
  return receive(h, (int32_t)count, buffer, NULL, 0, 0, 0);
}

uint32_t ser_tp1_transmit_fifo_level(vtser_channel_struct *h) {
  return h && fifos(h) ? ser_tp1_fifo_transmit_count_get(fifos(h), (int)h->channel) : 0;
}
uint32_t ser_tp1_receive_fifo_level(vtser_channel_struct *h) {
  return h && fifos(h) ? ser_tp1_fifo_receive_count_get(fifos(h), (int)h->channel) : 0;
}

/* ---- control ------------------------------------------------------------------------------ */

static int uart_command(vtser_channel_struct *h, uint32_t cmd) {
  const uint32_t w = h->channel;
  return vtmcom_send(set_of(h), ext_of(h)->queue, cmd, 1, &w);
}

/* The status entry is 1 while the channel is disabled. A repeated call sends nothing, and the
   entry changes only after the command was accepted, so a failed call can be retried. */
int ser_tp1_disable(vtser_channel_struct *h) {
  if (!h) return 601;
  uint8_t *status = &ser_tp1_channel_status[slot_of(h)][h->channel & 1u];
  if (*status) return 0;
  const int rc = uart_command(h, SER_TP1_CMD_DISABLE);
  if (!rc) *status = 1;
  return rc;
}

int ser_tp1_enable(vtser_channel_struct *h) {
  if (!h) return 601;
  uint8_t *status = &ser_tp1_channel_status[slot_of(h)][h->channel & 1u];
  if (!*status) return 0;
  const int rc = uart_command(h, SER_TP1_CMD_ENABLE);
  if (!rc) *status = 0;
  return rc;
}

/* The channel is stopped before its ring is cleared, and stays disabled afterwards until
   ser_tp1_enable. Clearing has to come before the reset command, since it also zeroes the event
   cell that brings the acknowledgement. Each failure reported here is 7. */
int ser_tp1_fifo_reset(vtser_channel_struct *h) {
  if (!h || !fifos(h)) return 7;
  ser_tp1_disable(h);
  ser_tp1_fifo_clear(fifos(h), (int)h->channel);
  if (uart_command(h, SER_TP1_CMD_FIFO_RESET)) return 7;
  return ser_tp1_fifo_acknowledge_check(fifos(h), (int)h->channel);
}

/* ---- status --------------------------------------------------------------------------------- */

int ser_tp1_service_register_internal(vtser_channel_struct *h, uint32_t function) {
  if (!h) return 601;
  ser_tp1_channel_ext *e = ext_of(h);
  /* A second registration reuses the channel's existing block, so pointers already handed out
     remain usable. */
  ser_tp1_service_struct *s = e->service ? e->service : calloc(1, sizeof *s);
  if (!s) return 1;
  const int slot = slot_of(h);
  *s = (ser_tp1_service_struct){.slot = (uint32_t)slot, .queue = 6, .function = function, .entry_index = -1};
  const uint32_t w = h->channel;
  const int rc = vtmcom_register(can_tp1_task_list[slot], 6, &s->entry_index, function, 3, 0, 1, &w);
  if (rc) {
    /* Only a block allocated in this call may be freed; an earlier one is still referenced by the
       channel entry. */
    if (!e->service) free(s);
    return rc;
  }
  can_tp1_max_idx[slot][6] += 1;
  e->service = s;
  return 0;
}

ser_tp1_service_struct *ser_tp1_service_register(vtser_channel_struct *h, uint32_t function) {
  const int rc = ser_tp1_service_register_internal(h, function);
  const int slot = h ? slot_of(h) : 0;
  if (rc) {
    ser_tp1_error_handler(slot, rc, "ser_tp1_service_register");
    return NULL;
  }
  info(slot, 504, "TP%d_M%d Init: Service registered.");
  return ext_of(h)->service;
}

int ser_tp1_service_request(ser_tp1_service_struct *s) {
  if (!s) return 5;
  return vtmcom_execute(can_tp1_task_list[s->slot], 6, s->entry_index);
}

int ser_tp1_service_read(ser_tp1_service_struct *s) {
  if (!s) return 5;
  uint32_t w[8] = {0};
  const int rc = vtmcom_data_read_varlen(can_tp1_task_list[s->slot], 6, s->entry_index, w);
  /* Codes 0 and 6 both come with data, and 6 is still passed on to the caller. Any other code
     leaves the previous readings in place. */
  if (rc == 0 || rc == 6) {
    s->line_status = w[1] & 0xFFu;
    s->modem_status = w[2] & 0xFFu;
    s->int_id = w[0] & 0xFFu;
  }
  return rc;
}

/* Sends a request, then polls while the read returns 5, which means no answer yet. After one
   second it prints the error itself and returns 7, so unlike the error handler a silent module
   does not end the program here. */
int ser_tp1_status_read(vtser_channel_struct *h, uint32_t flags) {
  if (!h) return 601;
  ser_tp1_service_struct *s = ext_of(h)->service;
  int rc = ser_tp1_service_request(s);
  if (rc) return rc;
  /* Bounded: a module that never answers must not hang the caller. */
  const double start = vt3741_timebase_fltread();
  while ((rc = ser_tp1_service_read(s)) == 5) {
    if (vt3741_timebase_fltread() - start > STATUS_WAIT_S) {
      int variant = 0, ordinal = 0;
      can_tp1_module_numbers(slot_of(h), &variant, &ordinal);
      msg_error_printf(CAN_TP1_MSG_MODULE, 505, "ser_tp1_status_read(%d,..) TP%d_M%d Slave: Not responding.",
                       slot_of(h), variant, ordinal);
      return 7;
    }
  }
  if (flags & VTSER_STATUS_LINE) h->line_status = s->line_status;
  if (flags & VTSER_STATUS_MODEM) h->modem_status = s->modem_status;
  if (flags & VTSER_STATUS_IIR) h->int_id_status = s->int_id;
  return rc;
}

/* Takes the values last stored by ser_tp1_subint_valid without asking the module. Returns 1 if
   anything was copied; reading does not use the value up, so a repeat can return the same one. */
int ser_tp1_status_read_fast(vtser_channel_struct *h, uint32_t flags) {
  if (!h) return 0;
  const int slot = slot_of(h), u = (int)(h->channel & 1u);
  int copied = 0;
  if ((flags & VTSER_STATUS_LINE) && ser_tp1_subint_lsr_status[slot][u]) {
    h->line_status = ser_tp1_subint_lsr_reg[slot][u] & 0xFFu;
    copied = 1;
  }
  if ((flags & VTSER_STATUS_MODEM) && ser_tp1_subint_msr_status[slot][u]) {
    h->modem_status = ser_tp1_subint_msr_reg[slot][u] & 0xFFu;
    copied = 1;
  }
  return copied;
}

/* Reports one event per call in the order of the table, so callers repeat until 0. With a full
   ring and an acknowledgement pending, the results are 251, 250, 0. */
int ser_tp1_error_read(vtser_channel_struct *h) {
  if (!h || !fifos(h)) return 0;
  const uint32_t pending = ser_tp1_fifo_error_read(fifos(h), (int)h->channel);
  if (!pending) return 0;
  static const struct {
    uint32_t bit;
    int code;
  } order[] = {{SER_TP1_EV_RX_FULL, 251},
               {SER_TP1_EV_RX_OVERRUN, 252},
               {SER_TP1_EV_ACK, 250},
               {SER_TP1_EV_SLAVE_MEMORY, 8},
               {SER_TP1_EV_SLAVE_OVERFLOW, 9}};
  for (size_t k = 0; k < sizeof order / sizeof order[0]; ++k)
    if (pending & order[k].bit) {
      ser_tp1_fifo_error_clear(fifos(h), (int)h->channel, order[k].bit);
      return order[k].code;
    }
  /* Bits outside the table are cleared together, or they would be reported as 253 for ever. */
  ser_tp1_fifo_error_clear(fifos(h), (int)h->channel, pending);
  return 253;
}

static int subint_mask(vtser_channel_struct *h, uint32_t mask, uint32_t cmd) {
  if (!h) return 601;
  if (mask < 1 || mask > 15) return 203;
  const uint32_t w[2] = {h->channel, mask};
  return vtmcom_send(set_of(h), ext_of(h)->queue, cmd, 2, w);
}
int ser_tp1_subint_enable(vtser_channel_struct *h, uint32_t mask) {
  return subint_mask(h, mask, SER_TP1_CMD_SUBINT_ON);
}
int ser_tp1_subint_disable(vtser_channel_struct *h, uint32_t mask) {
  return subint_mask(h, mask, SER_TP1_CMD_SUBINT_OFF);
}

ser_tp1_subint_handler_fn ser_tp1_subint_handler_install(uint32_t address, ser_tp1_subint_handler_fn handler) {
  const int slot = CAN3741_SLOT(address);
  ser_tp1_subint_handler_fn old = ser_tp1_subint_handler[slot];
  /* A null handler installs the dummy, so the entry can be called without a test. The previous
     handler is returned for restoring. */
  ser_tp1_subint_handler[slot] = handler ? handler : ser_tp1_callback_dummy_fcn;
  info(slot, 505, "TP%d_M%d Init: Sub-interrupt handler installed.");
  return old;
}

/* A status cell's value is new when its sequence byte moved on, also across the wrap. */
static int is_new(uint32_t last, uint32_t value) {
  const uint32_t a = (last >> 8) & 0xFFu, b = (value >> 8) & 0xFFu;
  /* Sequence 5 to 6 is new and 5 to 5 is not; 0xFF to 0x00 is new through the second test, while a
     step back from 6 to 5 is ignored. */
  return b > a || (a >= 0x80u && b < 0x80u);
}

/* Numbers 16 and 19 are line and modem status of UART 0, 20 and 23 those of UART 1. Other numbers
   are let through with 1; for these four, 1 means the cell held a new value, now stored, and 0 a
   repeat or a slot without rings. */
int ser_tp1_subint_valid(uint32_t address, int number) {
  const int slot = CAN3741_SLOT(address);
  const int line = number == 16 || number == 20, modem = number == 19 || number == 23;
  if (!line && !modem) return 1;
  const int u = number >= 20;
  ser_tp1_fifo_struct *l = ser_tp1_fifo_list[slot];
  if (!l) return 0;
  const uint32_t cell = l[u].cell[line ? 8 : 7];
  const uint32_t v = can3741_dpm_stable(address, cell);
  uint32_t *table = line ? &ser_tp1_subint_lsr_reg[slot][u] : &ser_tp1_subint_msr_reg[slot][u];
  uint8_t *status = line ? &ser_tp1_subint_lsr_status[slot][u] : &ser_tp1_subint_msr_status[slot][u];
  if (!is_new(*table, v)) {
    *status = 0;
    return 0;
  }
  *table = v;
  *status = 1;
  vtser_channel_struct *h = ser_tp1_channel_ptr[slot][u];
  if (h) {
    if (line) h->latched_lsr = (uint8_t)v;
    else h->latched_msr = (uint8_t)v;
  }
  return 1;
}

/* Returns the slot to its state before the first ser_tp1_init, which will then start the module
   again and create new handles. Old handles find no rings, so transmit and receive calls on them
   give 601. */
void ser_tp1_slot_forget(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  serial_started[slot] = 0;
  free(ser_tp1_fifo_list[slot]);
  ser_tp1_fifo_list[slot] = NULL;
  for (int u = 0; u < 2; ++u) {
    ser_tp1_channel_ptr[slot][u] = NULL; /* the handles stay with their callers */
    ser_tp1_ext[slot][u] = (ser_tp1_channel_ext){0};
    ser_tp1_channel_status[slot][u] = 0;
    vtser_lookup_table[slot * 4 + u] = NULL;
    vtser_is_used[slot * 4 + u] = 0;
  }
  status_tables_reset(slot);
}
