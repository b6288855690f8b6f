/* A variable's value: the type dispatch over the model's memory and the conversions
 * between Python numbers and the model's representation. Python 3 has one integer type:
 * every integer gets the range checks of the widest column (2**40 into a 32-bit variable
 * is a range error, never a truncation). */
#include <math.h>
#include <string.h>

#include "vtzprvariable.h"
#include "vtzprvariable_internal.h"

/* The largest magnitude a Float holds (FLT_MAX as a double). */
#define FLOAT_LIMIT 3.4028234663852886e38

/* Moves values between Python numbers and the model's memory, steered by a type code whose lowest
   bit marks a pointer and whose remaining bits choose the union member, the bounds and the error
   text. A read copies the raw bytes into this union and widens them to a Python float. A write
   from Python checks the read-only mark and converts into the union before it touches memory, so
   refused input leaves the model unchanged. Both ask access_address for the place, which may be
   the slot of a remote element. */
typedef union value {
  float f;
  double d;
  int32_t i32;
  int16_t i16;
  int8_t i8;
  uint32_t u32;
  uint16_t u16;
  uint8_t u8;
} value;

/* Texts by value type code / 2 (codes 0-19; 12 has none). */
static const struct {
  /* The first text is for an object of the wrong kind, the second for a number out of bounds. The
     pointer bit is cleared before halving: code 7 becomes 6 and uses row 3, the integer texts. */
  const char *type, *range;
} texts[10] = {
    {"The first attribute 'Value' must be a Float.", "The input value exceeds the Float data type range."},
    {"The first attribute 'Value' must be a Float.", "The input value exceeds the Float data type range."},
    {"The first attribute 'Value' must be a Float64.", "The input value exceeds the Float64 data type range."},
    {"The first attribute 'Value' must be an integer.", "The input value exceeds the integer data type range."},
    {"The first attribute 'Value' must be an Int8 type.", "The input value exceeds the Int8 data type range."},
    {"The first attribute 'Value' must be an Int16 type.", "The input value exceeds the Int16 data type range."},
    {NULL, NULL},
    {"The first attribute 'Value' must be a UInt8 type.", "The input value exceeds the UInt8 data type range."},
    {"The first attribute 'Value' must be a UInt16 type.", "The input value exceeds the UInt16 data type range."},
    {"The first attribute 'Value' must be a UInt32 type.", "The input value exceeds the UInt32 data type range."},
};

/* Used for a type whose size is reported as 0; a negative size gets the text below. */
static const char NOT_SUPPORTED[] = "The data type of the first attribute 'Value' is not supported.";
static const char UNKNOWN[] = "The data type of the first attribute 'Value' is unknown.";

/* ---- raw access ---------------------------------------------------------------------- */

/* Where the value is: pointer types go through the pointer stored at address, on every
 * access. Null when the address or the stored pointer is null. */
static void *location(int data_type, void *address, uint32_t index, int size) {
  if (!address) return NULL;
  /* The volatile read loads the stored pointer afresh, since the model may move it between
     accesses. With index 3 and size 8, code 4 gives address + 24 and code 5 gives the stored
     pointer + 24. */
  char *base = (data_type & 1) ? *(char *volatile *)address : (char *)address;
  return base ? base + (size_t)index * (size_t)size : NULL;
}

/* One access of the type's width (the host and the other context may touch the value). */
static void copy_value(void *to, const void *from, int size) {
  /* The lengths are written as constants so that the compiler can make each copy a single load and
     store; with a length known only at run time a value could be copied in pieces. */
  switch (size) {
    case 1: memcpy(to, from, 1); break;
    case 2: memcpy(to, from, 2); break;
    case 4: memcpy(to, from, 4); break;
    default: memcpy(to, from, 8); break;
  }
}

/* Sets no Python exception: -1 covers both a type without a size and a null place. The buffer
   behind out has to hold the type's width, up to 8 bytes. */
int vtzpr_variable_getValue_basic(int data_type, void *address, uint32_t index, void *out) {
  int size = vtzpr_trz_type_size((uint32_t)data_type);
  void *at = size > 0 ? location(data_type, address, index, size) : NULL;
  if (!at) return -1;
  copy_value(out, at, size);
  return 0;
}

/* The mirror of the read: the bytes at in must already have the type's representation, and the
   read-only mark is left to the callers. */
int vtzpr_variable_setValue_basic(int data_type, void *address, uint32_t index, const void *in) {
  int size = vtzpr_trz_type_size((uint32_t)data_type);
  void *at = size > 0 ? location(data_type, address, index, size) : NULL;
  if (!at) return -1;
  copy_value(at, in, size);
  return 0;
}

int vtzpr_variable_getSize(int data_type) {
  int size = vtzpr_trz_type_size((uint32_t)data_type);
  /* Failure is reported as 0 with an exception set, also for a negative size, so callers need to
     test for 0 only. */
  if (size > 0) return size;
  PyErr_SetString(vtzpr_variable_error, size == 0 ? NOT_SUPPORTED : UNKNOWN);
  return 0;
}

/* The address and index an access uses: a remote variable's slot instead of the model. */
static void *access_address(vtzpr_variable_object *v, int for_write, uint32_t *index) {
  *index = v->index;
  /* A remote element hands out separate slots for reading and writing, each holding the one value,
     which is why the index drops to 0. */
  if (!v->mp_element || !vtzpr_variable_mp) return v->address;
  *index = 0;
  return for_write ? vtzpr_variable_mp->write_slot(v->mp_element) : vtzpr_variable_mp->read_slot(v->mp_element);
}

static int unsized(int data_type) {
  int size = vtzpr_trz_type_size((uint32_t)data_type);
  if (size > 0) return 0;
  PyErr_SetString(vtzpr_variable_error, size == 0 ? NOT_SUPPORTED : UNKNOWN);
  return 1;
}

static void no_memory_error(const vtzpr_variable_object *v) {
  /* Callers have already ruled out types without a size, so a failed access can only mean a null
     place. The pointer bit then picks the text. */
  PyErr_Format(vtzpr_variable_error,
               (v->data_type & 1) ? "The pointer of the variable '%S' is null." : "The variable '%S' has no address.",
               v->name ? v->name : Py_None);
}

/* ---- reading ------------------------------------------------------------------------- */

PyObject *vtzpr_variable_getValue_custom(PyObject *variable) {
  if (!vtzpr_variable_check(variable)) {
    PyErr_SetString(PyExc_TypeError, "a variable.Variable or variable.DynamicVariable is required");
    return NULL;
  }
  vtzpr_variable_object *v = (vtzpr_variable_object *)variable;
  if (unsized(v->data_type)) return NULL;
  uint32_t index;
  void *address = access_address(v, 0, &index);
  value u;
  if (vtzpr_variable_getValue_basic(v->data_type, address, index, &u) < 0) {
    no_memory_error(v);
    return NULL;
  }
  double d;
  /* With the pointer bit cleared, code 15 reads as 14 and shares the UInt8 case. A double holds
     every value of these types exactly, so integers come back as floats without loss: an Int32 of
     7 reads as 7.0. */
  switch (v->data_type & ~1) {
    case 0:
    case 2: d = u.f; break;
    case 4: d = u.d; break;
    case 6: d = u.i32; break;
    case 8: d = u.i8; break;
    case 10: d = u.i16; break;
    case 14: d = u.u8; break;
    case 16: d = u.u16; break;
    default: d = u.u32; break;
  }
  return PyFloat_FromDouble(d);
}

/* ---- writing ------------------------------------------------------------------------- */

enum { CONVERTED, TYPE_ERROR, RANGE_ERROR };

static int integer_in(long long n, long long lo, long long hi, value *u, int base) {
  /* Checked before the narrowing casts, which would otherwise wrap: 300 for a UInt8 is a range
     error and not 44. */
  if (n < lo || n > hi) return RANGE_ERROR;
  switch (base) {
    case 6: u->i32 = (int32_t)n; break;
    case 8: u->i8 = (int8_t)n; break;
    case 10: u->i16 = (int16_t)n; break;
    case 14: u->u8 = (uint8_t)n; break;
    case 16: u->u16 = (uint16_t)n; break;
    default: u->u32 = (uint32_t)n; break;
  }
  return CONVERTED;
}

static int float_in(double d, double lo, double hi, value *u, int base) {
  /* The bounds apply before the fraction is cut off: for an Int8, 126.9 is stored as 126 but 127.9
     is refused, and -0.5 is refused for a UInt8. The check also keeps the cast to long long within
     its defined range. */
  if (!(d >= lo && d <= hi)) return RANGE_ERROR; /* NaN too */
  double t = trunc(d);
  return integer_in((long long)t, (long long)lo, (long long)hi, u, base);
}

static void integer_bounds(int base, long long *lo, long long *hi) {
  switch (base) {
    case 6:
      *lo = INT32_MIN;
      *hi = INT32_MAX;
      break;
    case 8:
      *lo = INT8_MIN;
      *hi = INT8_MAX;
      break;
    case 10:
      *lo = INT16_MIN;
      *hi = INT16_MAX;
      break;
    case 14:
      *lo = 0;
      *hi = UINT8_MAX;
      break;
    case 16:
      *lo = 0;
      *hi = UINT16_MAX;
      break;
    default:
      *lo = 0;
      *hi = UINT32_MAX;
      break;
  }
}

static int convert(int data_type, PyObject *obj, value *u) {
  /* Works on u alone and leaves no exception pending; the caller turns the returned code into the
     error text for the type. */
  int base = data_type & ~1;
  int is_float_type = base == 0 || base == 2 || base == 4;
  long long lo, hi;
  integer_bounds(base, &lo, &hi);
  if (PyLong_Check(obj)) { /* bool too: True is 1 */
    if (is_float_type) {
      double d = PyLong_AsDouble(obj);
      /* -1.0 is also a valid result, so the pending exception decides. An integer such as 10**400
         fits no double and becomes a range error. */
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return RANGE_ERROR;
      }
      if (base == 4) {
        u->d = d;
        return CONVERTED;
      }
      /* 10**39 fits a double but not a Float and is refused here, before the cast. */
      if (fabs(d) > FLOAT_LIMIT) return RANGE_ERROR;
      u->f = (float)d;
      return CONVERTED;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
    /* Integers beyond 64 bits, such as 2**70, are reported through overflow; smaller ones go on to
       the bounds of the type. */
    if (overflow || (n == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return RANGE_ERROR;
    }
    return integer_in(n, lo, hi, u, base);
  }
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AS_DOUBLE(obj);
    /* A Float64 takes any Python float unchanged, infinity and NaN included. */
    if (base == 4) {
      u->d = d;
      return CONVERTED;
    }
    if (is_float_type) {
      if (!(fabs(d) <= FLOAT_LIMIT)) return RANGE_ERROR; /* infinity and NaN too */
      u->f = (float)d;
      return CONVERTED;
    }
    return float_in(d, (double)lo, (double)hi, u, base);
  }
  /* Anything that is neither an int nor a float ends here, strings and None among them. */
  return TYPE_ERROR;
}

int vtzpr_variable_setValue_custom(PyObject *variable, PyObject *obj) {
  if (!vtzpr_variable_check(variable)) {
    PyErr_SetString(PyExc_TypeError, "a variable.Variable or variable.DynamicVariable is required");
    return -1;
  }
  vtzpr_variable_object *v = (vtzpr_variable_object *)variable;
  if (v->read_only) {
    PyErr_SetString(vtzpr_variable_error, "The variable is read-only.");
    return -1;
  }
  if (unsized(v->data_type)) return -1;
  value u;
  int r = convert(v->data_type, obj, &u);
  if (r != CONVERTED) {
    int row = (v->data_type & ~1) / 2;
    PyErr_SetString(vtzpr_variable_error, r == TYPE_ERROR ? texts[row].type : texts[row].range);
    return -1;
  }
  /* The place is fetched only after the conversion succeeded, so a write slot is never requested
     for a refused value. */
  uint32_t index;
  void *address = access_address(v, 1, &index);
  if (vtzpr_variable_setValue_basic(v->data_type, address, index, &u) < 0) {
    no_memory_error(v);
    return -1;
  }
  return 0;
}

/* For C callers that hold the value in the type's own representation: nothing is converted or
   range checked, in has to supply the type's full width, and a refusal is only the result -1. */
int vtzpr_variable_setValue(PyObject *variable, const void *in) {
  if (!vtzpr_variable_check(variable)) return -1;
  vtzpr_variable_object *v = (vtzpr_variable_object *)variable;
  if (v->read_only) return -1;
  uint32_t index;
  void *address = access_address(v, 1, &index);
  return vtzpr_variable_setValue_basic(v->data_type, address, index, in);
}
