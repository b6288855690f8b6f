/* canmmbaselib.messagerx: the receive record of a message's slot, as the model's blocks
 * fill it (read only). */
#include "vtzprcanmm_internal.h"

/* Defines a Python type that shows the fields of a receive record as read-only attributes. Each
   getter fetches the record pointer anew and decodes the value from the raw bytes, so it returns
   what the memory holds at that moment. Construction, release, channel and data come from the
   functions shared with the transmit type. Without a record the getters raise the not-registered
   error, except for the channel. */
PyTypeObject *canmm_messagerx_type;

static PyObject *get_counter(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  /* The helper has already set the error when the pointer is null, so null is simply passed on, as
     in the getters below. */
  return r ? PyLong_FromUnsignedLong(canmm_u32(r, VTZPR_CANMM_RX_COUNTER)) : NULL;
}

static PyObject *get_status(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  return r ? PyLong_FromLong(r[VTZPR_CANMM_STATUS]) : NULL;
}

static PyObject *get_time_stamp(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  /* The message compares this same field with its remembered stamp to decide which length to
     report. */
  return r ? PyFloat_FromDouble(canmm_f64(r, VTZPR_CANMM_TIME_STAMP)) : NULL;
}

static PyObject *get_delta_time(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  return r ? PyFloat_FromDouble(canmm_f64(r, VTZPR_CANMM_DELTA_TIME)) : NULL;
}

/* No entry has a setter, so Python itself refuses assignments, also for the data, which the
   transmit type lets the user write. */
static PyGetSetDef rx_getset[] = {{"Channel", canmm_record_get_channel, NULL, NULL, NULL},
                                  {"Data", canmm_record_get_data, NULL, NULL, NULL},
                                  {"Counter", get_counter, NULL, NULL, NULL},
                                  {"Status", get_status, NULL, NULL, NULL},
                                  {"TimeStamp", get_time_stamp, NULL, NULL, NULL},
                                  {"DeltaTime", get_delta_time, NULL, NULL, NULL},
                                  {NULL, NULL, NULL, NULL, NULL}};

/* The shared functions cast to the record object, so the basic size in the spec must stay that of
   the same structure. */
static PyType_Slot rx_slots[] = {{Py_tp_new, PyType_GenericNew},
                                 {Py_tp_init, canmm_record_init},
                                 {Py_tp_dealloc, canmm_record_dealloc},
                                 {Py_tp_traverse, canmm_record_traverse},
                                 {Py_tp_clear, canmm_record_clear},
                                 {Py_tp_getset, rx_getset},
                                 {0, NULL}};

int canmm_messagerx_type_ready(void) {
  PyType_Spec spec = {.name = "canmmbaselib.messagerx",
                      .basicsize = (int)sizeof(canmm_record_object),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                      .slots = rx_slots};
  PyObject *t = PyType_FromSpec(&spec);
  if (!t) return -1;
  /* The message's RX setter checks against this pointer before it attaches a record. */
  canmm_messagerx_type = (PyTypeObject *)t;
  return 0;
}
