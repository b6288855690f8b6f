/* Creating a sequence's record, importing its module from the sequence archive and, at
 * removal, dropping the module and every module only the sequence used. Imports and
 * unimports run on two coroutines in slices of a mode-2 budget: from the timer task
 * while the simulation runs (one slice per post-computation pass), from the background
 * while it is stopped (one larger slice per creation pass). Either way an import that
 * takes longer than the limit is ended by force. */
#include <stdio.h>
#include <string.h>

#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "vtzprsequencemanager.h"
#include "vtzprstackguard.h"

coroutine *import_callback;
coroutine *unimport_callback;
vtzpr_sequence *volatile import_sequence_handle;
vtzpr_sequence *volatile unimport_sequence_handle;
volatile int sequence_removed;

/* The model's step size (the model interface sets it); the forced end waits two steps. */
__attribute__((weak)) double vtzpr_step_size;

#define EVENT_SLICE_BEGIN (0x40000u + 22u)
#define EVENT_SLICE_END (0x40000u + 23u)
#define UNIMPORT_SLICE 2e-05
/* What the unimport coroutine returns when it ended without freeing the record. */
#define NOT_FREED ((void *)1)

/* Whose import or unimport the coroutines hold, and whether one is being run right now
 * (the timer must not enter a coroutine that the background is inside). */
static vtzpr_sequence *volatile import_in_progress;
static vtzpr_sequence *volatile unimport_in_progress;
static volatile int import_entered, unimport_entered;

static double board_seconds(void) { return (double)vtzpr_ticks() * vtzpr_tick_period(); }
double (*vtzpr_board_time)(void) = board_seconds;

void vtzpr_import_slice(void);
void vtzpr_unimport_slice(void);

/* What the module finder and the unpickler ask about the running code. */
static int sequence_query(int *number, int *importing) {
  vtzpr_sequence *seq = current_sequence;
  if (!seq) return 0;
  *number = seq->sequence_number;
  *importing = seq->state == VTZPR_SEQ_IMPORTING || seq->state == VTZPR_SEQ_IMPORT_TIMED_OUT;
  return 1;
}

static void *enter(coroutine *co, volatile int *entered, vtzpr_sequence *seq) {
  PyThreadState *before = _PyThreadState_UncheckedGet();
  *entered = 1;
  void *r = co_call(co, seq);
  *entered = 0;
  if (r == VTZPR_CO_STACK_EXHAUSTED) {
    /* Module code (or a finaliser at removal) ran out of the coroutine's stack: the import
     * or removal ends here; a record whose unimport was cut short stays with
     * unimport_in_progress until RESET releases it. */
    vtzpr_stack_exhausted(seq, before);
    if (import_sequence_handle == seq) import_sequence_handle = NULL;
    if (import_in_progress == seq) import_in_progress = NULL;
    return NULL;
  }
  return r;
}

/* ---- the record --------------------------------------------------------------------- */

static void copy_field(char *dst, size_t size, const char *src) {
  if (!src) src = "";
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

vtzpr_sequence *vtzpr_sequence_create_struct(const void *pickled_argument, int argument_length, const char *file_name,
                                             const char *description, int channel, int priority, int sequence_number,
                                             const char *name) {
  if (sequence_number < 0 || sequence_number > ZPY_SEQUENCE_NUMBER_MAX) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0,
                  "vtzpr_sequence_create_struct: sequence number %d is beyond %d; reset the engine to go on",
                  sequence_number, ZPY_SEQUENCE_NUMBER_MAX);
    return NULL;
  }
  vtzpr_sequence *seq = vtzpr_malloc(sizeof *seq);
  if (!seq) return NULL;
  memset(seq, 0, sizeof *seq);
  seq->sequence_number = sequence_number;
  copy_field(seq->name, sizeof seq->name, name);
  copy_field(seq->file_name, sizeof seq->file_name, file_name);
  copy_field(seq->description, sizeof seq->description, description);
  seq->channel = channel;
  seq->priority = priority;
  if (argument_length < 0 || !pickled_argument) argument_length = 0;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  seq->pickled_argument =
      PyBytes_FromStringAndSize(pickled_argument ? (const char *)pickled_argument : "", argument_length);
  if (!seq->pickled_argument) PyErr_Clear();
  vtzpr_irq_unlock(&lock);
  seq->state = VTZPR_SEQ_CREATED;
  return seq;
}

/* ---- the module name ---------------------------------------------------------------- */

int vtzpr_sequence_module_name(const char *file_name, char *out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  if (!file_name) return -1;
  const char *base = file_name;
  for (const char *p = file_name; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  size_t n = strcspn(base, ".");
  if (n == 0 || n >= size) return -1;
  PyObject *u = PyUnicode_DecodeUTF8(base, (Py_ssize_t)n, "strict");
  int ok = u && PyUnicode_IsIdentifier(u) == 1;
  Py_XDECREF(u);
  PyErr_Clear();
  if (!ok) return -1;
  memcpy(out, base, n);
  out[n] = '\0';
  return 0;
}

/* ---- importing ---------------------------------------------------------------------- */

static int overran(vtzpr_sequence *seq) {
  if (!PyTestOverrun_CheckPreemption()) return 0;
  PyErr_SetString(PyExc_TestOverrunError, "Test overrun occurred.");
  vtzpr_set_exception_info(seq);
  return 1;
}

/* A missing sequence module is named by its plain name. */
static void plain_not_found(const char *full, const char *plain) {
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *name = value ? PyObject_GetAttrString(value, "name") : NULL;
  int ours = name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, full) == 0;
  Py_XDECREF(name);
  PyErr_Clear();
  if (!ours) {
    PyErr_Restore(type, value, tb);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyObject *msg = PyUnicode_FromFormat("No module named '%s'", plain);
  PyObject *n = PyUnicode_FromString(plain);
  if (msg && n) PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, msg, n, NULL);
  Py_XDECREF(msg);
  Py_XDECREF(n);
}

/* What an import changed of the interpreter's rules is put back at the end of each of its
 * slices (other sequences run in between); the first refusal is kept for the import's end,
 * which fails the sequence with it. */
static PyObject *refusal_type, *refusal_value, *refusal_tb;

static void drop_refusal(void) {
  Py_CLEAR(refusal_type);
  Py_CLEAR(refusal_value);
  Py_CLEAR(refusal_tb);
}

static void keep_refusal(void) {
  if (zpy_sandbox_verify() == 0) return;
  if (refusal_type) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&refusal_type, &refusal_value, &refusal_tb);
}

/* 1 with the refusal pending when the import changed what it may not. */
static int import_refused(void) {
  keep_refusal();
  if (!refusal_type) return 0;
  PyErr_Restore(refusal_type, refusal_value, refusal_tb);
  refusal_type = refusal_value = refusal_tb = NULL;
  return 1;
}

/* A removal runs the sequence's own code too (finalisers of its objects): what that changed
 * is put back; the sequence is gone, so the refusal is only reported. */
static void put_back_after_removal(void) {
  if (zpy_sandbox_verify() == 0) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject *text = value ? PyObject_Str(value) : NULL;
  const char *s = text ? PyUnicode_AsUTF8(text) : NULL;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "removing a sequence: %s", s ? s : "the interpreter's rules were changed");
  PyErr_Clear();
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

/* The module is imported under its per-sequence name, so that the sequence archive is
 * asked even when a library or engine module has the plain name (the finder tries the
 * library archive first and sys.modules comes before any finder). */
static int import_sequence(vtzpr_sequence *seq) {
  if (overran(seq)) return VTZPR_ERR_IMPORT;
  char plain[VTZPR_SEQUENCE_FILE_NAME_SIZE];
  if (vtzpr_sequence_module_name(seq->file_name, plain, sizeof plain) < 0) {
    PyErr_Format(PyExc_ImportError, "The file name '%s' gives no valid module name.", seq->file_name);
    vtzpr_set_exception_info(seq);
    return VTZPR_ERR_IMPORT;
  }
  if (overran(seq)) return VTZPR_ERR_IMPORT;
  char full[VTZPR_SEQUENCE_FILE_NAME_SIZE + 16];
  snprintf(full, sizeof full, ZPY_SEQUENCE_MODULE_FORMAT, plain, (int)seq->sequence_number);
  drop_refusal();
  zpy_sandbox_watch();
  PyObject *m = zpy_import_sequence_module(full);
  if (!m) {
    plain_not_found(full, plain);
    vtzpr_set_exception_info(seq);
    /* The import's own error is the one to report; what it changed is put back all the same. */
    if (import_refused()) PyErr_Clear();
    return VTZPR_ERR_IMPORT;
  }
  if (import_refused()) {
    Py_DECREF(m);
    vtzpr_set_exception_info(seq);
    return VTZPR_ERR_IMPORT;
  }
  Py_XSETREF(seq->module, m);
  return 0;
}

static int check_for_maingenerator(vtzpr_sequence *seq) {
  PyObject *dict = seq->module ? PyModule_GetDict(seq->module) : NULL;
  if (!dict) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(check_for_maingenerator) PyModule_GetDict failed ");
    vtzpr_set_exception_info(seq);
    if (seq->state != sesError) seq->state = sesError;
    return VTZPR_ERR_INTERPRETER;
  }
  PyObject *mg = PyDict_GetItemString(dict, "MainGenerator");
  if (mg) return 1;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " Sequence does not contain a 'MainGenerator' function ");
  PyErr_SetString(PyExc_TypeError, "Sequence does not contain a 'MainGenerator' function.");
  vtzpr_set_exception_info(seq);
  return VTZPR_ERR_NO_MAIN_GENERATOR;
}

static void *import_sequence_callback(void *arg) {
  vtzpr_sequence *seq = arg;
  import_in_progress = seq;
  if (!seq->thread_state) seq->thread_state = zpy_tstate_new();
  if (!seq->thread_state) {
    PyErr_SetString(PyExc_RuntimeError, "no thread state for the sequence's import");
    vtzpr_set_exception_info(seq);
  } else {
    zpy_state_scope scope;
    zpy_state_enter(&scope, seq->thread_state);
    vtzpr_import_timeslice = 2e-05;
    if (import_sequence(seq) < 0) seq->state = sesError;
    if (seq->state != sesError && check_for_maingenerator(seq) < 0) seq->state = sesError;
    zpy_state_leave(&scope);
  }
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  seq->state = seq->state == VTZPR_SEQ_IMPORTING ? sesNew : sesError;
  vtzpr_irq_unlock(&lock);
  if (import_sequence_handle == seq) import_sequence_handle = NULL;
  import_in_progress = NULL;
  return NULL;
}

/* Ends a suspended import: a used-up mode-1 budget makes its next check raise. */
static void force_end(vtzpr_sequence *seq) {
  PyTestOverrun_Setup(-1.0, PYTEST_OVR_EXCEPTION);
  if (enter(import_callback, &import_entered, seq) != NULL)
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " import_sequence_state != NULL ");
  seq->state = sesError;
}

void vtzpr_import_slice(void) {
  vtzpr_sequence *seq = import_sequence_handle;
  if (!seq || !import_callback || import_entered) return;
  uint32_t number = (uint32_t)seq->sequence_number;
  /* The background may be between two sections of work for another sequence. */
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  elog_event(EVENT_SLICE_BEGIN, number, 255);
  PyTestOverrun_Setup(vtzpr_import_timeslice, PYTEST_OVR_SUSPEND);
  zpy_sandbox_watch();
  if (seq->state == VTZPR_SEQ_IMPORT_TIMED_OUT) force_end(seq);
  else if (enter(import_callback, &import_entered, seq) != NULL) keep_refusal();
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  elog_event(EVENT_SLICE_END, number, 255);
  current_sequence = outer;
}

static int timed_out(const vtzpr_sequence *seq) {
  return vtzpr_board_time() > seq->import_start_time + VTZPR_IMPORT_TIME_LIMIT;
}

/* An import marked timed out while the simulation ran, whose forced end no timer pass
 * will do now: the background does it (state 2), or the record would stay held and
 * block the next creation. */
void vtzpr_end_timed_out_import(void) {
  if (!vtzpr_sim_state) return;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_sequence *seq = import_in_progress;
  if (seq && seq->state == VTZPR_SEQ_IMPORT_TIMED_OUT && import_callback && !import_entered) {
    vtzpr_sequence *outer = current_sequence;
    current_sequence = seq;
    force_end(seq);
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    current_sequence = outer;
  }
  vtzpr_irq_unlock(&lock);
}

/* Simulation stopped: one slice here, and the time limit too (a module body that never
 * returns must not hold the background loop). */
static int background_import(vtzpr_sequence *seq) {
  if (import_in_progress && import_in_progress != seq) vtzpr_end_timed_out_import();
  if (import_in_progress && import_in_progress != seq) return 1;
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  PyTestOverrun_Setup(VTZPR_BACKGROUND_IMPORT_SLICE, PYTEST_OVR_SUSPEND);
  zpy_sandbox_watch();
  void *r = enter(import_callback, &import_entered, seq);
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  if (r != NULL) keep_refusal();
  if (r != NULL && seq->state == VTZPR_SEQ_IMPORTING && timed_out(seq)) {
    seq->state = VTZPR_SEQ_IMPORT_TIMED_OUT;
    force_end(seq);
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    current_sequence = outer;
    return VTZPR_ERR_IMPORT_TIMEOUT;
  }
  current_sequence = outer;
  return 1;
}

/* Simulation running: the timer task's slices do the work; this waits and watches the
 * time limit. */
static int running_import(vtzpr_sequence *seq) {
  vtzpr_irq_section lock;
  if (!import_sequence_handle) {
    vtzpr_irq_lock(&lock);
    if (seq->state == VTZPR_SEQ_IMPORTING) import_sequence_handle = seq;
    vtzpr_irq_unlock(&lock);
  }
  if (timed_out(seq)) {
    /* The timer task may have finished the import since the time was read: only an
     * import still in progress is marked. */
    int marked = 0;
    vtzpr_irq_lock(&lock);
    if (seq->state == VTZPR_SEQ_IMPORTING) {
      seq->state = VTZPR_SEQ_IMPORT_TIMED_OUT;
      marked = 1;
    }
    vtzpr_irq_unlock(&lock);
    if (marked) {
      vtzpr_sleep(2.0 * vtzpr_step_size);
      if (seq->state != sesError) return VTZPR_ERR_IMPORT_TIMEOUT;
    }
  }
  vtzpr_sleep(0.001);
  return 1;
}

int vtzpr_sequence_initialize(vtzpr_sequence *seq) {
  if (!seq) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "(vtzpr_sequence_initialize) Error: no sequence to initialize.");
    return -1;
  }
  switch (seq->state) {
    case VTZPR_SEQ_CREATED:
      seq->state = VTZPR_SEQ_IMPORTING;
      seq->import_start_time = vtzpr_board_time();
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 0, " Starting ZPR sequence: ");
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 0, " Name:        %s ", seq->name);
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 0, " Description: %s ", seq->description);
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 0, " Filename:    %s ", seq->file_name);
      return 1;
    case VTZPR_SEQ_IMPORTING:
      if (!import_callback) {
        vtzpr_irq_section lock;
        vtzpr_irq_lock(&lock);
        PyErr_SetString(PyExc_RuntimeError, "the import coroutine could not be created");
        vtzpr_set_exception_info(seq);
        vtzpr_irq_unlock(&lock);
        return VTZPR_ERR_IMPORT_FAILED;
      }
      return vtzpr_sim_state ? background_import(seq) : running_import(seq);
    case sesNew: return 0;
    case sesError: return VTZPR_ERR_IMPORT_FAILED;
    case VTZPR_SEQ_IMPORT_TIMED_OUT: return VTZPR_ERR_IMPORT_TIMEOUT;
    default: return -1;
  }
}

/* ---- unimporting -------------------------------------------------------------------- */

/* The serial library's, when the image has it: the ports a removed sequence opened are
 * closed even where its handles are never collected. */
__attribute__((weak)) void vtzpr_rs232_sequence_removed(const void *sequence);
/* The CAN library's, likewise: the slots its messages were lent are given back. */
__attribute__((weak)) void vtzpr_canmm_sequence_removed(const void *sequence);

/* Asked for every module in sys.modules at each removal: a set, not the list. */
static int is_static(PyObject *name) {
  return (static_module_set ? PySet_Contains(static_module_set, name) : PySequence_Contains(static_modules, name)) == 1;
}

/* The name ends in this sequence's suffix "_%05d". */
static int has_sequence_suffix(PyObject *name, int number) {
  const char *s = PyUnicode_AsUTF8(name);
  if (!s) {
    PyErr_Clear();
    return 0;
  }
  char suffix[16];
  snprintf(suffix, sizeof suffix, "_%05d", number);
  size_t n = strlen(s), k = strlen(suffix);
  return n > k && strcmp(s + n - k, suffix) == 0;
}

/* Whether a module that only sys.modules still references may go. */
static int stale(PyObject *module, PyObject *name, int number) {
  PyObject *file = PyModule_GetFilenameObject(module);
  if (!file) {
    PyErr_Clear();
    return 1;
  }
  const char *path = PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : NULL;
  int from_sequence = path && strncmp(path, ZPY_SEQUENCE_ARCHIVE, strlen(ZPY_SEQUENCE_ARCHIVE)) == 0;
  PyErr_Clear();
  Py_DECREF(file);
  return from_sequence ? has_sequence_suffix(name, number) : 1;
}

/* With the collector off, the cycles of the removed modules (functions and their
 * globals, classes and their methods) go only this way. */
static void collect_cycles(void) {
  /* The start's own gc.collect: sys.modules is the sequences' to spoil. */
  if (zpy_gc_collect() < 0) PyErr_Clear();
}

/* 0, or -1 when a check fired in mode 1 (the cleanup stops there). */
static int cleanup_stale_modules(vtzpr_sequence *seq) {
  if (!static_modules) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0,
                "Error in cleanup_stale_modules: freeze_modules() has not been called before");
    collect_cycles();
    return 0;
  }
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *keys = PyDict_Keys(modules);
  PyObject *candidates = keys ? PyList_New(0) : NULL;
  if (!candidates) {
    PyErr_Clear();
    Py_XDECREF(keys);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Error in cleanup_stale_modules: No memory available");
    collect_cycles();
    return 0;
  }
  int r = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys) && r == 0; ++i) {
    if (PyTestOverrun_CheckPreemption()) {
      r = -1;
      break;
    }
    PyObject *key = PyList_GET_ITEM(keys, i);
    PyObject *value = PyUnicode_Check(key) ? PyDict_GetItemWithError(modules, key) : NULL;
    if (value && PyModule_Check(value) && !is_static(key) && PyList_Append(candidates, key) < 0) r = -2;
    PyErr_Clear();
  }
  Py_DECREF(keys);
  /* A collection and another pass after every pass that deleted something, and after the
   * first one in any case (garbage may hold a candidate). */
  int deleted = 1;
  for (int pass = 0; r == 0 && deleted; ++pass) {
    deleted = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
      if (PyTestOverrun_CheckPreemption()) {
        r = -1;
        break;
      }
      PyObject *name = PyList_GET_ITEM(candidates, i);
      PyObject *m = PyDict_GetItemWithError(modules, name);
      if (!m) {
        PyErr_Clear();
        continue;
      }
      if (Py_REFCNT(m) > 1 || !stale(m, name, seq->sequence_number)) continue;
      if (PyDict_DelItem(modules, name) == 0) ++deleted;
      else PyErr_Clear();
    }
    /* What the deleted modules' own cycles held is free for the next pass. */
    if (r == 0 && (deleted || pass == 0)) {
      collect_cycles();
      deleted = 1;
    }
  }
  Py_DECREF(candidates);
  return r == -1 ? -1 : 0;
}

static void *unimport_sequence_callback(void *arg) {
  vtzpr_sequence *seq = arg;
  unimport_in_progress = seq;
  /* Its own thread state: the main one may be in use by the background between
   * slices. */
  PyThreadState *ts = seq->thread_state ? seq->thread_state : zpy_tstate_new();
  seq->thread_state = NULL;
  zpy_state_scope scope;
  zpy_state_enter(&scope, ts ? ts : main_thread_state);
  Py_CLEAR(seq->pickled_argument);
  Py_CLEAR(seq->exc_type);
  Py_CLEAR(seq->exc_value);
  Py_CLEAR(seq->exc_traceback);
  Py_CLEAR(seq->run_arguments);
  vtzpr_release_sequence_objects(seq);
  int overrun = PyTestOverrun_CheckPreemption();
  if (!overrun) {
    /* The module's dictionary and its functions keep each other (and every module it
     * imported) alive until a collection: in 3.x a module no longer clears its
     * dictionary when it goes. The cleanup collects once the module has left
     * sys.modules (a collection costs tens of microseconds even when it finds little). */
    Py_CLEAR(seq->module);
    overrun = PyTestOverrun_CheckPreemption() || cleanup_stale_modules(seq) < 0 || PyTestOverrun_CheckPreemption();
  }
  if (overrun) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "The unimport of sequence '%s' was ended by a test overrun.", seq->name);
    PyErr_Clear();
  }
  zpy_state_leave(&scope);
  if (overrun) {
    seq->thread_state = ts; /* kept for the next attempt */
    unimport_in_progress = NULL;
    return NOT_FREED;
  }
  zpy_tstate_delete(ts);
  if (vtzpr_rs232_sequence_removed) vtzpr_rs232_sequence_removed(seq);
  if (vtzpr_canmm_sequence_removed) vtzpr_canmm_sequence_removed(seq);
  /* Nothing may point at the record once it is gone (a shut-down ends this unimport
   * from outside any slice). */
  if (unimport_sequence_handle == seq) unimport_sequence_handle = NULL;
  memset(seq, 0x6F, sizeof *seq);
  vtzpr_free(seq);
  unimport_in_progress = NULL;
  return NULL;
}

void vtzpr_unimport_slice(void) {
  vtzpr_sequence *seq = unimport_sequence_handle;
  if (!seq || !unimport_callback || unimport_entered) return;
  uint32_t number = (uint32_t)seq->sequence_number;
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  elog_event(EVENT_SLICE_BEGIN, number, 254);
  PyTestOverrun_Setup(UNIMPORT_SLICE, PYTEST_OVR_SUSPEND);
  zpy_sandbox_watch();
  void *r = enter(unimport_callback, &unimport_entered, seq);
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  put_back_after_removal();
  elog_event(EVENT_SLICE_END, number, 254);
  current_sequence = outer;
  if (r == NULL) {
    unimport_sequence_handle = NULL;
    sequence_removed = 1;
  }
}

void start_unimporting_sequence(vtzpr_sequence *seq) {
  if (!seq) return;
  if (!unimport_callback) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "error creating coroutine unimport_sequence_callback");
    return;
  }
  if (!vtzpr_sim_state) {
    unimport_sequence_handle = seq;
    return;
  }
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  void *r;
  zpy_sandbox_watch();
  do { r = enter(unimport_callback, &unimport_entered, seq); } while (r != NULL && r != NOT_FREED);
  put_back_after_removal();
  current_sequence = outer;
  if (r == NULL) sequence_removed = 1;
  else unimport_sequence_handle = seq;
}

/* ---- the coroutines ----------------------------------------------------------------- */

void vtzpr_create_sequence_coros(void) {
  vtzpr_create_slice_coro();
  zpy_set_sequence_query(sequence_query);
  import_sequence_handle = NULL;
  unimport_sequence_handle = NULL;
  import_in_progress = unimport_in_progress = NULL;
  vtzpr_stack_guard_unwatch(import_callback);
  co_delete(import_callback);
  import_callback = co_create(import_sequence_callback, NULL, vtzpr_stack_size);
  if (!import_callback) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "error creating coroutine import_sequence_callback");
    return;
  }
  vtzpr_stack_guard_watch(import_callback);
  vtzpr_stack_guard_unwatch(unimport_callback);
  co_delete(unimport_callback);
  unimport_callback = co_create(unimport_sequence_callback, NULL, vtzpr_stack_size);
  if (!unimport_callback)
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "error creating coroutine unimport_sequence_callback");
  else vtzpr_stack_guard_watch(unimport_callback);
}

void vtzpr_release_sequence_coros(void) {
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  vtzpr_release_slice_coro();
  vtzpr_sequence *outer = current_sequence;
  vtzpr_sequence *importing = import_in_progress;
  vtzpr_sequence *unimporting = unimport_in_progress ? unimport_in_progress : unimport_sequence_handle;
  /* A suspended import or unimport is entered until it unwinds (its checks then fail),
   * with its sequence current as in a slice: what the coroutine restores when it
   * unwinds is the value a slice had set. */
  current_sequence = importing;
  vtzpr_stack_guard_unwatch(import_callback);
  co_delete(import_callback);
  import_callback = NULL;
  current_sequence = outer;
  if (importing) vtzpr_sequence_release_python(importing);
  /* The unwinding unimport may still free its record itself (and then clears the
   * handle). */
  current_sequence = unimporting;
  vtzpr_stack_guard_unwatch(unimport_callback);
  co_delete(unimport_callback);
  unimport_callback = NULL;
  current_sequence = outer;
  vtzpr_sequence *left = unimport_in_progress ? unimport_in_progress : unimport_sequence_handle;
  if (left) {
    /* Its unimport cannot finish any more: the record goes here. */
    vtzpr_sequence_release_python(left);
    memset(left, 0x6F, sizeof *left);
    vtzpr_free(left);
  }
  if (unimporting) sequence_removed = 1;
  import_sequence_handle = NULL;
  unimport_sequence_handle = NULL;
  import_in_progress = unimport_in_progress = NULL;
  drop_refusal();
}
