/* The module variablemanager: the TRZ reader (vtzprtrz.c) made into Python objects, and
 * the global manager shared by the engine's libraries. The format's numbers come from the
 * host package's zprlib.variablemanager_const at every start. */
#include "vtzprvariablemanager.h"

#include <string.h>

#include "vtzpr_kernel.h"

/* Answers lookups of variables, sampling periods and group members in the model's built-in TRZ
   image, for Python callers and for C callers in the engine. initvariablemanager has to run first:
   it creates the type and the error class and reads the format constants, without which no manager
   can be created or used. Python methods check their object with usable(), ask the TRZ reader and
   turn its answer or its error into Python objects. The module-level functions run those same
   methods on one shared manager, which is built on first demand and then kept. */
PyTypeObject *vtzpr_variablemanager_type;
PyObject *vtzpr_variablemanager_error;

/* Rewritten by init_constant_values at each start; the values mean something only while
   constants_valid is 1. */
static vtzpr_trz_constants constants;
static int constants_valid;
/* Text for the first reason the constants were rejected; raise_status passes it on, so a later
   call on a manager can still report what went wrong at start. */
static char constants_reason[160];
/* The module's objects in the running interpreter besides the two the header names:
 * released with the module (module_free); a new interpreter starts from
 * variablemanager_state_reset. */
struct variablemanager_state {
  /* Owned reference, null until vtzpr_get_variablemanager first succeeds. */
  PyObject *global_manager;
};
static struct variablemanager_state state;

/* The objects of an earlier interpreter went with it: forgotten, not released. */
static void variablemanager_state_reset(void) {
  state = (struct variablemanager_state){0};
  vtzpr_variablemanager_type = NULL;
  vtzpr_variablemanager_error = NULL;
}

/* The pointer is never null, even when the constants were rejected, so a caller has to look at
   *valid before using the values. */
const vtzpr_trz_constants *vtzpr_variablemanager_constants(int *valid) {
  if (valid) *valid = constants_valid;
  return &constants;
}

/* ---- errors ------------------------------------------------------------------------- */

static void set_error_text(const char *text, size_t len) {
  /* With "replace", stray bytes in a path quoted by the message become replacement characters
     instead of raising a decode error in place of the real one. */
  PyObject *s = PyUnicode_DecodeUTF8(text, (Py_ssize_t)len, "replace");
  if (s) {
    PyErr_SetObject(vtzpr_variablemanager_error, s);
    Py_DECREF(s);
  }
}

/* The reader's error as VariableManagerError (a callback's own error stands). */
static void raise_trz(const vtzpr_trz_error *err, const char *path, size_t path_len) {
  if (err->status == VTZPR_TRZ_E_CALLBACK && PyErr_Occurred()) return;
  char small[512];
  /* The returned length is that of the whole text, as with snprintf: a result of 512 or more means
     it did not fit in small, and the text is formatted again into a heap buffer of n + 1 bytes. */
  size_t n = vtzpr_trz_error_text(err, path, path_len, small, sizeof small);
  if (n < sizeof small) {
    set_error_text(small, n);
    return;
  }
  char *big = PyMem_Malloc(n + 1);
  if (!big) {
    PyErr_NoMemory();
    return;
  }
  vtzpr_trz_error_text(err, path, path_len, big, n + 1);
  set_error_text(big, n);
  PyMem_Free(big);
}

static void raise_status(int status, const char *path, size_t path_len) {
  /* Fields not named here are zero, so only the status and the reason carry information. */
  vtzpr_trz_error err = {.status = status, .reason = constants_reason};
  raise_trz(&err, path, path_len);
}

/* A path as the bytes the image compares with: UTF-8, surrogate escapes back to bytes. */
static PyObject *path_bytes(PyObject *path) {
  if (!PyUnicode_Check(path)) {
    PyErr_Format(PyExc_TypeError, "the path must be str, not %.200s", Py_TYPE(path)->tp_name);
    return NULL;
  }
  PyObject *b = PyUnicode_AsEncodedString(path, "utf-8", "surrogateescape");
  /* An inner zero byte is refused here because the C entry point measures its paths with strlen;
     both ways in thus accept the same paths. */
  if (b && memchr(PyBytes_AS_STRING(b), 0, (size_t)PyBytes_GET_SIZE(b))) {
    Py_DECREF(b);
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return NULL;
  }
  return b;
}

/* Names from the image: one rule that cannot fail on any byte sequence. */
static PyObject *name_object(const char *name, size_t len) {
  /* This is the inverse of path_bytes: a byte 0xFF in a name becomes U+DCFF and is encoded back to
     0xFF, so a name returned from the image can be used again in a path. */
  return PyUnicode_DecodeUTF8(name, (Py_ssize_t)len, "surrogateescape");
}

/* ---- managers ----------------------------------------------------------------------- */

static PyObject *manager_create(PyTypeObject *type, PyObject *name) {
  /* The limit counts characters, not UTF-8 bytes. The name is only stored: whatever it says, the
     image opened below is the one built into the model. */
  if (PyUnicode_GET_LENGTH(name) > VTZPR_TRZ_FILE_NAME_MAX) {
    PyErr_Format(vtzpr_variablemanager_error, "The TRZ file name is limited to %i characters.",
                 VTZPR_TRZ_FILE_NAME_MAX);
    return NULL;
  }
  if (!constants_valid) {
    raise_status(VTZPR_TRZ_E_CONSTANTS, NULL, 0);
    return NULL;
  }
  /* tp_alloc zeroes the object, so manager_dealloc can run on it even if a later step fails. */
  vtzpr_variablemanager_object *m = (vtzpr_variablemanager_object *)type->tp_alloc(type, 0);
  if (!m) return NULL;
  Py_INCREF(name);
  m->file_name = name;
  vtzpr_trz_error err;
  if (vtzpr_trz_open(&m->trz, vtzpr_model_trz_file_buf, vtzpr_model_trz_file_size, &constants, &err) < 0) {
    /* Releasing the manager also drops the name reference taken above; err is a local, so it can
       still be reported afterwards. */
    Py_DECREF(m);
    raise_trz(&err, NULL, 0);
    return NULL;
  }
  return (PyObject *)m;
}

static PyObject *manager_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *name;
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    PyErr_SetString(PyExc_TypeError, "VariableManager() takes no keyword arguments");
    return NULL;
  }
  if (!PyArg_ParseTuple(args, "U:VariableManager", &name)) return NULL;
  return manager_create(type, name);
}

static void manager_dealloc(PyObject *self) {
  /* The type is fetched before the object is freed. Instances of a heap type own a reference to
     it, and that one is released last. */
  PyTypeObject *tp = Py_TYPE(self);
  Py_XDECREF(((vtzpr_variablemanager_object *)self)->file_name);
  tp->tp_free(self);
  Py_DECREF(tp);
}

/* The manager of an argument, or null with an error. */
static vtzpr_variablemanager_object *usable(PyObject *manager) {
  /* The type check must precede the cast, since C callers can pass any object; a null type means
     the module has not been set up or is already torn down. */
  if (!manager || !vtzpr_variablemanager_type || !PyObject_TypeCheck(manager, vtzpr_variablemanager_type)) {
    if (vtzpr_variablemanager_error) PyErr_SetString(vtzpr_variablemanager_error, "No variable manager.");
    return NULL;
  }
  vtzpr_variablemanager_object *m = (vtzpr_variablemanager_object *)manager;
  /* CloseFile leaves the object alive with a null image, so each use after closing ends here with
     an error and the reader is not called. */
  if (!m->trz.image) {
    PyErr_SetString(vtzpr_variablemanager_error, "The variable manager has no TRZ image: it was closed.");
    return NULL;
  }
  if (!constants_valid) {
    raise_status(VTZPR_TRZ_E_CONSTANTS, NULL, 0);
    return NULL;
  }
  return m;
}

/* Reader callback: the list takes its own reference, so the local one is dropped either way. On -1
   the Python exception stays set, and raise_trz leaves it standing. */
static int append_name(void *ctx, const char *name, size_t len) {
  PyObject *s = name_object(name, len);
  int r = s ? PyList_Append((PyObject *)ctx, s) : -1;
  Py_XDECREF(s);
  return r;
}

/* The lookup for a path already in bytes. */
static int lookup(vtzpr_variablemanager_object *m, const char *path, size_t len, unsigned mode, vtzpr_trz_info *info,
                  PyObject **names) {
  vtzpr_trz_error err;
  PyObject *list = NULL;
  /* Mode 0 asks for the variable's own data and needs no list; any other mode collects names and
     is refused if the caller gave nowhere to put them. */
  if (mode != 0) {
    if (!names) {
      raise_status(VTZPR_TRZ_E_NO_LIST, path, len);
      return -1;
    }
    list = PyList_New(0);
    if (!list) return -1;
  }
  if (vtzpr_trz_lookup(&m->trz, path, len, mode, info, list ? append_name : NULL, list, &err) < 0) {
    Py_XDECREF(list);
    raise_trz(&err, path, len);
    return -1;
  }
  /* Written on success only; in mode 0 this stores null. The caller receives the list's only
     reference. */
  if (names) *names = list;
  return 0;
}

static PyObject *bounds_list(const vtzpr_trz_info *info) {
  /* The format unit k reads an unsigned long from the variable arguments, which can be wider than
     uint32_t, so the casts are required. */
  return Py_BuildValue("[kkkk]", (unsigned long)info->bounds[0], (unsigned long)info->bounds[1],
                       (unsigned long)info->bounds[2], (unsigned long)info->bounds[3]);
}

int vtzpr_get_variable_info(PyObject *manager, const char *path, unsigned mode, int *data_type, uint32_t *address,
                            uint32_t *offset, uint32_t *flags, PyObject **bounds, PyObject **names) {
  /* Both object results are cleared before anything can fail, so a caller may release them
     unconditionally after an error. Every output pointer may be null. */
  if (bounds) *bounds = NULL;
  if (names) *names = NULL;
  vtzpr_variablemanager_object *m = usable(manager);
  if (!m) return -1;
  vtzpr_trz_info info;
  if (lookup(m, path, path ? strlen(path) : 0, mode, &info, names) < 0) return -1;
  /* A name query ends here: the number outputs are left untouched and only *names has been set. */
  if (mode != 0) return 0;
  /* Built before the numbers are stored, so a failed allocation leaves those outputs unwritten. A
     variable without bounds leaves *bounds null, and otherwise the caller owns the list. */
  if (bounds && info.has_bounds && !(*bounds = bounds_list(&info))) return -1;
  if (data_type) *data_type = (int)info.data_type;
  if (address) *address = info.address;
  if (offset) *offset = info.offset;
  if (flags) *flags = info.flags;
  return 0;
}

/* ---- methods ------------------------------------------------------------------------ */

static PyObject *get_variable_info(vtzpr_variablemanager_object *m, PyObject *path) {
  PyObject *b = path_bytes(path);
  if (!b) return NULL;
  vtzpr_trz_info info;
  int r = lookup(m, PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b), 0, &info, NULL);
  /* The bytes can go before r is checked, because lookup has already put the path into its error
     text. */
  Py_DECREF(b);
  if (r < 0) return NULL;
  /* Python callers get [0, 0, 0, 0] for a variable without bounds, so the tuple has five items in
     either case, unlike the C function's null. */
  PyObject *bounds = info.has_bounds ? bounds_list(&info) : Py_BuildValue("[iiii]", 0, 0, 0, 0);
  if (!bounds) return NULL;
  /* N hands the bounds reference over to the tuple, so it is not released here. */
  return Py_BuildValue("(ikkkN)", (int)info.data_type, (unsigned long)info.address, (unsigned long)info.offset,
                       (unsigned long)info.flags, bounds);
}

/* Adds one entry, name to (id, period). If the same name comes twice, the later pair replaces the
   earlier one. */
static int add_period(void *ctx, const char *name, size_t len, int32_t id, double period) {
  PyObject *key = name_object(name, len);
  PyObject *value = key ? Py_BuildValue("(id)", (int)id, period) : NULL;
  int r = value ? PyDict_SetItem((PyObject *)ctx, key, value) : -1;
  Py_XDECREF(key);
  Py_XDECREF(value);
  return r;
}

static PyObject *get_sampling_periods(vtzpr_variablemanager_object *m) {
  PyObject *d = PyDict_New();
  if (!d) return NULL;
  vtzpr_trz_error err;
  if (vtzpr_trz_sampling_periods(&m->trz, add_period, d, &err) < 0) {
    Py_DECREF(d);
    raise_trz(&err, NULL, 0);
    return NULL;
  }
  return d;
}

static PyObject *get_node_sub_elements(vtzpr_variablemanager_object *m, PyObject *args) {
  PyObject *path, *mode_obj;
  long mode = 0;
  /* path and mode_obj are assigned inside the condition, so its order matters: the size is tested
     before the items are read. PyLong_AsLong returns -1 both for the number -1 and for a failure,
     hence the PyErr_Occurred test; 1 << 70, for example, overflows and is reported with the
     module's own error below. */
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 2 || !PyUnicode_Check(path = PyTuple_GET_ITEM(args, 0)) ||
      !PyLong_Check(mode_obj = PyTuple_GET_ITEM(args, 1)) ||
      ((mode = PyLong_AsLong(mode_obj)) == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    PyErr_Format(vtzpr_variablemanager_error,
                 "Invalid value '0' of function parameter 'FlagForGroupsOrElements', value must be '%x' or '%x'.",
                 (unsigned)constants.groups, (unsigned)constants.elements);
    return NULL;
  }
  PyObject *b = path_bytes(path);
  if (!b) return NULL;
  const char *p = PyBytes_AS_STRING(b);
  size_t len = (size_t)PyBytes_GET_SIZE(b);
  PyObject *names = NULL;
  vtzpr_trz_info info;
  /* Mode 0 passes the argument check and can succeed in lookup, but produces no list; the test for
     null names turns that into an error as well. */
  if (lookup(m, p, len, (unsigned)mode, &info, &names) < 0 || !names) {
    /* Every failure reads the same, unless it was not the image's (no memory). */
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(vtzpr_variablemanager_error)) {
      PyErr_Clear();
      /* p points into b, so the error has to be raised before b is released. */
      raise_status(VTZPR_TRZ_E_NO_LIST, p, len);
    }
    Py_DECREF(b);
    return NULL;
  }
  Py_DECREF(b);
  return names;
}

/* The three query wrappers run usable() on each call, so a closed manager or rejected constants
   are caught both for direct calls and for those coming through with_global. */
static PyObject *m_get_variable_info(PyObject *self, PyObject *path) {
  vtzpr_variablemanager_object *m = usable(self);
  return m ? get_variable_info(m, path) : NULL;
}

static PyObject *m_get_sampling_periods(PyObject *self, PyObject *unused) {
  (void)unused;
  vtzpr_variablemanager_object *m = usable(self);
  return m ? get_sampling_periods(m) : NULL;
}

static PyObject *m_get_node_sub_elements(PyObject *self, PyObject *args) {
  vtzpr_variablemanager_object *m = usable(self);
  return m ? get_node_sub_elements(m, args) : NULL;
}

/* Skips usable(), so closing twice is harmless and works even when the constants are invalid.
   Nothing is freed: the manager only forgets where the image is. */
static PyObject *m_close_file(PyObject *self, PyObject *unused) {
  (void)unused;
  vtzpr_variablemanager_object *m = (vtzpr_variablemanager_object *)self;
  m->trz.image = NULL;
  m->trz.size = 0;
  Py_RETURN_NONE;
}

/* The flags decide what arrives as the second argument: the object itself for METH_O, null for
   METH_NOARGS, a tuple for METH_VARARGS. module_functions must use the same flags, since its
   functions pass that argument on unchanged. */
static PyMethodDef manager_methods[] = {{"GetVariableInfo", m_get_variable_info, METH_O, ""},
                                        {"GetSamplingPeriods", m_get_sampling_periods, METH_NOARGS, ""},
                                        {"GetNodeSubElements", m_get_node_sub_elements, METH_VARARGS, ""},
                                        {"CloseFile", m_close_file, METH_NOARGS, ""},
                                        {NULL, NULL, 0, NULL}};

static PyType_Slot manager_slots[] = {
    {Py_tp_dealloc, manager_dealloc}, {Py_tp_new, manager_new}, {Py_tp_methods, manager_methods}, {0, NULL}};

/* Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and it cannot change its
   attributes either. No garbage collector support is needed, as the only object an instance refers
   to besides its type is a str. */
static PyType_Spec manager_spec = {.name = "variablemanager.VariableManager",
                                   .basicsize = sizeof(vtzpr_variablemanager_object),
                                   .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                   .slots = manager_slots};

/* ---- module functions: the same questions to the global manager --------------------- */

static PyObject *with_global(PyObject *(*fn)(PyObject *, PyObject *), PyObject *arg) {
  /* The reference is held across the call, so the manager cannot disappear while fn is using it. */
  PyObject *g = vtzpr_get_variablemanager();
  if (!g) {
    /* Null without an exception means there is no image or no type yet; a failed creation has set
       its own error, which is kept. */
    if (!PyErr_Occurred()) raise_status(VTZPR_TRZ_E_NO_IMAGE, NULL, 0);
    return NULL;
  }
  PyObject *r = fn(g, arg);
  Py_DECREF(g);
  return r;
}

static PyObject *f_get_variable_info(PyObject *mod, PyObject *path) {
  (void)mod;
  return with_global(m_get_variable_info, path);
}
static PyObject *f_get_sampling_periods(PyObject *mod, PyObject *unused) {
  (void)mod;
  return with_global(m_get_sampling_periods, unused);
}
static PyObject *f_get_node_sub_elements(PyObject *mod, PyObject *args) {
  (void)mod;
  return with_global(m_get_node_sub_elements, args);
}
/* Does not go through with_global like the others: the shared manager is built once, so clearing
   its image would make every later lookup through it fail. */
static PyObject *f_close_file(PyObject *mod, PyObject *unused) {
  (void)mod;
  (void)unused;
  PyErr_SetString(vtzpr_variablemanager_error, "The global variable manager serves the engine and cannot be closed.");
  return NULL;
}

static PyMethodDef module_functions[] = {{"GetVariableInfo", f_get_variable_info, METH_O, ""},
                                         {"GetSamplingPeriods", f_get_sampling_periods, METH_NOARGS, ""},
                                         {"GetNodeSubElements", f_get_node_sub_elements, METH_VARARGS, ""},
                                         {"CloseFile", f_close_file, METH_NOARGS, ""},
                                         {NULL, NULL, 0, NULL}};

/* The module goes with its interpreter: so do the references the engine kept (only
 * then: a sequence that drops the module from sys.modules must not pull them away). */
static void module_free(void *unused) {
  (void)unused;
  if (!_Py_IsFinalizing()) return;
  /* Py_CLEAR leaves null pointers behind, so a late call to vtzpr_get_variablemanager returns null
     instead of using a dead object. */
  Py_CLEAR(state.global_manager);
  Py_CLEAR(vtzpr_variablemanager_type);
  Py_CLEAR(vtzpr_variablemanager_error);
}

PyDoc_STRVAR(module_doc, "Module that creates a variable manager class.\n");

/* A size of -1 says that the module keeps its state in C globals and does not support several
   interpreters at once. */
static struct PyModuleDef module_def = {.m_base = PyModuleDef_HEAD_INIT,
                                        .m_name = "variablemanager",
                                        .m_doc = module_doc,
                                        .m_size = -1,
                                        .m_methods = module_functions,
                                        .m_free = module_free};

/* ---- the global manager ------------------------------------------------------------- */

PyObject *vtzpr_get_variablemanager(void) {
  if (!state.global_manager) {
    /* Returns null without setting an exception; callers that need one must raise it, as
       with_global does. */
    if (!vtzpr_model_trz_file_buf || !vtzpr_variablemanager_type) return NULL;
    PyObject *empty = PyUnicode_FromString("");
    if (!empty) return NULL;
    state.global_manager = manager_create(vtzpr_variablemanager_type, empty);
    Py_DECREF(empty);
    /* The pointer is still null after a failure, so the next call tries again. */
    if (!state.global_manager) return NULL;
  }
  /* The caller gets its own reference and must release it. */
  Py_INCREF(state.global_manager);
  return state.global_manager;
}

/* Unlike vtzpr_get_variablemanager this neither creates the manager nor adds a reference: the
   result is borrowed and may be null. */
PyObject *vtzpr_variablemanager_trc_file_open_free(void) { return state.global_manager; }

/* Returns a new reference either way, and None as long as no global manager has been created. */
PyObject *vtzpr_variablemanager_get_trc_file_name(void) {
  if (!state.global_manager) Py_RETURN_NONE;
  PyObject *name = ((vtzpr_variablemanager_object *)state.global_manager)->file_name;
  Py_INCREF(name);
  return name;
}

/* ---- sizes -------------------------------------------------------------------------- */

int vtzpr_variablemanager_getVariableSize(int data_type) {
  /* A positive result is the size, zero means a known type without support and a negative one an
     unknown type. Both failures return 0 with an exception set. */
  int size = vtzpr_trz_type_size((uint32_t)data_type);
  if (size > 0) return size;
  PyErr_SetString(vtzpr_variablemanager_error, size == 0
                                                   ? "The data type of the first attribute 'Value' is not supported."
                                                   : "The data type of the first attribute 'Value' is unknown.");
  return 0;
}

int vtzpr_variablemanager_getNonPtrType(int data_type) { return vtzpr_trz_non_ptr_type((uint32_t)data_type); }

/* ---- start -------------------------------------------------------------------------- */

static void constants_fail(const char *fmt, const char *name) {
  /* fmt must contain exactly one %s, for name; a text too long for the buffer is cut and still
     terminated. */
  PyOS_snprintf(constants_reason, sizeof constants_reason, fmt, name);
}

/* A failure here does not stop the module from loading. It leaves constants_valid at 0 and a
   reason behind, and manager_create and usable() raise that when a manager is wanted. */
static void init_constant_values(void) {
  memset(&constants, 0, sizeof constants);
  constants_valid = 0;
  PyObject *m = PyImport_ImportModule("zprlib.variablemanager_const");
  if (!m) {
    PyErr_Clear();
    vtzpr_msg_text(VTZPR_MSG_WARNING, VTZPR_MSG_MODULE_RTLIB, 0,
                   " unable to get zprlib.variablemanager_const in init.\n");
    constants_fail("%s could not be imported", "zprlib.variablemanager_const");
    return;
  }
  /* The dictionary is borrowed from the module, so m is kept until the last value has been read. */
  PyObject *d = PyModule_GetDict(m);
  if (!d) {
    PyErr_Clear();
    Py_DECREF(m);
    vtzpr_msg_text(VTZPR_MSG_WARNING, VTZPR_MSG_MODULE_RTLIB, 0,
                   " unable to get the dict from zprlib.variablemanager_const in init.\n");
    constants_fail("%s has no dictionary", "zprlib.variablemanager_const");
    return;
  }
  /* Paired by index with vtzpr_trz_constant_names: both must keep the same order, or a value lands
     in the wrong field without any error in the loop. */
  uint32_t *fields[VTZPR_TRZ_CONSTANT_COUNT] = {&constants.elements,
                                                &constants.groups,
                                                &constants.flag_mask,
                                                &constants.node_type_mask,
                                                &constants.group_length_mask,
                                                &constants.header_size,
                                                &constants.info_size,
                                                &constants.magic,
                                                &constants.version};
  int complete = 1;
  for (int i = 0; i < VTZPR_TRZ_CONSTANT_COUNT; ++i) {
    const char *name = vtzpr_trz_constant_names[i];
    PyObject *v = PyDict_GetItemString(d, name);
    /* Accepts integers and objects with __index__, but not floats, which would otherwise be cut
       silently. */
    PyObject *index = v ? PyNumber_Index(v) : NULL;
    unsigned long n = index ? PyLong_AsUnsignedLong(index) : 0;
    Py_XDECREF(index);
    /* A failed conversion leaves n at 0 with an exception pending, and a negative number raises
       too. 0x100000000 fits a 64-bit unsigned long and is caught only by the last comparison. */
    if (!v || PyErr_Occurred() || n > 0xFFFFFFFFul) {
      /* Cleared before the next round, whose own PyErr_Occurred test would otherwise blame a good
         constant. */
      PyErr_Clear();
      /* Only the first bad constant is recorded; the loop goes on, but later ones do not overwrite
         the reason. */
      if (complete) constants_fail(v ? "%s is not a 32-bit number" : "%s is missing", name);
      complete = 0;
      continue;
    }
    *fields[i] = (uint32_t)n;
  }
  Py_DECREF(m);
  const char *reason;
  /* The values are checked against each other only when all were read, so zeros left by missing
     ones cannot replace the more exact reason. */
  if (complete && vtzpr_trz_constants_check(&constants, &reason) < 0) {
    constants_fail("%s", reason);
    complete = 0;
  }
  /* Set last, so the constants never count as valid while they are half filled. */
  constants_valid = complete;
}

PyObject *initvariablemanager(void) {
  variablemanager_state_reset();
  PyObject *type = PyType_FromSpec(&manager_spec);
  /* Each step runs only if the one before succeeded, so testing error alone covers all three. */
  PyObject *m = type ? PyModule_Create(&module_def) : NULL;
  PyObject *error = m ? PyErr_NewException("variablemanager.VariableManagerError", NULL, NULL) : NULL;
  if (!error || PyModule_AddObjectRef(m, "VariableManager", type) < 0 ||
      PyModule_AddObjectRef(m, "VariableManagerError", error) < 0 ||
      PyDict_SetItemString(PyImport_GetModuleDict(), "variablemanager", m) < 0) {
    Py_XDECREF(type);
    Py_XDECREF(m);
    Py_XDECREF(error);
    return NULL;
  }
  /* Published only after every step has succeeded; on failure both globals keep the null from the
     reset. PyModule_AddObjectRef takes its own references, which leaves the original ones for
     these globals. */
  vtzpr_variablemanager_type = (PyTypeObject *)type; /* the references stay for the interpreter's life */
  vtzpr_variablemanager_error = error;
  init_constant_values();
  /* An exception still pending is printed and cleared, since returning a module with one set would
     be an error to the interpreter. */
  if (PyErr_Occurred()) PyErr_Print();
  return m;
}
