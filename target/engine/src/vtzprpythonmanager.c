/* Starting and stopping the sequence interpreter. The start runs on its own coroutine:
 * the interpreter's start needs more stack than the background thread has. */
#include "vtzprpythonmanager.h"

#include <stdlib.h>

#include "vtzpr_kernel.h"
#include "vtzproverrun.h"
#include "vtzprscheduler.h"
#include "vtzprsequencemanager.h"
#include "vtzprstackguard.h"

volatile int vtzpr_python_initialized;
coroutine *vtzpr_python_coro;
PyObject *static_modules;
PyObject *static_module_set;
vtzpr_c_extension_table vtzpr_c_extension_init_fcn_table;
void (*vtzpr_python_create_coros_hook)(void) = vtzpr_create_sequence_coros;
void (*vtzpr_python_release_coros_hook)(void) = vtzpr_release_sequence_coros;
void (*vtzpr_python_disarm_hook)(void) = vtzpr_overrun_disarm;

vtzpr_engine_modules vtzpr_engine_module_inits = {
    .torlib_stdout = zpy_rtlib_stdout_module,
    .torlib_stderr = zpy_rtlib_stderr_module,
    .scheduler = initscheduler,
};

/* Outcome of the last run of the start coroutine. */
static int start_ok;

int vtzpr_add_c_extension_module(vtzpr_module_init_fn init) {
  vtzpr_c_extension_table *t = &vtzpr_c_extension_init_fcn_table;
  vtzpr_module_init_fn *grown = realloc(t->functions, sizeof *grown * (size_t)(t->count + 1));
  if (!grown) return 1;
  grown[t->count] = init;
  t->functions = grown;
  t->count++;
  return 0;
}

/* Builds one engine module and enters it into sys.modules; 0 or -1 (error pending). */
static int add_module(vtzpr_module_init_fn init) {
  if (!init) return 0;
  PyObject *m = init();
  if (!m) return -1;
  PyObject *name = PyModule_GetNameObject(m);
  int r = name ? PyDict_SetItem(PyImport_GetModuleDict(), name, m) : -1;
  Py_XDECREF(name);
  Py_DECREF(m);
  return r;
}

typedef struct named_init {
  const char *name;
  vtzpr_module_init_fn init;
} named_init;

/* The engine's own modules: sequences rely on every one of them, so a failure leaves the
 * interpreter down (the host's INIT gets the error). */
static int add_engine_modules(const named_init *list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (add_module(list[i].init) == 0) continue;
    PyErr_Print();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 100, "vtzpr_python_init_modules: failed to initialise module %s",
                list[i].name);
    return -1;
  }
  return 0;
}

static int run(const char *code) {
  PyObject *main = PyImport_AddModule("__main__");
  if (!main) return -1;
  PyObject *d = PyModule_GetDict(main);
  PyObject *r = PyRun_String(code, Py_file_input, d, d);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

static void import_or_warn(const char *name, const char *warning) {
  PyObject *m = PyImport_ImportModule(name);
  if (m) {
    Py_DECREF(m);
    return;
  }
  PyErr_Clear();
  vtzpr_msg_text(VTZPR_MSG_WARNING, VTZPR_MSG_MODULE_RTLIB, 0, warning);
}

void *vtzpr_python_init_modules(void *value) {
  (void)value;
  start_ok = 0;
  if (Py_IsInitialized()) return NULL;
  if (zpy_start() < 0) return NULL;
  const vtzpr_engine_modules *em = &vtzpr_engine_module_inits;
  /* Output first, so that every later failure is printed through the engine. */
  if (add_module(em->torlib_stdout) < 0 || add_module(em->torlib_stderr) < 0 ||
      run("import sys, torlib_stdout, torlib_stderr\nsys.stdout = torlib_stdout\nsys.stderr = torlib_stderr") < 0) {
    PyErr_Clear();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 100, "vtzpr_python_init_modules: failed to redirect stdout/stderr");
    return NULL;
  }
  if (PySys_GetObject("stdin") && PySys_SetObject("stdin", NULL) < 0) PyErr_Clear();
  /* Built-in modules in the engine's order (3.11 names: cPickle is _pickle). */
  static const char *const builtins_first[] = {"_pickle", NULL};
  static const char *const builtins_then[] = {"collections", "math",     "binascii", "errno", "itertools",
                                              "_heapq",      "operator", "_random",  NULL};
  for (const char *const *p = builtins_first; *p; ++p)
    import_or_warn(*p, " unable to get a built-in module in init.\n");
  const named_init engine_modules[] = {
      {"hostcall", em->hostcall}, {"scheduler", em->scheduler}, {"vtzprsysmodule", em->vtzprsysmodule}};
  if (add_engine_modules(engine_modules, sizeof engine_modules / sizeof engine_modules[0]) < 0) return NULL;
  for (const char *const *p = builtins_then; *p; ++p) import_or_warn(*p, " unable to get a built-in module in init.\n");
  import_or_warn("random", " unable to get random in init.\n");
  import_or_warn("copy", " unable to get copy in init.\n");
  import_or_warn("re", " unable to get re in init.\n");
  import_or_warn("pickle", " unable to get pickle in init.\n");
  if (zpy_pickle_init() < 0) PyErr_Print();
  const named_init sequence_modules[] = {{"datastream", em->datastream},
                                         {"rs232lib", em->rs232lib},
                                         {"stimuluslib", em->stimuluslib},
                                         {"watcherlib", em->watcherlib},
                                         {"variable", em->variable},
                                         {"canmmbaselib", em->canmmbaselib},
                                         {"mp", em->mp}};
  if (add_engine_modules(sequence_modules, sizeof sequence_modules / sizeof sequence_modules[0]) < 0) return NULL;
  import_or_warn("zprlib", " unable to get package zprlib in init.\n");
  for (int i = 0; i < vtzpr_c_extension_init_fcn_table.count; ++i)
    if (add_module(vtzpr_c_extension_init_fcn_table.functions[i]) < 0) PyErr_Print();
  if (PyErr_Occurred()) PyErr_Print();
  /* The cyclic collector stays off for the interpreter's life; what the start made is
   * frozen so that the collection after each unimport only scans what came later. */
  if (run("import gc\ngc.disable()\ngc.freeze()") < 0) {
    PyErr_Clear();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 100, "vtzpr_python_init_modules: failed to disable GC");
    return NULL;
  }
  if (zpy_sandbox_seal() < 0) {
    PyErr_Print();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 100, "vtzpr_python_init_modules: failed to seal the sequences' interpreter");
    return NULL;
  }
  start_ok = 1;
  return NULL;
}

void vtzpr_python_freeze_modules(void) {
  if (static_modules) return;
  PyObject *list = PyList_New(0);
  if (!list) {
    PyErr_Clear();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Error in vtzpr_python_freeze_modules: No memory available");
    return;
  }
  PyObject *key, *val;
  Py_ssize_t pos = 0;
  PyObject *modules = PyImport_GetModuleDict();
  while (PyDict_Next(modules, &pos, &key, &val)) {
    if (PyUnicode_Check(key) && PyModule_Check(val) && PyList_Append(list, key) < 0) {
      PyErr_Clear();
      Py_DECREF(list);
      vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Error in vtzpr_python_freeze_modules: No memory available");
      return;
    }
  }
  static_module_set = PyFrozenSet_New(list);
  if (!static_module_set) PyErr_Clear(); /* the unimport looks through the list then */
  static_modules = list;
}

void vtzpr_python_init(void) {
  /* Guard hits of the engine's coroutines end the coroutine, not the board. */
  (void)vtzpr_stack_guard_install();
  if (vtzpr_python_create_coros_hook) vtzpr_python_create_coros_hook();
  co_delete(vtzpr_python_coro);
  vtzpr_python_coro = co_create(vtzpr_python_init_modules, NULL, vtzpr_stack_size);
  if (!vtzpr_python_coro) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "error creating coroutine init_callback");
    return;
  }
  while (co_call(vtzpr_python_coro, NULL) != NULL) {}
  if (!start_ok) {
    /* A half-started interpreter is not reported as up; RESET finalises it. */
    return;
  }
  main_thread_state = PyThreadState_Get();
  vtzpr_python_freeze_modules();
  (void)vtzpr_overrun_attach();
  if (vtzpr_python_disarm_hook) vtzpr_python_disarm_hook();
  vtzpr_python_initialized = 1;
}

void vtzpr_python_deinit(void) {
  /* Down first: no timer pass may run against an interpreter being finalised. */
  vtzpr_python_initialized = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (vtzpr_python_disarm_hook) vtzpr_python_disarm_hook();
  if (!Py_IsInitialized()) return;
  PyThreadState_Swap(main_thread_state);
  if (vtzpr_python_release_coros_hook) vtzpr_python_release_coros_hook();
  vtzprscheduler_release();
  vtzpr_overrun_detach();
  Py_CLEAR(static_modules);
  Py_CLEAR(static_module_set);
  if (zpy_finalize() < 0)
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "vtzpr_python_deinit: the interpreter did not finalise cleanly");
}

void vtzpr_python_exec(const uint8_t *byte_code, size_t length) {
  if (!vtzpr_python_initialized) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 101, "vtzpr_python_exec: RT Python interpreter not initialized.");
    return;
  }
  if (PyRun_ByteCode(byte_code, length) != 0)
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 102, "vtzpr_python_exec: Execution of byte code failed.");
}
