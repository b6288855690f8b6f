/* Shared by the stimulus module's segment files: the module state, the object layouts
 * and the helpers that step a child. */
#ifndef VTZPRSTIMULUS_INTERNAL_H
#define VTZPRSTIMULUS_INTERNAL_H

#include <stdint.h>

#include "zpy_interp.h"

/* Kinds, in the order of the state's type table. The first nine are time-based. */
enum stim_kind {
  STIM_CONST,
  STIM_IDLE,
  STIM_SINE,
  STIM_SAW,
  STIM_PULSE,
  STIM_RAMP,
  STIM_RAMPSLOPE,
  STIM_EXP,
  STIM_NOISE,
  STIM_TIME_KINDS,
  STIM_SIGNALVALUE = STIM_TIME_KINDS,
  STIM_OPERATION,
  STIM_LOOP,
  STIM_SIGNAL,
  STIM_OPERATIONSIGNAL,
  STIM_KINDS
};

enum { STIM_ADD = 0, STIM_MULT = 1 };

/* This interpreter's objects of the module; reset at every interpreter start (the
 * previous interpreter's objects went with it). */
typedef struct stimulus_state {
  PyTypeObject *types[STIM_KINDS];
  PyObject *error;
} stimulus_state;
extern stimulus_state stim_state;

/* A numeric parameter: a variable read at every step, or a fixed value. */
typedef struct stim_param {
  PyObject *variable;
  double value;
} stim_param;

typedef struct time_segment {
  PyObject_HEAD int kind;
  double elapsed;
  PyObject *watcher; /* the end criterion, or null for `duration` */
  double duration;
  stim_param params[5];
  int param_count;
  PyObject *last_value;
  /* Noise */
  int32_t seed;
  uint32_t rand_state;
  int pair_pending;
  double angle, radius, gauss;
} time_segment;

typedef struct signalvalue_segment {
  PyObject_HEAD PyObject *datastream;
  PyObject *variable;
  PyObject *replay;
  int started;
} signalvalue_segment;

typedef struct operation_segment {
  PyObject_HEAD int kind;
  PyObject *children;
  Py_ssize_t count;
  PyObject *last_value;
} operation_segment;

/* Loop and SegmentSignal: a list of children played one after the other, `repeat`
 * times. */
typedef struct sequence_segment {
  PyObject_HEAD PyObject *variable; /* SegmentSignal only, may be null */
  PyObject *children;
  Py_ssize_t count, index;
  PyObject *current; /* borrowed from children */
  unsigned repeat, pass_count;
  int active;
  PyObject *last_value;
  double last_float;
} sequence_segment;

typedef struct operation_signal {
  PyObject_HEAD PyObject *variable;
  int kind;
  PyObject *signals;
  Py_ssize_t count;
  int active;
  PyObject *last_value;
  double last_float;
} operation_signal;

int stim_is(PyObject *o, int kind);

/* Advances a child once: 1 with its value (new reference), 0 when it ended (a
 * generator's return included), -1 with an exception. */
int stim_step_child(PyObject *child, PyObject **value);
/* The float of a yielded number; 0, or -1 for None and other non-numbers. */
int stim_number_of(PyObject *value, double *out);
/* Raises the module error with a text (each begins with a blank). */
void stim_raise(const char *text);

/* Constructors (module functions) and the kinds' entries, by file. */
PyObject *vtzpr_stimuluslib_const(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_idle(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_sine(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_saw(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_pulse(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_ramp(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_rampslope(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_exp(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_noise(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_time_iter_next(PyObject *o);
void vtzpr_stimuluslib_time_dealloc(PyObject *o);
void vtzpr_stimuluslib_time_reset(time_segment *s);

PyObject *vtzpr_stimuluslib_signalvalue(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_operation(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_loop(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_segmentsignal(PyObject *m, PyObject *args);
PyObject *vtzpr_stimuluslib_operationsignal(PyObject *m, PyObject *args);
extern PyType_Slot vtzpr_stimuluslib_compose_slots[STIM_KINDS - STIM_TIME_KINDS][4];
void vtzpr_stimuluslib_signalvalue_stop(signalvalue_segment *s);
void vtzpr_stimuluslib_operation_segment_reset(operation_segment *s);
void vtzpr_stimuluslib_loop_segment_reset(sequence_segment *s);

#endif
