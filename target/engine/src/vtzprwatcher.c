/* The module watcherlib: the Watcher (a compiled condition with the variables it reads)
 * and its iterators. A Watcher owns its program and, through the program's records, its
 * own reference to every variable it reads, so a caller changing the alias dictionary
 * frees nothing in use. Iterators of one Watcher share the records (and so the previous
 * values of edge functions); each has its own stage and time-out clock. */
#include "vtzprwatcher.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprvariable.h"
#include "vtzprwatcher_internal.h"

/* Turns a condition string into a Python object that is waited on step by step. Init checks the
   aliases and has watch_parse fill the Watcher's postfix program; Watch() hands out an iterator
   holding a reference to that Watcher. Each next() first advances the iterator's time-out clock,
   then runs watch_eval at the current model time: None means keep waiting, the end of the
   iteration means the condition held, and an exception reports a time-out or a failed evaluation.
   initwatcherlib must have run before, because the iterator type and the error class come from the
   shared state. */
typedef struct vtzpr_watcher_object {
  PyObject_HEAD rpn_program rpn;
  double timeout;
  int timeout_enabled;
  PyObject *variables;
  char condition[WATCH_CONDITION_MAX + 1];
} vtzpr_watcher_object;

/* Progress between two next() calls is kept in waited and stage_start; the stack is working space
   that watch_eval empties at its start. stage_start is an index into the Watcher's program: the
   first entry of the stage now being waited for. */
typedef struct vtzpr_watcher_iterator_object {
  PyObject_HEAD vtzpr_watcher_object *watcher;
  eval_stack stack;
  double timeout;
  int timeout_enabled;
  double waited;
  int stage_start;
} vtzpr_watcher_iterator_object;

/* This interpreter's objects of the module; reset at every interpreter start (the
 * previous interpreter's objects went with it). */
static struct watcher_state {
  /* These stay null until initwatcherlib has succeeded as a whole, so
     vtzpr_watcherlib_iterator_check answers 0 before that. */
  PyTypeObject *watcher_type;
  PyTypeObject *iterator_type;
  PyObject *error;
} state;

static void watcher_state_reset(void) { memset(&state, 0, sizeof state); }

/* Diagnostic texts of module 44, number 0, when forced or when the message level asks. */
static void vtzpr_watcherlib_msg_printf(int forced, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void vtzpr_watcherlib_msg_printf(int forced, const char *format, ...) {
  if (!forced && vtzpr_vtmsg_loglevel == 0) return;
  va_list ap;
  va_start(ap, format);
  vtzpr_vmsg(VTZPR_MSG_INFO, VTZPR_MSG_MODULE_ENGINE, 0, format, ap);
  va_end(ap);
}

/* Lists the program in the order it is executed: "a + 1" gives a VARIABLE line, then CONSTANT
   1.000000, then + (add). A variable is shown by the name field of its object, not by the alias
   used in the condition. */
static void Print_RpnStack(const rpn_program *rpn) {
  if (vtzpr_vtmsg_loglevel == 0) return;
  vtzpr_watcherlib_msg_printf(0, "No. of RPN stack entries: %d", rpn->count);
  for (int i = 0; i < rpn->count; ++i) {
    const rpn_entry *e = &rpn->entries[i];
    const char *name = watch_opcode_name(e->opcode);
    if (e->opcode == OP_CONSTANT) {
      vtzpr_watcherlib_msg_printf(0, "%s %f", name, e->u.constant);
    } else if (e->opcode == OP_VARIABLE) {
      PyObject *vn = ((vtzpr_variable_object *)e->u.var->variable)->name;
      vtzpr_watcherlib_msg_printf(0, "%s %s", name, vn && PyUnicode_Check(vn) ? PyUnicode_AsUTF8(vn) : "?");
      if (PyErr_Occurred()) PyErr_Clear();
    } else if (e->opcode >= OP_COUNT || e->opcode < 0) {
      vtzpr_watcherlib_msg_printf(0, "Unknown entry: %d", e->opcode);
    } else {
      vtzpr_watcherlib_msg_printf(0, "%s", name);
    }
  }
  vtzpr_watcherlib_msg_printf(0, "Dump of RPN stack finished.");
}

/* ---- Watcher ------------------------------------------------------------------------- */

#define INDENT "\n                                                    " /* 52 blanks */

/* Keys must be short strings and values variables, before anything is compiled. */
static int check_aliases(PyObject *aliases) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  /* The keys get a pass of their own, so a bad key is reported before any bad value, and the
     second pass can format the key with %U knowing that it is a string. PyDict_Next lends its
     references, so nothing is released here. */
  while (PyDict_Next(aliases, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, " A variable alias must be a string, not '%s'.", Py_TYPE(key)->tp_name);
      return -1;
    }
    if (PyUnicode_GET_LENGTH(key) > WATCH_ALIAS_MAX) {
      PyErr_Format(state.error, " At least one specified variable alias is too long. MaxLength is %i", WATCH_ALIAS_MAX);
      return -1;
    }
  }
  pos = 0;
  while (PyDict_Next(aliases, &pos, &key, &value)) {
    if (!vtzpr_variable_check(value)) {
      PyErr_Format(PyExc_TypeError, " The variable alias '%U' must name a Variable or DynamicVariable, not '%s'.", key,
                   Py_TYPE(value)->tp_name);
      return -1;
    }
  }
  return 0;
}

static int vtzpr_watcher_init(PyObject *o, PyObject *args, PyObject *kwds) {
  vtzpr_watcher_object *self = (vtzpr_watcher_object *)o;
  if (kwds && PyDict_GET_SIZE(kwds) > 0) { /* the parser below would ignore them */
    PyErr_SetString(PyExc_TypeError, "Watcher() takes no keyword arguments");
    return -1;
  }
  const char *condition;
  PyObject *aliases;
  double timeout = -1.0;
  if (!PyArg_ParseTuple(args, "sO!|d", &condition, &PyDict_Type, &aliases, &timeout)) return -1;
  /* A second __init__ starts from scratch. */
  watch_program_clear(&self->rpn);
  Py_CLEAR(self->variables);
  /* Zero, a negative number and NaN all fail this test and switch the time-out off; the stored
     value is then -1.0. */
  self->timeout_enabled = timeout > 0.0;
  self->timeout = self->timeout_enabled ? timeout : -1.0;
  if (!condition[0]) {
    PyErr_SetString(state.error, " Watcher was not created. The condition must not be empty.");
    return -1;
  }
  /* The dictionary is kept for the object's life, but evaluation does not look into it:
     watch_parse resolves each alias once, to a record with its own reference. */
  self->variables = Py_NewRef(aliases);
  size_t length = strlen(condition);
  /* The limit counts UTF-8 bytes, not characters, and leaves room for the terminator in the
     condition buffer of WATCH_CONDITION_MAX + 1. */
  if (length > WATCH_CONDITION_MAX) {
    PyErr_Format(state.error, " The specified watcher condition is too long. MaxLength is %i", WATCH_CONDITION_MAX);
    return -1;
  }
  if (check_aliases(aliases) < 0) return -1;
  /* The text is copied because the argument's buffer belongs to the caller's string, while
     _Expression must still return it later. */
  memcpy(self->condition, condition, length + 1);
  int consumed = 0;
  int r = watch_parse(&self->rpn, self->condition, aliases, &consumed);
  if (r != PARSE_OK) {
    /* A failed parse may already have made variable records. Clearing them also leaves a count of
       0, which is how Watch() recognises a Watcher that cannot be evaluated. */
    watch_program_clear(&self->rpn);
    char parsed[WATCH_CONDITION_MAX + 1];
    /* consumed is the offset of the token that failed, at most the text length, so it fits the
       buffer. With a known alias a, "a + $" stops at offset 4: the parsed part is "a + " and the
       error position is "$". */
    memcpy(parsed, self->condition, (size_t)consumed);
    parsed[consumed] = '\0';
    PyErr_Format(state.error,
                 " An error occurred in parsing the watcher condition '%s' " INDENT "Successful parsed: '%s'." INDENT
                 "Error position is near: '%s'." INDENT "Possible reason: '%s'",
                 self->condition, parsed, self->condition + consumed, watch_parse_error_text(r));
    return -1;
  }
  Print_RpnStack(&self->rpn);
  return 0;
}

static PyObject *vtzpr_watcher_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  (void)args;
  (void)kwds;
  /* tp_alloc returns zeroed memory, so the program count is 0 and variables is null. Init and
     dealloc depend on this when they clear an object that was never initialised. */
  vtzpr_watcher_object *self = (vtzpr_watcher_object *)type->tp_alloc(type, 0);
  if (!self) return NULL;
  self->timeout = -1.0;
  return (PyObject *)self;
}

static void vtzpr_watcher_dealloc(PyObject *o) {
  vtzpr_watcher_object *self = (vtzpr_watcher_object *)o;
  /* The type is read before the object is freed and released after it, since an instance of a heap
     type holds a reference to its type. */
  PyTypeObject *type = Py_TYPE(o);
  watch_program_clear(&self->rpn);
  Py_CLEAR(self->variables);
  type->tp_free(o);
  Py_DECREF(type);
}

static PyObject *vtzpr_watcherlib_watcher(PyObject *o, PyObject *unused) {
  (void)unused;
  vtzpr_watcher_object *self = (vtzpr_watcher_object *)o;
  /* The count is 0 when __init__ has not run or has failed; no iterator is made without a program. */
  if (!self->rpn.count) {
    PyErr_SetString(state.error, " An error occured during watcher iterator creation.");
    return NULL;
  }
  /* PyObject_New does not zero the memory, so every field has to be set below. For the stack its
     count is enough, because entries at or above it are not read. */
  vtzpr_watcher_iterator_object *it = PyObject_New(vtzpr_watcher_iterator_object, state.iterator_type);
  if (!it) {
    PyErr_Clear();
    PyErr_SetString(state.error, " An error occured during watcher iterator creation."); /* spelled so */
    return NULL;
  }
  /* This reference keeps the program and its records alive when the caller drops the Watcher and
     keeps just the iterator. */
  it->watcher = (vtzpr_watcher_object *)Py_NewRef(o);
  it->stack.count = 0;
  it->timeout = self->timeout;
  it->timeout_enabled = self->timeout_enabled;
  it->waited = 0.0;
  it->stage_start = 0;
  return (PyObject *)it;
}

static PyObject *vtzpr_watcherlib_printexpression(PyObject *o, PyObject *unused) {
  (void)unused;
  if (!o) {
    PyErr_SetString(state.error, " The pointer to the watcher object must not be null.");
    return NULL;
  }
  return PyUnicode_FromString(((vtzpr_watcher_object *)o)->condition);
}

PyDoc_STRVAR(watch_doc, "Watch() --> Returns the generator to start the condition evaluation.");
static PyMethodDef vtzpr_watcher_methods[] = {{"Watch", vtzpr_watcherlib_watcher, METH_NOARGS, watch_doc},
                                              {"_Expression", vtzpr_watcherlib_printexpression, METH_NOARGS, watch_doc},
                                              {NULL, NULL, 0, NULL}};

static PyType_Slot watcher_slots[] = {{Py_tp_new, vtzpr_watcher_new},
                                      {Py_tp_init, vtzpr_watcher_init},
                                      {Py_tp_dealloc, vtzpr_watcher_dealloc},
                                      {Py_tp_methods, vtzpr_watcher_methods},
                                      {0, NULL}};
static PyType_Spec watcher_spec = {.name = "watcherlib.Watcher",
                                   .basicsize = sizeof(vtzpr_watcher_object),
                                   .flags = Py_TPFLAGS_DEFAULT,
                                   .slots = watcher_slots};

/* ---- the iterator -------------------------------------------------------------------- */

double vtzpr_watcherlib_time_tolerance(void) {
  /* Waited time is a sum of rounded steps, so the limit is compared with a margin: half a step,
     but no more than 1e-5. A step of 0.001 gives 1e-5, a step of 4e-6 gives 2e-6, and a step of 0
     falls back to 1e-5. */
  double half_step = vtzpr_step_size / 2.0;
  return half_step > 0.0 && half_step < 1e-5 ? half_step : 1e-5;
}

static PyObject *vtzpr_watcherlib_watcher_iter_next(PyObject *o) {
  vtzpr_watcher_iterator_object *self = (vtzpr_watcher_iterator_object *)o;
  if (!self->watcher) {
    PyErr_SetString(state.error, " The pointer to the watcher object must not be null.");
    return NULL;
  }
  if (self->timeout_enabled) {
    /* The first call already counts one step. With a time-out of 0.003 and a step of 0.001, three
       calls raise waited to 0.003 and the fourth fires, without evaluating the condition. Passing
       an inner stage does not reset waited, so the limit covers the whole chain of stages. */
    if (self->waited < self->timeout - vtzpr_watcherlib_time_tolerance()) {
      self->waited += vtzpr_step_size;
    } else {
      self->waited = 0.0;
      PyErr_SetString(state.error, " The timeout of the watcher fired.");
      return NULL;
    }
  }
  if (!vtzpr_current_time) {
    PyErr_SetString(state.error, " The watcher has no model time to evaluate at.");
    return NULL;
  }
  double result = 0.0;
  int opcode = OP_NONE;
  int r = watch_eval(&self->watcher->rpn, &self->stack, &self->stage_start, *vtzpr_current_time, &result, &opcode);
  if (r != EVAL_OK) {
    PyErr_Format(state.error,
                 " An error occurred during watcher evaluation. " INDENT "OpCode: '%s'." INDENT "Reason: '%s'",
                 watch_opcode_name(opcode), watch_eval_error_text(r));
    return NULL;
  }
  /* Returning None yields a value and keeps the iteration going. The plain NULL further down, with
     no exception set, is how an iterator signals its end. */
  if (result == 0.0) Py_RETURN_NONE;
  /* Held (NaN included): the stage stays where it is. */
  self->waited = 0.0;
  return NULL;
}

static void vtzpr_watcher_iterator_dealloc(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  Py_CLEAR(((vtzpr_watcher_iterator_object *)o)->watcher);
  PyObject_Free(o);
  Py_DECREF(type);
}

static PyType_Slot iterator_slots[] = {{Py_tp_iter, PyObject_SelfIter},
                                       {Py_tp_iternext, vtzpr_watcherlib_watcher_iter_next},
                                       {Py_tp_dealloc, vtzpr_watcher_iterator_dealloc},
                                       {0, NULL}};
/* Instantiation from Python is barred because Watch() is what sets the watcher pointer and the
   clock. */
static PyType_Spec iterator_spec = {.name = "watcherlib.WatcherIterator",
                                    .basicsize = sizeof(vtzpr_watcher_iterator_object),
                                    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    .slots = iterator_slots};

int vtzpr_watcherlib_iterator_check(PyObject *o) {
  return o && state.iterator_type && PyObject_TypeCheck(o, state.iterator_type);
}

/* Restarts the wait from the first stage with a fresh clock. The previous values of edge functions
   stay, as they belong to the Watcher's records. Anything but an iterator of this module gives -1. */
int vtzpr_watcherlib_watcher_reset(PyObject *o) {
  if (!vtzpr_watcherlib_iterator_check(o)) return -1;
  vtzpr_watcher_iterator_object *self = (vtzpr_watcher_iterator_object *)o;
  self->stage_start = 0;
  self->waited = 0.0;
  return 0;
}

/* ---- module -------------------------------------------------------------------------- */

PyDoc_STRVAR(module_doc, "Watcher module --> Create a watcher to evaluate an expression.");
/* A size of -1 tells Python that the module keeps its state in C globals. */
static struct PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "watcherlib", .m_doc = module_doc, .m_size = -1};

PyObject *initwatcherlib(void) {
  watcher_state_reset();
  PyObject *wt = PyType_FromSpec(&watcher_spec);
  /* Each step runs only if the one before succeeded, so testing the last pointer covers the whole
     chain, and Py_XDECREF copes with those still null. */
  PyObject *it = wt ? PyType_FromSpec(&iterator_spec) : NULL;
  PyObject *m = it ? PyModule_Create(&module_def) : NULL;
  PyObject *error = m ? PyErr_NewException("watcherlib.error", NULL, NULL) : NULL;
  if (!error || PyModule_AddObjectRef(m, "error", error) < 0 || PyModule_AddObjectRef(m, "Watcher", wt) < 0) {
    Py_XDECREF(wt);
    Py_XDECREF(it);
    Py_XDECREF(m);
    Py_XDECREF(error);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " The watcher library could not be initialized.");
    return NULL;
  }
  /* These references stay for the interpreter's life. */
  state.watcher_type = (PyTypeObject *)wt;
  /* PyModule_AddObjectRef takes its own references, so the ones made here remain to back the
     pointers in state. */
  state.iterator_type = (PyTypeObject *)it;
  state.error = error;
  return m;
}
