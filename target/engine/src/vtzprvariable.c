/* The module variable: the Variable type, bound once at creation to a model variable
 * found through the variable manager, the engine's read-only variables, and the module's
 * start. Values are read and written in vtzprvariable_value.c, dynamic variables live in
 * vtzprdynamicvariable.c. */
#include "vtzprvariable.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprvariable_internal.h"

/* Builds the Python module whose Variable objects tie a path to a place in the model's memory.
   Creating one encodes the path, asks the held variable manager for type, address and offset, and
   on failure may try an element on another processor; reads and writes of Value then pass through
   the attribute hooks to the value functions. The engine's own time values skip that lookup and
   are wrapped directly as read-only objects. The globals below are set by initvariable, which has
   to run before an object is made or an error of the module is raised. */
PyTypeObject *vtzpr_variableType;
PyTypeObject *vtzpr_dynamic_variableType;
PyObject *vtzpr_variable_error;
PyObject *vtzpr_dynamic_variable_error;
PyObject *vtzpr_variable_value_str;

/* The module's objects in the running interpreter besides those the header names:
 * released with the module (module_free); a new interpreter starts from
 * variable_state_reset. */
struct variable_state {
  /* The manager lookups go to: the global one, taken at start or by _SetTrcFile. */
  PyObject *module_manager;
};
static struct variable_state state;

/* The objects of an earlier interpreter went with it: forgotten, not released. */
static void variable_state_reset(void) {
  state = (struct variable_state){0};
  vtzpr_variableType = vtzpr_dynamic_variableType = NULL;
  vtzpr_variable_error = vtzpr_dynamic_variable_error = NULL;
  vtzpr_variable_value_str = NULL;
}

/* Compares the exact type, so an instance of a derived type would not pass. Before the start and
   after module_free both type pointers are null and the answer is 0; no exception is set either
   way. */
int vtzpr_variable_check(PyObject *o) {
  return o && ((vtzpr_variableType && Py_IS_TYPE(o, vtzpr_variableType)) ||
               (vtzpr_dynamic_variableType && Py_IS_TYPE(o, vtzpr_dynamic_variableType)));
}

void vtzpr_variable_msg_printf(int forced, int kind, const char *format, ...) {
  if (!forced && vtzpr_vtmsg_loglevel == 0) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  /* vsnprintf returns the length the whole text would need, so 512 or more means it was cut. A
     text of 600 characters keeps its first 510 and ends in '~' at index 510, with the terminator
     at 511. */
  if (n < 0) text[0] = '\0';
  else if ((size_t)n >= sizeof text) text[sizeof text - 2] = '~';
  int cls = kind == 1 ? VTZPR_MSG_WARNING : kind == 2 ? VTZPR_MSG_ERROR : VTZPR_MSG_INFO;
  vtzpr_msg_text(cls, VTZPR_MSG_MODULE_ENGINE, 0, text);
}

PyObject *vtzpr_variable_encode(PyObject *text) {
  PyObject *b = PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape");
  /* Callers use the bytes as a C string, which ends at the first NUL: without this check "a\0b"
     would quietly be looked up as "a". The result is a new reference, or NULL with an exception
     set. */
  if (b && memchr(PyBytes_AS_STRING(b), 0, (size_t)PyBytes_GET_SIZE(b))) {
    Py_DECREF(b);
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return NULL;
  }
  return b;
}

/* ---- lookups ------------------------------------------------------------------------- */

int vtzpr_PrepareVariableManager(void) {
  PyObject *g = vtzpr_get_variablemanager();
  if (!g) return 0;
  /* The new manager replaces the old one only once it is in hand; when none is available the old
     one stays in use and the result is 0. */
  Py_XSETREF(state.module_manager, g);
  return 1;
}

static int lookup_local(const char *path, int *data_type, void **address, uint32_t *offset) {
  uint32_t at;
  if (!state.module_manager) {
    /* An exception that is already pending tells more than this general text, so it is kept. */
    if (!PyErr_Occurred()) PyErr_SetString(vtzpr_variable_error, "Error parsing results of VariableManager method.");
    return -1;
  }
  /* The description gives addresses as 32-bit numbers, hence the separate variable that is widened
     to a pointer afterwards. The outputs count only when 0 is returned. */
  if (vtzpr_get_variable_info(state.module_manager, path, 0, data_type, &at, offset, NULL, NULL, NULL) < 0) return -1;
  *address = (void *)(uintptr_t)at;
  return 0;
}

int vtzpr_GetInfoFromVarManager(const char *path, int *data_type, void **address, uint32_t *offset) {
  /* Turns the 0 and -1 of lookup_local into 1 and 0 for outside callers; an exception set by the
     lookup stays pending. */
  return lookup_local(path, data_type, address, offset) == 0;
}

/* A path whose first component names another processor's application: the remote
 * element. 1 bound remotely, 0 the rest of the path is local (in *local), -1 failed. */
static int bind_multiprocessor(vtzpr_variable_object *v, const char *path, const char **local) {
  const char *slash = strchr(path, '/');
  if (!slash) return -1; /* the lookup's error stands */
  const char *own = vtzpr_variable_mp->local_application_name();
  size_t n = (size_t)(slash - path);
  /* The lengths are compared first because the component in path ends at a slash, not a NUL. With
     the own name "cpu", the path "CPU/x" is local and "cpu2/x" is not. The failed lookup's error
     is dropped since a second lookup with the rest of the path follows. */
  if (own && strlen(own) == n && PyOS_strnicmp(path, own, n) == 0) {
    PyErr_Clear();
    *local = slash + 1;
    return 0;
  }
  char *request = PyMem_Malloc(strlen(path) + 1);
  if (!request) {
    PyErr_NoMemory();
    return -1;
  }
  strcpy(request, path);
  /* Only the application name is put in lower case: "CPU2/Model/X" is requested as "cpu2/Model/X",
     while the element path passed beside it keeps its case. */
  for (size_t i = 0; i < n; ++i)
    if (request[i] >= 'A' && request[i] <= 'Z') request[i] = (char)(request[i] - 'A' + 'a');
  int number = 0, importing = 0;
  zpy_current_sequence(&number, &importing);
  int data_type = -1;
  PyObject *type, *value, *tb;
  /* The lookup's error is set aside so that create runs with none pending and PyErr_Occurred
     afterwards speaks for create alone. If create fails without an error of its own, the lookup's
     error is put back; otherwise it is released. */
  PyErr_Fetch(&type, &value, &tb);
  vtzpr_mp_element *e = vtzpr_variable_mp->create(slash + 1, request, importing, &data_type);
  PyMem_Free(request);
  if (!e) {
    if (PyErr_Occurred()) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
    } else {
      PyErr_Restore(type, value, tb);
    }
    return -1;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  /* From here the object owns the element and its deallocation releases it. The value functions
     ask the element for a slot on each access, so the index has no part to play and stays 0. */
  v->mp_element = e;
  v->data_type = data_type;
  v->address = e;
  v->index = 0;
  return 1;
}

static int bind(vtzpr_variable_object *v) {
  PyObject *b = vtzpr_variable_encode(v->name);
  if (!b) return -1;
  const char *path = PyBytes_AS_STRING(b);
  int data_type = 0;
  void *address = NULL;
  uint32_t offset = 0;
  int r = lookup_local(path, &data_type, &address, &offset);
  /* The remote way is tried only after the local lookup failed, so a path known locally wins.
     Afterwards r is 0 for a local find, 1 for a remote binding that has already filled the object,
     and -1 for a failure. */
  if (r < 0 && vtzpr_variable_mp && vtzpr_variable_mp->multiprocessor()) {
    const char *local = NULL;
    int m = bind_multiprocessor(v, path, &local);
    r = m > 0 ? 1 : m == 0 ? lookup_local(local, &data_type, &address, &offset) : -1;
  }
  /* Released only now because path and local both point into these bytes. */
  Py_DECREF(b);
  if (r != 0) return r > 0 ? 0 : -1;
  /* A type without a size could never be read or written: no such Variable is made. */
  int size = vtzpr_variable_getSize(data_type);
  if (size == 0) return -1;
  if (!address) {
    PyErr_Format(vtzpr_variable_error, "The variable '%S' has no address in the variable description.", v->name);
    return -1;
  }
  v->data_type = data_type;
  v->address = address;
  /* The offset counts bytes and the index counts elements: offset 24 with an 8-byte type gives
     index 3, which the access multiplies by the size again. For a pointer type the index is
     applied behind the stored pointer. */
  v->index = offset / (uint32_t)size;
  return 0;
}

/* ---- the Variable type --------------------------------------------------------------- */

static PyObject *variable_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"VariableName", NULL};
  PyObject *name;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Variable", kwlist, &name)) return NULL;
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "Variable() argument 'VariableName' must be str, not %.200s", Py_TYPE(name)->tp_name);
    return NULL;
  }
  /* tp_alloc fills the object with zeros. The deallocation relies on that when bind fails halfway,
     as does an ordinary variable for its cleared read_only mark. */
  vtzpr_variable_object *v = (vtzpr_variable_object *)type->tp_alloc(type, 0);
  if (!v) return NULL;
  Py_INCREF(name);
  v->name = name;
  Py_INCREF(vtzpr_variable_value_str);
  v->value_name = vtzpr_variable_value_str;
  /* The name has to be in place before this call, since bind reads the path from the object. */
  if (bind(v) < 0) {
    Py_DECREF(v);
    return NULL;
  }
  return (PyObject *)v;
}

void vtzpr_variable_dealloc(PyObject *self) {
  vtzpr_variable_object *v = (vtzpr_variable_object *)self;
  /* An instance of a heap type holds a reference to its type. The type is fetched before the
     memory is freed and released last, because tp_free is still reached through it. */
  PyTypeObject *tp = Py_TYPE(self);
  if (v->mp_element && vtzpr_variable_mp) vtzpr_variable_mp->release(v->mp_element);
  Py_XDECREF(v->name);
  Py_XDECREF(v->value_name);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject *vtzpr_variable_getattro(PyObject *self, PyObject *name) {
  /* Comparing pointers is enough for the usual case, as attribute names in compiled Python code
     are interned. An equal string that is another object takes the generic way and reaches the
     same getter through the property. */
  if (name == vtzpr_variable_value_str) return vtzpr_variable_getValue_custom(self);
  return PyObject_GenericGetAttr(self, name);
}

int vtzpr_variable_setattro(PyObject *self, PyObject *name, PyObject *value) {
  /* A deletion arrives with a null value and is left to the generic way, where set_value refuses
     it with an AttributeError. */
  if (value && name == vtzpr_variable_value_str) return vtzpr_variable_setValue_custom(self, value);
  return PyObject_GenericSetAttr(self, name, value);
}

static PyObject *get_value(PyObject *self, void *closure) {
  (void)closure;
  return vtzpr_variable_getValue_custom(self);
}

static int set_value(PyObject *self, PyObject *value, void *closure) {
  (void)closure;
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "the attribute 'Value' cannot be deleted");
    return -1;
  }
  return vtzpr_variable_setValue_custom(self, value);
}

PyGetSetDef vtzpr_variable_getset[] = {{"Value", get_value, set_value, "", NULL}, {NULL, NULL, NULL, NULL, NULL}};

PyObject *vtzpr_variable_Name(PyObject *self, PyObject *unused) {
  (void)unused;
  vtzpr_variable_object *v = (vtzpr_variable_object *)self;
  if (!v->name) {
    PyErr_SetString(PyExc_AttributeError, "VariableName");
    return NULL;
  }
  return PyUnicode_FromFormat("%S", v->name);
}

static PyMethodDef variable_methods[] = {{"Name", vtzpr_variable_Name, METH_NOARGS, ""}, {NULL, NULL, 0, NULL}};

static PyType_Slot variable_slots[] = {{Py_tp_dealloc, vtzpr_variable_dealloc},
                                       {Py_tp_new, variable_new},
                                       {Py_tp_getattro, vtzpr_variable_getattro},
                                       {Py_tp_setattro, vtzpr_variable_setattro},
                                       {Py_tp_methods, variable_methods},
                                       {Py_tp_getset, vtzpr_variable_getset},
                                       {0, NULL}};

/* Without the base type flag Python code cannot derive from Variable, which fits the exact
   comparison in vtzpr_variable_check. The immutable flag keeps the type's attributes from being
   replaced at run time. */
static PyType_Spec variable_spec = {.name = "variable.Variable",
                                    .basicsize = sizeof(vtzpr_variable_object),
                                    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                    .slots = variable_slots};

/* ---- read-only engine variables ------------------------------------------------------- */

static PyObject *read_only_variable(const char *name, int data_type, void *address) {
  /* Goes past variable_new and bind: type and address come from the caller, and the index stays 0
     from the allocation. The address has to outlive the object, which the engine's globals do. */
  vtzpr_variable_object *v = (vtzpr_variable_object *)vtzpr_variableType->tp_alloc(vtzpr_variableType, 0);
  if (!v) return NULL;
  v->name = PyUnicode_FromString(name);
  v->value_name = v->name ? PyUnicode_InternFromString("Value") : NULL;
  /* One test covers both strings, since value_name is also null when the name failed. The original
     exception gives way to a VariableError, and v is released only after its name has chosen the
     text. */
  if (!v->value_name) {
    PyErr_Clear();
    PyErr_Format(
        vtzpr_variable_error,
        v->name ? "Error in setting '%s' variable object property." : "Error in setting '%s' variable object name.",
        name);
    Py_DECREF(v);
    return NULL;
  }
  v->data_type = data_type;
  v->address = address;
  v->read_only = 1;
  return (PyObject *)v;
}

static PyObject *get_current_time(PyObject *mod, PyObject *args) {
  (void)mod;
  if (!PyArg_ParseTuple(args, ":vtzpr_get_currentTime")) return NULL;
  if (!vtzpr_current_time) {
    PyErr_SetString(vtzpr_variable_error,
                    "Pointer to 'currentTime' is invalid. Use the function "
                    "'vtzpr_set_current_time' to initialize the pointer.");
    return NULL;
  }
  /* Type 5 is the double type 4 with the pointer bit set, so the address handed over is that of
     the pointer itself. Each read follows the pointer as it stands then, and an object made
     earlier sees a pointer set later. */
  return read_only_variable("currentTime", 5, &vtzpr_current_time);
}

static PyObject *get_model_step_size(PyObject *mod, PyObject *args) {
  (void)mod;
  if (!PyArg_ParseTuple(args, ":vtzpr_get_modelStepSize")) return NULL;
  /* Written as a negated comparison so that NaN is refused along with zero and negative values.
     The object refers to the global, so later changes of the step size show through it. */
  if (!(vtzpr_step_size > 0)) {
    PyErr_SetString(vtzpr_variable_error,
                    "Value of 'modelStepSize' is invalid. Use the function "
                    "'vtzpr_set_step_size' to update the value.");
    return NULL;
  }
  return read_only_variable("modelStepSize", 4, &vtzpr_step_size);
}

static PyObject *get_pre_comp_exec_time(PyObject *mod, PyObject *args) {
  (void)mod;
  if (!PyArg_ParseTuple(args, ":vtzpr_get_preCompExecTime")) return NULL;
  /* Unlike the step size, a pass time is not checked first: zero is an acceptable reading. */
  return read_only_variable("vtzpr_pre_comp_exec_time", 4, &vtzpr_pre_comp_exec_time);
}

static PyObject *get_post_comp_exec_time(PyObject *mod, PyObject *args) {
  (void)mod;
  if (!PyArg_ParseTuple(args, ":vtzpr_get_postCompExecTime")) return NULL;
  return read_only_variable("vtzpr_post_comp_exec_time", 4, &vtzpr_post_comp_exec_time);
}

/* ---- module functions ----------------------------------------------------------------- */

static PyObject *set_trc_file(PyObject *mod, PyObject *args) {
  (void)mod;
  PyObject *path;
  /* The order matters: path is assigned inside the last test, which runs only once args is known
     to be a tuple of one element. */
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || !PyUnicode_Check(path = PyTuple_GET_ITEM(args, 0))) {
    PyErr_SetString(vtzpr_variable_error, "Invalid path name. ");
    return NULL;
  }
  /* Every manager reads the image the host sent; the path is only a name. */
  PyObject *g = vtzpr_variablemanager_trc_file_open_free();
  /* The state needs a reference of its own, which is taken before the old manager is let go. A
     null result empties the state, even when an error is raised below, and lookups then fail until
     a manager is set again. */
  Py_XINCREF(g);
  Py_XSETREF(state.module_manager, g);
  /* An empty path is accepted without a manager and so serves to drop the current one; a path with
     text raises an error in that case. */
  if (!g && PyUnicode_GET_LENGTH(path) > 0) {
    PyErr_Format(vtzpr_variable_error,
                 "There is no variable manager for '%U': no TRZ image has been received from the host.", path);
    return NULL;
  }
  Py_RETURN_NONE;
}

static PyObject *trc_file_name(PyObject *mod, PyObject *unused) {
  (void)mod;
  (void)unused;
  return vtzpr_variablemanager_get_trc_file_name();
}

static PyMethodDef module_functions[] = {{"_SetTrcFile", set_trc_file, METH_VARARGS, ""},
                                         {"_TrcFileName", trc_file_name, METH_NOARGS, ""},
                                         {"_GetCurrentTime", get_current_time, METH_VARARGS, ""},
                                         {"_GetModelStepSize", get_model_step_size, METH_VARARGS, ""},
                                         {"_GetPreCompExecTime", get_pre_comp_exec_time, METH_VARARGS, ""},
                                         {"_GetPostCompExecTime", get_post_comp_exec_time, METH_VARARGS, ""},
                                         {NULL, NULL, 0, NULL}};

/* The module goes with its interpreter: so do the references the engine kept (only
 * then: a sequence that drops the module from sys.modules must not pull them away). */
static void module_free(void *unused) {
  (void)unused;
  if (!_Py_IsFinalizing()) return;
  Py_CLEAR(state.module_manager);
  Py_CLEAR(vtzpr_variableType);
  Py_CLEAR(vtzpr_dynamic_variableType);
  Py_CLEAR(vtzpr_variable_error);
  Py_CLEAR(vtzpr_dynamic_variable_error);
  Py_CLEAR(vtzpr_variable_value_str);
}

PyDoc_STRVAR(module_doc, "Module that creates a variable class.\n");

/* A size of -1 tells Python that the module keeps its state in C globals and cannot be set up
   separately for several interpreters. */
static struct PyModuleDef module_def = {.m_base = PyModuleDef_HEAD_INIT,
                                        .m_name = "variable",
                                        .m_doc = module_doc,
                                        .m_size = -1,
                                        .m_methods = module_functions,
                                        .m_free = module_free};

/* ---- start ---------------------------------------------------------------------------- */

PyObject *initvariable(void) {
  /* Has to come first: pointers left from an earlier interpreter must not be used or released by
     the steps below. */
  variable_state_reset();

  /* Each step runs only if the one before succeeded, so the single test of value further down
     stands for the whole chain and releases whatever was made up to then. */
  PyObject *vt = PyType_FromSpec(&variable_spec);
  PyObject *dt = vt ? PyType_FromSpec(&vtzpr_dynamic_variable_spec) : NULL;
  PyObject *m = dt ? PyModule_Create(&module_def) : NULL;
  /* The error and "Value" first: the read-only variables need them even when the start
   * ends early without zprlib. */
  PyObject *error = m ? PyErr_NewException("variable.VariableError", NULL, NULL) : NULL;
  PyObject *value = error ? PyUnicode_InternFromString("Value") : NULL;
  if (!value || PyModule_AddObjectRef(m, "VariableError", error) < 0) {
    Py_XDECREF(vt);
    Py_XDECREF(dt);
    Py_XDECREF(m);
    Py_XDECREF(error);
    Py_XDECREF(value);
    return NULL;
  }
  /* These references stay for the interpreter's life. */
  vtzpr_variableType = (PyTypeObject *)vt;
  vtzpr_dynamic_variableType = (PyTypeObject *)dt;
  vtzpr_variable_error = error;
  vtzpr_variable_value_str = value;

  /* A failed import is not fatal. The module is returned with VariableError and its functions but
     without the Variable and DynamicVariable names, and only a warning is sent. */
  PyObject *dv = PyImport_ImportModule("zprlib.dynamicvariable");
  if (!dv) {
    PyErr_Clear();
    vtzpr_variable_msg_printf(1, 1, "Cannot import zprlib.dynamicvariable.");
    return m;
  }
  if (PyModule_AddObjectRef(m, "Variable", vt) < 0 || PyModule_AddObjectRef(m, "DynamicVariable", dt) < 0 ||
      PyModule_AddObjectRef(dv, "_DynamicVariable", dt) < 0 || vtzpr_dynamic_variable_module_init(m, dv) < 0) {
    Py_DECREF(dv);
    Py_DECREF(m);
    return NULL;
  }
  Py_DECREF(dv);
  /* The quick comparison in the attribute hooks counts on interning. Without it access still works
     through the property, so a warning is enough. */
  if (!PyUnicode_CHECK_INTERNED(value)) vtzpr_variable_msg_printf(1, 1, "String 'Value' is not interned.");

  /* The manager is the last step and may fail: the error is printed and the module returned, and
     lookups raise errors until _SetTrcFile or vtzpr_PrepareVariableManager supplies a manager. */
  PyObject *vm = initvariablemanager();
  if (!vm) {
    PyErr_Print();
    return m;
  }
  Py_DECREF(vm);
  /* A plain assignment will do because the reset above left nothing here to release. */
  state.module_manager = vtzpr_get_variablemanager();
  if (PyErr_Occurred()) PyErr_Print();
  return m;
}
