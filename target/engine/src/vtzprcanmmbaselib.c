/* canmmbaselib's module start, its debug messages, slot lending and the table that ties
 * each lent slot to the sequence that registered it. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzprcanmm_internal.h"
#include "vtzprsequencemanager.h"
#include "vtzprvariable.h"

/* Event numbers that bracket the module start in the event log. The end event is written on the
   failing path as well as the successful one, so the two stay paired. */
#define EVENT_START_BEGIN 262166u
#define EVENT_START_END 262167u

/* Null until initcanmmbaselib has got through every step. The functions below that raise it depend
   on that. */
PyObject *canmm_error;

/* A nonzero forced sends the text even at log level 0. Text beyond 511 characters is cut, and a
   formatting error sends an empty message. */
void vtzpr_canlib_msg_printf(int forced, const char *format, ...) {
  if (!forced && vtzpr_vtmsg_loglevel == 0) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  vtzpr_msg_text(VTZPR_MSG_INFO, VTZPR_MSG_MODULE_ENGINE, 0, text);
}

/* Writes *out only on success. Where unsigned long has 32 bits, PyLong_AsUnsignedLong itself
   rejects larger values; where it has 64, the explicit comparison does, for example for
   4294967296. */
int canmm_uint32_arg(PyObject *value, uint32_t *out) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "Expected int or long, found %.200s", Py_TYPE(value)->tp_name);
    return -1;
  }
  unsigned long v = PyLong_AsUnsignedLong(value);
  /* With a 32-bit unsigned long, 4294967295 is both a valid value and the error return, so only a
     pending exception tells them apart. */
  if (v == (unsigned long)-1 && PyErr_Occurred()) return -1;
  if (v > 0xFFFFFFFFul) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to an unsigned 32-bit value");
    return -1;
  }
  *out = (uint32_t)v;
  return 0;
}

int canmm_not_registered(void) {
  PyErr_SetString(canmm_error, "Invalid message object. The message is not registered on the channel (ID)");
  return -1;
}

/* ---- the slot table ----------------------------------------------------------------- */

typedef struct lent_slot {
  /* Borrowed: the table holds no reference, so the entry must be forgotten before the message's
     memory goes. */
  canmm_message *message;
  /* Compared by address only. An entry with a null owner is never released by a sequence's
     removal. */
  const void *owner;
} lent_slot;

/* Entries 0 to slot_count - 1 are in use, without gaps and in no lasting order. */
static lent_slot *slots;
static size_t slot_count, slot_capacity;

/* Capacity goes 64, 128, 256 and so on. If realloc fails the old table stays valid and no Python
   error is set; the caller raises it. Duplicates aren't looked for, so a message may be noted only
   while it has no entry. */
int canmm_slot_note(canmm_message *message, const void *owner) {
  if (slot_count == slot_capacity) {
    size_t capacity = slot_capacity ? 2 * slot_capacity : 64;
    lent_slot *grown = realloc(slots, capacity * sizeof *grown);
    if (!grown) return -1;
    slots = grown;
    slot_capacity = capacity;
  }
  slots[slot_count++] = (lent_slot){message, owner};
  return 0;
}

void canmm_slot_forget(canmm_message *message) {
  for (size_t i = 0; i < slot_count; ++i) {
    if (slots[i].message != message) continue;
    /* The last entry fills the hole: forgetting entry 1 of 5 moves entry 4 to place 1 and leaves 4
       entries. */
    slots[i] = slots[--slot_count];
    return;
  }
}

void canmm_slots_reset(void) {
  /* The messages went with the last interpreter. */
  free(slots);
  /* With a null pointer and zero capacity, the next note allocates afresh. */
  slots = NULL;
  slot_count = slot_capacity = 0;
}

static void release(canmm_message *message);

void vtzpr_canmm_sequence_removed(const void *sequence) {
  /* Null would otherwise match the entries noted while no sequence was current. */
  if (!sequence) return;
  /* Downwards: an unregister moves the last entry, already seen, into the freed place. */
  for (size_t i = slot_count; i-- > 0;) {
    if (i >= slot_count || slots[i].owner != sequence) continue;
    canmm_message *m = slots[i].message;
    /* Logged before the release, which sets the index to -1. */
    vtzpr_canlib_msg_printf(0, "Releasing message index '%d' of a removed sequence", m->index);
    release(m);
  }
}

/* ---- lending ------------------------------------------------------------------------ */

static void attach(PyObject *o, uint8_t *record) {
  /* Null or an object of another type is skipped, so release can call this whatever tx and rx
     hold. A null record detaches the object. */
  if (o && (PyObject_TypeCheck(o, canmm_messagetx_type) || PyObject_TypeCheck(o, canmm_messagerx_type)))
    ((canmm_record_object *)o)->record = record;
}

/* Fields are reset one at a time and the used mark is not among them, because canmm_register has
   already set it when this runs. */
static void clear_records(uint8_t *tx, uint8_t *rx) {
  canmm_set_u32(tx, VTZPR_CANMM_TX_COUNTER, 0);
  tx[VTZPR_CANMM_DLC] = 8;
  canmm_set_f64(tx, VTZPR_CANMM_DELAY_TIME, 0.0);
  canmm_set_f64(tx, VTZPR_CANMM_CLEARED_76, 0.0);
  tx[VTZPR_CANMM_CLEARED_37] = 0;
  tx[VTZPR_CANMM_TX_REQUEST] = 0;
  canmm_set_u32(tx, VTZPR_CANMM_ID, 0);
  tx[VTZPR_CANMM_FORMAT] = 0;
  tx[VTZPR_CANMM_TX_PENDING] = 0;
  memset(tx + VTZPR_CANMM_DATA, 0, 32);
  rx[VTZPR_CANMM_DLC] = 8;
  canmm_set_u32(rx, VTZPR_CANMM_RX_COUNTER, 0);
  canmm_set_u32(rx, VTZPR_CANMM_ID, 0);
  rx[VTZPR_CANMM_STATUS] = 0;
  rx[VTZPR_CANMM_FORMAT] = 0;
  canmm_set_f64(rx, VTZPR_CANMM_DELTA_TIME, 0.0);
  canmm_set_f64(rx, VTZPR_CANMM_TIME_STAMP, 0.0);
  memset(rx + VTZPR_CANMM_DATA, 0, 32);
}

static int is_record_object(PyObject *o, PyTypeObject *type) { return o && PyObject_TypeCheck(o, type); }

/* A message already lent a slot by this controller keeps it, even when asked through another
   channel; otherwise it gives up its old slot and takes the first free one. Both routes end by
   attaching and clearing the records, so registering again resets counters, identifier and data. */
int canmm_register(canmm_channel *channel, canmm_message *message) {
  canmm_controller *c = (canmm_controller *)channel->controller;
  if (!c || !c->tx_array || !c->rx_array) {
    PyErr_SetString(canmm_error, "The controller object is invalid.");
    return -1;
  }
  if (!is_record_object(message->tx, canmm_messagetx_type) || !is_record_object(message->rx, canmm_messagerx_type)) {
    PyErr_SetString(canmm_error, "The message has no TX or RX object to attach its records to.");
    return -1;
  }
  int i;
  if (message->index >= 0 && message->lender == (PyObject *)c) {
    i = message->index; /* registered here already: the slot is kept */
  } else {
    if (message->index >= 0 && canmm_unregister(message) < 0) return -1;
    /* A slot released by a sequence's removal leaves the lender reference behind; it is dropped
       here. */
    Py_CLEAR(message->lender);
    for (i = 0; i < c->message_count; ++i)
      if (c->tx_array[(size_t)i * VTZPR_CANMM_RECORD_SIZE + VTZPR_CANMM_USED] == 0) break;
    /* The search ran to the end: with 3 messages all in use, i is 3. A count of 0 ends here at
       once. */
    if (i == c->message_count) {
      PyErr_SetString(canmm_error,
                      "No free message found.\nYou must define more messages in the canmm model configuration.\n"
                      "Alternatively, you can release messages that were used.");
      return -1;
    }
    /* Noted before the slot is marked used, so running out of memory leaves the record free and
       the message unregistered. */
    if (canmm_slot_note(message, (const void *)current_sequence) < 0) {
      PyErr_NoMemory();
      return -1;
    }
    c->tx_array[(size_t)i * VTZPR_CANMM_RECORD_SIZE + VTZPR_CANMM_USED] = 1;
    message->index = i;
    /* The message's own reference to the controller whose arrays its record pointers point into. */
    Py_INCREF(c);
    Py_XSETREF(message->lender, (PyObject *)c);
    message->tx_record = c->tx_array + (size_t)i * VTZPR_CANMM_RECORD_SIZE;
    message->rx_record = c->rx_array + (size_t)i * VTZPR_CANMM_RECORD_SIZE;
  }
  vtzpr_canlib_msg_printf(0, "Register message. Index: '%d'", i);
  attach(message->rx, message->rx_record);
  attach(message->tx, message->tx_record);
  clear_records(message->tx_record, message->rx_record);
  return 0;
}

/* Fails with an error for a message whose slot is already gone, since release leaves its index at
   -1. */
int canmm_unregister(canmm_message *message) {
  vtzpr_canlib_msg_printf(0, "UnRegisterMessage Index '%d' call", message->index);
  canmm_controller *c = (canmm_controller *)message->lender;
  if (!c || message->index < 0 || message->index >= c->message_count) {
    PyErr_SetString(canmm_error, "The message index is invalid.");
    return -1;
  }
  /* The lender is let go only afterwards, because release still writes into that controller's
     array. */
  release(message);
  Py_CLEAR(message->lender);
  return 0;
}

/* Without touching reference counts: a removed sequence's unimport ends outside the
 * interpreter. The lender goes with the message or its next registration. */
static void release(canmm_message *message) {
  /* Only the slot this message was lent, whichever channel is asked. */
  message->tx_record[VTZPR_CANMM_USED] = 0;
  message->index = -1;
  attach(message->rx, NULL);
  attach(message->tx, NULL);
  message->tx_record = message->rx_record = NULL;
  canmm_slot_forget(message);
}

/* ---- the module --------------------------------------------------------------------- */

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "canmmbaselib", "", -1, NULL, NULL, NULL, NULL, NULL};

/* Both arrays must keep the same order, as they are paired by position. PyModule_AddObjectRef
   takes its own reference, so the global type pointers keep theirs. */
static int add_types(PyObject *m) {
  PyTypeObject *types[] = {canmm_controller_type, canmm_channel_type, canmm_message_type, canmm_messagetx_type,
                           canmm_messagerx_type};
  const char *names[] = {"controller", "channel", "message", "messagetx", "messagerx"};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
    if (PyModule_AddObjectRef(m, names[i], (PyObject *)types[i]) < 0) return -1;
  return 0;
}

/* The table is emptied before anything can register. A null error object stands for a failure in
   any step up to the exception's creation, so one condition covers them all. */
PyObject *initcanmmbaselib(void) {
  elog_event(EVENT_START_BEGIN, 0, 0);
  vtzpr_canlib_msg_printf(0, "Import of %s completed", "canmmbaselib");
  canmm_slots_reset();
  PyObject *m = NULL, *error = NULL;
  if (canmm_controller_type_ready() == 0 && canmm_channel_type_ready() == 0 && canmm_message_type_ready() == 0 &&
      canmm_messagetx_type_ready() == 0 && canmm_messagerx_type_ready() == 0)
    m = PyModule_Create(&module_def);
  if (m && add_types(m) == 0) error = PyErr_NewException("canmmbaselib.canmmerror", NULL, NULL);
  if (!error || PyModule_AddObjectRef(m, "canmmerror", error) < 0 || PyModule_AddIntConstant(m, "__version__", 1) < 0 ||
      PyModule_AddIntConstant(m, "undefined", -1) < 0 || PyModule_AddIntConstant(m, "ftSTD", VTZPR_CANMM_FT_STD) < 0 ||
      PyModule_AddIntConstant(m, "ftEXT", VTZPR_CANMM_FT_EXT) < 0) {
    /* Either pointer may still be null here, depending on which step failed. */
    Py_XDECREF(error);
    Py_XDECREF(m);
    if (PyErr_Occurred()) PyErr_Print();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Cannot initialize module 'canmmbaselib'.\n");
    elog_event(EVENT_START_END, 0, 0);
    return NULL;
  }
  canmm_error = error; /* kept for the interpreter's life */
  elog_event(EVENT_START_END, 0, 0);
  return m;
}
