/* The runtime-library layer under the interpreter: the OS module `vantoros`, the fixed
 * calendar time of a board without a wall clock, its clocks on the board's time base, the busy-wait delay, standard output and error
 * as messages of module 44, and bounded formatting into fixed buffers. The C locale is
 * never changed: the isolated start does not call setlocale and _locale is refused. */
#include "zpy_interp.h"

#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"

#define ZPY_LINE_MAX 1024
#define ZPY_SLEEP_WARN_SECONDS 450.0

static const char default_time_text[] = "Mon Jan 01 00:00:00 1900";

void vtzpr_sleep(double seconds) {
  if (seconds > ZPY_SLEEP_WARN_SECONDS)
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "(vtzpr_sleep) Delay-time is %e seconds.", seconds);
  double period = vtzpr_tick_period();
  uint64_t start = vtzpr_ticks();
  for (;;) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint64_t now = vtzpr_ticks();
    if ((double)(now - start) * period >= seconds) return;
  }
}

/* ---- standard output and error ---------------------------------------------------- */

typedef struct stream {
  int cls;
  const char *name;
  char line[ZPY_LINE_MAX];
  size_t used;
} stream;

static stream out_stream = {VTZPR_MSG_INFO, "torlib_stdout", {0}, 0};
static stream err_stream = {VTZPR_MSG_WARNING, "torlib_stderr", {0}, 0};

static void stream_emit(stream *s) {
  s->line[s->used] = '\0';
  vtzpr_msg_text(s->cls, VTZPR_MSG_MODULE_ENGINE, 0, s->line);
  s->used = 0;
}

/* A line longer than the buffer is sent in parts, each cut part marked with "~". */
static void stream_put(stream *s, const char *text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') {
      stream_emit(s);
      continue;
    }
    if (s->used == ZPY_LINE_MAX - 2) {
      s->line[s->used++] = '~';
      stream_emit(s);
    }
    s->line[s->used++] = text[i];
  }
}

static PyObject *stream_write(stream *s, PyObject *arg) {
  Py_ssize_t n;
  const char *text = PyUnicode_Check(arg) ? PyUnicode_AsUTF8AndSize(arg, &n) : NULL;
  if (!text) {
    PyErr_Clear();
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(%s_write) Invalid Input.", s->name);
    Py_RETURN_FALSE;
  }
  stream_put(s, text, (size_t)n);
  Py_RETURN_NONE;
}

static PyObject *stream_flush(stream *s) {
  if (s->used) stream_emit(s);
  Py_RETURN_NONE;
}

static PyObject *out_write(PyObject *m, PyObject *a) {
  (void)m;
  return stream_write(&out_stream, a);
}
static PyObject *err_write(PyObject *m, PyObject *a) {
  (void)m;
  return stream_write(&err_stream, a);
}
static PyObject *out_flush(PyObject *m, PyObject *a) {
  (void)m;
  (void)a;
  return stream_flush(&out_stream);
}
static PyObject *err_flush(PyObject *m, PyObject *a) {
  (void)m;
  (void)a;
  return stream_flush(&err_stream);
}

static PyMethodDef out_methods[] = {
    {"write", out_write, METH_O, NULL}, {"flush", out_flush, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static PyMethodDef err_methods[] = {
    {"write", err_write, METH_O, NULL}, {"flush", err_flush, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef out_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "torlib_stdout", .m_size = -1, .m_methods = out_methods};
static struct PyModuleDef err_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "torlib_stderr", .m_size = -1, .m_methods = err_methods};

PyObject *zpy_rtlib_stdout_module(void) {
  out_stream.used = 0;
  return PyModule_Create(&out_def);
}
PyObject *zpy_rtlib_stderr_module(void) {
  err_stream.used = 0;
  return PyModule_Create(&err_def);
}

/* ---- vantoros and time ------------------------------------------------------------ */

static struct PyModuleDef vantoros_def = {.m_base = PyModuleDef_HEAD_INIT, .m_name = "vantoros", .m_size = -1};

static PyObject *struct_time_type;

static PyObject *fixed_struct_time(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  /* Monday 1 January 1900, 00:00:00, day 1 of the year, no daylight saving. */
  return PyObject_CallFunction(struct_time_type, "((iiiiiiiii))", 1900, 1, 1, 0, 0, 0, 0, 1, 0);
}

static PyObject *fixed_time_text(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return PyUnicode_FromString(default_time_text);
}

/* The board's time base in seconds since its start: the board has no other clock, and
 * every clock of the module reads it, so all of them follow the stepped board clock. */
static double board_seconds(void) { return (double)vtzpr_ticks() * vtzpr_tick_period(); }

static PyObject *board_time(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return PyFloat_FromDouble(board_seconds());
}

static PyObject *board_time_ns(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return PyLong_FromUnsignedLongLong((unsigned long long)(board_seconds() * 1e9));
}

static PyObject *busy_sleep(PyObject *self, PyObject *arg) {
  (void)self;
  double s = PyFloat_AsDouble(arg);
  if (s == -1.0 && PyErr_Occurred()) return NULL;
  if (!(s > 0.0)) Py_RETURN_NONE; /* 0, a negative time and NaN: nothing to wait */
  /* The wait ends at the slice's budget like any other work of the slice. */
  if (s > ZPY_SLEEP_WARN_SECONDS)
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "(vtzpr_sleep) Delay-time is %e seconds.", s);
  double period = vtzpr_tick_period();
  uint64_t start = vtzpr_ticks();
  for (;;) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if ((double)(vtzpr_ticks() - start) * period >= s) break;
    if (zpy_check_preemption()) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError, "Test overrun occurred.");
      return NULL;
    }
  }
  Py_RETURN_NONE;
}

static PyMethodDef time_defs[] = {{"localtime", fixed_struct_time, METH_VARARGS, NULL},
                                  {"gmtime", fixed_struct_time, METH_VARARGS, NULL},
                                  {"ctime", fixed_time_text, METH_VARARGS, NULL},
                                  {"asctime", fixed_time_text, METH_VARARGS, NULL},
                                  {"sleep", busy_sleep, METH_O, NULL},
                                  {"time", board_time, METH_NOARGS, NULL},
                                  {"monotonic", board_time, METH_NOARGS, NULL},
                                  {"perf_counter", board_time, METH_NOARGS, NULL},
                                  {"process_time", board_time, METH_NOARGS, NULL},
                                  {"clock", board_time, METH_NOARGS, NULL},
                                  {"time_ns", board_time_ns, METH_NOARGS, NULL},
                                  {"monotonic_ns", board_time_ns, METH_NOARGS, NULL},
                                  {"perf_counter_ns", board_time_ns, METH_NOARGS, NULL},
                                  {"process_time_ns", board_time_ns, METH_NOARGS, NULL},
                                  {NULL, NULL, 0, NULL}};

static int patch_time(void) {
  PyObject *time = PyImport_ImportModule("time");
  if (!time) return -1;
  Py_XSETREF(struct_time_type, PyObject_GetAttrString(time, "struct_time"));
  PyObject *modname = PyUnicode_FromString("time");
  int r = struct_time_type && modname ? 0 : -1;
  for (PyMethodDef *d = time_defs; r == 0 && d->ml_name; ++d) {
    PyObject *fn = PyCFunction_NewEx(d, NULL, modname);
    r = fn ? PyObject_SetAttrString(time, d->ml_name, fn) : -1;
    Py_XDECREF(fn);
  }
  Py_XDECREF(modname);
  Py_DECREF(time);
  return r;
}

int zpy_rtlib_init(void) {
  struct_time_type = NULL; /* a new interpreter: the old object is gone */
  PyObject *m = PyModule_Create(&vantoros_def);
  if (!m) return -1;
  int r = PyModule_AddObjectRef(m, "error", PyExc_OSError);
  if (r == 0) r = PyDict_SetItemString(PyImport_GetModuleDict(), "vantoros", m);
  Py_DECREF(m);
  if (r < 0) return -1;
  return patch_time();
}
