/* The fill of a dictionary as the interpreter keeps it, for `_GetDictInfo`: its one
 * look into the interpreter's internal dictionary layout, kept apart. */
#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_dict.h"
#include "vtzprsysmodule.h"

/* fill: entries taken, live or deleted; used: live entries; mask: slots - 1. */
int vtzprsysmodule_dict_info(PyObject *dict, Py_ssize_t *fill, Py_ssize_t *used, Py_ssize_t *mask) {
  if (!dict || !PyDict_Check(dict)) return -1;
  const PyDictObject *d = (const PyDictObject *)dict;
  *used = d->ma_used;
  *fill = d->ma_keys->dk_nentries;
  *mask = ((Py_ssize_t)1 << d->ma_keys->dk_log2_size) - 1;
  return 0;
}
