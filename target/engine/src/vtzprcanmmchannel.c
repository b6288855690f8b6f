/* canmmbaselib.channel: a channel of a controller, through which messages are lent
 * slots, sent and received. */
#include <stdio.h>

#include "vtzprcanmm_internal.h"

/* Defines a Python type whose instances tie a controller to the messages that use it. The methods
   take a message object, check its type in one shared helper, and then either pass it to the
   register and unregister functions or work on the records the message already points at. A
   transmit sets two flag bytes in the transmit record, and no payload passes through the channel.
   Each instance owns a reference to its controller and takes part in garbage collection. The ready
   function has to run before other types check an argument against the type pointer held here. */
PyTypeObject *canmm_channel_type;

static int channel_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"Controller", NULL};
  PyObject *controller;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:channel", kwlist, &controller)) return -1;
  /* The controller type must be ready before a channel is constructed, since this check reads its
     global pointer. */
  if (!PyObject_TypeCheck(controller, canmm_controller_type)) {
    PyErr_SetString(PyExc_TypeError, "Expected a CANMM controller object.");
    return -1;
  }
  /* The parser hands out a borrowed reference, so the channel takes its own. The exchange stores
     the new controller before it drops the old one, which keeps a second call of __init__ correct
     even with the same controller. */
  Py_INCREF(controller);
  Py_XSETREF(((canmm_channel *)o)->controller, controller);
  return 0;
}

/* The message argument, or null with the error. */
static canmm_message *message_arg(PyObject *args, PyObject *kwds, const char *fname) {
  static char *kwlist[] = {"Message", NULL};
  PyObject *m;
  char format[64];
  snprintf(format, sizeof format, "O:%s", fname);
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format, kwlist, &m)) return NULL;
  if (!PyObject_TypeCheck(m, canmm_message_type)) {
    PyErr_SetString(PyExc_TypeError, "Expected a CANMM message object.");
    return NULL;
  }
  return (canmm_message *)m;
}

/* The controller is null when __init__ has not run or after the garbage collector has cleared the
   channel. */
static int has_controller(canmm_channel *ch) {
  if (ch->controller) return 1;
  PyErr_SetString(canmm_error, "The controller object is invalid.");
  return 0;
}

static PyObject *register_message(PyObject *o, PyObject *args, PyObject *kwds) {
  canmm_message *m = message_arg(args, kwds, "_RegisterMessage");
  if (!m || canmm_register((canmm_channel *)o, m) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *unregister_message(PyObject *o, PyObject *args, PyObject *kwds) {
  canmm_message *m = message_arg(args, kwds, "_UnRegisterMessage");
  if (!m || !has_controller((canmm_channel *)o) || canmm_unregister(m) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *transmit_message(PyObject *o, PyObject *args, PyObject *kwds) {
  (void)o;
  canmm_message *m = message_arg(args, kwds, "_TransmitMessage");
  if (!m) return NULL;
  /* The negative index marks a message without a slot. The comma expression raises the error and
     then yields null. */
  if (m->index < 0 || !m->tx_record || !m->tx) return canmm_not_registered(), NULL;
  m->tx_record[VTZPR_CANMM_TX_REQUEST] = 1;
  /* IsReady of the transmit part reads this byte and is false as long as it is 1. */
  m->tx_record[VTZPR_CANMM_TX_PENDING] = 1;
  Py_RETURN_NONE;
}

static PyObject *receive_message(PyObject *o, PyObject *args, PyObject *kwds) {
  (void)o;
  canmm_message *m = message_arg(args, kwds, "_ReceiveMessage");
  if (!m) return NULL;
  /* The received values are read in place through the message and its receive part, so there is
     nothing to copy here and the call just checks the registration. */
  if (m->index < 0 || !m->rx_record) return canmm_not_registered(), NULL;
  Py_RETURN_NONE;
}

static PyMethodDef channel_methods[] = {
    {"_RegisterMessage", (PyCFunction)(void (*)(void))register_message, METH_VARARGS | METH_KEYWORDS, NULL},
    {"_UnRegisterMessage", (PyCFunction)(void (*)(void))unregister_message, METH_VARARGS | METH_KEYWORDS, NULL},
    {"_TransmitMessage", (PyCFunction)(void (*)(void))transmit_message, METH_VARARGS | METH_KEYWORDS, NULL},
    {"_ReceiveMessage", (PyCFunction)(void (*)(void))receive_message, METH_VARARGS | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL}};

static int channel_traverse(PyObject *o, visitproc visit, void *arg) {
  /* Instances of a heap type own a reference to their type, so the collector has to be told of it
     as well. */
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(((canmm_channel *)o)->controller);
  return 0;
}

static int channel_clear(PyObject *o) {
  Py_CLEAR(((canmm_channel *)o)->controller);
  return 0;
}

static void channel_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  channel_clear(o);
  /* The type is fetched before the object's memory goes and released last, because the instance
     held a reference to it. */
  PyTypeObject *type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

static PyObject *get_controller(PyObject *o, void *closure) {
  (void)closure;
  PyObject *c = ((canmm_channel *)o)->controller;
  return Py_NewRef(c ? c : Py_None);
}

static PyGetSetDef channel_getset[] = {{"Controller", get_controller, NULL, NULL, NULL},
                                       {NULL, NULL, NULL, NULL, NULL}};

static PyType_Slot channel_slots[] = {{Py_tp_new, PyType_GenericNew},   {Py_tp_init, channel_init},
                                      {Py_tp_dealloc, channel_dealloc}, {Py_tp_traverse, channel_traverse},
                                      {Py_tp_clear, channel_clear},     {Py_tp_methods, channel_methods},
                                      {Py_tp_getset, channel_getset},   {0, NULL}};

int canmm_channel_type_ready(void) {
  PyType_Spec spec = {.name = "canmmbaselib.channel",
                      .basicsize = (int)sizeof(canmm_channel),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                      .slots = channel_slots};
  PyObject *t = PyType_FromSpec(&spec);
  if (!t) return -1;
  canmm_channel_type = (PyTypeObject *)t;
  return 0;
}
