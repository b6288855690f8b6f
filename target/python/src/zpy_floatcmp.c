/* Float comparison with the sequences' tolerance. 3.11 specialises float comparisons in
 * the evaluation loop, so no change to the float type reaches `a == b`; the archive
 * builder therefore compiles every comparison of sequence code into a call of the
 * builtin below. Library code, float.__eq__ and sorting stay exact. */
#include "zpy_interp.h"

#include <math.h>

double float_cmp_epsilon;

/* Only plain floats, ints and bools: a subclass may compare in its own way. */
static int as_double(PyObject *o, double *out) {
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return 1;
  }
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) { /* too large for a double: compared exactly */
      PyErr_Clear();
      return 0;
    }
    *out = d;
    return 1;
  }
  return 0;
}

/* Any comparison with a NaN is false, != included; equal values (infinities too) stay
 * equal whatever the tolerance. */
static int tolerant(double i, double j, int op, double e) {
  switch (op) {
    case Py_EQ: return i == j || fabs(i - j) <= e;
    case Py_NE: return !(i == j) && fabs(i - j) > e;
    case Py_LT: return i < j && j - i > e;
    case Py_GT: return i > j && i - j > e;
    case Py_LE: return i <= j || i - j <= e;
    default: return i >= j || j - i <= e; /* Py_GE */
  }
}

PyObject *zpy_float_compare(PyObject *a, PyObject *b, int op) {
  double e = float_cmp_epsilon, i, j;
  if (e != 0.0 && (PyFloat_CheckExact(a) || PyFloat_CheckExact(b)) && as_double(a, &i) && as_double(b, &j))
    return PyBool_FromLong(tolerant(i, j, op, e));
  return PyObject_RichCompare(a, b, op);
}

/* __zpr_compare__(a, op, b), op one of the rich comparison codes 0 to 5. */
static PyObject *compare_builtin(PyObject *self, PyObject *const *args, Py_ssize_t n) {
  (void)self;
  if (n != 3) {
    PyErr_Format(PyExc_TypeError, "%s expected 3 arguments, got %zd", ZPY_COMPARE_BUILTIN, n);
    return NULL;
  }
  long op = PyLong_Check(args[1]) ? PyLong_AsLong(args[1]) : -1;
  if (op < Py_LT || op > Py_GE) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "%s: no comparison %R", ZPY_COMPARE_BUILTIN, args[1]);
    return NULL;
  }
  return zpy_float_compare(args[0], args[2], (int)op);
}

static PyMethodDef compare_def = {ZPY_COMPARE_BUILTIN, (PyCFunction)(void (*)(void))compare_builtin, METH_FASTCALL,
                                  NULL};

int zpy_floatcmp_init(void) {
  PyObject *fn = PyCFunction_New(&compare_def, NULL);
  if (!fn) return -1;
  int r = PyDict_SetItemString(PyEval_GetBuiltins(), ZPY_COMPARE_BUILTIN, fn);
  Py_DECREF(fn);
  return r;
}
