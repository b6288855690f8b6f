/* What a sequence can reach of the interpreter's own machinery, made safe once the
 * engine's start is complete:
 * - locks: _thread's locks are flag words that never wait; a blocking acquire of a held
 *   lock fails the sequence instead of holding the timer task for ever;
 * - native code: _imp's loaders of shared objects refuse, its built-in creation keeps the
 *   allow list and hands back the modules the start made (with their refusals in place)
 *   instead of fresh copies, and _imp itself leaves sys.modules;
 * - the interpreter's rules: the cycle collector stays off and the recursion limit stays
 *   the engine's; builtins, the import rules in sys and the start's entries of
 *   sys.modules are watched across every slice of sequence code and put back when a
 *   sequence changed them. */
#include "zpy_interp.h"

#include <string.h>

/* The attributes of sys that slices may not change; the first SYS_LISTS are lists whose
 * contents are kept too. */
static const char *const sys_guarded[] = {"meta_path", "path_hooks", "path",   "path_importer_cache",
                                          "modules",   "stdout",     "stderr", NULL};
#define SYS_GUARDED 7
#define SYS_LISTS 3

/* Everything the sandbox holds of one interpreter, released in one place. */
static struct {
  PyObject *create_builtin;           /* _imp's own */
  PyObject *start_builtins;           /* name -> module: the built-in modules the start made */
  PyObject *gc_collect;               /* gc.collect as the start found it */
  PyObject *builtins, *sys, *modules; /* the interpreter's own dicts */
  /* What slices may not change: the start's builtins and modules, sys's guarded values
   * and the contents of its lists, with the dictionaries' versions last seen. */
  PyObject *builtins_copy, *modules_copy;
  uint64_t builtins_tag, modules_tag, sys_tag;
  PyObject *sys_values[SYS_GUARDED];
  PyObject *sys_contents[SYS_LISTS]; /* tuples */
  /* The guarded values that are lists (their type cannot change), else null: lists
   * have no version, so their items are compared with the tuples above. */
  PyListObject *sys_lists[SYS_LISTS];
} box;

/* ---- locks that never wait -------------------------------------------------------- */

typedef struct flag_lock {
  PyObject_HEAD char held;
  PyObject *weakrefs;
} flag_lock;

static PyTypeObject flag_lock_type;

static PyObject *lock_new(void) {
  flag_lock *l = PyObject_New(flag_lock, &flag_lock_type);
  if (!l) return NULL;
  l->held = 0;
  l->weakrefs = NULL;
  return (PyObject *)l;
}

static PyObject *lock_tp_new(PyTypeObject *type, PyObject *args, PyObject *kw) {
  (void)type;
  if (PyTuple_GET_SIZE(args) > 0 || (kw && PyDict_GET_SIZE(kw) > 0)) {
    PyErr_SetString(PyExc_TypeError, "lock() takes no arguments");
    return NULL;
  }
  return lock_new();
}

static void lock_dealloc(flag_lock *self) {
  if (self->weakrefs) PyObject_ClearWeakRefs((PyObject *)self);
  PyObject_Free(self);
}

static PyObject *lock_repr(flag_lock *self) {
  return PyUnicode_FromFormat("<%s _thread.lock object at %p>", self->held ? "locked" : "unlocked", self);
}

/* Nothing else runs while a slice waits, so a held lock would stay held: a blocking
 * acquire of it is the sequence's error, a non-blocking one an ordinary miss. */
static PyObject *lock_acquire(flag_lock *self, PyObject *args, PyObject *kw) {
  static char *kwlist[] = {"blocking", "timeout", NULL};
  int blocking = 1;
  double timeout = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|pd:acquire", kwlist, &blocking, &timeout)) return NULL;
  if (!blocking && timeout != -1) {
    PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    return NULL;
  }
  if (timeout < 0 && timeout != -1) {
    PyErr_SetString(PyExc_ValueError, "timeout value must be a non-negative number");
    return NULL;
  }
  if (!self->held) {
    self->held = 1;
    Py_RETURN_TRUE;
  }
  if (!blocking || timeout == 0) Py_RETURN_FALSE;
  PyErr_Format(PyExc_RuntimeError, "%R is already held: a lock never waits on realtime hardware", self);
  return NULL;
}

static PyObject *lock_release(flag_lock *self, PyObject *unused) {
  (void)unused;
  if (!self->held) {
    PyErr_SetString(PyExc_RuntimeError, "release unlocked lock");
    return NULL;
  }
  self->held = 0;
  Py_RETURN_NONE;
}

static PyObject *lock_exit(flag_lock *self, PyObject *args) {
  (void)args;
  return lock_release(self, NULL);
}

static PyObject *lock_locked(flag_lock *self, PyObject *unused) {
  (void)unused;
  return PyBool_FromLong(self->held);
}

static PyObject *lock_reinit(flag_lock *self, PyObject *unused) {
  (void)unused;
  self->held = 0;
  Py_RETURN_NONE;
}

static PyMethodDef lock_methods[] = {
    {"acquire", (PyCFunction)(void (*)(void))lock_acquire, METH_VARARGS | METH_KEYWORDS, NULL},
    {"acquire_lock", (PyCFunction)(void (*)(void))lock_acquire, METH_VARARGS | METH_KEYWORDS, NULL},
    {"__enter__", (PyCFunction)(void (*)(void))lock_acquire, METH_VARARGS | METH_KEYWORDS, NULL},
    {"release", (PyCFunction)lock_release, METH_NOARGS, NULL},
    {"release_lock", (PyCFunction)lock_release, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)lock_exit, METH_VARARGS, NULL},
    {"locked", (PyCFunction)lock_locked, METH_NOARGS, NULL},
    {"locked_lock", (PyCFunction)lock_locked, METH_NOARGS, NULL},
    {"_at_fork_reinit", (PyCFunction)lock_reinit, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}};

static PyTypeObject flag_lock_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "_thread.lock",
    .tp_basicsize = sizeof(flag_lock),
    .tp_dealloc = (destructor)lock_dealloc,
    .tp_repr = (reprfunc)lock_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_weaklistoffset = offsetof(flag_lock, weakrefs),
    .tp_methods = lock_methods,
    .tp_new = lock_tp_new,
};

static PyObject *allocate_lock(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  return lock_new();
}

static PyMethodDef allocate_def = {"allocate_lock", allocate_lock, METH_NOARGS, NULL};

static int set_attr_fn(PyObject *module, const char *name, PyMethodDef *def, PyObject *self) {
  PyObject *fn = PyCFunction_New(def, self);
  int r = fn ? PyObject_SetAttrString(module, name, fn) : -1;
  Py_XDECREF(fn);
  return r;
}

static int flag_locks(void) {
  if (PyType_Ready(&flag_lock_type) < 0) return -1;
  PyObject *t = PyImport_ImportModule("_thread");
  if (!t) return -1;
  /* _set_sentinel hands out a lock too (for threads that cannot start here). */
  int r = (set_attr_fn(t, "allocate_lock", &allocate_def, NULL) == 0 &&
           set_attr_fn(t, "allocate", &allocate_def, NULL) == 0 &&
           set_attr_fn(t, "_set_sentinel", &allocate_def, NULL) == 0 &&
           PyObject_SetAttrString(t, "LockType", (PyObject *)&flag_lock_type) == 0)
              ? 0
              : -1;
  Py_DECREF(t);
  return r;
}

/* ---- refusals ---------------------------------------------------------------------- */

/* `self` carries the name of what is refused. */
static PyObject *refuse_call(PyObject *self, PyObject *args) {
  (void)args;
  PyErr_Format(PyExc_OSError, "Function '%U' not supported on realtime hardware.", self);
  return NULL;
}

static PyMethodDef refuse_def = {"refused", refuse_call, METH_VARARGS, NULL};

static int refuse(const char *module, const char *name) {
  PyObject *m = PyImport_ImportModule(module);
  PyObject *label = PyUnicode_FromFormat("%s.%s", module, name);
  int r = (m && label) ? set_attr_fn(m, name, &refuse_def, label) : -1;
  Py_XDECREF(label);
  Py_XDECREF(m);
  return r;
}

static void no_module(PyObject *name) {
  PyObject *msg = PyUnicode_FromFormat("No module named '%U'", name);
  if (msg) PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, msg, name, NULL);
  Py_XDECREF(msg);
}

void zpy_refuse_module(const char *name) {
  PyObject *n = PyUnicode_FromString(name);
  if (n) no_module(n);
  Py_XDECREF(n);
}

/* The name of a spec or a module, or a placeholder. */
static PyObject *name_of(PyObject *obj) {
  PyObject *n = obj ? PyObject_GetAttrString(obj, "name") : NULL;
  if (!n || !PyUnicode_Check(n)) {
    Py_XDECREF(n);
    PyErr_Clear();
    n = obj ? PyObject_GetAttrString(obj, "__name__") : NULL;
  }
  if (!n || !PyUnicode_Check(n)) {
    Py_XDECREF(n);
    PyErr_Clear();
    n = PyUnicode_FromString("?");
  }
  return n;
}

/* ---- native loading ------------------------------------------------------------------ */


static PyObject *refuse_native(PyObject *self, PyObject *args) {
  (void)self;
  PyObject *name = name_of(PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : NULL);
  if (name) no_module(name);
  Py_XDECREF(name);
  return NULL;
}

static PyObject *gate_builtin(PyObject *self, PyObject *spec) {
  (void)self;
  PyObject *name = name_of(spec);
  if (!name) return NULL;
  const char *s = PyUnicode_AsUTF8(name);
  PyObject *r = NULL;
  if (!s) goto out;
  if (!zpy_builtin_allowed(s)) {
    no_module(name);
    goto out;
  }
  /* A fresh copy of a module the start made would come without its refusals. */
  PyObject *kept = box.start_builtins ? PyDict_GetItemWithError(box.start_builtins, name) : NULL;
  if (kept) r = Py_NewRef(kept);
  else if (!PyErr_Occurred()) r = PyObject_CallOneArg(box.create_builtin, spec);
out:
  Py_DECREF(name);
  return r;
}

static PyMethodDef native_defs[] = {{"create_dynamic", refuse_native, METH_VARARGS, NULL},
                                    {"exec_dynamic", refuse_native, METH_VARARGS, NULL},
                                    {NULL, NULL, 0, NULL}};
static PyMethodDef gate_def = {"create_builtin", gate_builtin, METH_O, NULL};

static int is_builtin(PyObject *name) {
  const char *s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : NULL;
  if (!s) {
    PyErr_Clear();
    return 0;
  }
  for (const struct _inittab *p = PyImport_Inittab; p->name; ++p)
    if (strcmp(p->name, s) == 0) return 1;
  return 0;
}

static int close_native_loading(void) {
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *imp = PyDict_GetItemString(modules, "_imp");
  if (!imp) return -1;
  Py_INCREF(imp);
  int r = -1;
  Py_XSETREF(box.create_builtin, PyObject_GetAttrString(imp, "create_builtin"));
  Py_XSETREF(box.start_builtins, PyDict_New());
  if (!box.create_builtin || !box.start_builtins) goto out;
  PyObject *key, *val;
  Py_ssize_t pos = 0;
  while (PyDict_Next(modules, &pos, &key, &val))
    if (is_builtin(key) && PyDict_SetItem(box.start_builtins, key, val) < 0) goto out;
  for (PyMethodDef *d = native_defs; d->ml_name; ++d)
    if (set_attr_fn(imp, d->ml_name, d, NULL) < 0) goto out;
  if (set_attr_fn(imp, "create_builtin", &gate_def, NULL) < 0) goto out;
  /* The import machinery keeps its own reference; sequences find no _imp. */
  r = PyDict_DelItemString(modules, "_imp");
out:
  Py_DECREF(imp);
  return r;
}

/* ---- the collector --------------------------------------------------------------------- */

int zpy_gc_collect(void) {
  if (!box.gc_collect) return 0;
  PyObject *r = PyObject_CallNoArgs(box.gc_collect);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

/* ---- what slices may not change -------------------------------------------------------- */

static uint64_t tag_of(PyObject *dict) { return dict ? ((PyDictObject *)dict)->ma_version_tag : 0; }
static PyObject *builtins_dict(void) { return box.builtins; }
static PyObject *sys_dict(void) { return box.sys; }
/* The interpreter's own table, not sys.modules (which the import rules in sys guard). */
static PyObject *modules_dict(void) { return box.modules; }

static int snap_sys(void) {
  for (int i = 0; i < SYS_GUARDED; ++i) {
    PyObject *v = PySys_GetObject(sys_guarded[i]);
    Py_XSETREF(box.sys_values[i], Py_XNewRef(v));
    if (i < SYS_LISTS) {
      box.sys_lists[i] = NULL;
      Py_XSETREF(box.sys_contents[i], v && PyList_Check(v) ? PyList_AsTuple(v) : NULL);
      if (v && PyList_Check(v) && !box.sys_contents[i]) return -1;
      if (box.sys_contents[i]) box.sys_lists[i] = (PyListObject *)v;
    }
  }
  box.sys_tag = tag_of(sys_dict());
  return 0;
}

static int snap(PyObject **copy, uint64_t *tag, PyObject *dict) {
  Py_XSETREF(*copy, PyDict_Copy(dict));
  *tag = tag_of(dict);
  return *copy ? 0 : -1;
}

void zpy_sandbox_watch(void) {
  /* Changes made between slices are the engine's own. */
  if (box.sys && tag_of(sys_dict()) != box.sys_tag && snap_sys() < 0) PyErr_Clear();
}

/* Puts back every entry of `copy` that `dict` lost or holds another value for; entries
 * added since stay. 1 when something was put back. */
static int put_back(PyObject *dict, PyObject *copy) {
  int changed = 0;
  PyObject *key, *val;
  Py_ssize_t pos = 0;
  while (PyDict_Next(copy, &pos, &key, &val)) {
    PyObject *cur = PyDict_GetItemWithError(dict, key);
    if (cur == val) continue;
    PyErr_Clear();
    if (PyDict_SetItem(dict, key, val) < 0) PyErr_Clear();
    changed = 1;
  }
  return changed;
}

/* A few items each: a loop of pointer compares, not a library call. */
static int same_list(const PyListObject *list, PyObject *tuple) {
  Py_ssize_t n = Py_SIZE(list);
  if (n != PyTuple_GET_SIZE(tuple)) return 0;
  PyObject *const *now = list->ob_item, *const *kept = ((PyTupleObject *)tuple)->ob_item;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (now[i] != kept[i]) return 0;
  return 1;
}

/* Nothing a slice may not change was touched: the three dictionaries' versions and
 * the lists' items, all read and compared before one branch (the common case). */
static int untouched(void) {
  uint64_t diff = (tag_of(builtins_dict()) ^ box.builtins_tag) | (tag_of(sys_dict()) ^ box.sys_tag) |
                  (tag_of(modules_dict()) ^ box.modules_tag);
  for (int i = 0; i < SYS_LISTS; ++i) {
    const PyListObject *list = box.sys_lists[i];
    if (!list) continue;
    Py_ssize_t n = Py_SIZE(list);
    if (n != PyTuple_GET_SIZE(box.sys_contents[i])) return 0;
    PyObject *const *kept = ((PyTupleObject *)box.sys_contents[i])->ob_item;
    for (Py_ssize_t j = 0; j < n; ++j) diff |= (uintptr_t)list->ob_item[j] ^ (uintptr_t)kept[j];
  }
  return diff == 0;
}

/* Puts back what the slice changed; the first thing found names the refusal. */
int zpy_sandbox_verify(void) {
  if (!box.builtins_copy || untouched()) return 0;
  const char *changed = NULL;
  /* The start's builtins and modules stay; what a sequence adds is its own business. */
  PyObject *builtins = builtins_dict();
  if (tag_of(builtins) != box.builtins_tag) {
    if (put_back(builtins, box.builtins_copy)) changed = "the builtins";
    box.builtins_tag = tag_of(builtins);
  }
  PyObject *sys = sys_dict();
  if (tag_of(sys) != box.sys_tag) {
    for (int i = 0; i < SYS_GUARDED; ++i) {
      PyObject *v = PySys_GetObject(sys_guarded[i]);
      if (v == box.sys_values[i]) continue;
      if (PySys_SetObject(sys_guarded[i], box.sys_values[i]) < 0) PyErr_Clear();
      if (!changed) changed = sys_guarded[i];
    }
    box.sys_tag = tag_of(sys);
  }
  for (int i = 0; i < SYS_LISTS; ++i) {
    PyListObject *list = box.sys_lists[i];
    if (!list || same_list(list, box.sys_contents[i])) continue;
    if (PyList_SetSlice((PyObject *)list, 0, Py_SIZE(list), box.sys_contents[i]) < 0) PyErr_Clear();
    if (!changed) changed = sys_guarded[i];
  }
  PyObject *modules = modules_dict();
  if (tag_of(modules) != box.modules_tag) {
    if (put_back(modules, box.modules_copy) && !changed) changed = "sys.modules";
    box.modules_tag = tag_of(modules);
  }
  if (!changed) return 0;
  const char *prefix = (strcmp(changed, "the builtins") == 0 || strcmp(changed, "sys.modules") == 0) ? "" : "sys.";
  PyErr_Format(PyExc_RuntimeError, "A sequence cannot change %s%s on realtime hardware; the engine's are back.", prefix,
               changed);
  return -1;
}

/* ---- sealing ---------------------------------------------------------------------------- */

int zpy_sandbox_seal(void) {
  if (flag_locks() < 0 || refuse("gc", "enable") < 0 || refuse("gc", "set_threshold") < 0 ||
      refuse("sys", "setrecursionlimit") < 0)
    return -1;
  PyObject *gc = PyImport_ImportModule("gc");
  Py_XSETREF(box.gc_collect, gc ? PyObject_GetAttrString(gc, "collect") : NULL);
  Py_XDECREF(gc);
  if (!box.gc_collect || close_native_loading() < 0) return -1;
  PyObject *sys = PyImport_AddModule("sys");
  Py_XSETREF(box.builtins, Py_XNewRef(PyEval_GetBuiltins()));
  Py_XSETREF(box.sys, sys ? Py_XNewRef(PyModule_GetDict(sys)) : NULL);
  Py_XSETREF(box.modules, Py_XNewRef(PyImport_GetModuleDict()));
  if (!box.builtins || !box.sys || !box.modules) return -1;
  if (snap(&box.builtins_copy, &box.builtins_tag, builtins_dict()) < 0 ||
      snap(&box.modules_copy, &box.modules_tag, modules_dict()) < 0 || snap_sys() < 0)
    return -1;
  return 0;
}

void zpy_sandbox_release(void) {
  Py_CLEAR(box.create_builtin);
  Py_CLEAR(box.start_builtins);
  Py_CLEAR(box.gc_collect);
  Py_CLEAR(box.builtins_copy);
  Py_CLEAR(box.modules_copy);
  for (int i = 0; i < SYS_GUARDED; ++i) Py_CLEAR(box.sys_values[i]);
  for (int i = 0; i < SYS_LISTS; ++i) {
    Py_CLEAR(box.sys_contents[i]);
    box.sys_lists[i] = NULL;
  }
  Py_CLEAR(box.builtins);
  Py_CLEAR(box.sys);
  Py_CLEAR(box.modules);
}
