/* LIN objects, signal lists, byte order and the error table of the LIN layer. Objects are
 * allocated on the interrupt-locked heap, since a LIN driver may create them while
 * interrupts are served. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vtlin.h"
#include "vtmem.h"
#include "vtmsg.h"

/* ---- byte order ------------------------------------------------------------------------- */

uint16_t vtlin_vt3626_reorder16(uint16_t v) { return __builtin_bswap16(v); }
/* Swaps whatever the machine's own byte order: 0x12345678 becomes 0x78563412, and a second call
   restores it. */
uint32_t vtlin_vt3626_reorder32(uint32_t v) { return __builtin_bswap32(v); }

/* Reverses the bytes in place from both ends: 01 02 03 becomes 03 02 01. A count of 1 or less
   changes nothing. */
void vtlin_swap_bytes(void *data, int count) {
  uint8_t *b = data;
  for (int i = 0, j = count - 1; i < j; ++i, --j) {
    uint8_t t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

/* ---- signal lists ----------------------------------------------------------------------- */

os_signal_struct *os_signal_new(void) { return torlib_calloc(1, sizeof(os_signal_struct)); }

/* Frees the list alone; whatever user_data points to remains with the caller. */
void os_signal_destroy(os_signal_struct *list) { torlib_free(list); }

/* 1 when nothing was stored (a null argument or a full list): a caller that connects its
 * reply handlers must learn that one of them will never be called. */
int os_signal_connect(os_signal_struct *list, void *user_data, os_signal_fn callback) {
  /* One of the two may be null but not both, because a pair of nulls marks a free entry. */
  if (!list || (!user_data && !callback)) return 1;
  for (uint32_t i = 0; i < VTLIN_SIGNAL_ENTRIES; ++i) {
    if (list->callback[i] || list->user_data[i]) continue;
    list->user_data[i] = user_data;
    list->callback[i] = callback;
    /* count is the highest entry ever used plus one, not the number of connections. After
       connecting three and removing the second, the next connect fills that gap and count stays 3. */
    if (list->count < i + 1) list->count = i + 1;
    return 0;
  }
  return 1;
}

/* Removes the first match only, so user data connected twice needs two calls. A null user_data
   finds an entry that has just a callback. count is not lowered, and the emptied entry is skipped
   when emitting. Returns 1 when nothing matched. */
int os_signal_remove(os_signal_struct *list, void *user_data) {
  if (!list) return 0;
  for (uint32_t i = 0; i < VTLIN_SIGNAL_ENTRIES; ++i)
    if (list->user_data[i] == user_data && (list->user_data[i] || list->callback[i])) {
      list->user_data[i] = NULL;
      list->callback[i] = NULL;
      return 0;
    }
  return 1;
}

/* A callback may connect others: the count is read again after each call. */
uint32_t os_signal_emit(os_signal_struct *list, void *argument) {
  if (!list) return 0;
  /* An entry connected during the pass is still called if it lies further on; one that fills an
     earlier gap waits for the next emit. */
  for (uint32_t i = 0; i < list->count && i < VTLIN_SIGNAL_ENTRIES; ++i)
    if (list->callback[i]) list->callback[i](list->user_data[i], argument);
  /* This is the upper bound of used entries and may exceed the number of callbacks called. */
  return list->count;
}

/* Looks at entry 0 alone: once that is removed nothing is called, even if later entries are
   connected. */
void os_signal_emit_single(os_signal_struct *list, void *argument) {
  if (list && list->callback[0]) list->callback[0](list->user_data[0], argument);
}

/* ---- objects ---------------------------------------------------------------------------- */

vtlin_obj_struct *vtlin_obj_new(vtlin_obj_struct *parent, uint32_t size, const char *name, int32_t type) {
  /* size covers the whole derived object, which must begin with a vtlin_obj_struct; anything
     smaller could not hold the fields set below. */
  if (size < sizeof(vtlin_obj_struct)) return NULL;
  torlib_int_lock_t l = torlib_int_lock();
  vtlin_obj_struct *o = torlib_calloc(1, size);
  torlib_int_unlock(l);
  if (!o) return NULL;
  o->type = type;
  /* A board is its own board, other objects take their parent's, and without a parent it is null.
     The cast needs the common object to stand first in vtlin_board_struct. */
  o->board = type == VTLIN_OBJ_BOARD ? (vtlin_board_struct *)o : parent ? parent->board : NULL;
  /* Longer names are cut; the last byte is left from the zeroed allocation and ends the string. */
  if (name) strncpy(o->name, name, VTLIN_NAME_LENGTH - 1);
  o->enabled = 1;
  o->locked = 0;
  o->data_state = VTLIN_DATA_OLD;
  return o;
}

void vtlin_obj_destroy(vtlin_obj_struct *object) { torlib_free(object); }
void vtlin_obj_enable(vtlin_obj_struct *object) { object->enabled = 1; }
void vtlin_obj_disable(vtlin_obj_struct *object) { object->enabled = 0; }
int vtlin_obj_is_enabled(const vtlin_obj_struct *object) { return object && object->enabled == 1; }
int vtlin_obj_is_of_type(const vtlin_obj_struct *object, int32_t type) { return object && object->type == type; }
int vtlin_obj_is_locked(const vtlin_obj_struct *object) { return object && object->locked == 1; }

/* Interrupts go off first, so the fields change undisturbed. The flag is saved in the object, so
   locks on one object must not nest: a second lock would overwrite the saved flag. Locking counts
   as reading: the data become old, and the former state is returned so that the caller can tell
   new or lost data. */
int32_t vtlin_obj_lock(vtlin_obj_struct *object) {
  object->saved_int_flag = (int32_t)sim_irq_save();
  object->lock_start = sim_tsc_read();
  object->locked = 1;
  const int32_t before = object->data_state;
  object->data_state = VTLIN_DATA_OLD;
  return before;
}

/* All fields are used before interrupts come back on, because a handler could then lock the object
   and overwrite lock_start and saved_int_flag. */
int vtlin_obj_unlock(vtlin_obj_struct *object) {
  object->locked = 0;
  torlib_check_int_lock_duration(sim_tsc_read() - object->lock_start);
  sim_irq_restore((unsigned long)object->saved_int_flag);
  return 0;
}

void vtlin_obj_data_lost(vtlin_obj_struct *object) { object->data_state = VTLIN_DATA_LOST_STATE; }

/* Data not read before new data came are lost, and stay lost until the next read: a third
 * update must not report lost data as merely new. */
void vtlin_obj_data_updated(vtlin_obj_struct *object) {
  /* Three updates without a read give new, lost, lost; vtlin_obj_lock or vtlin_obj_data_old starts
     again from old. */
  object->data_state = object->data_state == VTLIN_DATA_NEW || object->data_state == VTLIN_DATA_LOST_STATE
                           ? VTLIN_DATA_LOST_STATE
                           : VTLIN_DATA_NEW;
}

void vtlin_obj_data_old(vtlin_obj_struct *object) { object->data_state = VTLIN_DATA_OLD; }

/* ---- errors ----------------------------------------------------------------------------- */

#define E(c, k, t) [c] = {c, k, t}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverride-init"
/* Indexed by error code. The filler comes first and later entries override it, which is why the
   warning is switched off. A code without its own entry, such as 111, therefore reads as class 2
   with a blank text. Classes 0 and 1 are not printed, 2 is a warning and 3 an error. */
const vtlin_error_struct vtlin_error_array[VTLIN_ERRORS] = {
    [0 ... 216] = {218, 2, " "},
    [0] = {0, 2, "VTLIN_OK"},
    E(100, 1, "Reused an existing object"),
    E(101, 3, "Communication to board overload"),
    E(102, 0, "No data was available"),
    E(103, 0, "Data was lost"),
    E(104, 3, "Memory allocation error"),
    E(105, 3, "Null pointer access"),
    E(106, 1, "The name is too long"),
    E(107, 3, "Wrong input pointer type"),
    E(108, 3, "Internal error"),
    E(109, 3, "Too many memory access blocks created"),
    E(110, 0, "Only old data was avialable"), /* sic */
    E(120, 3, "The LIN board is not initialized."),
    E(121, 3, "Board timeout"),
    E(122, 3, "The direct memory access is limited to 256 bytes"),
    E(123, 3, "No LIN interface available"),
    E(124, 3, "The LIN client handle for the RPC cannot be created"),
    E(125, 3, "The LIN server handle for the RPC cannot be created"),
    E(126, 3, "The LIN client can not connect with the server"),
    E(127, 1, "The LIN board object was created in simulation mode"),
    E(128, 3, "The LIN board inventory data ist not available"),
    E(140, 3, "Illegal channel number"),
    E(141, 3, "Too many channels used"),
    E(142, 0, "Channel name not found"),
    E(143, 2, "Illegal baudrate"),
    E(144, 2, "Illegal break length"),
    E(145, 2, "Illegal break delimiter"),
    E(146, 2, "Illegal transceiver"),
    E(147, 2, "Illegal termination"),
    E(153, 3, "UART resource conflict"),
    E(154, 2, "Baudrate detection failure"),
    E(155, 2, "The LIN channel is in the sleep mode"),
    E(156, 1, "The LIN channel is disabled"),
    E(157, 2, "Init with vtlin_channel_rx_all_buffer_init() missed"),
    E(160, 3, "Second master is not allowed on one LIN channel"),
    E(161, 3, "Too many nodes for one channel"),
    E(162, 0, "Node name not found"),
    E(163, 3, "Illegal node type"),
    E(164, 3, "Illegal node interrupt type"),
    E(165, 2, "Node configuration not initialized"),
    E(166, 2, "Service identifier (SID) not supported"),
    E(180, 0, "Frame name not found"),
    E(181, 3, "Frame is not initialzed to receive or transmit"),
    E(182, 3, "Too many frames for one node"),
    E(183, 3, "Illegal frame interrupt type"),
    E(184, 2, "Illegal frame mode"),
    E(185, 2, "MSGID already used on LIN node"),
    E(186, 2, "The identifier must be in the range 0..63"),
    E(190, 2, "Illegal response delay"),
    E(191, 2, "Illegal response length"),
    E(200, 3, "The interrupt is not initialzed"),
    E(201, 3, "Too many interrupts used for one LIN board"),
    E(210, 3, "Illegal schedule interrupt type"),
    E(211, 0, "Schedule name not found"),
    E(212, 3, "Too many schedules for one master node"),
    E(213, 3, "Illegal frame time (range!)"),
    E(214, 3, "Illegal schedule position (range!)"),
    E(215, 3, "Too much schedule entries!"),
    E(216, 3, "Operation denied: schedule is still active!"),
    [217] = {0, 0, ""},
};
#pragma GCC diagnostic pop
#undef E

static void report(int error_class, int code, const char *text) {
  if (error_class == 2) msg_warning_set(VTLIN_MODULE, code, text);
  else msg_error_set(VTLIN_MODULE, code, text);
}

/* The format must hold exactly one %s. Object names come in as the value, so a percent sign in a
   name is printed as it stands. Text that does not fit the line is cut. */
static void reportf(int error_class, int code, const char *format, const char *value) {
  char line[VTLIN_ERROR_TEXT + VTLIN_NAME_LENGTH + 64];
  snprintf(line, sizeof line, format, value);
  report(error_class, code, line);
}

/* Returns the error class, so a caller can act on it even when nothing was printed; a code outside
   1 to 217 gives 0. */
int vtlin_obj_error_print(const vtlin_obj_struct *object, int code, int line, const char *file) {
  if (code < 1 || code > 217) return 0;
  const vtlin_error_struct *e = &vtlin_error_array[code];
  const int k = e->error_class;
  /* Harmless classes return without a message: code 102 gives 0 and code 100 gives 1. */
  if (k == 0 || k == 1) return k;
  char where[160];
  snprintf(where, sizeof where, "vtlin_error_print: file %s, line %d ", file ? file : "", line);
  report(k, code, where);
  /* For the null pointer code the object is not touched even if one is given, as it may not be
     usable. */
  if (code == VTLIN_NULL_POINTER || !object) {
    reportf(k, code, "unknown object: %s", e->text);
    return k;
  }
  static const struct {
    const char *object, *owner;
  } kinds[] = {
      [VTLIN_OBJ_BOARD] = {"vtlin_board_p: %s", NULL},
      [VTLIN_OBJ_CHANNEL] = {"vtlin_channel_p: %s", "  for channel : %s"},
      [VTLIN_OBJ_NODE] = {"vtlin_node_p: %s", "  for node : %s"},
      [VTLIN_OBJ_FRAME] = {"vtlin_frame_p: %s", "  for frame : %s"},
      [VTLIN_OBJ_INTERRUPT] = {"vtlin_interrupt_p: %s", NULL},
      [VTLIN_OBJ_SCHEDULE] = {"vtlin_schedule_p: %s", "  for schedule : %s"},
  };
  /* An unknown type has no entry in kinds, so the message with file and line remains the only one. */
  if (object->type < 0 || object->type > VTLIN_OBJ_SCHEDULE) return k;
  reportf(k, code, kinds[object->type].object, e->text);
  /* For code 140 on a channel the messages are the place, "vtlin_channel_p: Illegal channel
     number" and "  for channel : " with the name. Boards and interrupts have no third message. */
  if (kinds[object->type].owner) {
    char name[VTLIN_NAME_LENGTH];
    /* The copy is ended by force, so a name that fills its whole field cannot run on into the next
       one. */
    memcpy(name, object->name, sizeof name);
    name[sizeof name - 1] = 0;
    reportf(k, code, kinds[object->type].owner, name);
  }
  return k;
}
