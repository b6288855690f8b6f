/* LIN boards: the registry, the command and reply exchange with the firmware through the
 * driver's callbacks, time, direct board memory and board interrupts. Sends, reads and
 * the replies' handlers run under the interrupt lock; every signal callback runs inside
 * vtlin_board_update's lock. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vtlin.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"

/* Keeps up to VTLIN_BOARDS boards in a table by index and moves data between them and their
   listeners. A board enters the table through vtlin_board_init and leaves it when
   vtlin_board_destroy drops its last reference. Commands go out through vtlin_board_cmd_send,
   which repeats a send while the driver reports overload. Replies come in through
   vtlin_board_update, which emits the signal of the reply's id; the handlers connected in
   vtlin_board_init then pass it on to a channel's signal, store it in a memory read object or
   answer it with the time. Nothing is dispatched unless vtlin_board_update is called. */
vtlin_board_struct *vtlin_board_array[VTLIN_BOARDS];
/* Counts the successful vtlin_board_init calls for an index. vtlin_board_destroy tears the board
   down only when the count is 1 or less, and otherwise just lowers it. */
uint32_t vtlin_board_reference_count[VTLIN_BOARDS];

void vtlin_board_vcm_register(void) {
  static int done;
  /* Later calls return here, so each board's init may call this without registering the module
     twice. */
  if (done) return;
  vcm_module_descriptor_struct *e = vcm_module_register(VTLIN_VCM_ID, vcm_module_find(VTLIN_VCM_PARENT, NULL),
                                                        "LIN Communication Module", 2, 4, 0, 15, 0, 0, 0, 0);
  if (!e) {
    msg_error_printf(VTLIN_MODULE, 15, "Memory allocation error.");
    exit(1);
  }
  vcm_module_status_set(e, 1);
  done = 1;
}

static int board_check(const vtlin_board_struct *board) {
  if (!board) return VTLIN_NULL_POINTER;
  if (board->head.type != VTLIN_OBJ_BOARD) return VTLIN_WRONG_TYPE;
  return 0;
}

/* Assembles the value byte by byte, so the result doesn't depend on the host's byte order or on
   the alignment of p: 12 34 56 78 gives 0x12345678. The cast comes before the shift because a byte
   of 0x80 or more shifted by 24 would overflow an int. */
static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static void put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

/* ---- signal arrays ---------------------------------------------------------------------- */

int vtlin_board_signal_array_create(os_signal_struct ***array, uint32_t count) {
  /* At least one entry is allocated, because a calloc of zero entries may return NULL, which the
     next line would take for a lack of memory. */
  os_signal_struct **a = torlib_calloc(count ? count : 1, sizeof *a);
  if (!a) return VTLIN_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i)
    if (!(a[i] = os_signal_new())) {
      /* Only the first i entries hold signals at this point, so just those are destroyed along
         with the array. The caller's pointer is written on success only and keeps its old value
         here. */
      vtlin_board_signal_array_destroy(a, i);
      return VTLIN_NO_MEMORY;
    }
  *array = a;
  return 0;
}

void vtlin_board_signal_array_destroy(os_signal_struct **array, uint32_t count) {
  if (!array) return;
  for (uint32_t i = 0; i < count; ++i) os_signal_destroy(array[i]);
  torlib_free(array);
}

/* ---- registry --------------------------------------------------------------------------- */

static void release_signals(vtlin_board_struct *b) {
  vtlin_board_signal_array_destroy(b->cmd_signals, VTLIN_REPLY_IDS);
  b->cmd_signals = NULL;
  for (int k = 0; k < VTLIN_CHANNEL_ARRAYS; ++k) {
    vtlin_board_signal_array_destroy(b->channel_signals[k], b->channel_count);
    b->channel_signals[k] = NULL;
  }
}

/* Builds the signals first and enters the board in the registry last. Once a step fails, st stops
   each later loop, and everything made so far is taken back before the error is returned. The
   index is checked before anything is touched, since it selects the registry slot. */
int vtlin_board_init(vtlin_board_struct *board, int32_t index, uint32_t channel_count, double tick_period) {
  if (index < 0 || index >= VTLIN_BOARDS) return VTLIN_INTERNAL;
  if (!board) return VTLIN_NULL_POINTER;
  vtlin_board_vcm_register();
  static const struct {
    int id;
    os_signal_fn handler;
  } handlers[] = {
      {VTLIN_REPLY_PRINT, vtlin_board_cmd_print},
      {VTLIN_REPLY_TIMER_SYNCH, vtlin_board_cmd_timer_synch},
      {VTLIN_REPLY_CHANNEL_INFO, vtlin_board_cmd_channel_info_received},
      {VTLIN_REPLY_FRAME_RX, vtlin_board_cmd_frame_rx_info_received},
      {VTLIN_REPLY_FRAME_TX, vtlin_board_cmd_frame_tx_info_received},
      {VTLIN_REPLY_FRAME_RX_ERROR, vtlin_board_cmd_frame_rx_error_info_received},
      {VTLIN_REPLY_FRAME_TX_ERROR, vtlin_board_cmd_frame_tx_error_info_received},
      {VTLIN_REPLY_SCHEDULE_INFO, vtlin_board_cmd_schedule_info_received},
      {VTLIN_REPLY_MEM_READ, vtlin_board_mem_read_info_received},
      {VTLIN_REPLY_BAUDSCAN_INFO, vtlin_board_cmd_channel_baudscan_info_received},
  };
  /* Set before the arrays are made, because release_signals takes the length of the channel arrays
     from it when a later step fails. */
  board->channel_count = channel_count;
  int st = vtlin_board_signal_array_create(&board->cmd_signals, VTLIN_REPLY_IDS);
  for (int k = 0; st == 0 && k < VTLIN_CHANNEL_ARRAYS; ++k)
    st = vtlin_board_signal_array_create(&board->channel_signals[k], channel_count);
  for (int k = 0; st == 0 && k < 2; ++k)
    if (!(board->board_signal[k] = os_signal_new())) st = VTLIN_NO_MEMORY;
  /* A handler that could not be connected would never see its replies. */
  for (size_t i = 0; st == 0 && i < sizeof handlers / sizeof handlers[0]; ++i)
    if (os_signal_connect(board->cmd_signals[handlers[i].id], board, handlers[i].handler) != 0) st = VTLIN_NO_MEMORY;
  /* On failure the registry and its count are still untouched, so the caller only has to dispose
     of the board object itself, as vtlin_vt6450_board_new does. */
  if (st != 0) {
    release_signals(board);
    for (int k = 0; k < 2; ++k) {
      os_signal_destroy(board->board_signal[k]);
      board->board_signal[k] = NULL;
    }
    return st;
  }
  torlib_int_lock_t l = torlib_int_lock();
  vtlin_obj_enable(&board->head);
  board->interrupt_count = 0;
  /* Half a second is the default time a send may be repeated while the driver reports overload.
     vtlin_board_send_wait_mode_enable changes it. */
  board->send_wait_time = 0.5;
  board->time_offset = 0;
  board->index = (uint8_t)index;
  board->tick_period = tick_period;
  /* The board becomes visible to vtlin_board_index_ptr_get here, after its signals and fields are
     complete and while the lock is held. */
  vtlin_board_array[index] = board;
  ++vtlin_board_reference_count[index];
  torlib_int_unlock(l);
  return 0;
}

vtlin_board_struct *vtlin_board_index_ptr_get(int32_t index) {
  return index >= 0 && index < VTLIN_BOARDS ? vtlin_board_array[index] : NULL;
}

/* Looks the board up by pointer, so NULL or a board that isn't registered leaves index at -1 and
   nothing happens. With a count of 3, two calls only lower the count and the third one tears the
   board down. */
void vtlin_board_destroy(vtlin_board_struct *board) {
  torlib_int_lock_t l = torlib_int_lock();
  int index = -1;
  for (int i = 0; i < VTLIN_BOARDS && board; ++i)
    if (vtlin_board_array[i] == board) index = i;
  if (index >= 0 && vtlin_board_reference_count[index] > 1) {
    --vtlin_board_reference_count[index];
  } else if (index >= 0) {
    /* The first board signal is emitted while the command and channel signals still exist, the
       second after they are gone. Listeners that need the channel signals must therefore use the
       first. */
    os_signal_emit(board->board_signal[0], NULL);
    os_signal_destroy(board->board_signal[0]);
    release_signals(board);
    os_signal_emit(board->board_signal[1], NULL);
    os_signal_destroy(board->board_signal[1]);
    /* The memory read objects belong to the board, so pointers handed out by
       vtlin_board_mem_read_create are dead after this. They are freed before the board object,
       since the list of them lives inside it. */
    for (uint32_t i = 0; i < board->mem_read_count; ++i) torlib_free(board->mem_reads[i]);
    vtlin_obj_destroy(&board->head);
    vtlin_board_array[index] = NULL;
    vtlin_board_reference_count[index] = 0;
  }
  torlib_int_unlock(l);
}

void vtlin_board_cleanup(void) {
  /* Each destroy call either lowers the reference count or empties the slot, so the inner loop
     ends however many references are still held. */
  for (int i = 0; i < VTLIN_BOARDS; ++i)
    while (vtlin_board_array[i]) vtlin_board_destroy(vtlin_board_array[i]);
}

uint32_t vtlin_board_channel_max_count_get(const vtlin_board_struct *board) { return board ? board->channel_count : 0; }

int vtlin_board_send_wait_mode_enable(vtlin_board_struct *board, double seconds) {
  int st = board_check(board);
  if (st == 0) board->send_wait_time = seconds;
  return st;
}

int vtlin_board_send_wait_mode_disable(vtlin_board_struct *board) {
  return vtlin_board_send_wait_mode_enable(board, 0);
}

/* Without a send wait time the board is asked once. */
int vtlin_board_is_ready(vtlin_board_struct *board) {
  /* A board without a ready callback gets the same error as a NULL board. */
  if (!board || !board->ready) return VTLIN_NULL_POINTER;
  const double start = ts_time_read();
  for (;;) {
    if (board->ready(board) == 1) return 0;
    /* The time is looked at only after the callback has been asked, so even a very short wait asks
       once. This is a busy loop that doesn't sleep. */
    if (board->send_wait_time <= 0 || ts_time_read() - start > board->send_wait_time) return VTLIN_OVERLOAD;
  }
}

/* ---- commands and replies --------------------------------------------------------------- */

static int send_locked(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length, const void *data) {
  torlib_int_lock_t l = torlib_int_lock();
  int st = board->send(board, channel, command, length, data);
  torlib_int_unlock(l);
  return st;
}

int vtlin_board_cmd_send(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length,
                         const void *data) {
  if (!board || !board->send) return VTLIN_NULL_POINTER;
  if (board->send_wait_time <= 0) return send_locked(board, channel, command, length, data);
  const double start = ts_time_read();
  for (;;) {
    int st = send_locked(board, channel, command, length, data);
    /* Overload is the one result worth repeating. Success and every other error go back to the
       caller at once. */
    if (st != VTLIN_OVERLOAD) return st;
    if (ts_time_read() - start > board->send_wait_time) return VTLIN_OVERLOAD;
  }
}

/* Takes one reply straight from the driver without emitting a signal. A reply read this way
   doesn't reach the handlers, so it shouldn't be mixed with vtlin_board_update when those are
   expected to see everything. */
int vtlin_board_cmd_read(vtlin_board_struct *board, int32_t channel, int32_t max_length, int32_t *id, int32_t *length,
                         void *buffer) {
  if (!board || !board->read) return VTLIN_NULL_POINTER;
  return board->read(board, channel, max_length, id, length, buffer);
}

/* Empties the driver's replies in one call. It returns 0 when at least one reply was dispatched
   before the driver ran dry, and VTLIN_NO_DATA when there was none at all. */
int vtlin_board_update(vtlin_board_struct *board) {
  int st = board_check(board);
  if (st != 0) return st;
  if (!board->read) return VTLIN_NULL_POINTER;
  int taken = 0;
  uint8_t buffer[VTLIN_REPLY_BUFFER];
  for (;;) {
    int32_t id = -1, length = 0;
    /* The lock is taken anew for each reply, so interrupts get a chance between two replies. It
       covers both the read and the emit, which means that signal callbacks must be short. */
    torlib_int_lock_t l = torlib_int_lock();
    st = board->read(board, 0, (int32_t)sizeof buffer, &id, &length, buffer);
    /* The id comes from the firmware and indexes cmd_signals, so it is checked first. An id
       outside the table ends the loop with VTLIN_INTERNAL, and replies still waiting are left for
       the next call. */
    if (st == 0 && id >= 0 && id < VTLIN_REPLY_IDS) {
      os_signal_emit(board->cmd_signals[id], buffer);
      torlib_int_unlock(l);
      taken = 1;
      continue;
    }
    torlib_int_unlock(l);
    if (st == VTLIN_NO_DATA) return taken ? 0 : VTLIN_NO_DATA;
    return VTLIN_INTERNAL;
  }
}

void vtlin_board_cmd_print(void *board, void *reply) {
  (void)board;
  (void)reply;
}

/* Forwards a reply to the signal of the channel it names. The parameter byte is the offset of the
   channel number, which differs by reply: 0 for the frame replies, 12 for channel and baudscan
   info, 14 for schedule info. A number beyond the board's channels is dropped; with 4 channels, a
   reply naming channel 7 reaches nobody. */
static void channel_reply(void *board, void *reply, int array, int byte) {
  vtlin_board_struct *b = board;
  const uint32_t channel = ((const uint8_t *)reply)[byte];
  if (channel >= b->channel_count || !b->channel_signals[array]) return;
  os_signal_emit(b->channel_signals[array][channel], reply);
}

void vtlin_board_cmd_channel_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_CHANNEL_INFO, 12);
}
void vtlin_board_cmd_channel_baudscan_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_BAUDSCAN_INFO, 12);
}
void vtlin_board_cmd_frame_rx_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_FRAME_RX, 0);
}
void vtlin_board_cmd_frame_tx_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_FRAME_TX, 0);
}
void vtlin_board_cmd_frame_rx_error_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_FRAME_RX_ERROR, 0);
}
void vtlin_board_cmd_frame_tx_error_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_FRAME_TX_ERROR, 0);
}
void vtlin_board_cmd_schedule_info_received(void *board, void *reply) {
  channel_reply(board, reply, VTLIN_SIG_SCHEDULE_INFO, 14);
}

/* ---- time ------------------------------------------------------------------------------- */

void vtlin_board_encode_to_uint64(const vtlin_board_struct *board, double seconds, uint32_t out[2]) {
  const double high = floor(seconds / (board->tick_period * VTLIN_TIME_HIGH_UNIT));
  const double low = trunc(seconds / board->tick_period - high * VTLIN_TIME_HIGH_UNIT);
  out[0] = vtlin_vt3626_reorder32((uint32_t)low);
  out[1] = vtlin_vt3626_reorder32((uint32_t)high);
}

/* Gives whole ticks in a single word, with the fraction cut off. The quotient must fit in 32 bits
   and must not be negative, since C leaves the conversion of other values undefined. */
uint32_t vtlin_board_encode_to_uint32(const vtlin_board_struct *board, double seconds) {
  return (uint32_t)trunc(seconds / board->tick_period);
}

/* Reads the low word from bytes 0 to 3 and the high word from bytes 4 to 7, both with the highest
   byte first. */
double vtlin_board_decode_to_float64(const vtlin_board_struct *board, const void *bytes) {
  const uint8_t *p = bytes;
  return ((double)be32(p + 4) * VTLIN_TIME_HIGH_UNIT + (double)be32(p)) * board->tick_period;
}

/* Calls the driver directly instead of through vtlin_board_cmd_send, so a full driver is reported
   at once. Both callers hold the interrupt lock, and a repeated send would spin with it held. */
static int send_time(vtlin_board_struct *board, double seconds) {
  uint32_t words[2];
  vtlin_board_encode_to_uint64(board, seconds, words);
  return board->send ? board->send(board, 1, VTLIN_CMD_TIME, (int32_t)sizeof words, words) : VTLIN_NULL_POINTER;
}

int vtlin_board_time_set(vtlin_board_struct *board, double seconds) {
  int st = board_check(board);
  if (st != 0) return st;
  torlib_int_lock_t l = torlib_int_lock();
  /* Keeps the distance between board time and the host clock, so that later synchronisations
     follow the time set here. Setting 250 s when the clock reads 100 s stores 150; a synch request
     at clock 160 is then answered with 310. */
  board->time_offset = seconds - ts_time_read();
  st = send_time(board, seconds);
  torlib_int_unlock(l);
  return st;
}

void vtlin_board_cmd_timer_synch(void *board, void *reply) {
  (void)reply;
  vtlin_board_struct *b = board;
  /* This handler already runs inside the lock of vtlin_board_update, so the interrupt lock has to
     nest. */
  torlib_int_lock_t l = torlib_int_lock();
  send_time(b, ts_time_read() + b->time_offset);
  torlib_int_unlock(l);
}

/* ---- board memory ----------------------------------------------------------------------- */

int vtlin_board_mem_write(vtlin_board_struct *board, uint32_t address, uint32_t count, const void *data) {
  int st = board_check(board);
  if (st != 0) return st;
  if (count > VTLIN_MEM_MAX) return VTLIN_MEM_LIMIT;
  if (count && !data) return VTLIN_NULL_POINTER;
  /* The block is an 8-byte head with address and count, highest byte first, followed by the data. */
  uint8_t block[8 + VTLIN_MEM_MAX];
  put_be32(block, address);
  put_be32(block + 4, count);
  if (count) memcpy(block + 8, data, count);
  /* The length passed on is count + 256 and doesn't include the head, so the driver has to turn it
     back into a byte count. Writing 4 bytes passes 260, which vtlin_vt6450_send converts to 12
     bytes. */
  return vtlin_board_cmd_send(board, 0, VTLIN_CMD_MEM_WRITE, (int32_t)(count + 256), block);
}

int vtlin_board_mem_read_create(vtlin_board_struct *board, int32_t ignored, vtlin_mem_read_struct **object) {
  (void)ignored;
  int st = board_check(board);
  if (st != 0) return st;
  if (!object) return VTLIN_NULL_POINTER;
  torlib_int_lock_t l = torlib_int_lock();
  if (board->mem_read_count >= VTLIN_MEM_READS) {
    torlib_int_unlock(l);
    return VTLIN_TOO_MANY_MEM_READS;
  }
  vtlin_mem_read_struct *m = torlib_calloc(1, sizeof *m);
  if (!m) {
    torlib_int_unlock(l);
    return VTLIN_NO_MEMORY;
  }
  /* The index is the object's place in mem_reads and travels with each request, which is how a
     reply finds its object again. Objects are not removed singly, so an index stays valid as long
     as the board does. */
  m->index = board->mem_read_count;
  m->board = board;
  board->mem_reads[board->mem_read_count++] = m;
  torlib_int_unlock(l);
  *object = m;
  return 0;
}

/* Only sends the request; the data arrives later through vtlin_board_update and is fetched with
   vtlin_board_mem_read. An object carries one request at a time, and a second one before the
   answer gets VTLIN_OVERLOAD. Address 0 and count 0 are refused with the same code as a NULL
   object. */
int vtlin_board_mem_read_request(vtlin_mem_read_struct *object, uint32_t address, uint32_t count) {
  if (!object || !object->board || address == 0 || count == 0) return VTLIN_NULL_POINTER;
  int st = board_check(object->board);
  if (st != 0) return st;
  if (count > VTLIN_MEM_MAX) return VTLIN_MEM_LIMIT;
  if (object->pending) return VTLIN_OVERLOAD;
  /* Set before the send, because the reply's handler clears it. Setting it afterwards could
     overwrite the clearing done by a quick answer and leave the object busy for good. */
  object->pending = 1;
  uint8_t block[8];
  put_be16(block, object->index);
  put_be16(block + 2, (uint16_t)count);
  put_be32(block + 4, address);
  st = vtlin_board_cmd_send(object->board, 0, VTLIN_CMD_MEM_READ, (int32_t)sizeof block, block);
  if (st != 0) object->pending = 0; /* nothing will answer a request that was not sent */
  return st;
}

void vtlin_board_mem_read_info_received(void *board, void *reply) {
  vtlin_board_struct *b = board;
  /* The first two bytes echo the index of the request. It is checked against the objects that
     exist before it selects one. */
  const uint16_t index = be16(reply);
  if (index > 255 || index >= b->mem_read_count) return;
  vtlin_mem_read_struct *m = b->mem_reads[index];
  memcpy(&m->reply, reply, sizeof m->reply);
  /* The flag valid stays set from the first reply on, while new_data is cleared again by each
     vtlin_board_mem_read. */
  m->new_data = m->valid = 1;
  m->pending = 0;
}

/* The firmware's length is not trusted: at most 256 bytes reach the caller. */
int vtlin_board_mem_read(vtlin_mem_read_struct *object, void *destination, double *seconds) {
  if (!object || !destination || !object->board) return VTLIN_NULL_POINTER;
  int st = board_check(object->board);
  if (st != 0) return st;
  if (!object->valid) return VTLIN_NO_DATA;
  torlib_int_lock_t l = torlib_int_lock();
  if (seconds) *seconds = vtlin_board_decode_to_float64(object->board, object->reply.time);
  uint32_t length = be16(object->reply.length);
  if (length > VTLIN_MEM_MAX) length = VTLIN_MEM_MAX;
  memcpy(destination, object->reply.data, length);
  st = object->new_data ? 0 : VTLIN_OLD_DATA;
  object->new_data = 0;
  torlib_int_unlock(l);
  return st;
}

/* ---- board interrupts ------------------------------------------------------------------- */

int vtlin_board_interrupt_enable(vtlin_board_struct *board) {
  return vtlin_board_cmd_send(board, 0, VTLIN_CMD_INTERRUPT_ENABLE, 0, NULL);
}

int vtlin_board_interrupt_disable(vtlin_board_struct *board) {
  return vtlin_board_cmd_send(board, 0, VTLIN_CMD_INTERRUPT_DISABLE, 0, NULL);
}

int vtlin_board_interrupt_read(vtlin_board_struct *board, uint16_t *code) {
  if (!board || !board->interrupt_read) return VTLIN_NULL_POINTER;
  torlib_int_lock_t l = torlib_int_lock();
  int st = board->interrupt_read(board, code);
  torlib_int_unlock(l);
  return st;
}

/* Uses the first object with the given number. A number that no object has is not an error and
   returns 0, whereas an object without the wanted callback returns
   VTLIN_INTERRUPT_NOT_INITIALIZED. */
static int interrupt_switch(int32_t board_index, int32_t number, int enable) {
  vtlin_board_struct *b = vtlin_board_index_ptr_get(board_index);
  if (!b) return VTLIN_NOT_INITIALIZED;
  for (uint32_t i = 0; i < b->interrupt_count && i < VTLIN_INTERRUPTS; ++i) {
    vtlin_interrupt_struct *o = b->interrupts[i];
    if (!o || o->number != number) continue;
    int (*fn)(vtlin_board_struct *, vtlin_interrupt_struct *) = enable ? o->enable : o->disable;
    return fn ? fn(b, o) : VTLIN_INTERRUPT_NOT_INITIALIZED;
  }
  return 0;
}

int vtlin_interrupt_enable(int32_t board_index, int32_t number) { return interrupt_switch(board_index, number, 1); }
int vtlin_interrupt_disable(int32_t board_index, int32_t number) { return interrupt_switch(board_index, number, 0); }

/* Codes on the wire are the interrupt number plus one, which leaves 0 free to mean that none is
   waiting. Code 5 therefore gives number 4, and code 0 gives -1, the same result as an unknown
   board or a failed read. */
int32_t vtlin_interrupt_decode(int32_t board_index) {
  vtlin_board_struct *b = vtlin_board_index_ptr_get(board_index);
  uint16_t code = 0;
  if (!b || vtlin_board_interrupt_read(b, &code) != 0) return -1;
  return (int32_t)code - 1;
}

int vtlin_interrupt_request(int32_t board_index, int32_t number) {
  vtlin_board_struct *b = vtlin_board_index_ptr_get(board_index);
  if (!b) return VTLIN_NOT_INITIALIZED;
  uint8_t block[4] = {0};
  /* Adds the one that vtlin_interrupt_decode takes off again: number 4 is sent as the bytes 00 05
     00 00. */
  put_be16(block, (uint16_t)(number + 1));
  return vtlin_board_cmd_send(b, 0, VTLIN_CMD_INTERRUPT_REQUEST, (int32_t)sizeof block, block);
}
