/* The generic serial interface on the unit: its only UARTs are the CAN module's, so every
 * operation that touches a UART goes to the module's serial operations; the module's
 * line switches to a dispatcher that delivers the UARTs' sub-interrupts to the handles. */
#include <stdio.h>
#include <stdlib.h>

#include "can3741_priv.h"
#include "ser3741.h"

#define VTSER_MSG_MODULE 29
#define STATUS_WAIT_S 1.0

/* Indexed by index_of. An entry stays in place once its handle exists, even after vtser_free, so
   the dispatcher can look handles up without meeting a freed one. */
vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
/* Set by vtser_init and cleared by vtser_free. It tells an opened handle from one that merely
   exists, which the lookup table alone cannot do. */
volatile uint8_t vtser_is_used[VTSER_CHANNELS];
/* Rows: channels, autoflow, transceiver modes 0, 2, 4, 6, mark/space parity, UART clock;
 * column 0 is the CAN module's pair of UARTs. */
const int32_t vtser_board_descr[8][9] = {{2}, {0}, {1}, {0}, {0}, {1}, {1}, {SER_TP1_UART_CLOCK}};

/* Per sub-interrupt number: UART, kind passed to the handler, kind mask. */
const int ser_tp1_channel_remapping[32] = {[16] = 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
/* Entries after [16] follow on from it: number 21 is UART 1, kind 0 (receive). The kind -1 is also
   what a handler gets at the end of a pass, so it must stay distinct from the real kinds 0 to 3. */
const int ser_tp1_subint_remapping[32] = {[0 ... 15] = -1, [16] = 2, 0, 1, 3, 2, 0, 1, 3, [24 ... 31] = -1};
/* The mask is 1 shifted by the kind, so kind 2 (line) has mask 4. These are the bits kept in
   subint_enable, not the firmware's own, which firmware_mask produces. */
const int ser_tp1_subint2mask[32] = {[16] = 4, 1, 2, 8, 4, 1, 2, 8};

/* A slot takes four entries although its module uses the first two: slot 2, UART 1 is entry 9. The
   dispatcher and ser_tp1_init_internal compute the same slot * 4 themselves, so the stride must
   change in all of them together. */
static int index_of(uint32_t address, uint32_t uart) { return (int)VT3741_MODULE_SLOT(address) * 4 + (int)uart; }

/* Stands in when no handler is installed or the channel is disabled. The dispatcher calls
   user_handler without a null test, so the field must always hold a function. */
void vtser_tp1_dummy_fcn(vtser_channel_struct *h, int kind) { (void)h, (void)kind; }

/* Reports and does not return, which is why callers use the handle straight after a check without
   a return of their own. Codes missing from the table, such as 4 or 508, are printed as a bare
   number. */
void vtser_message_wrapper(uint32_t value, int channel, int code, const char *function) {
  static const struct {
    int code;
    const char *text;
  } texts[] = {
      {100, "Illegal board."},
      {601, "The UART channel wasn't initialized."},
      {602, "Illegal baudrate."},
      {603, "Illegal number of data bits."},
      {604, "Illegal number of stop bits."},
      {605, "Illegal parity."},
      {606, "Illegal UART trigger level."},
      {607, "Illegal user trigger level."},
      {608, "Illegal FIFO mode."},
      {609, "Transceiver mode not supported."},
      {610, "Illegal option."},
      {611, "Autoflow not supported."},
      {612, "FIFO size too small."},
  };
  const char *text = NULL;
  for (size_t k = 0; k < sizeof texts / sizeof texts[0] && !text; ++k)
    if (texts[k].code == code) text = texts[k].text;
  /* Code 1, the failed allocation, is reported as number 501; other codes keep their own number. */
  const int number = code == 1 ? 501 : code;
  if (code == 1) text = "Memory allocation error.";
  if (text)
    msg_error_printf(VTSER_MSG_MODULE, number, "%s(0x%X,%d): %s", function ? function : "", (unsigned)value, channel,
                     text);
  else
    msg_error_printf(VTSER_MSG_MODULE, number, "%s(0x%X,%d): %d", function ? function : "", (unsigned)value, channel,
                     code);
  vt3741_exit(1);
  abort(); /* callers never go on with a bad handle, whatever an exit hook does */
}

vtser_channel_struct *vtser_tp1_serial_init(uint32_t address, uint32_t uart) {
  vtser_channel_struct *h = calloc(1, sizeof *h);
  if (!h) return NULL;
  const int slot = CAN3741_SLOT(address);
  h->base_address = address;
  h->channel = uart;
  h->uart_clock = SER_TP1_UART_CLOCK;
  h->user_handler = vtser_tp1_dummy_fcn;
  /* The assignment zeroes the rest of the entry too, a parked handler and the service pointer
     included, so it has to stand before the service is registered. */
  ser_tp1_ext[slot][uart] = (ser_tp1_channel_ext){.slot = (uint32_t)slot, .queue = 3};
  /* The handle enters the two tables only after the registration has succeeded, so a failure can
     free it with no pointer to it left there. */
  if (ser_tp1_service_register_internal(h, SER_TP1_FN_STATUS)) {
    free(h);
    return NULL;
  }
  vtser_lookup_table[index_of(address, uart)] = h;
  ser_tp1_channel_ptr[slot][uart] = h;
  return h;
}

/* Returns a code and leaves the reporting to the caller: 508 for the UART, 612 for the size, 1
   when no handle could be made, or whatever the module's start returned. */
int ser_tp1_init_internal(uint32_t address, uint32_t uart, uint32_t fifo_size) {
  const int slot = CAN3741_SLOT(address);
  if (uart > 1) return 508;
  if (fifo_size != SER_TP1_RING) return 612;
  /* The module is started, and its interrupt line switched over, only while neither UART has a
     handle. Opening the second UART therefore leaves the first one's status sequence and the
     installed vector alone. */
  if (!vtser_lookup_table[slot * 4] && !vtser_lookup_table[slot * 4 + 1]) {
    const int rc = ser_tp1_communication_init_internal(address);
    if (rc) return rc;
    for (int u = 0; u < 2; ++u) {
      /* With 0xFF as the last sequence byte, the first status the module writes, with a sequence
         byte below 0x80, counts as new in ser_tp1_subint_valid. */
      ser_tp1_subint_lsr_reg[slot][u] = ser_tp1_subint_msr_reg[slot][u] = 0xFF00u;
      ser_tp1_subint_lsr_status[slot][u] = ser_tp1_subint_msr_status[slot][u] = 0;
    }
    const unsigned line = vt3741_module_descriptor_table[slot];
    /* The line stays off while the vector is exchanged, so no interrupt is taken halfway through
       the change. */
    vt3741_disable_hardware_int(line);
    vt3741_set_interrupt_vector(line, can_tp1_int_handler_vtser, 1);
    vt3741_enable_hardware_int(line);
  }
  vtser_channel_struct *h = vtser_lookup_table[index_of(address, uart)];
  if (h) {
    /* The unit's handles keep their bytes in the module: they never get software FIFOs. */
    h->tx_fifo = h->rx_fifo = NULL;
  } else if (!(h = vtser_tp1_serial_init(address, uart))) {
    return 1;
  }
  h->fifo_size = SER_TP1_RING;
  ser_tp1_channel_status[slot][uart] = 0;
  if (can_tp1_debug_word & 1u) {
    int variant = 0, ordinal = 0;
    can_tp1_module_numbers(slot, &variant, &ordinal);
    msg_info_printf(CAN_TP1_MSG_MODULE, 502, "TP%d_M%d Init: Serial interface initialized.", variant, ordinal);
  }
  return 0;
}

vtser_channel_struct *vtser_init(uint32_t address, uint32_t uart, uint32_t fifo_size) {
  const int slot = CAN3741_SLOT(address);
  /* A negative UART arrives as a large number: refused as any other out of range. */
  if (uart >= (uint32_t)vtser_board_descr[0][0]) vtser_message_wrapper((uint32_t)slot, (int)uart, 508, "vtser_init");
  /* A larger size is accepted, but the handle still gets the module's ring: a request for 128 ends
     with a fifo_size of 64. */
  if (fifo_size < SER_TP1_RING) vtser_message_wrapper((uint32_t)slot, (int)uart, 612, "vtser_init");
  const int index = index_of(address, uart);
  /* A handle left over from an earlier open is taken again without another module start. Its user
     handler stays parked after a vtser_free until vtser_config enables the channel. */
  if (!vtser_lookup_table[index]) {
    const int rc = ser_tp1_init_internal(address, uart, SER_TP1_RING);
    if (rc) vtser_message_wrapper((uint32_t)slot, (int)uart, rc, "vtser_init");
  }
  vtser_channel_struct *h = vtser_lookup_table[index];
  vtser_is_used[index] = 1;
  h->descr_column = 0;
  h->channel = uart;
  h->board_type = 0;
  h->uart_clock = (uint32_t)vtser_board_descr[7][0];
  h->pending_subint = 0;
  return h;
}

/* Gives NULL for a channel that was freed, although its handle is still in the lookup table. */
vtser_channel_struct *vtser_handle_get(uint32_t address, uint32_t uart) {
  if (uart > 1) return NULL;
  const int index = index_of(address, uart);
  return vtser_is_used[index] ? vtser_lookup_table[index] : NULL;
}

/* Checks that fail do not return, so the steps below rely on valid values. The order matters: the
   trigger and FIFO limits are checked first, then the rings are reset, the module configured and
   the channel enabled last. */
int vtser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                 uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode) {
  static const char name[] = "vtser_config";
  if (!h) vtser_message_wrapper(0, 0, 601, name);
  const uint32_t slot = VT3741_MODULE_SLOT(h->base_address);
  const int u = (int)h->channel, col = h->descr_column;
  if (data_bits < 5 || data_bits > 8) vtser_message_wrapper(slot, u, 603, name);
  if (stop_bits > 1) vtser_message_wrapper(slot, u, 604, name);
  const int trigger_ok = uart_trigger <= 3;
  /* The trigger is judged before the parity, so parity 5 with trigger 4 is reported as 606 and not
     as 605. Parity 3 and 4, mark and space, also need the board's support. */
  if (!trigger_ok || parity > 4 || (parity >= 3 && !vtser_board_descr[6][col]))
    vtser_message_wrapper(slot, u, trigger_ok ? 605 : 606, name);
  if ((mode & 1u) && !vtser_board_descr[1][col]) vtser_message_wrapper(slot, u, 611, name);
  if (!vtser_board_descr[2 + ((mode & 0xEu) >> 1)][col]) vtser_message_wrapper(slot, u, 609, name);
  h->mode = mode;
  static const uint32_t levels[4] = {1, 4, 8, 14};
  /* Valid levels run from 0 to fifo_size - 1, thus 63 for a ring of 64, with -1 asking for the
     level that belongs to the UART trigger: trigger 2 gives 8. */
  if (user_trigger != -1 && (user_trigger < 0 || (uint32_t)user_trigger > h->fifo_size - 1))
    vtser_message_wrapper(slot, u, 607, name);
  h->user_trigger = user_trigger == -1 ? levels[uart_trigger] : (uint32_t)user_trigger;
  if (fifo_mode > h->fifo_size - 1) vtser_message_wrapper(slot, u, 608, name);
  h->fifo_mode = fifo_mode;
  if (vtser_fifo_reset(h)) vtser_message_wrapper(slot, u, 4, name);
  /* ser_tp1_config_internal sets user_trigger from its own argument and refuses 0 with 607. A
     level of 0 is therefore passed as 63 and the wanted level put back afterwards. */
  const uint32_t level = h->user_trigger;
  int rc = ser_tp1_config_internal(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger,
                                   user_trigger == 0 ? 63 : user_trigger);
  /* A user trigger of 0 keeps the level 0, which holds receive sub-interrupts back. */
  h->user_trigger = level;
  if (rc) vtser_message_wrapper(slot, u, rc, name);
  if ((rc = vtser_enable(h))) vtser_message_wrapper(slot, u, rc, name);
  return 0;
}

/* Brings back the handler that vtser_disable parked and then clears the parking place, so a
   further call leaves the current handler alone. */
int vtser_enable(vtser_channel_struct *h) {
  if (!h) return 4;
  ser_tp1_channel_ext *e = &ser_tp1_ext[VT3741_MODULE_SLOT(h->base_address)][h->channel & 1u];
  if (e->parked) {
    h->user_handler = e->parked;
    e->parked = NULL;
  }
  return ser_tp1_enable(h);
}

/* Parks the handler before the module is told. Calling it twice is harmless to the parked handler:
   the second call finds the dummy installed and does not park that over the real one. */
int vtser_disable(vtser_channel_struct *h) {
  if (!h) return 4;
  ser_tp1_channel_ext *e = &ser_tp1_ext[VT3741_MODULE_SLOT(h->base_address)][h->channel & 1u];
  if (h->user_handler != vtser_tp1_dummy_fcn) {
    e->parked = h->user_handler;
    h->user_handler = vtser_tp1_dummy_fcn;
  }
  return ser_tp1_disable(h);
}

/* Result 202 means that not all bytes fitted. The caller then goes on from *written, as 150 bytes
   for an empty ring need more than one call. */
int vtser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {
  if (!h) return 4;
  const int rc = ser_tp1_transmit_internal(h, count, bytes, written);
  return rc == 4 ? 4 : rc == 202 ? 202 : 0;
}

/* The caller's view has four results: 5 for nothing waiting, 4 for a semaphore problem, 202 for a
   reported overflow, where the bytes read still count, and 0 for the rest. */
static int receive_result(int rc) {
  switch (rc) {
    case 5: return 5;
    case 200: /* the semaphore was not ours to release: the bytes may be torn */
    case 201: return 4;
    case 251:
    case 252: return 202;
    default: return 0;
  }
}

int vtser_receive(vtser_channel_struct *h, uint32_t count, void *buffer, uint32_t *received) {
  if (!h) return 4;
  return receive_result(ser_tp1_receive(h, (int32_t)count, buffer, received));
}

int vtser_receive_term(vtser_channel_struct *h, uint32_t count, void *buffer, uint32_t *received, uint8_t terminator) {
  if (!h) return 4;
  return receive_result(ser_tp1_receive_term(h, (int32_t)count, buffer, received, terminator));
}

int vtser_fifo_reset(vtser_channel_struct *h) {
  if (!h) return 4;
  const int rc = ser_tp1_fifo_reset(h);
  return rc == 4 || rc == 7 ? 4 : 0;
}

/* Refuses with 6 while bytes wait to be sent, leaving the channel open and enabled. Otherwise the
   channel is disabled and marked unused, but its memory is kept for the dispatcher's table and the
   next vtser_init. */
int vtser_free(vtser_channel_struct *h) {
  if (!h) return 601;
  if (ser_tp1_transmit_fifo_level(h)) return 6;
  vtser_disable(h);
  vtser_is_used[index_of(h->base_address, h->channel)] = 0;
  return 0;
}

uint32_t vtser_transmit_fifo_level(vtser_channel_struct *h) { return ser_tp1_transmit_fifo_level(h); }
uint32_t vtser_receive_fifo_level(vtser_channel_struct *h) { return ser_tp1_receive_fifo_level(h); }

int vtser_io_status_read(vtser_channel_struct *h, int kind, uint32_t *value) {
  if (!h) return 4;
  ser_tp1_service_struct *s = ser_tp1_ext[VT3741_MODULE_SLOT(h->base_address)][h->channel & 1u].service;
  if (ser_tp1_service_request(s)) return 4;
  const double start = vt3741_timebase_fltread();
  /* Result 5 means that the answer has not come yet; any other result ends the wait. The time is
     looked at only after an unsuccessful read, so an answer that is already there is taken at
     once. */
  while (ser_tp1_service_read(s) == 5)
    if (vt3741_timebase_fltread() - start > STATUS_WAIT_S) return 4; /* no answer: reported, not waited for */
  uint32_t v = 0;
  /* One value is returned per call. With several bits in kind, line status goes before modem
     status and that before the interrupt identification, and only the chosen field of the handle
     is refreshed. */
  if (kind & VTSER_STATUS_LINE) v = h->line_status = s->line_status;
  else if (kind & VTSER_STATUS_MODEM) v = h->modem_status = s->modem_status;
  else if (kind & VTSER_STATUS_IIR) v = h->int_id_status = s->int_id;
  if (value) *value = v;
  return 0;
}

int vtser_io_ier_set(vtser_channel_struct *h, uint32_t value) {
  (void)h, (void)value;
  return 0;
}

/* NULL removes a handler by installing the dummy, so the field never becomes null. The returned
   previous handler may be that dummy. */
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *h, vtser_handler_fn handler) {
  if (!h) return NULL;
  vtser_handler_fn old = h->user_handler;
  h->user_handler = handler ? handler : vtser_tp1_dummy_fcn;
  return old;
}

/* Kind masks onto the firmware's mask bits: receive 2, transmit 4, line 1, modem 8. */
static uint32_t firmware_mask(uint8_t kinds) {
  /* The two sides number the kinds differently: receive and transmit, 1 | 2 = 3 here, become 2 | 4
     = 6 for the firmware, and only modem has the same bit on both. */
  return (kinds & 1u ? 2u : 0u) | (kinds & 2u ? 4u : 0u) | (kinds & 4u ? 1u : 0u) | (kinds & 8u ? 8u : 0u);
}

int vtser_subint_enable(vtser_channel_struct *h, uint8_t mask) {
  if (!h) return 4;
  /* Recorded before the firmware is told, because the dispatcher drops kinds missing from
     subint_enable and the first sub-interrupt may arrive before the call returns. */
  h->subint_enable |= mask;
  return ser_tp1_subint_enable(h, firmware_mask(mask)) ? 4 : 0;
}

int vtser_subint_disable(vtser_channel_struct *h, uint8_t mask) {
  if (!h) return 4;
  /* Cleared first, so the dispatcher stops delivering these kinds even if the module still raises
     one. */
  h->subint_enable &= (uint8_t)~mask;
  return ser_tp1_subint_disable(h, firmware_mask(mask)) ? 4 : 0;
}

/* The engine's RS-232 library's limits on this unit (no board) are its own, in the unit's
 * vtzprrs232_board.h. */

/* ---- the serial-aware dispatcher -------------------------------------------------------------- */

void can_tp1_int_handler_vtser(void) {
  const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)vt3741_last_int_vector);
  if (!d) return;
  const uint32_t address = d->module_address;
  const int slot = CAN3741_SLOT(address);
  can_tp1_subint_acknowledge(address);
  int can_called = 0, previous = -1;
  vtser_channel_struct *last = NULL;
  for (;;) {
    /* Sub-interrupts are fetched until a negative number says that none is left, so one interrupt
       can serve several of them for both UARTs and the CAN side. */
    const int k = can_tp1_subint_get(address);
    if (k < 0) break;
    /* The buffer warning has its own handler and does not set can_called, so on its own it causes
       no closing call to the CAN handler. */
    if (k == 15) {
      can_tp1_bufferwarn_handler(address);
    } else if (k >= 16 && k <= 31) {
      /* A status number whose cell holds no new sequence byte is skipped before previous is
         updated, so it can neither reach a handler nor end UART 0's pass. */
      if (!ser_tp1_subint_valid(address, k)) continue;
      vtser_channel_struct *h0 = vtser_lookup_table[slot * 4];
      /* UART 0's pass ends before UART 1's starts. */
      if (previous >= 16 && previous <= 19 && k >= 20 && last && h0) last->user_handler(h0, -1);
      previous = k;
      vtser_channel_struct *h = vtser_lookup_table[slot * 4 + ser_tp1_channel_remapping[k]];
      if (!h) continue;
      h->pending_subint = (int8_t)ser_tp1_subint2mask[k];
      /* Delivery needs the kind enabled on the handle and, for receive (mask 1), a user trigger
         other than 0. With trigger 0 the bytes stay in the ring to be polled for. */
      if ((h->pending_subint & h->subint_enable) && (ser_tp1_subint2mask[k] != 1 || h->user_trigger != 0)) {
        h->user_handler(h, ser_tp1_subint_remapping[k]);
        h->pending_subint = 0;
        /* Only a handle whose handler really ran is remembered. For numbers 17 and 21, both
           delivered, UART 0 gets kind 0 and then -1, UART 1 gets kind 0, and the call after the
           loop gives UART 1 its -1. */
        last = h;
      }
    } else {
      can_tp1_subint_handler_table[slot](address, k);
      can_called = 1;
    }
  }
  /* The closing -1 goes to the CAN handler only if it was called in this pass, and once however
     many numbers it received. */
  if (can_called) can_tp1_subint_handler_table[slot](address, -1);
  if (last) last->user_handler(last, -1);
}
