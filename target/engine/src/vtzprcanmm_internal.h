/* The CAN message library's five object types and what they share. */
#ifndef VTZPRCANMM_INTERNAL_H
#define VTZPRCANMM_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "vtzprcanmmbaselib.h"

#define CANMM_NAME_SIZE 256
#define CANMM_PATH_SIZE 1024

typedef struct canmm_controller {
  PyObject_HEAD PyObject *channels; /* for the package's use */
  char *name;                       /* own copy, null before construction */
  uint8_t *tx_array, *rx_array;
  uint8_t message_count;
} canmm_controller;

typedef struct canmm_channel {
  PyObject_HEAD PyObject *controller;
} canmm_channel;

/* messagetx and messagerx */
typedef struct canmm_record_object {
  PyObject_HEAD PyObject *channel;
  uint8_t *record; /* null while its message is not registered */
} canmm_record_object;

typedef struct canmm_message {
  PyObject_HEAD PyObject *tx, *rx;
  PyObject *channel;
  int index; /* -1 while not registered */
  double last_rx_time;
  char name[CANMM_NAME_SIZE];
  /* The slot as lent: the controller it came from and its two records. */
  PyObject *lender;
  uint8_t *tx_record, *rx_record;
} canmm_message;

extern PyTypeObject *canmm_controller_type, *canmm_channel_type, *canmm_message_type, *canmm_messagetx_type,
    *canmm_messagerx_type;
extern PyObject *canmm_error;

int canmm_controller_type_ready(void);
int canmm_channel_type_ready(void);
int canmm_message_type_ready(void);
int canmm_messagetx_type_ready(void);
int canmm_messagerx_type_ready(void);

/* What messagetx and messagerx share (vtzprcanmmmessagetx.c). */
int canmm_record_init(PyObject *o, PyObject *args, PyObject *kwds);
int canmm_record_traverse(PyObject *o, visitproc visit, void *arg);
int canmm_record_clear(PyObject *o);
void canmm_record_dealloc(PyObject *o);
PyObject *canmm_record_get_channel(PyObject *o, void *closure);
PyObject *canmm_record_get_data(PyObject *o, void *closure);
/* The record, or null with the "not registered" error. */
uint8_t *canmm_record_of(PyObject *o);

/* Integers as the attributes take them: an unsigned 32-bit value, else -1 with an error. */
int canmm_uint32_arg(PyObject *value, uint32_t *out);
/* The "not registered" error, -1 / null. */
int canmm_not_registered(void);

/* Slot lending (channel methods and the message's own unregister): 0, or -1 with an error. */
int canmm_register(canmm_channel *channel, canmm_message *message);
int canmm_unregister(canmm_message *message);
/* The slot table: which sequence registered which message. */
int canmm_slot_note(canmm_message *message, const void *owner);
void canmm_slot_forget(canmm_message *message);
void canmm_slots_reset(void);

/* Plain loads and stores of record fields (the doubles are not aligned). */
static inline uint32_t canmm_u32(const uint8_t *r, int at) {
  uint32_t v;
  memcpy(&v, r + at, sizeof v);
  return v;
}
static inline void canmm_set_u32(uint8_t *r, int at, uint32_t v) { memcpy(r + at, &v, sizeof v); }
static inline double canmm_f64(const uint8_t *r, int at) {
  double v;
  memcpy(&v, r + at, sizeof v);
  return v;
}
static inline void canmm_set_f64(uint8_t *r, int at, double v) { memcpy(r + at, &v, sizeof v); }
/* The record's length as the data words can hold it. */
static inline unsigned canmm_dlc(const uint8_t *r) { return r[VTZPR_CANMM_DLC] > 8 ? 8u : r[VTZPR_CANMM_DLC]; }

#endif
