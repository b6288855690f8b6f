/* canmmbaselib.messagetx: the transmit record of a message's slot (data, counter, delay,
 * readiness), and what it shares with messagerx. */
#include "vtzprcanmm_internal.h"

/* Defines a Python type that reads and writes the fields of a transmit record, together with the
   construction, release and data functions that the receive type uses too. An object holds an
   owned reference to its channel and a borrowed pointer to a record, which is set from outside
   while its message has a slot. The record accessors go through one helper that raises an error
   when the pointer is null. Data is exchanged as one integer whose layout depends on the length
   stored in the record. */
PyTypeObject *canmm_messagetx_type;

int canmm_record_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"Channel", NULL};
  PyObject *channel;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kwlist, &channel)) return -1;
  if (!PyObject_TypeCheck(channel, canmm_channel_type)) {
    PyErr_SetString(PyExc_TypeError, "Expected a CANMM channel object.");
    return -1;
  }
  /* The record pointer stays null after this, so the fields can be reached only once a message has
     attached its record. */
  Py_INCREF(channel);
  Py_XSETREF(((canmm_record_object *)o)->channel, channel);
  return 0;
}

int canmm_record_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(((canmm_record_object *)o)->channel);
  return 0;
}

/* The record pointer is not touched here, as the memory behind it does not belong to this object. */
int canmm_record_clear(PyObject *o) {
  Py_CLEAR(((canmm_record_object *)o)->channel);
  return 0;
}

void canmm_record_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  canmm_record_clear(o);
  PyTypeObject *type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

PyObject *canmm_record_get_channel(PyObject *o, void *closure) {
  (void)closure;
  PyObject *c = ((canmm_record_object *)o)->channel;
  return Py_NewRef(c ? c : Py_None);
}

/* The pointer should be fetched for each access and not kept, because replacing the part in a
   message sets it to null. */
uint8_t *canmm_record_of(PyObject *o) {
  uint8_t *r = ((canmm_record_object *)o)->record;
  if (!r) canmm_not_registered();
  return r;
}

PyObject *canmm_record_get_data(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  if (!r) return NULL;
  /* Data byte 0 most significant; a length above 8 reads the 8 words there are. */
  unsigned long long v = 0;
  /* Each data byte occupies its own 32-bit word, of which the low 8 bits count. With length 2 and
     the words 0x12 and 0x34 the result is 0x1234; with length 0 it is 0. */
  for (unsigned k = 0, n = canmm_dlc(r); k < n; ++k)
    v = (v << 8) | (canmm_u32(r, VTZPR_CANMM_DATA + 4 * (int)k) & 0xFF);
  return PyLong_FromUnsignedLongLong(v);
}

static int no_delete(PyObject *value) {
  if (value) return 0;
  PyErr_SetString(PyExc_AttributeError, "cannot delete the attribute");
  return -1;
}

/* An int from -2**63 to 2**64 - 1 as its 64 bits. */
static int data_arg(PyObject *value, unsigned long long *out) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "Expected int or long, found %.200s", Py_TYPE(value)->tp_name);
    return -1;
  }
  int overflow = 0;
  /* The signed conversion is tried first so that negative values keep their two's complement bits:
     -1 becomes 64 one bits. */
  long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    /* The value -1 is also the error return, so only a pending exception tells the two apart. */
    if (s == -1 && PyErr_Occurred()) return -1;
    *out = (unsigned long long)s;
    return 0;
  }
  if (overflow < 0) {
    PyErr_SetString(PyExc_OverflowError, "Data value does not fit 64 bits");
    return -1;
  }
  /* A positive overflow can still fit unsigned: 2**63 passes here, while 2**64 raises Python's own
     OverflowError. */
  unsigned long long u = PyLong_AsUnsignedLongLong(value);
  if (u == (unsigned long long)-1 && PyErr_Occurred()) return -1;
  *out = u;
  return 0;
}

static int set_data(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  unsigned long long v;
  uint8_t *r;
  /* The value is converted before the record is touched, so a bad argument leaves the old data in
     place. */
  if (no_delete(value) < 0 || !(r = canmm_record_of(o)) || data_arg(value, &v) < 0) return -1;
  unsigned n = canmm_dlc(r);
  /* All eight words are cleared, 8 times 4 bytes, so that no bytes of a longer earlier value
     remain behind the current length. */
  memset(r + VTZPR_CANMM_DATA, 0, 32);
  /* The lowest bytes of the value are kept, the most significant of them first. With length 2,
     0x123456 is shifted by 8 and then by 0, which stores 0x34 and 0x56 and drops 0x12. */
  for (unsigned k = 0; k < n; ++k)
    canmm_set_u32(r, VTZPR_CANMM_DATA + 4 * (int)k, (uint32_t)((v >> (8 * (n - 1 - k))) & 0xFF));
  return 0;
}

static PyObject *get_counter(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  return r ? PyLong_FromUnsignedLong(canmm_u32(r, VTZPR_CANMM_TX_COUNTER)) : NULL;
}

static int set_counter(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  uint32_t v;
  uint8_t *r;
  if (no_delete(value) < 0 || !(r = canmm_record_of(o)) || canmm_uint32_arg(value, &v) < 0) return -1;
  canmm_set_u32(r, VTZPR_CANMM_TX_COUNTER, v);
  return 0;
}

static PyObject *get_delay(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  return r ? PyFloat_FromDouble(canmm_f64(r, VTZPR_CANMM_DELAY_TIME)) : NULL;
}

static int set_delay(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  uint8_t *r;
  if (no_delete(value) < 0 || !(r = canmm_record_of(o))) return -1;
  double d = PyFloat_AsDouble(value);
  /* A delay of -1.0 is a possible value as well as the error return, so the exception state
     decides. */
  if (d == -1.0 && PyErr_Occurred()) return -1;
  canmm_set_f64(r, VTZPR_CANMM_DELAY_TIME, d);
  return 0;
}

static PyObject *get_ready(PyObject *o, void *closure) {
  (void)closure;
  const uint8_t *r = canmm_record_of(o);
  /* The channel's _TransmitMessage sets this byte to 1. Any other value reads as ready, including
     that of a record in which nothing has been requested. */
  return r ? PyBool_FromLong(r[VTZPR_CANMM_TX_PENDING] != 1) : NULL;
}

static PyGetSetDef tx_getset[] = {{"Channel", canmm_record_get_channel, NULL, NULL, NULL},
                                  {"Data", canmm_record_get_data, set_data, NULL, NULL},
                                  {"Counter", get_counter, set_counter, NULL, NULL},
                                  {"DelayTime", get_delay, set_delay, NULL, NULL},
                                  {"IsReady", get_ready, NULL, NULL, NULL},
                                  {NULL, NULL, NULL, NULL, NULL}};

static PyType_Slot tx_slots[] = {{Py_tp_new, PyType_GenericNew},
                                 {Py_tp_init, canmm_record_init},
                                 {Py_tp_dealloc, canmm_record_dealloc},
                                 {Py_tp_traverse, canmm_record_traverse},
                                 {Py_tp_clear, canmm_record_clear},
                                 {Py_tp_getset, tx_getset},
                                 {0, NULL}};

int canmm_messagetx_type_ready(void) {
  PyType_Spec spec = {.name = "canmmbaselib.messagetx",
                      .basicsize = (int)sizeof(canmm_record_object),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                      .slots = tx_slots};
  PyObject *t = PyType_FromSpec(&spec);
  if (!t) return -1;
  canmm_messagetx_type = (PyTypeObject *)t;
  return 0;
}
