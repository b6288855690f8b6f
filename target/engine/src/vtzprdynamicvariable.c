/* Dynamic variables: Float64 values that live on the board outside the model, published
 * to the host through a list of export records that the command server copies out
 * (commands 7 and 8). A record and its value cell are one block apart from the Python
 * object, so they stay valid after the object is freed, until the next interpreter start
 * empties the list. */
#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"
#include "vtzprvariable.h"
#include "vtzprvariable_internal.h"

/* Creates the Python objects for dynamic variables and keeps the list of export records that
   describe them. The constructor checks the name, allocates a record together with its value cell,
   fills the record and appends it to the global list, and only then points the Python object at
   the cell. The array pointer and its counter change together under the interrupt lock, and the
   count and get functions read them under the same lock. Module init must run before any variable
   is made, because it empties the list and creates the exception type that the constructor raises. */
_Static_assert(sizeof(vtzpr_dynamic_variableobject_export) == VTZPR_DYNVAR_EXPORT_SIZE, "export record layout");
_Static_assert(offsetof(vtzpr_dynamic_variableobject_export, variable_name) == 24, "export record layout");
_Static_assert(offsetof(vtzpr_dynamic_variableobject_export, reserved_text) == 280, "export record layout");
_Static_assert(offsetof(vtzpr_dynamic_variableobject_export, group_path) == 792, "export record layout");
_Static_assert(offsetof(vtzpr_dynamic_variableobject_export, sequence_name) == 1304, "export record layout");

/* The record must stay the first member: the list stores record pointers, and empty_list frees
   them as if they were block pointers. */
typedef struct dynvar_block {
  vtzpr_dynamic_variableobject_export record;
  double cell; /* the value the host reads and writes by its address */
} dynvar_block;

vtzpr_dynamic_variableobject_export **vtzpr_global_dynamic_variables_array;
int vtzpr_global_dynamic_variables_array_counter;
/* Forces one allocation failure in the constructor: 1 fails the block, 2 fails the growth of the
   list. */
int vtzpr_dynamic_variable_fail_next;

/* The name of the last sequence warned about dynamic variables made while it ran. */
static char last_warned[256];

/* Fires once only: a match resets the request to 0, so the next attempt goes through normally. */
static int fail_now(int which) {
  if (vtzpr_dynamic_variable_fail_next != which) return 0;
  vtzpr_dynamic_variable_fail_next = 0;
  return 1;
}

/* ---- the list ------------------------------------------------------------------------ */

static void empty_list(void) {
  /* Allocated before the lock is taken, so that interrupts stay disabled only for the swap of
     pointer and counter. If this fails the list is simply NULL with a count of 0. */
  vtzpr_dynamic_variableobject_export **fresh = vtzpr_malloc(sizeof *fresh);
  if (fresh) fresh[0] = NULL;
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  vtzpr_dynamic_variableobject_export **old = vtzpr_global_dynamic_variables_array;
  int n = vtzpr_global_dynamic_variables_array_counter;
  vtzpr_global_dynamic_variables_array = fresh;
  vtzpr_global_dynamic_variables_array_counter = 0;
  vtzpr_irq_unlock(&s);
  /* The previous interpreter's records: the block starts with its record. */
  for (int i = 0; old && i < n; ++i) vtzpr_free(old[i]);
  /* The old records and array are freed only after the swap, when the globals no longer lead to
     them. */
  vtzpr_free(old);
}

/* Adds a record and keeps a NULL entry behind the last one. Returns 0, or -1 with the pointer and
   counter left as they were; the caller then still owns the record. */
static int append(vtzpr_dynamic_variableobject_export *record) {
  int ok = 0;
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  int n = vtzpr_global_dynamic_variables_array_counter;
  /* Room for the n old entries, the new one and the terminator: with n = 3 the array gets 5 slots,
     the record goes to slot 3 and NULL to slot 4. */
  vtzpr_dynamic_variableobject_export **grown =
      fail_now(2) ? NULL : vtzpr_realloc(vtzpr_global_dynamic_variables_array, sizeof *grown * (size_t)(n + 2));
  if (grown) {
    grown[n] = record;
    grown[n + 1] = NULL;
    /* Growing may move the array, so the new pointer and count are stored within the same locked
       section; a reader would otherwise follow the old address. */
    vtzpr_global_dynamic_variables_array = grown;
    vtzpr_global_dynamic_variables_array_counter = n + 1;
    ok = 1;
  }
  vtzpr_irq_unlock(&s);
  return ok ? 0 : -1;
}

int vtzpr_dynamic_variables_count(void) {
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  int n = vtzpr_global_dynamic_variables_array_counter;
  vtzpr_irq_unlock(&s);
  return n;
}

/* Copies the whole record under the lock, so the caller's copy outlives a later emptying of the
   list. An index below 0 or at or past the count gives -1 and leaves out untouched. */
int vtzpr_dynamic_variables_get(int index, vtzpr_dynamic_variableobject_export *out) {
  int r = -1;
  vtzpr_irq_section s;
  vtzpr_irq_lock(&s);
  if (index >= 0 && index < vtzpr_global_dynamic_variables_array_counter && vtzpr_global_dynamic_variables_array) {
    memcpy(out, vtzpr_global_dynamic_variables_array[index], sizeof *out);
    r = 0;
  }
  vtzpr_irq_unlock(&s);
  return r;
}

/* ---- creation ------------------------------------------------------------------------ */

/* Where the constructor was called from: the caller of the constructing frame (the
 * package's factory), else that frame; " " and 0 without Python code. */
static void creation_site(char *file, size_t cap, int *line) {
  snprintf(file, cap, " ");
  *line = 0;
  /* This frame is borrowed, while PyFrame_GetBack returns a new reference; hence only back is
     released at the end. */
  PyFrameObject *current = PyEval_GetFrame();
  PyFrameObject *back = current ? PyFrame_GetBack(current) : NULL;
  PyFrameObject *f = back ? back : current;
  if (f) {
    PyCodeObject *code = PyFrame_GetCode(f);
    PyObject *name = code ? PyObject_GetAttrString((PyObject *)code, "co_filename") : NULL;
    const char *text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : NULL;
    /* The text belongs to the name object, so it is copied before that is released; a path longer
       than the buffer is cut. */
    if (text) snprintf(file, cap, "%s", text);
    *line = PyFrame_GetLineNumber(f);
    Py_XDECREF(name);
    Py_XDECREF(code);
    /* A failed lookup or conversion of the file name must not leave an error set, since the
       constructor goes on and may return an object. */
    PyErr_Clear();
  }
  Py_XDECREF(back);
}

/* Copies len bytes and a terminating zero, so len must be below cap: a 256-byte field takes 255
   bytes and refuses 256. The limit counts encoded bytes, not characters. */
static int copy_text(char *field, size_t cap, const char *text, size_t len, const char *too_long) {
  if (len >= cap) {
    PyErr_SetString(vtzpr_dynamic_variable_error, too_long);
    return -1;
  }
  memcpy(field, text, len);
  field[len] = '\0';
  return 0;
}

static PyObject *dynamic_variable_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"VariableName", NULL};
  PyObject *name;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:DynamicVariable", kwlist, &name)) return NULL;
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "DynamicVariable() argument 'VariableName' must be str, not %.200s",
                 Py_TYPE(name)->tp_name);
    return NULL;
  }
  int number, importing;
  if (!zpy_current_sequence(&number, &importing)) {
    PyErr_SetString(vtzpr_dynamic_variable_error, "Could not get current sequence.");
    return NULL;
  }
  char sequence[256];
  snprintf(sequence, sizeof sequence, "ZPRSequence_%d", number);
  PyObject *b = vtzpr_variable_encode(name);
  if (!b) return NULL;
  /* Warns once for a run of creations in the same sequence, and not at all during the import part.
     Only the latest name is remembered, so creations in sequences 1, 2 and 1 again warn three
     times. */
  if (!importing && strcmp(sequence, last_warned) != 0) {
    char file[256];
    int line;
    creation_site(file, sizeof file, &line);
    vtzpr_variable_msg_printf(1, 1,
                              "Dynamic variable '%s' created during ZPR run time in '%s', line '%d'. Move it "
                              "to the import part of the sequence.",
                              PyBytes_AS_STRING(b), file, line);
    snprintf(last_warned, sizeof last_warned, "%s", sequence);
  }
  vtzpr_dynamic_variable_object *v = (vtzpr_dynamic_variable_object *)type->tp_alloc(type, 0);
  dynvar_block *block = NULL;
  if (!v) goto fail;
  Py_INCREF(name);
  v->var.name = name;
  Py_INCREF(vtzpr_variable_value_str);
  v->var.value_name = vtzpr_variable_value_str;
  block = fail_now(1) ? NULL : vtzpr_malloc(sizeof *block);
  /* The record carries the cell's address in 32 bits, so a block whose cell lies above that range
     is refused rather than published with a truncated address. */
  if (!block || (uintptr_t)&block->cell > UINT32_MAX) {
    PyErr_SetString(vtzpr_dynamic_variable_error, "Allocation of memory for dynamic variable failed.");
    goto fail;
  }
  /* Clears the record's unused fields and padding, which are copied to readers with the rest, and
     starts the value at 0.0. */
  memset(block, 0, sizeof *block);
  vtzpr_dynamic_variableobject_export *r = &block->record;
  if (copy_text(r->variable_name, sizeof r->variable_name, PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b),
                "The variable name is too long. The length is limited to 255 characters.") < 0 ||
      copy_text(r->group_path, sizeof r->group_path, VTZPR_DYNVAR_GROUP_PATH, strlen(VTZPR_DYNVAR_GROUP_PATH),
                "The TRC path of the variable is too long. The length is limited to 511 characters.") < 0 ||
      copy_text(r->sequence_name, sizeof r->sequence_name, sequence, strlen(sequence),
                "The sequence name is too long. The length is limited to 255 characters.") < 0)
    goto fail;
  r->data_type = 4;
  r->value_address = (uint32_t)(uintptr_t)&block->cell;
  /* The last step that can fail. The record must be complete by now, because once appended it is
     visible to readers and must no longer be freed here. */
  if (append(r) < 0) {
    PyErr_SetString(vtzpr_dynamic_variable_error,
                    "Dynamic variable array update failed. The dynamic variable cannot be displayed on host.");
    goto fail;
  }
  Py_DECREF(b);
  v->var.data_type = 4;
  /* Set only after the append succeeded, so an object dropped on the failure path never holds the
     address of a freed cell. */
  v->var.address = &block->cell;
  v->var.index = 0;
  v->export_record = r;
  return (PyObject *)v;
fail:
  /* The block is not in the list whenever control gets here, so it can be freed; it is NULL if the
     object itself could not be allocated, which vtzpr_free accepts. */
  vtzpr_free(block);
  Py_XDECREF(v);
  Py_DECREF(b);
  return NULL;
}

static PyObject *dv_address(PyObject *self, PyObject *unused) {
  (void)unused;
  return PyLong_FromUnsignedLongLong((uintptr_t)((vtzpr_variable_object *)self)->address);
}

static PyObject *dv_array_address(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  /* The address of the pointer variable, not of the array: it stays the same when the array moves
     as it grows. */
  return PyLong_FromUnsignedLongLong((uintptr_t)&vtzpr_global_dynamic_variables_array);
}

static PyMethodDef dynamic_variable_methods[] = {{"Name", vtzpr_variable_Name, METH_NOARGS, ""},
                                                 {"_Address", dv_address, METH_NOARGS, ""},
                                                 {"_ArrayAddress", dv_array_address, METH_NOARGS, ""},
                                                 {NULL, NULL, 0, NULL}};

/* Attribute access and deallocation are shared with the ordinary variable type, so the object has
   to begin with the same layout. */
static PyType_Slot dynamic_variable_slots[] = {{Py_tp_dealloc, vtzpr_variable_dealloc},
                                               {Py_tp_new, dynamic_variable_new},
                                               {Py_tp_getattro, vtzpr_variable_getattro},
                                               {Py_tp_setattro, vtzpr_variable_setattro},
                                               {Py_tp_methods, dynamic_variable_methods},
                                               {Py_tp_getset, vtzpr_variable_getset},
                                               {0, NULL}};

PyType_Spec vtzpr_dynamic_variable_spec = {.name = "variable.DynamicVariable",
                                           .basicsize = sizeof(vtzpr_dynamic_variable_object),
                                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                                           .slots = dynamic_variable_slots};

/* ---- start --------------------------------------------------------------------------- */

int vtzpr_dynamic_variable_module_init(PyObject *variable_module, PyObject *dynamicvariable_module) {
  (void)variable_module;
  /* Done first, so that records of the previous interpreter are gone before new variables can be
     appended. */
  empty_list();
  /* Sequence names can recur after a restart; without this the first one could miss its warning. */
  last_warned[0] = '\0';
  PyObject *error = PyErr_NewException("dynamicvariable.DynamicVariableError", NULL, NULL);
  /* The module takes a reference of its own, which leaves the one from creation for the global
     pointer. */
  if (!error || PyModule_AddObjectRef(dynamicvariable_module, "DynamicVariableError", error) < 0) {
    Py_XDECREF(error);
    return -1;
  }
  vtzpr_dynamic_variable_error = error; /* kept for the interpreter's life */
  return 0;
}
