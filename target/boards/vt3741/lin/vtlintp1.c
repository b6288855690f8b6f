/* The CAN module's LIN board: start, the four board operations over master/slave channels,
 * the interrupt queues, time base and byte-order helpers. */
#include "vtlin3741.h"

#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"
#include "vtser.h"

/* Runs the LIN side of the CAN module over two sets of message channels: the module's shared set,
   whose channels 4 and 5 carry data, and a set of its own for interrupts. vtlin_tp1_board_ptr_get
   starts the firmware once per slot, installs the board operations and reserves the low entry
   numbers; after that, callers go through those operations with byte buffers that are packed two
   bytes to a word. The interrupt set stays idle until vtlin_tp1_board_interrupt_queue_init picks
   one of its two queues. */
#define LIN_MSG_MODULE 28
#define LIN_DATA_QUEUE 4u
#define CAN_NUMBERS_FROM 15u
#define INT_NUMBERS_FROM 2048u
#define MAX_WORDS 256

static uint8_t lin_started[16];

static vtlin_tp1_board_struct *tp1(vtlin_board_struct *b) { return (vtlin_tp1_board_struct *)b; }

/* Rounds up to whole 16-bit words: 5 bytes give 1 + 2 = 3 words. */
int32_t vtlin_tp1_board_convert_size(int32_t bytes) { return (bytes & 1) + bytes / 2; }

void vtlin_tp1_pack(const uint8_t *bytes, int32_t count, uint32_t *words) {
  /* The first byte of a pair goes to the high half and an odd count is padded with zero, so the
     bytes 12 34 56 (hex) become 0x1234 and 0x5600. */
  for (int32_t k = 0; k < vtlin_tp1_board_convert_size(count); ++k)
    words[k] = (uint32_t)bytes[2 * k] << 8 | (2 * k + 1 < count ? bytes[2 * k + 1] : 0u);
}

static int send_words(vtmcom_set set, uint32_t channel, int32_t command, int32_t length, const void *data) {
  /* Keeps the packed words inside the stack array below: 512 bytes fill its 256 words exactly. */
  if (length < 0 || length > 2 * MAX_WORDS) return VTLIN_INTERNAL;
  uint32_t words[MAX_WORDS];
  vtlin_tp1_pack(data, length, words);
  const int rc =
      vtmcom_var_send(set, channel, (uint32_t)command, (uint32_t)vtlin_tp1_board_convert_size(length), words);
  /* Only result 4 keeps a meaning of its own for the caller; the other non-zero results merge into
     one internal error. */
  return rc == 0 ? 0 : rc == 4 ? VTLIN_OVERLOAD : VTLIN_INTERNAL;
}

int vtlin_tp1_board_cmd_write_data_queue(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length,
                                         const void *data) {
  if (channel < 0 || channel > 1) return VTLIN_INTERNAL;
  return send_words(tp1(board)->can_set, LIN_DATA_QUEUE + (uint32_t)channel, command, length, data);
}

int vtlin_tp1_board_cmd_write_interrupt_queue(vtlin_board_struct *board, int32_t channel, int32_t command,
                                              int32_t length, const void *data) {
  vtlin_tp1_board_struct *b = tp1(board);
  (void)channel;
  /* Queue 2 marks that none is selected. It must not reach the send as a channel number, since the
     interrupt set has only channels 0 and 1. */
  if (b->queue == 2) return VTLIN_INTERNAL;
  const int rc = send_words(b->int_set, (uint32_t)b->queue, command, length, data);
  if (rc) return rc;
  /* The message is queued first and the module interrupted afterwards, so that the entry is
     already there when the interrupt arrives. */
  const uint32_t l = vt3741_lock();
  vtsint_interrupt(can_tp1_sender[CAN3741_SLOT(b->address)], 1);
  vt3741_unlock(l);
  return 0;
}

int vtlin_tp1_board_cmd_write(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length,
                              const void *data) {
  /* The command alone picks the path; on the interrupt path the channel argument is ignored in
     favour of the selected queue. */
  if (command == VTLIN_TP1_CMD_INTERRUPT)
    return vtlin_tp1_board_cmd_write_interrupt_queue(board, channel, command, length, data);
  return vtlin_tp1_board_cmd_write_data_queue(board, channel, command, length, data);
}

/* A reply word carries its first byte in the low half. */
int vtlin_tp1_board_cmd_read(vtlin_board_struct *board, int32_t ignored, int32_t capacity, int32_t *command,
                             int32_t *length, void *buffer) {
  (void)ignored;
  vtlin_tp1_board_struct *b = tp1(board);
  uint32_t words[MAX_WORDS] = {0};
  /* Clamps the capacity to 0..512 bytes, then rounds up to words: room for 5 bytes asks for 3
     words. */
  const uint32_t room = (uint32_t)((capacity < 0 ? 0 : capacity > 2 * MAX_WORDS ? 2 * MAX_WORDS : capacity) + 1) / 2;
  int32_t entry = -1;
  uint32_t got = 0;
  int rc = vtmcom_get_entry_counted(b->can_set, LIN_DATA_QUEUE, room, words, &entry, &got);
  /* Channel 5 is asked only when channel 4 has nothing, so replies waiting on channel 4 go first. */
  if (rc == 5) rc = vtmcom_get_entry_counted(b->can_set, LIN_DATA_QUEUE + 1, room, words, &entry, &got);
  /* Stored before the result is checked, so the caller's command is overwritten on the error
     returns too, while the length is written only on success. */
  if (command) *command = (int16_t)entry;
  if (rc == 5) return VTLIN_NO_DATA;
  if (rc) return VTLIN_INTERNAL;
  uint8_t *out = buffer;
  /* The bytes the entry held, as far as the caller has room: never more than was read. */
  const int32_t n = (int32_t)(2 * got < (uint32_t)capacity ? 2 * got : (uint32_t)capacity);
  /* Even bytes come from the low half and odd ones from the high half, the reverse of
     vtlin_tp1_pack: the word 0x3412 yields 0x12, then 0x34. */
  for (int32_t k = 0; k < n; ++k) out[k] = (uint8_t)(words[k / 2] >> (k % 2 ? 8 : 0));
  if (length) *length = n;
  return 0;
}

int vtlin_tp1_board_interrupt_read(vtlin_board_struct *board, uint16_t *command) {
  vtlin_tp1_board_struct *b = tp1(board);
  if (b->queue == 2) return VTLIN_NO_DATA;
  /* Sized like the interrupt entries that numbers_from makes. The words read are dropped, as the
     entry number is the whole message. */
  uint32_t words[4];
  int32_t entry = -1;
  const int rc = vtmcom_get_entry_varlen(b->int_set, (uint32_t)b->queue, 4, words, &entry);
  if (rc == 5) return VTLIN_NO_DATA;
  if (rc) return VTLIN_INTERNAL;
  if (command) *command = (uint16_t)entry;
  return 0;
}

int vtlin_tp1_board_is_ready(vtlin_board_struct *board) {
  vtlin_tp1_board_struct *b = tp1(board);
  /* Both data channels must report a space of exactly 255; a lower value on either one means not
     ready. */
  return vtmcom_buffer_space(b->can_set[LIN_DATA_QUEUE]) == 255u &&
         vtmcom_buffer_space(b->can_set[LIN_DATA_QUEUE + 1]) == 255u;
}

void vtlin_tp1_board_interrupt_queue_init(vtlin_board_struct *board, int queue) {
  vtlin_tp1_board_struct *b = tp1(board);
  /* The first selection holds: later calls return here without changing the queue or the control
     register. */
  if (b->queue != 2) return;
  b->queue = queue == 0 ? 0 : 1;
  const unsigned slot = VT3741_MODULE_SLOT(b->address);
  /* The register is read and written back with one bit added, so its other bits survive. */
  if (queue == 1 && vt3741_IO_cfg_section[ZPR_VT3741_IO_CPU + slot] == 2)
    can3741_control_write(b->address, (uint16_t)(can3741_control_read(b->address) | CAN3741_CTRL_LINQ1));
}

int vtlin_tp1_board_interrupt_queue_is_selected(vtlin_board_struct *board) { return tp1(board)->queue != 2; }

uint32_t vtlin_tp1_buffer_space(vtlin_board_struct *board, int32_t channel) {
  /* Only the lowest bit of the channel counts, so 2 reads channel 0's space, whereas the data
     write refuses 2. */
  return vtmcom_buffer_space(tp1(board)->can_set[LIN_DATA_QUEUE + ((uint32_t)channel & 1u)]);
}

int vtlin_tp1_is_conflict_with_vtser(vtlin_board_struct *board, uint32_t uart) {
  const uint32_t slot = VT3741_MODULE_SLOT(tp1(board)->address);
  /* The lookup table has four places per slot, so slot 3 with UART 1 is place 13. UART numbers
     above 1 never conflict. */
  return uart < 2 && vtser_lookup_table[slot * 4 + uart] != NULL;
}

void vtlin_tp1_board_time_set(vtlin_board_struct *board, double seconds) {
  can_tp1_timecount_set(tp1(board)->address, seconds);
}

int vtlin_board_time_set(vtlin_board_struct *board, double seconds) {
  vtlin_tp1_board_time_set(board, seconds);
  return 0;
}

/* Reverses all four bytes: 1 2 3 4 becomes 4 3 2 1. */
void vtlin_tp1_swap_bytes(uint8_t b[4]) {
  uint8_t t = b[0];
  b[0] = b[3], b[3] = t;
  t = b[1];
  b[1] = b[2], b[2] = t;
}

/* Exchanges the two halves and keeps the order within each: 1 2 3 4 becomes 3 4 1 2. */
void vtlin_tp1_swap_bytes2(uint8_t b[4]) {
  uint8_t t = b[0];
  b[0] = b[2], b[2] = t;
  t = b[1];
  b[1] = b[3], b[3] = t;
}

static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The high count weighs 4294967295 ticks, as the module's firmware counts. */
double vtlin_board_decode_to_float64(const vtlin_board_struct *board, const void *bytes) {
  const uint8_t *p = bytes;
  /* The low count comes first in the buffer. With a low count of 10 and a high count of 1 the time
     is 4294967305 ticks, and working in double avoids a 32-bit overflow. */
  return board->tick_period * 4294967295.0 * le32(p + 4) + board->tick_period * le32(p);
}

/* Numbering from `from` on. The numbers below it are the firmware's own (LIN replies and
 * interrupts): each gets an entry of `words` that takes them, so that the channel delivers
 * them rather than skipping them as unknown. */
static int numbers_from(vtmcom_channel_struct *ch, uint32_t from, uint32_t words) {
  if (ch->entry_count >= from) return 0;
  if (ch->entry_capacity < from + 1) {
    vtmcom_entry_struct **t = realloc(ch->entries, (from + 8) * sizeof *t);
    if (!t) return 1;
    /* realloc leaves the added places undefined, so they are cleared: growing from 8 to 15 + 8 =
       23 places clears 15. */
    memset(t + ch->entry_capacity, 0, (from + 8 - ch->entry_capacity) * sizeof *t);
    ch->entries = t;
    ch->entry_capacity = from + 8;
  }
  for (uint32_t k = ch->entry_count; k < from; ++k) {
    vtmcom_entry_struct *e = calloc(1, sizeof *e);
    uint32_t *data = calloc(words, sizeof *data);
    if (!e || !data) {
      free(e);
      free(data);
      return 1;
    }
    e->receive_len = words;
    e->data = data;
    ch->entries[k] = e;
    /* Counted one by one, so that after a failed allocation the count covers only complete
       entries. */
    ch->entry_count = k + 1;
  }
  return 0;
}

/* The text is used as the format, so it must take exactly two integers, the variant and the
   ordinal. */
static void fatal_lin(int slot, int number, const char *text) {
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(slot, &variant, &ordinal);
  msg_error_printf(LIN_MSG_MODULE, number, text, variant, ordinal);
}

int vtlin_tp1_board_ptr_get(uint32_t address, vtlin_board_struct **out) {
  const int slot = CAN3741_SLOT(address);
  if (out) *out = NULL;
  if (!(vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + slot] & 8u)) {
    fatal_lin(slot, 123, "vtlin_tp1_board_init TP%d_M%d Module: No LIN interface available.");
    vt3741_exit(1);
    return VTLIN_INTERNAL;
  }
  /* A slot that was started before hands back its registered board and leaves the firmware alone. */
  if (lin_started[slot]) {
    if (out) *out = vtlin_board_index_ptr_get(slot);
    return 0;
  }
  lin_started[slot] = 1;
  vtlin_tp1_board_struct *b = (vtlin_tp1_board_struct *)vtlin_obj_new(NULL, sizeof *b, "vtlin_tp1", VTLIN_OBJ_BOARD);
  if (!b) return VTLIN_NO_MEMORY;
  can_tp1_default_frequency_set(address);
  /* The firmware has to be chosen before communication is brought up on the module, hence the
     order of these calls. */
  if (can_tp1_firmware_select(address, 1) != 1) {
    fatal_lin(slot, 100, "vtlin_tp1_board_init TP%d_M%d Module: Call vtlin_tp1_board_init() before");
    msg_error_printf(LIN_MSG_MODULE, 100, "%s", "can_tp1_communication_init(), vtser_init() and ser_tp1_init()!");
    vt3741_exit(1);
    return VTLIN_INTERNAL;
  }
  can_tp1_communication_init(address, 0);
  int rc = vtlin_board_init(&b->board, slot, 2, can_tp1_timerticks[slot]);
  if (rc) return rc;
  b->board.send = vtlin_tp1_board_cmd_write;
  b->board.read = vtlin_tp1_board_cmd_read;
  b->board.interrupt_read = vtlin_tp1_board_interrupt_read;
  b->board.ready = vtlin_tp1_board_is_ready;
  b->address = address;
  b->can_set = can_tp1_task_list[slot];
  b->queue = 2;
  vtlin_board_send_wait_mode_enable(&b->board, 0.5);
  if (vtmcom_init(&b->int_set, VTLIN_TP1_INT_BASE, address, 2, 64, 2, 2, can3741_mcom_write, can3741_mcom_read))
    return VTLIN_NO_MEMORY;
  /* Entries 0 to 14 of the data channels and 0 to 2047 of the interrupt channels are reserved
     here, so numbers given out later start above them. */
  if (!b->can_set || numbers_from(b->can_set[LIN_DATA_QUEUE], CAN_NUMBERS_FROM, MAX_WORDS) ||
      numbers_from(b->can_set[LIN_DATA_QUEUE + 1], CAN_NUMBERS_FROM, MAX_WORDS) ||
      numbers_from(b->int_set[0], INT_NUMBERS_FROM, 4) || numbers_from(b->int_set[1], INT_NUMBERS_FROM, 4))
    return VTLIN_NO_MEMORY;
  if (out) *out = &b->board;
  return 0;
}

void vtlin_tp1_slot_forget(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  /* With the flag cleared, the next vtlin_tp1_board_ptr_get for this slot runs the whole start
     again. */
  lin_started[slot] = 0;
  vtlin_board_array[slot] = NULL; /* the board object stays with whoever holds it */
}
