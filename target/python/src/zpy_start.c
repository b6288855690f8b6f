/* The interpreter's start in two phases: an isolated configuration that probes nothing
 * (no site, no signal handlers, hash seed 0, a home so the path calculation stops), the
 * core phase, the finder over the in-memory archives in front of the built-in and frozen
 * importers, then the main phase, which already imports encodings through it, and the
 * lock-down. */
#include "zpy_interp.h"

#include <stdlib.h>
#include <time.h>

#include "vtzpr_kernel.h"

static const wchar_t program[] = L"RTPythoninterpreter";

static int report(const char *what, PyStatus st) {
  vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "interpreter start: %s: %s", what, st.err_msg ? st.err_msg : "failed");
  return -1;
}

static int configure(PyConfig *cfg) {
  PyConfig_InitIsolatedConfig(cfg);
  cfg->site_import = 0;
  cfg->install_signal_handlers = 0;
  cfg->write_bytecode = 0;
  cfg->user_site_directory = 0;
  cfg->pathconfig_warnings = 0;
  cfg->faulthandler = 0;
  cfg->tracemalloc = 0;
  cfg->configure_c_stdio = 0;
  cfg->parse_argv = 0;
  cfg->safe_path = 1;
  cfg->buffered_stdio = 0;
  cfg->use_hash_seed = 1;
  cfg->hash_seed = 0;
  cfg->_init_main = 0;
  PyStatus st;
  wchar_t *argv[] = {(wchar_t *)program};
  const wchar_t *paths[] = {L"" ZPY_LIBRARY_ARCHIVE, L"" ZPY_SEQUENCE_ARCHIVE};
  if (PyStatus_Exception(st = PyConfig_SetString(cfg, &cfg->home, L"/board")) ||
      PyStatus_Exception(st = PyConfig_SetString(cfg, &cfg->program_name, program)) ||
      PyStatus_Exception(st = PyConfig_SetString(cfg, &cfg->executable, program)) ||
      PyStatus_Exception(st = PyConfig_SetString(cfg, &cfg->stdio_encoding, L"utf-8")) ||
      PyStatus_Exception(st = PyConfig_SetString(cfg, &cfg->filesystem_encoding, L"utf-8")) ||
      PyStatus_Exception(st = PyConfig_SetArgv(cfg, 1, argv)) ||
      PyStatus_Exception(st = PyConfig_SetWideStringList(cfg, &cfg->module_search_paths, 2, (wchar_t **)paths)))
    return report("configuration", st);
  cfg->module_search_paths_set = 1;
  return 0;
}

static int insert_finder(void) {
  PyObject *finder = zpy_finder_new();
  PyObject *meta = PySys_GetObject("meta_path");
  int r = (finder && meta && PyList_Insert(meta, 0, finder) == 0) ? 0 : -1;
  Py_XDECREF(finder);
  return r;
}

static int create_overrun_error(void) {
  PyExc_TestOverrunError = PyErr_NewException("builtins.TestOverrunError", PyExc_Exception, NULL);
  if (!PyExc_TestOverrunError) return -1;
  return PyDict_SetItemString(PyEval_GetBuiltins(), "TestOverrunError", PyExc_TestOverrunError);
}

int zpy_start(void) {
  if (Py_IsInitialized()) return 0;
  if (!vtzpr_stdlib_bcg_file_buf) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "interpreter start: no standard-library archive");
    return -1;
  }
  /* The time module's initialisation runs the C library's time-zone code, which reads a
   * zone file for any TZ value except an empty one after the colon: that is UTC with no
   * file access. */
  setenv("TZ", ":", 1);
  zpy_alloc_install();
  PyConfig cfg;
  if (configure(&cfg) < 0) {
    PyConfig_Clear(&cfg);
    return -1;
  }
  PyStatus st = Py_InitializeFromConfig(&cfg);
  PyConfig_Clear(&cfg);
  if (PyStatus_Exception(st)) return report("core phase", st);
  main_thread_state = PyThreadState_Get();
  if (insert_finder() < 0) goto failed;
  st = _Py_InitializeMain();
  if (PyStatus_Exception(st)) return report("main phase", st);
  if (create_overrun_error() < 0 || zpy_lockdown() < 0 || zpy_rtlib_init() < 0 || zpy_floatcmp_init() < 0) goto failed;
  Py_SetRecursionLimit(ZPY_RECURSION_LIMIT);
  return 0;
failed:
  PyErr_Print();
  vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "interpreter start: setting up the board interpreter failed");
  return -1;
}

int zpy_finalize(void) {
  if (!Py_IsInitialized()) return 0;
  zpy_finder_drop_aliases();
  PyThreadState_Swap(main_thread_state);
  zpy_tstate_delete_all();
  zpy_sandbox_release();
  int r = Py_FinalizeEx();
  main_thread_state = NULL;
  PyExc_TestOverrunError = NULL;
  zpy_finder_reset();
  zpy_pickle_reset();
  return r;
}
