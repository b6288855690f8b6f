/* canmmbaselib.message: a message of a sequence, lent a slot while registered; its
 * identifier, format and length live in the slot's records. */
#include "vtzprcanmm_internal.h"

/* Defines a Python type for a message whose identifier, format and length are read and written
   directly in the transmit and receive records of its slot. A non-negative index means that the
   message is registered, and the attributes held in the records raise an error without that. The
   transmit and receive parts are separate Python objects that get a pointer to the same records
   while the message is registered, and lose it when they are replaced. The name and the index can
   be read at any time. Clearing or freeing the message gives its slot back first. */
PyTypeObject *canmm_message_type;

static int message_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"Channel", NULL};
  PyObject *channel;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:message", kwlist, &channel)) return -1;
  if (!PyObject_TypeCheck(channel, canmm_channel_type)) {
    PyErr_SetString(PyExc_TypeError, "Expected a CANMM channel object.");
    return -1;
  }
  Py_INCREF(channel);
  /* Only the reference to the channel is set here. The slot comes later, through the channel's
     _RegisterMessage. */
  Py_XSETREF(((canmm_message *)o)->channel, channel);
  return 0;
}

static PyObject *message_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  (void)args;
  (void)kwds;
  canmm_message *m = (canmm_message *)type->tp_alloc(type, 0);
  /* The allocation zeroes the object, and 0 would count as a registered slot, so the index must be
     set to -1 before anything looks at it. */
  if (m) m->index = -1;
  return (PyObject *)m;
}

/* Unregistered without raising (freeing and clearing cannot report). */
static void release_slot(canmm_message *m) {
  if (m->index < 0) return;
  PyObject *type, *value, *tb;
  /* A deallocator can run while another exception is on its way. That exception is put aside and
     restored, so that neither the unregistering nor its own error replaces it. */
  PyErr_Fetch(&type, &value, &tb);
  if (canmm_unregister(m) < 0) PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

static int message_traverse(PyObject *o, visitproc visit, void *arg) {
  canmm_message *m = (canmm_message *)o;
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(m->tx);
  Py_VISIT(m->rx);
  Py_VISIT(m->channel);
  Py_VISIT(m->lender);
  return 0;
}

static int message_clear(PyObject *o) {
  canmm_message *m = (canmm_message *)o;
  /* The slot goes back while the parts, the channel and the lender are still referenced, because
     the unregistering works on this message. A second clear finds the slot already given back and
     the references null. */
  release_slot(m);
  Py_CLEAR(m->rx);
  Py_CLEAR(m->tx);
  Py_CLEAR(m->channel);
  Py_CLEAR(m->lender);
  return 0;
}

static void message_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  /* Clearing also returns the slot, so a message dropped by its sequence without UnRegister does
     not keep it. */
  message_clear(o);
  PyTypeObject *type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

static PyObject *unregister(PyObject *o, PyObject *unused) {
  (void)unused;
  canmm_message *m = (canmm_message *)o;
  /* A message without a slot is accepted silently, so the method can be called repeatedly. */
  if (m->index >= 0 && canmm_unregister(m) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyMethodDef message_methods[] = {{"UnRegister", unregister, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

/* ---- attributes --------------------------------------------------------------------- */

static canmm_message *registered(PyObject *o) {
  /* The common gate for the record attributes: index, both records and both parts must be there.
     It returns null with the error set, and the callers just pass that on. */
  canmm_message *m = (canmm_message *)o;
  if (m->index < 0 || !m->tx_record || !m->rx_record || !m->tx || !m->rx) return canmm_not_registered(), NULL;
  return m;
}

/* Python calls a setter with a null value for a del statement, so each setter tests this before it
   uses the value. */
static int no_delete(PyObject *value, const char *name) {
  if (value) return 0;
  PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
  return -1;
}

static PyObject *get_dlc(PyObject *o, void *closure) {
  (void)closure;
  canmm_message *m = registered(o);
  if (!m) return NULL;
  /* The received length once a frame has arrived since the length was set. */
  if (canmm_f64(m->rx_record, VTZPR_CANMM_TIME_STAMP) != m->last_rx_time)
    return PyLong_FromLong(m->rx_record[VTZPR_CANMM_DLC]);
  return PyLong_FromLong(m->tx_record[VTZPR_CANMM_DLC]);
}

static int set_dlc(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  uint32_t v;
  canmm_message *m;
  /* The order matters: deletion first, then the registration, then the conversion. Nothing has
     been written when one of them fails. */
  if (no_delete(value, "DLC") < 0 || !(m = registered(o)) || canmm_uint32_arg(value, &v) < 0) return -1;
  if (v > 8) {
    PyErr_Format(PyExc_ValueError, "DLC value '%lu' is invalid. The valid DLC value is 0..8", (unsigned long)v);
    return -1;
  }
  m->tx_record[VTZPR_CANMM_DLC] = (uint8_t)v;
  /* Remembering the current stamp makes the getter return the length just set until the stamp
     changes. Data already stored is not laid out again, so the length should be set before the
     data. */
  m->last_rx_time = canmm_f64(m->rx_record, VTZPR_CANMM_TIME_STAMP);
  return 0;
}

/* A standard identifier has 11 bits and an extended one 29. The value 0x800 is refused with the
   standard format and accepted with the extended one. Any format other than standard gets the wide
   limit. */
static int id_fits(uint32_t id, unsigned format) {
  if (format == VTZPR_CANMM_FT_STD && id > 0x7FF) {
    PyErr_Format(PyExc_ValueError,
                 "ID value '%u' is invalid. The valid Identifier value of standard frame format is 0..0x7FF", id);
    return 0;
  }
  if (format != VTZPR_CANMM_FT_STD && id > 0x1FFFFFFF) {
    PyErr_Format(PyExc_ValueError,
                 "ID value '%u' is invalid. The valid Identifier value of extended frame format is 0..0x1FFFFFFF", id);
    return 0;
  }
  return 1;
}

static PyObject *get_id(PyObject *o, void *closure) {
  (void)closure;
  canmm_message *m = registered(o);
  return m ? PyLong_FromUnsignedLong(canmm_u32(m->tx_record, VTZPR_CANMM_ID)) : NULL;
}

static int set_id(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  uint32_t v;
  canmm_message *m;
  if (no_delete(value, "ID") < 0 || !(m = registered(o)) || canmm_uint32_arg(value, &v) < 0) return -1;
  /* The check uses the format stored now. To go from standard to the identifier 0x800, set the
     format to extended first; to go back, store an identifier of at most 0x7FF first. */
  if (!id_fits(v, m->tx_record[VTZPR_CANMM_FORMAT])) return -1;
  canmm_set_u32(m->tx_record, VTZPR_CANMM_ID, v);
  return 0;
}

static PyObject *get_format(PyObject *o, void *closure) {
  (void)closure;
  canmm_message *m = registered(o);
  return m ? PyLong_FromLong(m->tx_record[VTZPR_CANMM_FORMAT]) : NULL;
}

static int set_format(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  uint32_t v;
  canmm_message *m;
  if (no_delete(value, "Format") < 0 || !(m = registered(o)) || canmm_uint32_arg(value, &v) < 0) return -1;
  if (v > VTZPR_CANMM_FT_EXT) {
    PyErr_Format(PyExc_ValueError, "Format value '%lu' is invalid. The valid Identifier format value is ftSTD or ftEXT",
                 (unsigned long)v);
    return -1;
  }
  /* A standard frame cannot carry the extended identifier already stored. */
  if (!id_fits(canmm_u32(m->tx_record, VTZPR_CANMM_ID), v)) return -1;
  m->tx_record[VTZPR_CANMM_FORMAT] = (uint8_t)v;
  return 0;
}

static PyObject *get_name(PyObject *o, void *closure) {
  (void)closure;
  const char *name = ((canmm_message *)o)->name;
  /* The search for the end is bounded, so the last byte of the field is never taken as part of the
     name. */
  return PyUnicode_DecodeUTF8(name, (Py_ssize_t)strnlen(name, CANMM_NAME_SIZE - 1), "surrogateescape");
}

static int set_name(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  if (no_delete(value, "Name") < 0) return -1;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "Expected string, found %.200s", Py_TYPE(value)->tp_name);
    return -1;
  }
  Py_ssize_t n;
  const char *text = PyUnicode_AsUTF8AndSize(value, &n);
  if (!text) return -1;
  /* The length is in UTF-8 bytes, not characters, so a name with non-ASCII letters reaches the
     limit sooner. One byte is kept for the terminator. */
  if (n > CANMM_NAME_SIZE - 1) {
    PyErr_Format(PyExc_TypeError,
                 "The length of the message name '%s' is invalid. A message name can have %d characters as a maximum",
                 text, CANMM_NAME_SIZE);
    return -1;
  }
  canmm_message *m = (canmm_message *)o;
  /* Zeroing the whole field supplies the terminator and removes the tail of a longer earlier name. */
  memset(m->name, 0, sizeof m->name);
  memcpy(m->name, text, (size_t)n);
  return 0;
}

/* TX and RX: the package's objects; a registered message moves its records over. */
static int set_part(canmm_message *m, PyObject **part, PyObject *value, uint8_t *record, PyTypeObject *type) {
  if (no_delete(value, part == &m->tx ? "TX" : "RX") < 0) return -1;
  /* The old part is detached before the new one is attached. With the opposite order, assigning
     the same object again would leave it without a record. */
  if (*part && PyObject_TypeCheck(*part, type)) ((canmm_record_object *)*part)->record = NULL;
  /* A value of another type is stored all the same, but it gets no record pointer, since it does
     not have the record object's layout. */
  if (m->index >= 0 && PyObject_TypeCheck(value, type)) ((canmm_record_object *)value)->record = record;
  Py_INCREF(value);
  Py_XSETREF(*part, value);
  return 0;
}

static PyObject *get_tx(PyObject *o, void *closure) {
  (void)closure;
  PyObject *v = ((canmm_message *)o)->tx;
  return Py_NewRef(v ? v : Py_None);
}
static int set_tx(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  canmm_message *m = (canmm_message *)o;
  /* The record passed here is null or stale for an unregistered message, but it is used only when
     the index is not negative. */
  return set_part(m, &m->tx, value, m->tx_record, canmm_messagetx_type);
}
static PyObject *get_rx(PyObject *o, void *closure) {
  (void)closure;
  PyObject *v = ((canmm_message *)o)->rx;
  return Py_NewRef(v ? v : Py_None);
}
static int set_rx(PyObject *o, PyObject *value, void *closure) {
  (void)closure;
  canmm_message *m = (canmm_message *)o;
  return set_part(m, &m->rx, value, m->rx_record, canmm_messagerx_type);
}
static PyObject *get_index(PyObject *o, void *closure) {
  (void)closure;
  /* Without a slot this gives -1, and it does not raise. */
  return PyLong_FromLong(((canmm_message *)o)->index);
}

static PyGetSetDef message_getset[] = {
    {"TX", get_tx, set_tx, NULL, NULL},       {"RX", get_rx, set_rx, NULL, NULL},
    {"_Index", get_index, NULL, NULL, NULL},  {"DLC", get_dlc, set_dlc, NULL, NULL},
    {"ID", get_id, set_id, NULL, NULL},       {"Format", get_format, set_format, NULL, NULL},
    {"Name", get_name, set_name, NULL, NULL}, {NULL, NULL, NULL, NULL, NULL}};

static PyType_Slot message_slots[] = {{Py_tp_new, message_new},         {Py_tp_init, message_init},
                                      {Py_tp_dealloc, message_dealloc}, {Py_tp_traverse, message_traverse},
                                      {Py_tp_clear, message_clear},     {Py_tp_methods, message_methods},
                                      {Py_tp_getset, message_getset},   {0, NULL}};

int canmm_message_type_ready(void) {
  PyType_Spec spec = {.name = "canmmbaselib.message",
                      .basicsize = (int)sizeof(canmm_message),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                      .slots = message_slots};
  PyObject *t = PyType_FromSpec(&spec);
  if (!t) return -1;
  canmm_message_type = (PyTypeObject *)t;
  return 0;
}
