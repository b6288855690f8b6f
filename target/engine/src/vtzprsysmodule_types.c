/* The types of `vtzprsysmodule`, made afresh at every interpreter start: `Wait`, an
 * iterator that a generator yields to resume once the model time has moved on;
 * `SequenceProperties`, a copy of the running sequence's host-visible record; and
 * `constants`, a namespace of the channel and state numbers. */
#include <stddef.h>
#include <string.h>

#include "vtzprmodelinterface.h"
#include "vtzprsequencemanager.h"
#include "vtzprsysmodule.h"

/* The host-visible stretch, from the state word to the reserved words, as the host and
 * SequenceProperties read it. */
#define INFO_OFFSET(field) (offsetof(vtzpr_sequence, field) - offsetof(vtzpr_sequence, state))
/* properties_new copies this many bytes starting at the state field, so the stretch must end
   exactly with reserved. A field added in between stops the build here instead of cutting or
   stretching the copy. */
_Static_assert(INFO_OFFSET(reserved) + sizeof(((vtzpr_sequence *)0)->reserved) == VTZPR_SEQUENCE_INFO_SIZE,
               "the host-visible stretch of the sequence record is not 1044 bytes");
_Static_assert(INFO_OFFSET(name) == 4 && INFO_OFFSET(description) == 260 && INFO_OFFSET(file_name) == 772 &&
                   INFO_OFFSET(channel) == 1028 && INFO_OFFSET(priority) == 1032,
               "the host-visible stretch has moved");

/* ---- Wait ------------------------------------------------------------------------- */

typedef struct {
  /* The model time at which the iteration ends, an absolute value set once by wait_new. */
  PyObject_HEAD double deadline;
} wait_object;

/* Reads through the pointer at each call, so an existing Wait sees the time move on. */
static double model_time(void) { return vtzpr_current_time ? *vtzpr_current_time : 0.0; }

/* Half a step below the target absorbs the rounding of the model's time. */
static PyObject *wait_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    PyErr_SetString(PyExc_TypeError, "Wait() takes no keyword arguments");
    return NULL;
  }
  /* Without an argument the parse leaves 0.0 in place: given a positive step size, Wait() lies
     half a step in the past and ends at its first next(). */
  double seconds = 0.0;
  if (!PyArg_ParseTuple(args, "|d:Wait", &seconds)) return NULL;
  /* The deadline is absolute, so one built on the 0.0 fallback of model_time would mean nothing
     once the real clock is there. */
  if (!vtzpr_current_time) {
    PyErr_SetString(PyExc_RuntimeError, "Wait: the model time is not known yet");
    return NULL;
  }
  wait_object *self = (wait_object *)type->tp_alloc(type, 0);
  if (!self) return NULL;
  /* With a step of 0.01, Wait(0.05) made at time 1.0 gets 1.0 + 0.05 - 0.005 = 1.045: it still
     holds at 1.04 and ends at 1.05, even if that time comes out slightly low. */
  self->deadline = seconds + model_time() - 0.5 * vtzpr_step_size;
  return (PyObject *)self;
}

/* None means "still waiting". NULL without an exception set is the iterator protocol's normal end,
   which lets a `yield from` go on. No finished mark is kept; each call compares with the clock
   again. */
static PyObject *wait_next(PyObject *o) {
  if (((wait_object *)o)->deadline > model_time()) Py_RETURN_NONE;
  return NULL;
}

/* Shows the absolute deadline, not the seconds passed in; snprintf cuts a very long number to 63
   characters. */
static PyObject *wait_repr(PyObject *o) {
  char text[64];
  snprintf(text, sizeof text, "Wait(%f)", ((wait_object *)o)->deadline);
  return PyUnicode_FromString(text);
}

/* An instance of a heap type owns a reference to its type. The type is fetched before the memory
   goes and released last, because tp_free is reached through it. Both object structs hold plain
   data, so there are no other references to drop. */
static void heap_dealloc(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

static PyType_Slot wait_slots[] = {{Py_tp_new, wait_new},         {Py_tp_iter, PyObject_SelfIter},
                                   {Py_tp_iternext, wait_next},   {Py_tp_repr, wait_repr},
                                   {Py_tp_dealloc, heap_dealloc}, {0, NULL}};
static PyType_Spec wait_spec = {.name = "vtzprsysmodule.Wait",
                                .basicsize = sizeof(wait_object),
                                .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                .slots = wait_slots};

/* ---- SequenceProperties ------------------------------------------------------------- */

typedef struct {
  /* A snapshot taken at construction: the getters read these bytes, so later changes of the
     running sequence do not show. */
  PyObject_HEAD uint8_t info[VTZPR_SEQUENCE_INFO_SIZE];
} properties_object;

static PyObject *properties_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  if ((kwds && PyDict_GET_SIZE(kwds) > 0) || PyTuple_GET_SIZE(args) > 0) {
    PyErr_SetString(PyExc_TypeError, "SequenceProperties() takes no arguments");
    return NULL;
  }
  /* Read once into a local, so the null test and the copy use the same pointer. */
  const vtzpr_sequence *seq = current_sequence;
  if (!seq) {
    PyErr_SetString(PyExc_RuntimeError, "SequenceProperties: no sequence is running");
    return NULL;
  }
  properties_object *self = (properties_object *)type->tp_alloc(type, 0);
  if (!self) return NULL;
  memcpy(self->info, (const void *)&seq->state, sizeof self->info);
  return (PyObject *)self;
}

/* The closure is a byte offset into info, not a pointer. memcpy is used because a byte array
   promises no alignment for an int32_t. */
static PyObject *info_int(PyObject *o, void *offset) {
  int32_t v;
  memcpy(&v, ((properties_object *)o)->info + (size_t)offset, sizeof v);
  return PyLong_FromLong(v);
}

static PyObject *info_text(PyObject *o, void *closure) {
  size_t offset = (size_t)closure >> 16, size = (size_t)closure & 0xFFFF;
  const char *text = (const char *)((properties_object *)o)->info + offset;
  /* A text that fills its field without a terminator ends at the field's size. */
  size_t n = strnlen(text, size);
  /* Bytes that are not valid UTF-8 become lone surrogates instead of raising an error. */
  return PyUnicode_DecodeUTF8(text, (Py_ssize_t)n, "surrogateescape");
}

/* Packs two numbers into one closure pointer for info_text: the offset above bit 16, the size in
   the low 16 bits, so a field must stay below 65536 bytes. Description, at 260, gives 260 << 16 |
   its size. */
#define TEXT_FIELD(field) (void *)((INFO_OFFSET(field) << 16) | sizeof(((vtzpr_sequence *)0)->field))

static PyGetSetDef properties_getset[] = {{"State", info_int, NULL, NULL, (void *)INFO_OFFSET(state)},
                                          {"Name", info_text, NULL, NULL, TEXT_FIELD(name)},
                                          {"Description", info_text, NULL, NULL, TEXT_FIELD(description)},
                                          {"FileName", info_text, NULL, NULL, TEXT_FIELD(file_name)},
                                          {"SequenceChannel", info_int, NULL, NULL, (void *)INFO_OFFSET(channel)},
                                          {"Priority", info_int, NULL, NULL, (void *)INFO_OFFSET(priority)},
                                          {NULL, NULL, NULL, NULL, NULL}};

static PyObject *properties_repr(PyObject *o) {
  (void)o;
  return PyUnicode_FromString("SequenceProperties()");
}

static PyType_Slot properties_slots[] = {{Py_tp_new, properties_new},
                                         {Py_tp_getset, properties_getset},
                                         {Py_tp_repr, properties_repr},
                                         {Py_tp_dealloc, heap_dealloc},
                                         {0, NULL}};
static PyType_Spec properties_spec = {.name = "vtzprsysmodule.SequenceProperties",
                                      .basicsize = sizeof(properties_object),
                                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                      .slots = properties_slots};

/* ---- constants ---------------------------------------------------------------------- */

static PyType_Slot constants_slots[] = {{0, NULL}};
static PyType_Spec constants_spec = {.name = "vtzprsysmodule.constants",
                                     .basicsize = sizeof(PyObject),
                                     .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                     .slots = constants_slots};

/* Writes into the type's dictionary directly, since the immutable flag makes ordinary attribute
   setting on the type fail. */
static int fill_constants(PyObject *type) {
  static const struct {
    const char *name;
    long value;
  } values[] = {{"scPreComputation", scPreComputation},
                {"scPostComputation", scPostComputation},
                {"sesNew", sesNew},
                {"sesTerminated", sesTerminated},
                {"sesError", sesError},
                {"sesStopped", sesStopped},
                {"sesRunning", sesRunning},
                {"sesPaused", sesPaused}};
  PyObject *dict = ((PyTypeObject *)type)->tp_dict;
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
    /* The dictionary takes its own reference, so v is released whether or not the insertion
       worked. */
    PyObject *v = PyLong_FromLong(values[i].value);
    int r = v ? PyDict_SetItemString(dict, values[i].name, v) : -1;
    Py_XDECREF(v);
    if (r < 0) return -1;
  }
  /* Needed after a direct write to tp_dict: it invalidates attribute lookups cached for the type. */
  PyType_Modified((PyTypeObject *)type);
  return 0;
}

/* Each type is made only if the one before it succeeded, so after a failure the later pointers are
   NULL and the chain below stops early. PyModule_AddObjectRef takes its own references, hence the
   local ones are dropped on both outcomes. */
int vtzprsysmodule_add_types(PyObject *module) {
  PyObject *wait = PyType_FromSpec(&wait_spec);
  PyObject *properties = wait ? PyType_FromSpec(&properties_spec) : NULL;
  PyObject *constants = properties ? PyType_FromSpec(&constants_spec) : NULL;
  int r = constants && fill_constants(constants) == 0 && PyModule_AddObjectRef(module, "Wait", wait) == 0 &&
                  PyModule_AddObjectRef(module, "SequenceProperties", properties) == 0 &&
                  PyModule_AddObjectRef(module, "constants", constants) == 0
              ? 0
              : -1;
  Py_XDECREF(wait);
  Py_XDECREF(properties);
  Py_XDECREF(constants);
  return r;
}
