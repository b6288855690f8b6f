/* The module stimuluslib and its time-based segments. Every step of a segment yields the
 * value at t = elapsed and then advances elapsed by the step size, so a segment of
 * duration d yields the values at 0, h, 2h, ... below d (within the tolerance). A
 * segment ends without a value and is then back at its start, ready to run again. */
#include "vtzprstimulus.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprvariable.h"
#include "vtzprwatcher.h"
#include "vtzprstimulus_internal.h"

/* Shared by the whole module: the type object of each segment kind, indexed by kind, and the
   module's exception. initstimuluslib fills it, and a slot that is still null makes stim_is answer
   0 rather than match. */
stimulus_state stim_state;

static void stimulus_state_reset(void) { memset(&stim_state, 0, sizeof stim_state); }

static void vtzpr_stimuluslib_msg_printf(int forced, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Informational output is dropped while the log level is 0, unless forced is nonzero. */
static void vtzpr_stimuluslib_msg_printf(int forced, const char *format, ...) {
  if (!forced && vtzpr_vtmsg_loglevel == 0) return;
  va_list ap;
  va_start(ap, format);
  vtzpr_vmsg(VTZPR_MSG_INFO, VTZPR_MSG_MODULE_ENGINE, 0, format, ap);
  va_end(ap);
}

/* ---- helpers of every segment ------------------------------------------------------- */

int stim_is(PyObject *o, int kind) { return o && stim_state.types[kind] && Py_IS_TYPE(o, stim_state.types[kind]); }

void stim_raise(const char *text) { PyErr_SetString(stim_state.error, text); }

/* Advances a nested iterator by one step. Returns 1 with a new reference in *value that the caller
   must release, 0 when the child is exhausted, or -1 with an exception set. *value is written only
   in the first case. */
int stim_step_child(PyObject *child, PyObject **value) {
  if (!child || !PyIter_Check(child)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an iterator", child ? Py_TYPE(child)->tp_name : "NULL");
    return -1;
  }
  /* Segments nest as deep as Python lets them; each level is one C call. */
  if (Py_EnterRecursiveCall(" while stepping a stimulus segment")) return -1;
  PyObject *v = Py_TYPE(child)->tp_iternext(child);
  Py_LeaveRecursiveCall();
  if (v) {
    *value = v;
    return 1;
  }
  /* An iterator may end by returning NULL with no exception or by raising StopIteration. Both
     become 0 here, so callers have a single notion of exhaustion, and any other exception stays
     set for them to pass on. */
  if (!PyErr_Occurred()) return 0;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

/* Accepts floats and ints, including their subclasses, so a bool counts as a number. Failure
   leaves no exception set and *out unchanged; an int too large for a double fails this way too. */
int stim_number_of(PyObject *value, double *out) {
  if (!PyFloat_Check(value) && !PyLong_Check(value)) return -1;
  double d = PyFloat_AsDouble(value);
  /* -1.0 is also the conversion's error return, so only a pending exception tells a failure from a
     genuine -1.0. */
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  *out = d;
  return 0;
}

/* Picks the reset by exact type. The time-based kinds occupy the indices below STIM_TIME_KINDS and
   share one struct, which is what makes the cast in the loop valid. An object of any other kind
   than those handled here is left untouched and only reported, whatever the log level. */
void vtzpr_stimuluslib_segment_reset(PyObject *o) {
  for (int k = 0; k < STIM_TIME_KINDS; ++k)
    if (stim_is(o, k)) {
      vtzpr_stimuluslib_time_reset((time_segment *)o);
      return;
    }
  if (stim_is(o, STIM_OPERATION)) vtzpr_stimuluslib_operation_segment_reset((operation_segment *)o);
  else if (stim_is(o, STIM_SIGNALVALUE)) vtzpr_stimuluslib_signalvalue_stop((signalvalue_segment *)o);
  else if (stim_is(o, STIM_LOOP)) vtzpr_stimuluslib_loop_segment_reset((sequence_segment *)o);
  else vtzpr_stimuluslib_msg_printf(1, " ---> (0) vtzpr_stimuluslib: SegmentType mismatch in Reset");
}

/* ---- time-based segments: construction ----------------------------------------------- */

enum role { PLAIN, PERIOD, PHASE, DUTY, TAU };

/* Describes how the constructor reads one kind's arguments. roles[i] belongs to params[i], not to
   the argument position, and the same roles are applied again at run time to values that come from
   variables. */
typedef struct kind_info {
  const char *format; /* the argument parser's, duration first */
  int params;         /* parameter slots after the duration (Noise: after the seed) */
  enum role roles[5];
} kind_info;

/* Indexed by kind, so a new time-based kind needs its entry here, a type name and a case in
   value_at. Noise parses four arguments but has two parameter slots, because its second argument
   is the seed. */
static const kind_info kinds[STIM_TIME_KINDS] = {
    [STIM_CONST] = {"OO", 1, {PLAIN}},
    [STIM_IDLE] = {"O", 0, {PLAIN}},
    [STIM_SINE] = {"OOOOO", 4, {PLAIN, PLAIN, PERIOD, PHASE}},
    [STIM_SAW] = {"OOOOOO", 5, {PLAIN, PLAIN, PERIOD, PHASE, DUTY}},
    [STIM_PULSE] = {"OOOOOO", 5, {PLAIN, PLAIN, PERIOD, PHASE, DUTY}},
    [STIM_RAMP] = {"OOO", 2, {PLAIN, PLAIN}},
    [STIM_RAMPSLOPE] = {"OOO", 2, {PLAIN, PLAIN}},
    [STIM_EXP] = {"OOOO", 3, {PLAIN, PLAIN, TAU}},
    [STIM_NOISE] = {"OOOO", 2, {PLAIN, PLAIN}},
};

/* 0 when the value suits the parameter, else -1 with its message. */
static int check_role(enum role role, double v) {
  /* The range tests are written as what is accepted, so a NaN period, phase or duty cycle fails
     its comparison and is refused. */
  switch (role) {
    case PERIOD:
      if (v > 0.0) return 0;
      stim_raise(" The period parameter has unsupported value, supported range: 0 < period.");
      return -1;
    case PHASE:
      if (v >= -1.0 && v <= 1.0) return 0;
      stim_raise(" The phase parameter has unsupported value, supported range: -1 <= phase <= 1.");
      return -1;
    case DUTY:
      if (v >= 0.0 && v <= 1.0) return 0;
      stim_raise(" The dutycycle parameter has unsupported value, supported range: 0 <= duty cycle <= 1.");
      return -1;
    case TAU:
      if (v != 0.0) return 0;
      stim_raise(" The tau parameter has unsupported value, supported range: 0 != tau.");
      return -1;
    default: return 0;
  }
}

/* A fixed number: the interpreter's float conversion; anything else is a TypeError. */
static int fixed_number(PyObject *o, double *out) {
  *out = PyFloat_AsDouble(o);
  return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

/* The seed is read once, at construction, even when it is given as a variable; later changes of
   that variable have no effect on the segment. Fractions are cut toward zero: 3.9 becomes 3 and
   -3.9 becomes -3. */
static int noise_seed(PyObject *o, int32_t *seed) {
  double d;
  if (vtzpr_variable_check(o)) {
    PyObject *f = vtzpr_variable_getValue_custom(o);
    if (!f) return -1;
    d = PyFloat_AsDouble(f);
    Py_DECREF(f);
  } else if (fixed_number(o, &d) < 0) {
    return -1;
  }
  d = trunc(d);
  /* The negated form also refuses NaN. The check must come before the cast, since converting an
     out-of-range double to int32_t is undefined in C. */
  if (!(d >= INT32_MIN && d <= INT32_MAX)) {
    PyErr_SetString(PyExc_ValueError,
                    " The seed parameter has unsupported value, supported range: -2147483648 <= seed <= 2147483647.");
    return -1;
  }
  *seed = (int32_t)d;
  return 0;
}

/* Builds a segment of any time-based kind: the duration or watcher first, then the seed for Noise,
   then the parameters. Fixed numbers are converted and range-checked now; for variables only the
   reference is kept, and their value is checked at each step. */
static PyObject *make_time_segment(int kind, PyObject *args) {
  const kind_info *info = &kinds[kind];
  PyObject *a[6] = {NULL};
  /* Six pointers are always passed, but the format decides how many are written. "OOO", for
     example, fills a[0] to a[2] and leaves the others null. */
  if (!PyArg_ParseTuple(args, info->format, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5])) return NULL;
  time_segment *s = PyObject_New(time_segment, stim_state.types[kind]);
  if (!s) return NULL;
  /* PyObject_New initialises only the object header. Clearing the rest first lets the error path
     release a half-built segment, as the deallocator then finds null wherever nothing was stored. */
  memset((char *)s + sizeof(PyObject), 0, sizeof *s - sizeof(PyObject));
  s->kind = kind;
  s->param_count = info->params;
  PyObject *result = NULL;
  if (vtzpr_watcherlib_iterator_check(a[0])) {
    /* Ramp derives its slope from the duration, as (end - start) / duration, and a watcher gives
       no duration to divide by. */
    if (kind == STIM_RAMP) {
      stim_raise(" Use of 'Watcher' is not supported for 'Ramp' segments. Use constant duration instead.");
      goto out;
    }
    s->watcher = Py_NewRef(a[0]);
  } else {
    if (fixed_number(a[0], &s->duration) < 0) goto out;
    if (!(s->duration > 0.0)) {
      stim_raise(" The duration parameter has unsupported value, supported range: 0 < duration.");
      goto out;
    }
  }
  int first = 1;
  if (kind == STIM_NOISE) {
    if (noise_seed(a[1], &s->seed) < 0) goto out;
    s->rand_state = (uint32_t)s->seed;
    first = 2;
  }
  for (int i = 0; i < info->params; ++i) {
    PyObject *arg = a[first + i];
    if (vtzpr_variable_check(arg)) {
      s->params[i].variable = Py_NewRef(arg);
    } else if (fixed_number(arg, &s->params[i].value) < 0 || check_role(info->roles[i], s->params[i].value) < 0) {
      goto out;
    }
  }
  /* Both outcomes run through the release below. On success this extra reference survives it and
     goes to the caller; on failure the release drops the last reference and destroys the segment. */
  result = Py_NewRef(s);
out:
  Py_DECREF(s);
  return result;
}

/* The comma expression discards the unused module argument and returns the new segment. The other
   constructors below follow the same pattern and differ only in the kind. */
PyObject *vtzpr_stimuluslib_const(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_CONST, args); }
PyObject *vtzpr_stimuluslib_idle(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_IDLE, args); }
PyObject *vtzpr_stimuluslib_sine(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_SINE, args); }
PyObject *vtzpr_stimuluslib_saw(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_SAW, args); }
PyObject *vtzpr_stimuluslib_pulse(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_PULSE, args); }
PyObject *vtzpr_stimuluslib_ramp(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_RAMP, args); }
PyObject *vtzpr_stimuluslib_rampslope(PyObject *m, PyObject *args) {
  return (void)m, make_time_segment(STIM_RAMPSLOPE, args);
}
PyObject *vtzpr_stimuluslib_exp(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_EXP, args); }
PyObject *vtzpr_stimuluslib_noise(PyObject *m, PyObject *args) { return (void)m, make_time_segment(STIM_NOISE, args); }

void vtzpr_stimuluslib_time_dealloc(PyObject *o) {
  time_segment *s = (time_segment *)o;
  /* The type must be fetched before the memory is freed. These are heap types, whose instances
     each hold a reference to their type, and that reference is given back last. */
  PyTypeObject *type = Py_TYPE(o);
  Py_CLEAR(s->watcher);
  for (int i = 0; i < s->param_count; ++i) Py_CLEAR(s->params[i].variable);
  Py_CLEAR(s->last_value);
  PyObject_Free(o);
  Py_DECREF(type);
}

/* Brings a segment back to t = 0 from outside, possibly in the middle of its run. Unlike the
   natural end in vtzpr_stimuluslib_time_iter_next, it also resets the watcher. Restoring the seed
   restarts the random number sequence. */
void vtzpr_stimuluslib_time_reset(time_segment *s) {
  s->elapsed = 0.0;
  if (s->kind == STIM_NOISE) s->rand_state = (uint32_t)s->seed;
  if (s->watcher) (void)vtzpr_watcherlib_watcher_reset(s->watcher);
}

/* ---- time-based segments: a step ----------------------------------------------------- */

/* A uint32 linear congruential generator; a double in [0, 1). */
static double randNext(uint32_t *state) {
  *state = *state * 0x343FDu + 0x269EC3u;
  /* Bits 16 to 30 of the state give 0 to 32767, so the result stays below 1. From state 0 the next
     state is 0x269EC3, whose upper part is 0x26 = 38, giving 38 / 32768, about 0.00116. */
  return (double)((*state >> 16) & 0x7FFFu) / 32768.0;
}

/* Position within the current period, with the phase as a fraction of the period. With period 2
   and phase -0.25, the phase becomes 0.75 and t = 0 lies at x = 1.5. The corrected phase is
   written back, so a fixed one is shifted only once, while one from a variable is refreshed before
   each step. */
static double wave_position(stim_param *p, double t) {
  double period = p[2].value;
  if (p[3].value < 0.0) p[3].value += 1.0;
  double x = fmod(p[3].value * period + t, period);
  /* Summed step sizes can land just short of a full period. Such a position counts as the start of
     the next one; otherwise a wave would show one more sample from the end of its old period. */
  if (x > period - 1e-5 && !(x >= period + 1e-5)) x = 0.0;
  return x;
}

static double value_at(time_segment *s, double t) {
  stim_param *p = s->params;
  switch (s->kind) {
    case STIM_CONST: return p[0].value;
    /* The phase is a fraction of a full turn, so 0.25 starts the sine at its peak, offset +
       amplitude. */
    case STIM_SINE: return p[0].value * sin(2.0 * M_PI / p[2].value * t + 2.0 * M_PI * p[3].value) + p[1].value;
    case STIM_SAW: {
      double amplitude = p[0].value, offset = p[1].value, period = p[2].value;
      double d = period * p[4].value, x = wave_position(p, t);
      /* Rises from offset to offset + amplitude during the first d of the period, then falls back.
         With amplitude 2, offset 1, period 4 and duty cycle 0.5, d is 2, and both x = 1 and x = 3
         give 2. A duty cycle of 0 skips the rise, which would divide by zero. */
      if (x <= d - 1e-5 && d > 0.0) return amplitude / d * x + offset;
      return -amplitude / (period - d) * (x - d) + offset + amplitude;
    }
    case STIM_PULSE: {
      double d = p[2].value * p[4].value, x = wave_position(p, t);
      /* High for the first d of each period. The margin makes a position that rounding left just
         below d count as already low, and with duty cycle 0 the output is never high. */
      return x < d - 1e-5 ? p[1].value + p[0].value : p[1].value;
    }
    case STIM_RAMP: {
      double start = p[0].value, end = p[1].value, slope = (end - start) / s->duration;
      double v = start + slope * t;
      /* The result is held at the end value, and the comparison has to follow the direction of the
         ramp. From 10 to 0 in 5 seconds the slope is -2, so t = 3 gives 4. */
      if (slope < 0.0) return v <= end ? end : v;
      return v > end ? end : v;
    }
    case STIM_RAMPSLOPE: return p[0].value * t + p[1].value;
    /* Approaches the second parameter from the first with time constant tau. From 0 to 10 with tau
       2, t = 2 gives about 6.32. */
    case STIM_EXP: return p[0].value + (p[1].value - p[0].value) * (1.0 - exp(-t / p[2].value));
    case STIM_NOISE: {
      /* The Box-Muller method: two uniform draws yield two normally distributed values, the cosine
         one now and the sine one at the next step. The generator therefore advances only on every
         other value. */
      if (!s->pair_pending) {
        s->angle = 2.0 * M_PI * randNext(&s->rand_state);
        /* randNext can return 0 but not 1, so subtracting it from 1 keeps the logarithm's argument
           above zero. */
        s->radius = sqrt(-2.0 * log(1.0 - randNext(&s->rand_state)));
        s->gauss = cos(s->angle) * s->radius;
        s->pair_pending = 1;
      } else {
        s->gauss = sin(s->angle) * s->radius;
        s->pair_pending = 0;
      }
      return p[0].value * s->gauss + p[1].value;
    }
    default: return 0.0;
  }
}

/* 1 when the segment ends in this step (an error from its watcher stays set). */
static int ends_now(time_segment *s) {
  /* elapsed is a sum of steps and carries rounding error. Ten steps of 0.1 add up to slightly less
     than 1.0, and without the tolerance a segment of duration 1.0 would yield an eleventh value. */
  if (!s->watcher) return s->elapsed >= s->duration - vtzpr_watcherlib_time_tolerance();
  PyObject *v = NULL;
  /* The watcher advances one step per segment step and its value is discarded. Exhaustion and
     failure both end the segment; after a failure the pending exception reaches the caller instead
     of a normal end. */
  int r = stim_step_child(s->watcher, &v);
  Py_XDECREF(v);
  return r != 1;
}

/* One step: test for the end, refresh the variable parameters, compute the value at elapsed, then
   advance. NULL without an exception is the normal end of iteration. When a variable or its range
   check fails, elapsed has not moved, so another call computes the same time again, although a
   watcher has already been stepped. */
PyObject *vtzpr_stimuluslib_time_iter_next(PyObject *o) {
  time_segment *s = (time_segment *)o;
  if (ends_now(s)) {
    s->elapsed = 0.0;
    if (s->kind == STIM_NOISE) s->rand_state = (uint32_t)s->seed; /* the pending pair stays */
    return NULL;
  }
  const enum role *roles = kinds[s->kind].roles;
  for (int i = 0; i < s->param_count; ++i) {
    if (!s->params[i].variable) continue;
    /* Variables are read anew at every step, so a change takes effect at the next value. The
       result is stored in the slot's value, where value_at finds fixed and variable parameters
       alike. */
    PyObject *f = vtzpr_variable_getValue_custom(s->params[i].variable);
    if (!f) return NULL;
    double v = PyFloat_AsDouble(f);
    Py_DECREF(f);
    if (check_role(roles[i], v) < 0) return NULL;
    s->params[i].value = v;
  }
  double t = s->elapsed;
  PyObject *value = s->kind == STIM_IDLE ? Py_NewRef(Py_None) : PyFloat_FromDouble(value_at(s, t));
  if (!value) return NULL;
  s->elapsed = t + vtzpr_step_size;
  /* last_value holds its own reference besides the one returned to the caller, and the previous
     value is released only after the field has been replaced. */
  Py_XSETREF(s->last_value, Py_NewRef(value));
  return value;
}

/* ---- module -------------------------------------------------------------------------- */

PyDoc_STRVAR(const_doc, "ConstSegment --> Returns the generator for the ConstSegment.");
PyDoc_STRVAR(sine_doc, "SineSegment --> Returns the generator for the SineSegment.");
PyDoc_STRVAR(operation_doc, "OperationSegment --> Returns the generator for the OperationSegment.");
PyDoc_STRVAR(saw_doc, "SawSegment --> Returns the generator for the SawSegment.");
PyDoc_STRVAR(pulse_doc, "PulseSegment --> Returns the generator for the PulseSegment.");
PyDoc_STRVAR(loop_doc, "LoopSegment --> Returns the generator for the LoopSegment.");
PyDoc_STRVAR(ramp_doc, "RampSegment --> Returns the generator for the RampSegment.");
PyDoc_STRVAR(rampslope_doc, "RampSlopeSegment --> Returns the generator for the RampSlopeSegment.");
PyDoc_STRVAR(noise_doc, "NoiseSegment --> Returns the generator for the NoiseSegment.");
PyDoc_STRVAR(idle_doc, "IdleSegment --> Returns the generator for the IdleSegment.");
PyDoc_STRVAR(exp_doc, "ExpSegment --> Returns the generator for the ExpSegment.");
PyDoc_STRVAR(signalvalue_doc, "SignalValueSegment --> Returns the generator for the SignalValueSegment.");
PyDoc_STRVAR(segmentsignal_doc, "SegmentSignal --> Returns the generator for the SegmentSignal.");
PyDoc_STRVAR(operationsignal_doc, "OperationSignal --> Returns the generator for the OperationSignal.");

static PyMethodDef stimuluslib_methods[] = {
    {"Const", vtzpr_stimuluslib_const, METH_VARARGS, const_doc},
    {"Sine", vtzpr_stimuluslib_sine, METH_VARARGS, sine_doc},
    {"Operation", vtzpr_stimuluslib_operation, METH_VARARGS, operation_doc},
    {"Saw", vtzpr_stimuluslib_saw, METH_VARARGS, saw_doc},
    {"Pulse", vtzpr_stimuluslib_pulse, METH_VARARGS, pulse_doc},
    {"Loop", vtzpr_stimuluslib_loop, METH_VARARGS, loop_doc},
    {"Ramp", vtzpr_stimuluslib_ramp, METH_VARARGS, ramp_doc},
    {"RampSlope", vtzpr_stimuluslib_rampslope, METH_VARARGS, rampslope_doc},
    {"Noise", vtzpr_stimuluslib_noise, METH_VARARGS, noise_doc},
    {"Idle", vtzpr_stimuluslib_idle, METH_VARARGS, idle_doc},
    {"Exp", vtzpr_stimuluslib_exp, METH_VARARGS, exp_doc},
    {"SignalValue", vtzpr_stimuluslib_signalvalue, METH_VARARGS, signalvalue_doc},
    {"SegmentSignal", vtzpr_stimuluslib_segmentsignal, METH_VARARGS, segmentsignal_doc},
    {"OperationSignal", vtzpr_stimuluslib_operationsignal, METH_VARARGS, operationsignal_doc},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module_def = {.m_base = PyModuleDef_HEAD_INIT,
                                        .m_name = "stimuluslib",
                                        .m_doc = "",
                                        .m_size = -1,
                                        .m_methods = stimuluslib_methods};

/* All time-based kinds share these slots; their behaviour differs only through the kind stored in
   the segment. */
static PyType_Slot time_slots[] = {{Py_tp_iter, PyObject_SelfIter},
                                   {Py_tp_iternext, vtzpr_stimuluslib_time_iter_next},
                                   {Py_tp_dealloc, vtzpr_stimuluslib_time_dealloc},
                                   {0, NULL}};

static const char *const type_names[STIM_KINDS] = {
    [STIM_CONST] = "stimuluslib.ConstIterator",         [STIM_IDLE] = "stimuluslib.IdleIterator",
    [STIM_SINE] = "stimuluslib.SineIterator",           [STIM_SAW] = "stimuluslib.SawIterator",
    [STIM_PULSE] = "stimuluslib.PulseIterator",         [STIM_RAMP] = "stimuluslib.RampIterator",
    [STIM_RAMPSLOPE] = "stimuluslib.RampSlopeIterator", [STIM_EXP] = "stimuluslib.ExpIterator",
    [STIM_NOISE] = "stimuluslib.NoiseIterator",         [STIM_SIGNALVALUE] = "stimuluslib.SignalValueIterator",
    [STIM_OPERATION] = "stimuluslib.OperationIterator", [STIM_LOOP] = "stimuluslib.LoopIterator",
    [STIM_SIGNAL] = "stimuluslib.SignalIterator",       [STIM_OPERATIONSIGNAL] = "stimuluslib.OperationSignalIterator",
};

/* Indexed by kind minus STIM_TIME_KINDS, like vtzpr_stimuluslib_compose_slots, so the entries must
   keep the order of the kinds. A size smaller than the struct would let its code write beyond the
   object. */
static const int basic_sizes[STIM_KINDS - STIM_TIME_KINDS] = {sizeof(signalvalue_segment), sizeof(operation_segment),
                                                              sizeof(sequence_segment), sizeof(sequence_segment),
                                                              sizeof(operation_signal)};

/* The types in the order of the module's start. */
static const int ready_order[STIM_KINDS] = {
    STIM_CONST,     STIM_SIGNAL, STIM_OPERATIONSIGNAL, STIM_SINE, STIM_IDLE,        STIM_SAW,   STIM_RAMP,
    STIM_RAMPSLOPE, STIM_NOISE,  STIM_OPERATION,       STIM_LOOP, STIM_SIGNALVALUE, STIM_PULSE, STIM_EXP};

static int ready_types(void) {
  for (int i = 0; i < STIM_KINDS; ++i) {
    int k = ready_order[i];
    /* Python code cannot instantiate these types directly, which leaves the module's functions as
       the way to create segments with checked arguments. */
    PyType_Spec spec = {
        .name = type_names[k],
        .basicsize = k < STIM_TIME_KINDS ? (int)sizeof(time_segment) : basic_sizes[k - STIM_TIME_KINDS],
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = k < STIM_TIME_KINDS ? time_slots : vtzpr_stimuluslib_compose_slots[k - STIM_TIME_KINDS]};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) return -1;
    stim_state.types[k] = (PyTypeObject *)t; /* kept for the interpreter's life */
  }
  return 0;
}

/* Starts from cleared state, since the types and the exception of an earlier interpreter must not
   be used again. Each failure path drops the module and returns NULL. */
PyObject *initstimuluslib(void) {
  stimulus_state_reset();
  PyObject *m = PyModule_Create(&module_def);
  if (!m) return NULL;
  if (PyModule_AddIntConstant(m, "eMult", STIM_MULT) < 0 || PyModule_AddIntConstant(m, "eAdd", STIM_ADD) < 0) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "can't add int const");
    Py_DECREF(m);
    return NULL;
  }
  PyObject *error = PyErr_NewException("stimuluslib.error", NULL, NULL);
  if (!error || PyModule_AddObjectRef(m, "error", error) < 0 || ready_types() < 0) {
    Py_XDECREF(error);
    Py_DECREF(m);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "can't initialize module stimuluslib");
    return NULL;
  }
  /* The reference from PyErr_NewException is kept here, while PyModule_AddObjectRef took one of
     its own. stim_raise depends on this field, so it must be set before any segment is
     constructed. */
  stim_state.error = error;
  return m;
}
