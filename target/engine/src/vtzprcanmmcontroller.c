/* canmmbaselib.controller: one CAN controller of the model, its two record arrays and
 * slot count found in the variable description under the controller's name. */
#include <stdio.h>

#include "vtzprcanmm_internal.h"
#include "vtzprvariablemanager.h"

/* Defines a Python type that finds a controller's transmit array, receive array and message count
   by name and keeps them as raw pointers and a number. Construction builds three variable paths
   from the name, asks the variable manager for each address, and stores the results once all three
   have been found. The manager reference is shared by all controllers and must be present before a
   lookup. The arrays belong to the model's memory and are not freed here, while the name copy and
   the channel dictionary belong to the object. */
PyTypeObject *canmm_controller_type;

/* The library's own reference to the global manager, taken at the module start and again
 * at a construction when there was none then. */
static PyObject *manager;

/* The result is borrowed from the static reference, so callers must not release it. A failed
   attempt leaves the static null, and the next construction tries again. */
static PyObject *take_manager(void) {
  if (!manager) {
    manager = vtzpr_get_variablemanager();
    if (!manager) PyErr_Clear(); /* reported as the construction's own error */
  }
  return manager;
}

static int fail(const char *text) {
  PyErr_SetString(canmm_error, text);
  return -1;
}

/* The element's address (address plus offset); 0, or -1 with an error. */
static int lookup(const char *format, const char *name, uint8_t **at, const char *what) {
  /* With the name "CAN1" and the format "%s/RT/NumZPRMessages" the path becomes
     "CAN1/RT/NumZPRMessages". A result that fills the buffer or more counts as cut off and is
     refused, so a shortened path is not looked up. */
  char path[CANMM_PATH_SIZE];
  int n = snprintf(path, sizeof path, format, name);
  if (n < 0 || (size_t)n >= sizeof path)
    return fail("Error in initializing trc variable. The controller name is too long.");
  int type = 0;
  uint32_t address = 0, offset = 0;
  if (vtzpr_get_variable_info(manager, path, 0, &type, &address, &offset, NULL, NULL, NULL) < 0) return -1;
  /* Zero is tested on the address alone, before the offset is added, as the sum could hide a
     missing address. */
  if (address == 0) {
    PyErr_Format(canmm_error, "Error in initializing trc variable. The variable '%s' has no address.", path);
    return -1;
  }
  *at = (uint8_t *)(uintptr_t)address + offset;
  /* The label also selects the kind of log line: with a label the address is printed, without one
     the byte stored there, which is how the message count is shown. */
  if (what) vtzpr_canlib_msg_printf(0, "RT Variable Name for %s: '%s', Address: '0x%p'", what, path, (void *)*at);
  else vtzpr_canlib_msg_printf(0, "RT message count name:   '%s', Value:   '0x%x'", path, (unsigned)**at);
  return 0;
}

static int controller_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"Name", NULL};
  canmm_controller *c = (canmm_controller *)o;
  PyObject *name_obj = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:controller", kwlist, &name_obj)) return -1;
  if (name_obj && name_obj != Py_None && !PyUnicode_Check(name_obj)) {
    PyErr_Format(PyExc_TypeError, "Expected string, found %.200s", Py_TYPE(name_obj)->tp_name);
    return -1;
  }
  /* The text belongs to the string object and stays valid while the caller's arguments live, hence
     the copy further down. */
  const char *name = name_obj && name_obj != Py_None ? PyUnicode_AsUTF8(name_obj) : NULL;
  if (name_obj && name_obj != Py_None && !name) return -1;
  /* A missing name, None, an empty name and an absent manager all end in the same error. The
     manager is asked for last, and the lookups below rely on it being there. */
  if (!name || !*name || !take_manager())
    return fail("Error in initializing trc variable. The controller name was not found.");
  uint8_t *tx, *rx, *count;
  /* All three lookups go into locals first, so a failure in a repeated __init__ leaves the earlier
     name and arrays untouched. */
  if (lookup("%s/RT/ZPRTXStartAddress", name, &tx, "tx") < 0 ||
      lookup("%s/RT/ZPRRXStartAddress", name, &rx, "rx") < 0 || lookup("%s/RT/NumZPRMessages", name, &count, NULL) < 0)
    return -1;
  size_t len = strlen(name);
  char *copy = PyMem_Malloc(len + 1);
  if (!copy) {
    PyErr_NoMemory();
    return -1;
  }
  memcpy(copy, name, len + 1);
  PyMem_Free(c->name);
  c->name = copy;
  c->tx_array = tx;
  c->rx_array = rx;
  /* The count is read once, as a single byte, so it lies within 0..255 and does not follow later
     changes in the model. */
  c->message_count = *count;
  /* The dictionary normally exists from the allocation on. This covers a controller that was
     cleared and is then initialised again. */
  if (!c->channels && !(c->channels = PyDict_New())) return -1;
  return 0;
}

static PyObject *controller_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  (void)args;
  (void)kwds;
  canmm_controller *c = (canmm_controller *)type->tp_alloc(type, 0);
  /* Dropping the half-built object runs the deallocator, which copes with the zeroed fields, and
     the caller gets null with the error of the failed dictionary. */
  if (c && !(c->channels = PyDict_New())) Py_CLEAR(c);
  return (PyObject *)c;
}

static int controller_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(((canmm_controller *)o)->channels);
  return 0;
}

static int controller_clear(PyObject *o) {
  canmm_controller *c = (canmm_controller *)o;
  Py_CLEAR(c->channels);
  return 0;
}

static void controller_dealloc(PyObject *o) {
  canmm_controller *c = (canmm_controller *)o;
  PyObject_GC_UnTrack(o);
  /* The arrays and the count are reset before the dictionary is released, so code run by that
     release finds no records on this controller. */
  c->tx_array = c->rx_array = NULL;
  c->message_count = 0;
  controller_clear(o);
  PyMem_Free(c->name);
  c->name = NULL;
  PyTypeObject *type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

/* This hands out the dictionary itself and not a copy, so changes made by the caller show in the
   controller. */
static PyObject *get_channels(PyObject *o, void *closure) {
  (void)closure;
  canmm_controller *c = (canmm_controller *)o;
  if (!c->channels) Py_RETURN_NONE;
  return Py_NewRef(c->channels);
}

static PyObject *get_name(PyObject *o, void *closure) {
  (void)closure;
  canmm_controller *c = (canmm_controller *)o;
  if (!c->name) Py_RETURN_NONE;
  /* Bytes that are not valid UTF-8 become surrogate escapes instead of raising an error. */
  return PyUnicode_DecodeUTF8(c->name, (Py_ssize_t)strlen(c->name), "surrogateescape");
}

static PyGetSetDef controller_getset[] = {{"_Channels", get_channels, NULL, NULL, NULL},
                                          {"Name", get_name, NULL, NULL, NULL},
                                          {NULL, NULL, NULL, NULL, NULL}};

static PyType_Slot controller_slots[] = {{Py_tp_new, controller_new},
                                         {Py_tp_init, controller_init},
                                         {Py_tp_dealloc, controller_dealloc},
                                         {Py_tp_traverse, controller_traverse},
                                         {Py_tp_clear, controller_clear},
                                         {Py_tp_getset, controller_getset},
                                         {0, NULL}};

int canmm_controller_type_ready(void) {
  manager = NULL; /* went with the last interpreter */
  PyType_Spec spec = {.name = "canmmbaselib.controller",
                      .basicsize = (int)sizeof(canmm_controller),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                      .slots = controller_slots};
  PyObject *t = PyType_FromSpec(&spec);
  if (!t) return -1;
  canmm_controller_type = (PyTypeObject *)t; /* kept for the interpreter's life */
  (void)take_manager();
  return 0;
}
