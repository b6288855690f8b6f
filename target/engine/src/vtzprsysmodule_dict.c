/* Dictionaries through the interpreter's internal layout, kept apart: their fill for
 * `_GetDictInfo` and presizing for `_SetDictSize`. 3.11 has no fixed-size dictionary and
 * no insertion hook, so a dictionary cannot refuse a key; presizing gives it a table
 * that takes the given number of entries without a resize. */
#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_dict.h"
#include "vtzprsysmodule.h"

/* The layout read and swapped below is 3.11's. */
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "vtzprsysmodule_dict.c reads CPython 3.11's dictionary layout"
#endif

/* The interpreter presizes to at most 2^17 slots (_PyDict_NewPresized). */
#define DICT_PRESIZE_LOG2_MAX 17

/* fill: entries taken, live or deleted; used: live entries; mask: slots - 1. */
int vtzprsysmodule_dict_info(PyObject *dict, Py_ssize_t *fill, Py_ssize_t *used, Py_ssize_t *mask) {
  if (!dict || !PyDict_Check(dict)) return -1;
  const PyDictObject *d = (const PyDictObject *)dict;
  *used = d->ma_used;
  *fill = d->ma_keys->dk_nentries;
  *mask = ((Py_ssize_t)1 << d->ma_keys->dk_log2_size) - 1;
  return 0;
}

/* A new 8-slot table is the interpreter's shared empty one until its first key: the
 * smallest presized table has 16 slots (what 6 entries ask for). */
#define DICT_PRESIZE_MIN_ENTRIES 6

Py_ssize_t vtzprsysmodule_dict_presize_max(void) { return ((Py_ssize_t)2 << DICT_PRESIZE_LOG2_MAX) / 3; }

int vtzprsysmodule_dict_presize(PyObject *dict, Py_ssize_t n, Py_ssize_t *mask) {
  if (!dict || !PyDict_Check(dict)) return -1;
  PyDictObject *d = (PyDictObject *)dict;
  if (n < d->ma_used || n > vtzprsysmodule_dict_presize_max()) return -2;
  /* The smallest table whose usable two thirds hold n entries. */
  PyObject *fresh = _PyDict_NewPresized(n < DICT_PRESIZE_MIN_ENTRIES ? DICT_PRESIZE_MIN_ENTRIES : n);
  if (!fresh) return -3;
  PyDictKeysObject *old_keys = d->ma_keys;
  Py_ssize_t old_used = d->ma_used;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  Py_hash_t hash;
  while (_PyDict_Next(dict, &pos, &key, &value, &hash)) {
    Py_INCREF(key);
    Py_INCREF(value);
    int r = _PyDict_SetItem_KnownHash(fresh, key, value, hash);
    Py_DECREF(key);
    Py_DECREF(value);
    /* A key's __eq__ may have changed the dictionary under us. */
    if (r < 0 || d->ma_keys != old_keys || d->ma_used != old_used) {
      Py_DECREF(fresh);
      if (r == 0) PyErr_SetString(PyExc_RuntimeError, "SetDictSize: the dictionary changed while it was resized");
      return -3;
    }
  }
  /* The new table moves in, the old one leaves with the temporary dictionary; the
   * values stay the same objects, so the version tag may stay too. */
  PyDictObject *t = (PyDictObject *)fresh;
  d->ma_keys = t->ma_keys;
  t->ma_keys = old_keys;
  PyDictValues *values = d->ma_values;
  d->ma_values = t->ma_values;
  t->ma_values = values;
  d->ma_used = t->ma_used;
  t->ma_used = old_used;
  Py_DECREF(fresh);
  *mask = ((Py_ssize_t)1 << d->ma_keys->dk_log2_size) - 1;
  return 0;
}
