/* The composed segments of stimuluslib: data-stream replay, sums and products
 * (Operation), repetitions (Loop), and the signals that write values into a variable.
 *
 * A Loop or SegmentSignal passes over finished children within the same step, so it
 * yields a value in every step; that pass is a loop that checks the slice's budget, so
 * a long run of children that end at once returns or overruns instead of exhausting the
 * stack. A child that raises ends the step at once: nothing further is stepped, and the
 * error reaches whoever stepped the composition, once. */
#include <string.h>

#include "vtzproverrun.h"
#include "vtzprstimulus.h"
#include "vtzprvariable.h"
#include "vtzprstimulus_internal.h"

/* Implements Python iterators that build a stimulus out of other iterators, one value per call of
   their next function. A constructor checks its arguments and takes references; the slot table at
   the end ties the next and dealloc functions to the types. SignalValue, Operation, Loop and
   SegmentSignal pull their children through stim_step_child, whose result 1, 0 or -1 decides
   between yielding, ending and raising. An OperationSignal steps nothing: it combines the
   last_float its signals stored, so they must be stepped before it to contribute the current
   step's values. */
static int overrun_check(void) {
  if (!PyTestOverrun_CheckPreemption()) return 0;
  PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError, "Test overrun occurred.");
  return -1;
}

/* PyObject_New initialises only the object header, so the rest is zeroed here. The deallocators
   rely on it: a constructor that fails halfway leaves null pointers, which Py_CLEAR skips. The
   size must be that of the struct belonging to the kind. */
static void *new_object(int kind, size_t size) {
  PyObject *o = (PyObject *)PyObject_New(PyObject, stim_state.types[kind]);
  if (o) memset((char *)o + sizeof(PyObject), 0, size - sizeof(PyObject));
  return o;
}

/* The type is read before the memory goes. An instance of a heap type holds a reference to its
   type, taken by PyObject_New, and that is given back last. */
static void free_object(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  PyObject_Free(o);
  Py_DECREF(type);
}

/* ---- SignalValue --------------------------------------------------------------------- */

/* A data stream is what can be replayed: anything else would fail only at the first step. */
static int replayable(PyObject *o) {
  if (o == Py_None) return 0;
  PyObject *replay = PyObject_GetAttrString(o, "Replay");
  /* A missing attribute is an answer here, not an error: the exception is cleared so that the
     constructor can raise the module's own. */
  if (!replay) {
    PyErr_Clear();
    return 0;
  }
  const int callable = PyCallable_Check(replay);
  Py_DECREF(replay);
  return callable;
}

PyObject *vtzpr_stimuluslib_signalvalue(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *datastream, *variable;
  if (!PyArg_ParseTuple(args, "OO", &datastream, &variable)) return NULL;
  if (!replayable(datastream)) {
    stim_raise(" The datastream parameter must not be null.");
    return NULL;
  }
  if (!vtzpr_variable_check(variable)) {
    stim_raise(" The variable parameter must not be null.");
    return NULL;
  }
  signalvalue_segment *s = new_object(STIM_SIGNALVALUE, sizeof *s);
  if (!s) return NULL;
  s->datastream = Py_NewRef(datastream);
  s->variable = Py_NewRef(variable);
  return (PyObject *)s;
}

/* Drops the running replay but keeps the data stream, so the segment can be played again from the
   start. */
void vtzpr_stimuluslib_signalvalue_stop(signalvalue_segment *s) {
  s->started = 0;
  Py_CLEAR(s->replay);
}

static PyObject *signalvalue_next(PyObject *o) {
  signalvalue_segment *s = (signalvalue_segment *)o;
  /* The replay is created at the first step, not in the constructor. `started` is set only once
     the iterator is stored, so a failed attempt is repeated by the next step. */
  if (!s->started) {
    PyObject *replay = PyObject_CallMethod(s->datastream, "Replay", NULL);
    if (!replay || !PyIter_Check(replay)) {
      Py_XDECREF(replay);
      PyErr_Clear();
      stim_raise(" The replay generator could not be created.");
      return NULL;
    }
    s->replay = replay;
    s->started = 1;
  }
  PyObject *v = NULL;
  int r = stim_step_child(s->replay, &v);
  /* The replayed item only shows that the stream has advanced. It is dropped, and the segment
     yields what the variable holds now. */
  if (r == 1) {
    Py_DECREF(v);
    return vtzpr_variable_getValue_custom(s->variable);
  }
  vtzpr_stimuluslib_signalvalue_stop(s); /* the next step starts a new replay */
  return NULL;
}

static void signalvalue_dealloc(PyObject *o) {
  signalvalue_segment *s = (signalvalue_segment *)o;
  Py_CLEAR(s->replay);
  Py_CLEAR(s->datastream);
  Py_CLEAR(s->variable);
  free_object(o);
}

/* ---- Operation ----------------------------------------------------------------------- */

static int all_iterators(PyObject *tuple) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
    if (!PyIter_Check(PyTuple_GET_ITEM(tuple, i))) return 0;
  return 1;
}

PyObject *vtzpr_stimuluslib_operation(PyObject *m, PyObject *args) {
  (void)m;
  int kind;
  PyObject *children;
  if (!PyArg_ParseTuple(args, "iO!", &kind, &PyTuple_Type, &children)) return NULL;
  if (!all_iterators(children)) {
    stim_raise(" At least one child segment of the OperationSegment is null or not callable.");
    return NULL;
  }
  operation_segment *s = new_object(STIM_OPERATION, sizeof *s);
  if (!s) return NULL;
  s->kind = kind;
  s->children = Py_NewRef(children);
  s->count = PyTuple_GET_SIZE(children);
  return (PyObject *)s;
}

void vtzpr_stimuluslib_operation_segment_reset(operation_segment *s) {
  for (Py_ssize_t i = 0; i < s->count; ++i) vtzpr_stimuluslib_segment_reset(PyTuple_GET_ITEM(s->children, i));
}

/* Folds child i into the running result. With values 2, 3 and 4, STIM_ADD gives 2, 5, 9 from the
   start value 0.0; STIM_MULT takes the first value as it is and gives 2, 6, 24, since multiplying
   into 0.0 would always yield 0. Another kind leaves the start value unchanged. */
static double combine(int kind, Py_ssize_t i, double sum, double v) {
  if (kind == STIM_ADD) return sum + v;
  if (kind == STIM_MULT) return i == 0 ? v : sum * v;
  return sum;
}

static PyObject *operation_next(PyObject *o) {
  operation_segment *s = (operation_segment *)o;
  double sum = 0.0;
  for (Py_ssize_t i = 0; i < s->count; ++i) {
    PyObject *v = NULL;
    int r = stim_step_child(PyTuple_GET_ITEM(s->children, i), &v);
    double d = 0.0;
    /* A yielded non-number is turned into the same exit as a child that raised, so the children
       are reset in that case too. */
    if (r == 1 && stim_number_of(v, &d) < 0) {
      stim_raise(" A child segment of the OperationSegment yielded no number (an Idle segment?).");
      r = -1;
    }
    Py_XDECREF(v);
    /* The shortest child sets the length. With children of 3 and 5 values, the fourth step finds
       the first one ended; the second is reset after its third value and never plays the rest. */
    if (r != 1) {
      /* Every child starts again with the next run, also those already stepped now. */
      vtzpr_stimuluslib_operation_segment_reset(s);
      return NULL;
    }
    sum = combine(s->kind, i, sum, d);
  }
  /* Without children the operation ends at its first step instead of yielding 0.0 without end. */
  if (!s->count) return NULL;
  PyObject *value = PyFloat_FromDouble(sum);
  if (value) Py_XSETREF(s->last_value, Py_NewRef(value));
  return value;
}

static void operation_dealloc(PyObject *o) {
  operation_segment *s = (operation_segment *)o;
  Py_CLEAR(s->children);
  Py_CLEAR(s->last_value);
  free_object(o);
}

/* ---- Loop and SegmentSignal ---------------------------------------------------------- */

static int make_sequence(sequence_segment *s, PyObject *children, unsigned repeat) {
  s->children = Py_NewRef(children);
  s->count = PyTuple_GET_SIZE(children);
  s->current = s->count ? PyTuple_GET_ITEM(children, 0) : NULL;
  s->repeat = repeat;
  s->active = 1;
  s->last_value = PyFloat_FromDouble(0.0);
  return s->last_value ? 0 : -1;
}

static int check_segments(PyObject *children, const char *who) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); ++i) {
    PyObject *c = PyTuple_GET_ITEM(children, i);
    if (!PyIter_Check(c)) {
      PyErr_Format(PyExc_TypeError, "%s: segment %zd is not an iterator but '%s'", who, i, Py_TYPE(c)->tp_name);
      return -1;
    }
  }
  return 0;
}

PyObject *vtzpr_stimuluslib_loop(PyObject *m, PyObject *args) {
  (void)m;
  unsigned int repeat;
  PyObject *children;
  if (!PyArg_ParseTuple(args, "IO!", &repeat, &PyTuple_Type, &children)) return NULL;
  if (check_segments(children, "Loop") < 0) return NULL;
  sequence_segment *s = new_object(STIM_LOOP, sizeof *s);
  if (!s) return NULL;
  if (make_sequence(s, children, repeat) < 0) {
    Py_DECREF(s);
    return NULL;
  }
  return (PyObject *)s;
}

PyObject *vtzpr_stimuluslib_segmentsignal(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *variable, *segments;
  unsigned int repeat = 1;
  if (!PyArg_ParseTuple(args, "OO!|I", &variable, &PyTuple_Type, &segments, &repeat)) return NULL;
  if (check_segments(segments, "SegmentSignal") < 0) return NULL;
  sequence_segment *s = new_object(STIM_SIGNAL, sizeof *s);
  if (!s) return NULL;
  /* A repeat of 0 is played once here, whereas a Loop takes 0 literally and ends at its first
     step. */
  if (make_sequence(s, segments, repeat ? repeat : 1) < 0) {
    Py_DECREF(s);
    return NULL;
  }
  /* Another object is accepted too and leaves the field null: the signal then yields its values
     without writing them. */
  if (vtzpr_variable_check(variable)) s->variable = Py_NewRef(variable);
  return (PyObject *)s;
}

/* Rewinds the position and the children, so a nested composition restarts as a whole. `active` and
   the last values are left as they are. */
void vtzpr_stimuluslib_loop_segment_reset(sequence_segment *s) {
  s->pass_count = 0;
  s->index = 0;
  s->current = s->count ? PyTuple_GET_ITEM(s->children, 0) : NULL;
  for (Py_ssize_t i = 0; i < s->count; ++i) vtzpr_stimuluslib_segment_reset(PyTuple_GET_ITEM(s->children, i));
}

/* The current child has ended: on to the next, counting a pass at the list's end. */
static void next_child(sequence_segment *s) {
  /* Needs at least one child; both callers test the count first. With 2 children, the first end
     moves index to 1, the second wraps it to 0 and makes pass_count 1. */
  if (++s->index >= s->count) {
    s->pass_count++;
    s->index = 0;
  }
  s->current = PyTuple_GET_ITEM(s->children, s->index);
}

static PyObject *loop_next(PyObject *o) {
  sequence_segment *s = (sequence_segment *)o;
  for (;;) {
    /* Clearing pass_count on the way out makes the loop playable again, which an outer Loop needs
       for its next pass. The index is already 0, because next_child wrapped it when it counted the
       last pass. */
    if (s->pass_count >= s->repeat) {
      s->pass_count = 0;
      return NULL;
    }
    if (!s->count) return NULL;
    PyObject *v = NULL;
    int r = stim_step_child(s->current, &v);
    if (r == 1) {
      Py_XSETREF(s->last_value, Py_NewRef(v));
      return v;
    }
    /* The position moves before the error is looked at, so a call after a raise or an overrun goes
       on with the following child. */
    next_child(s);
    if (r < 0 || overrun_check() < 0) return NULL;
  }
}

static PyObject *signal_next(PyObject *o) {
  sequence_segment *s = (sequence_segment *)o;
  for (;;) {
    /* Unlike in a Loop, pass_count stays at its limit, so later calls end as well. An
       OperationSignal that reads the cleared `active` ends with this signal. */
    if (!(s->pass_count < s->repeat && s->count)) {
      s->active = 0; /* never restarted */
      return NULL;
    }
    PyObject *v = NULL;
    int r = stim_step_child(s->current, &v);
    if (r == 1) {
      double d;
      if (stim_number_of(v, &d) < 0) {
        Py_DECREF(v);
        Py_RETURN_NONE; /* an Idle segment: the variable keeps its value */
      }
      /* An exact float is passed on and its reference moves to f; an int 3 becomes a new 3.0 and
         the original is dropped. A failed conversion leaves f null, which differs from v, so v is
         still released. */
      PyObject *f = PyFloat_CheckExact(v) ? v : PyFloat_FromDouble(d);
      if (f != v) Py_DECREF(v);
      if (!f) return NULL;
      s->last_float = d;
      Py_XSETREF(s->last_value, Py_NewRef(f));
      if (s->variable && vtzpr_variable_setValue_custom(s->variable, f) < 0) {
        Py_DECREF(f);
        return NULL;
      }
      return f;
    }
    next_child(s);
    if (r < 0 || overrun_check() < 0) return NULL;
  }
}

/* Serves both sequence types; a Loop's variable is simply null. `current` is not released, since
   the children tuple owned it. */
static void sequence_dealloc(PyObject *o) {
  sequence_segment *s = (sequence_segment *)o;
  Py_CLEAR(s->variable);
  Py_CLEAR(s->children);
  Py_CLEAR(s->last_value);
  s->current = NULL;
  free_object(o);
}

/* ---- OperationSignal ----------------------------------------------------------------- */

static int is_signal(PyObject *o) { return stim_is(o, STIM_SIGNAL) || stim_is(o, STIM_OPERATIONSIGNAL); }

PyObject *vtzpr_stimuluslib_operationsignal(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *variable, *signals;
  int kind;
  if (!PyArg_ParseTuple(args, "OiO!", &variable, &kind, &PyTuple_Type, &signals)) return NULL;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(signals); ++i) {
    if (!is_signal(PyTuple_GET_ITEM(signals, i))) {
      stim_raise(" All referenced objects in the tuple must be SegmentSignals or OperationSignals.");
      return NULL;
    }
  }
  operation_signal *s = new_object(STIM_OPERATIONSIGNAL, sizeof *s);
  if (!s) return NULL;
  s->kind = kind;
  s->signals = Py_NewRef(signals);
  s->count = PyTuple_GET_SIZE(signals);
  s->active = 1;
  if (vtzpr_variable_check(variable)) s->variable = Py_NewRef(variable);
  if (!(s->last_value = PyFloat_FromDouble(0.0))) {
    Py_DECREF(s);
    return NULL;
  }
  return (PyObject *)s;
}

/* Both signal kinds keep `active` and `last_float` where the combination reads them. */
static void signal_state(PyObject *o, int *active, double *last_float) {
  if (stim_is(o, STIM_SIGNAL)) {
    *active = ((sequence_segment *)o)->active;
    *last_float = ((sequence_segment *)o)->last_float;
  } else {
    *active = ((operation_signal *)o)->active;
    *last_float = ((operation_signal *)o)->last_float;
  }
}

static PyObject *operationsignal_next(PyObject *o) {
  operation_signal *s = (operation_signal *)o;
  if (!s->active) return NULL;
  double sum = 0.0;
  for (Py_ssize_t i = 0; i < s->count; ++i) {
    PyObject *item = PyTuple_GET_ITEM(s->signals, i);
    if (!item) {
      stim_raise(" At least one parameter is null.");
      return NULL;
    }
    if (!is_signal(item)) {
      stim_raise(" All referenced objects in the tuple must be SegmentSignals or OperationSignals.");
      return NULL;
    }
    int active;
    double v;
    signal_state(item, &active, &v);
    /* One ended signal ends the combination for good, as nothing here sets `active` again. A
       further OperationSignal built on this one then ends too. */
    if (!active) {
      s->active = 0;
      return NULL;
    }
    /* Last values 2.0 and 1.5 give 3.5 with STIM_ADD and 3.0 with STIM_MULT. A signal not stepped
       yet counts as 0.0, and an empty tuple yields 0.0 in each step. */
    sum = combine(s->kind, i, sum, v);
  }
  PyObject *value = PyFloat_FromDouble(sum);
  if (!value) return NULL;
  s->last_float = sum;
  Py_XSETREF(s->last_value, Py_NewRef(value));
  if (s->variable && vtzpr_variable_setValue_custom(s->variable, value) < 0) {
    Py_DECREF(value);
    return NULL;
  }
  return value;
}

static void operationsignal_dealloc(PyObject *o) {
  operation_signal *s = (operation_signal *)o;
  Py_CLEAR(s->variable);
  Py_CLEAR(s->signals);
  Py_CLEAR(s->last_value);
  free_object(o);
}

/* ---- the types' entries, by kind from SignalValue on --------------------------------- */

PyType_Slot vtzpr_stimuluslib_compose_slots[STIM_KINDS - STIM_TIME_KINDS][4] = {
    {{Py_tp_iter, PyObject_SelfIter}, {Py_tp_iternext, signalvalue_next}, {Py_tp_dealloc, signalvalue_dealloc}, {0, 0}},
    {{Py_tp_iter, PyObject_SelfIter}, {Py_tp_iternext, operation_next}, {Py_tp_dealloc, operation_dealloc}, {0, 0}},
    {{Py_tp_iter, PyObject_SelfIter}, {Py_tp_iternext, loop_next}, {Py_tp_dealloc, sequence_dealloc}, {0, 0}},
    {{Py_tp_iter, PyObject_SelfIter}, {Py_tp_iternext, signal_next}, {Py_tp_dealloc, sequence_dealloc}, {0, 0}},
    {{Py_tp_iter, PyObject_SelfIter},
     {Py_tp_iternext, operationsignal_next},
     {Py_tp_dealloc, operationsignal_dealloc},
     {0, 0}},
};
