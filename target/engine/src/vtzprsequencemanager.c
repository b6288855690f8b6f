/* The sequence manager: the passes of the timer task, the host's sequence commands and
 * the record of a sequence's last exception. Interpreter work started by the background
 * runs with interrupts disabled, so that it never interleaves with a pass. */
#include "vtzprsequencemanager.h"

#include "coro.h"
#include "vtzprstackguard.h"

#include <errno.h>
#include <string.h>

#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "vtzprsequencelist.h"
#include "xpbmc.h"

volatile int vtzpr_sim_state = 1;
volatile double vtzpr_precomputation_timeslice = 1.0;
volatile double vtzpr_postcomputation_timeslice = 1.0;
volatile double vtzpr_import_timeslice = 2e-05;
vtzpr_sequence *volatile current_sequence;

#define EVENT_SLICE_BEGIN (0x40000u + 22u)
#define EVENT_SLICE_END (0x40000u + 23u)

/* ---- the last exception ----------------------------------------------------------- */

/* Appends as much of `text` as fits, never splitting a UTF-8 character; the buffer
 * stays terminated. */
static void append_bounded(char *buf, size_t size, const char *text) {
  size_t used = strlen(buf);
  if (!text || used + 1 >= size) return;
  size_t n = strlen(text);
  if (n > size - 1 - used) {
    n = size - 1 - used;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) --n;
  }
  memcpy(buf + used, text, n);
  buf[used + n] = '\0';
}

/* str(obj) as UTF-8 into buf; "?" when it cannot be had. */
static void str_of(PyObject *obj, char *buf, size_t size) {
  buf[0] = '\0';
  PyObject *s = obj ? PyObject_Str(obj) : NULL;
  const char *text = s ? PyUnicode_AsUTF8(s) : NULL;
  if (!text) PyErr_Clear();
  append_bounded(buf, size, text ? text : "?");
  Py_XDECREF(s);
}

typedef struct tb_entry {
  char file[512];
  char function[512];
  int line;
} tb_entry;

static void tb_entry_of(PyObject *tb, tb_entry *e) {
  e->file[0] = e->function[0] = '\0';
  e->line = -1;
  PyFrameObject *frame = ((PyTracebackObject *)tb)->tb_frame;
  PyCodeObject *code = frame ? PyFrame_GetCode(frame) : NULL;
  const char *file = code && code->co_filename ? PyUnicode_AsUTF8(code->co_filename) : NULL;
  const char *fn = code && code->co_name ? PyUnicode_AsUTF8(code->co_name) : NULL;
  if (!file || !fn) PyErr_Clear();
  append_bounded(e->file, sizeof e->file, file ? file : "?");
  append_bounded(e->function, sizeof e->function, fn ? fn : "?");
  PyObject *line = PyObject_GetAttrString(tb, "tb_lineno");
  if (line) e->line = (int)PyLong_AsLong(line);
  if (!line || PyErr_Occurred()) PyErr_Clear();
  Py_XDECREF(line);
  Py_XDECREF(code);
}

static void render_exception(vtzpr_sequence *seq) {
  rt_sequence_exception *x = &seq->last_exception;
  memset(x, 0, sizeof *x);
  const char *type_name = seq->exc_type && PyType_Check(seq->exc_type) ? ((PyTypeObject *)seq->exc_type)->tp_name : "?";
  const char *dot = strrchr(type_name, '.');
  append_bounded(x->type, sizeof x->type, dot ? dot + 1 : type_name);
  str_of(seq->exc_value, x->value, sizeof x->value);
  for (PyObject *tb = seq->exc_traceback; tb && PyTraceBack_Check(tb);
       tb = (PyObject *)((PyTracebackObject *)tb)->tb_next) {
    tb_entry e;
    tb_entry_of(tb, &e);
    char line[1100];
    snprintf(line, sizeof line, "  File \"%.500s\", line %d, in %.500s\n", e.file, e.line, e.function);
    append_bounded(x->traceback, sizeof x->traceback, line);
    if (strlen(x->traceback) + 1 >= sizeof x->traceback) break;
  }
}

/* The budget that was armed when the recording began, to be armed again after it with
 * what was left of it. */
typedef struct outer_budget {
  int mode;
  uint64_t tics, start;
} outer_budget;

static void budget_save(outer_budget *b) {
  b->mode = PyTestOverrun_Mode;
  b->tics = PyTestOverrun_Tics;
  b->start = PyTestOverrun_StartTic;
}

static void budget_restore(const outer_budget *b) {
  if (b->mode == PYTEST_OVR_DISABLED || !b->tics) {
    PyTestOverrun_Setup(0.0, b->mode);
    return;
  }
  uint64_t used = vtzpr_ticks() - b->start;
  PyTestOverrun_Setup(used >= b->tics ? -1.0 : (double)(b->tics - used) * vtzpr_tick_period(), b->mode);
}

void vtzpr_set_exception_info(vtzpr_sequence *seq) {
  if (!seq || !PyErr_Occurred()) return;
  /* str() runs the exception's own code: the running pass's budget may be used up
   * already, and with none at all an endless __str__ would hold the timer task (or the
   * background with interrupts off). */
  outer_budget outer;
  budget_save(&outer);
  PyTestOverrun_Setup(VTZPR_EXCEPTION_TEXT_BUDGET, PYTEST_OVR_EXCEPTION);
  seq->state = sesError;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XSETREF(seq->exc_type, type);
  Py_XSETREF(seq->exc_value, value);
  Py_XSETREF(seq->exc_traceback, tb);
  render_exception(seq);
  char type_text[256];
  str_of(type, type_text, sizeof type_text);
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "%s %s", type_text, seq->last_exception.value);
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 104, "Sequence '%s' threw an exception ", seq->name);
  if (tb && PyTraceBack_Check(tb)) {
    tb_entry e;
    tb_entry_of(tb, &e);
    if (e.line < 0) vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 104, "  File '%s', line ?, in %s", e.file, e.function);
    else vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 104, "  File '%s', line %d, in %s", e.file, e.line, e.function);
  } else {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 104, "No traceback information available.");
  }
  PyErr_Clear();
  budget_restore(&outer);
}

void vtzpr_get_last_exception(rt_sequence_exception *out, const vtzpr_sequence *seq) {
  if (!out || !seq) return;
  memcpy(out, &seq->last_exception, sizeof *out);
}

/* ---- the passes ------------------------------------------------------------------- */

/* The interrupted code's errno is kept once for the whole pass (run_channel), and the
 * thread state that was current before it is put back once at its end (run_pass): a step
 * goes from the previous sequence's thread state straight into its own. */
static PyThreadState *step(vtzpr_sequence *seq) {
  PyThreadState *was = PyThreadState_Swap(seq->thread_state ? seq->thread_state : main_thread_state);
  if (!seq->tree) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Scheduler node is not created.");
    PyErr_SetString(PyExc_RuntimeError, "Scheduler node is not created.");
    vtzpr_set_exception_info(seq);
  } else {
    zpy_sandbox_watch();
    int r = traverse_generator_tree_recursive(seq->tree);
    /* What the sequence changed of the interpreter's rules is put back and fails it. */
    if (zpy_sandbox_verify() < 0) r = VTZPR_TREE_ERROR;
    seq->step_count++;
    if (r == VTZPR_TREE_FINISHED) {
      seq->state = sesTerminated;
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 104, " Sequence '%s' finished ", seq->name);
    } else if (r == VTZPR_TREE_ERROR) {
      vtzpr_set_exception_info(seq);
    }
  }
  return was;
}

/* ---- the slice stack --------------------------------------------------------------- */

/* Sequence code runs on a coroutine of its own, sized for the interpreter's recursion
 * limit and with a guard below it, rather than on the timer task's interrupt stack: a
 * recursion the limit does not see then ends on the guard, which the stack guard turns
 * into a failure of the sequence. */
static struct {
  coroutine *co;
  int untrusted; /* a slice was abandoned mid-call: nothing runs until RESET */
} slices;

int vtzpr_interpreter_untrusted(void) { return slices.untrusted; }

/* One pass over a channel's running sequences, in list order. The slice coroutine is
 * entered once for the whole pass; each sequence still has its own step, with its own
 * thread state and its own look at the interpreter's rules, so a break is found and
 * blamed where it happens. */
typedef struct channel_pass {
  int channel;
  vtzpr_sequence *from;     /* where the walk (re)starts */
  vtzpr_sequence *outer;    /* current_sequence around the pass */
  vtzpr_sequence *stepping; /* inside its step; the one to blame if the stack runs out */
} channel_pass;

static void run_pass(channel_pass *p) {
  PyThreadState *outer = NULL;
  int stepped = 0;
  for (vtzpr_sequence *seq = p->from; seq; seq = seq->next) {
    if (seq->state != sesRunning || seq->channel != p->channel) continue;
    /* The walk goes on from the next record once the step is done (the step may change
     * the list, so it is read again then); meanwhile its state and channel are fetched. */
    if (seq->next) {
      __builtin_prefetch((const void *)&seq->next->state);
      __builtin_prefetch((const void *)&seq->next->channel);
    }
    if (elog_wanted(EVENT_SLICE_BEGIN)) elog_event(EVENT_SLICE_BEGIN, (uint32_t)seq->sequence_number, 0);
    current_sequence = seq;
    p->stepping = seq;
    PyThreadState *was = step(seq);
    if (!stepped++) outer = was;
    p->stepping = NULL;
    current_sequence = p->outer;
    if (elog_wanted(EVENT_SLICE_END)) elog_event(EVENT_SLICE_END, (uint32_t)seq->sequence_number, 0);
  }
  if (stepped) (void)PyThreadState_Swap(outer);
  p->from = NULL;
}

static void *slice_entry(void *value) {
  run_pass((channel_pass *)value);
  return NULL;
}

void vtzpr_create_slice_coro(void) {
  vtzpr_release_slice_coro();
  slices.untrusted = 0;
  slices.co = co_create(slice_entry, NULL, vtzpr_stack_size);
  if (!slices.co) vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "error creating coroutine for the sequences' slices");
  else vtzpr_stack_guard_watch(slices.co);
}

void vtzpr_release_slice_coro(void) {
  if (!slices.co) return;
  vtzpr_stack_guard_unwatch(slices.co);
  co_delete(slices.co);
  slices.co = NULL;
}

/* A slice or an import ran out of stack inside a call: its sequence fails, every other one stops
 * where it is (their code is not entered again), and the engine refuses to start any
 * until RESET, as the interpreter's state cannot be trusted. */
void vtzpr_stack_exhausted(vtzpr_sequence *seq, PyThreadState *before) {
  zpy_tstate_abandoned(_PyThreadState_UncheckedGet());
  (void)PyThreadState_Swap(before);
  slices.untrusted = 1;
  zpy_state_scope scope;
  zpy_state_enter(&scope, main_thread_state);
  PyErr_SetString(PyExc_RecursionError, "C stack exhausted");
  vtzpr_set_exception_info(seq);
  zpy_state_leave(&scope);
  for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next)
    if (s != seq && (s->state == sesRunning || s->state == sesPaused || s->state == sesNew)) s->state = sesStopped;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_STATE,
                " Sequence '%s' ran out of stack inside a call: all sequences stopped; RESET the engine ", seq->name);
}

/* The pass on the slice stack; a sequence that runs out of it fails there, and the walk
 * goes on after it (the stack's end has stopped all others). Already on the slice stack
 * (a pass inside a step), the pass runs where it is. */
static void run_pass_on_slice_stack(channel_pass *p) {
  if (!slices.co || co_current == slices.co) {
    run_pass(p);
    return;
  }
  PyThreadState *before = _PyThreadState_UncheckedGet();
  while (p->from) {
    if (co_call(slices.co, p) != VTZPR_CO_STACK_EXHAUSTED) return;
    vtzpr_sequence *seq = p->stepping;
    p->stepping = NULL;
    if (!seq) return; /* not inside a step: nobody's code ran out of it */
    current_sequence = seq;
    vtzpr_stack_exhausted(seq, before);
    current_sequence = p->outer;
    elog_event(EVENT_SLICE_END, (uint32_t)seq->sequence_number, 0);
    p->from = seq->next;
  }
}

/* One budget for all running sequences of the channel, in list order. The background
 * may be between two sections of work for a sequence of its own: it finds that one
 * current again. */
static void run_channel(int channel, double budget) {
  if (!vtzpr_sequencelist_listed(channel)) return;
  vtzpr_sequence *first = vtzpr_sequencelist_get();
  while (first && (first->state != sesRunning || first->channel != channel)) first = first->next;
  /* Nothing runs: no budget and no timer for this pass. */
  if (!first) return;
  channel_pass pass = {channel, first, current_sequence, NULL};
  int *const error_word = &errno; /* this thread's: one look-up for both ends of the pass */
  int saved_errno = *error_word;
  PyTestOverrun_Setup(budget, PYTEST_OVR_EXCEPTION);
  run_pass_on_slice_stack(&pass);
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  *error_word = saved_errno;
}

void vtzpr_import_slice(void);
void vtzpr_unimport_slice(void);

void vtzpr_foreground_precomputation(void) {
  vtzpr_sim_state = 0;
  if (!vtzpr_python_initialized) return;
  run_channel(scPreComputation, vtzpr_precomputation_timeslice);
}

void vtzpr_foreground_postcomputation(void) {
  if (!vtzpr_python_initialized) return;
  run_channel(scPostComputation, vtzpr_postcomputation_timeslice);
  if (import_sequence_handle) vtzpr_import_slice();
  else if (unimport_sequence_handle) vtzpr_unimport_slice();
}

/* ---- resources ------------------------------------------------------------------- */

void vtzpr_release_sequence_objects(vtzpr_sequence *seq) {
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  if (seq->tree) delete_generator_tree_recursive(seq->tree, 0);
  Py_CLEAR(seq->tree);
  Py_CLEAR(seq->main_generator);
  Py_CLEAR(seq->pending_hostcalls);
  current_sequence = outer;
}

void vtzpr_delete_sequence_recources(vtzpr_sequence *seq) {
  if (!seq) return;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_release_sequence_objects(seq);
  vtzpr_irq_unlock(&lock);
}

void vtzpr_sequence_release_python(vtzpr_sequence *seq) {
  if (!seq || !Py_IsInitialized()) return;
  vtzpr_delete_sequence_recources(seq);
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  Py_CLEAR(seq->module);
  Py_CLEAR(seq->run_arguments);
  Py_CLEAR(seq->pickled_argument);
  Py_CLEAR(seq->exc_type);
  Py_CLEAR(seq->exc_value);
  Py_CLEAR(seq->exc_traceback);
  if (seq->thread_state && seq->thread_state != PyThreadState_Get()) zpy_tstate_delete(seq->thread_state);
  seq->thread_state = NULL;
  vtzpr_irq_unlock(&lock);
}

/* ---- starting --------------------------------------------------------------------- */

static int start_failed(vtzpr_sequence *seq, const char *warning, PyObject *error_type, const char *error_text,
                        int code) {
  if (warning) vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "%s", warning);
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  if (error_type) PyErr_SetString(error_type, error_text);
  if (PyErr_Occurred()) vtzpr_set_exception_info(seq);
  else seq->state = sesError;
  vtzpr_irq_unlock(&lock);
  return code;
}

/* An empty string (either kind) as the RUN argument means no argument. */
static int no_argument(PyObject *run_arguments) {
  if (!run_arguments) return 1;
  PyObject *first = PyTuple_GET_SIZE(run_arguments) > 0 ? PyTuple_GET_ITEM(run_arguments, 0) : NULL;
  if (!first) return 1;
  return (PyUnicode_Check(first) && PyUnicode_GET_LENGTH(first) == 0) ||
         (PyBytes_Check(first) && PyBytes_GET_SIZE(first) == 0);
}

/* Interrupts are disabled for each interpreter call. 0, or the start's error with the
 * sequence in state 2 and the exception recorded. */
static int prepare_sequence_for_running(vtzpr_sequence *seq) {
  vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 100, " Starting sequence '%s' ", seq->name);
  vtzpr_irq_section lock;
  int r = 0;
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  PyObject *dict, *mg;
  if (!seq->module) {
    r = start_failed(seq, "Cannot run unintialized module.", PyExc_LookupError,
                     "The root module of the sequence is invalid.", VTZPR_ERR_NO_MODULE);
    goto out;
  }
  vtzpr_irq_lock(&lock);
  dict = PyModule_GetDict(seq->module);
  mg = dict ? PyDict_GetItemString(dict, "MainGenerator") : NULL;
  int flags = CO_GENERATOR; /* other callables are not checked */
  if (mg && PyFunction_Check(mg)) flags = ((PyCodeObject *)PyFunction_GET_CODE(mg))->co_flags;
  if (flags & CO_GENERATOR) Py_XINCREF(mg);
  vtzpr_irq_unlock(&lock);
  if (!dict) {
    r = start_failed(seq, "Getting sequences module dictionary failed.", NULL, NULL, VTZPR_ERR_INTERPRETER);
    goto out;
  }
  if (!mg) {
    r = start_failed(seq, "Sequence does not contain a 'MainGenerator' function.", PyExc_TypeError,
                     "Sequence does not contain a 'MainGenerator' function.", VTZPR_ERR_NO_MAIN_GENERATOR);
    goto out;
  }
  if (!(flags & CO_GENERATOR)) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "'MainGenerator' is not a generator function. (flags=0x%08X)",
                  (unsigned)flags);
    r = start_failed(seq, NULL, PyExc_TypeError, "MainGenerator() doesn't contain a yield statement.",
                     VTZPR_ERR_NO_YIELD);
    goto out;
  }
  vtzpr_irq_lock(&lock);
  PyObject *gen =
      no_argument(seq->run_arguments) ? PyObject_CallNoArgs(mg) : PyObject_Call(mg, seq->run_arguments, NULL);
  Py_DECREF(mg);
  Py_XSETREF(seq->main_generator, gen);
  Py_CLEAR(seq->run_arguments);
  vtzpr_irq_unlock(&lock);
  if (!gen) {
    r = start_failed(seq, "Error while creating main generator object.", NULL, NULL, VTZPR_ERR_MAIN_GENERATOR_CALL);
    goto out;
  }
  vtzpr_irq_lock(&lock);
  seq->tree = vtzprscheduler_create_sequence(gen);
  vtzpr_irq_unlock(&lock);
  if (!seq->tree)
    r = start_failed(seq, "Error while creating zprscheduler node object.", NULL, NULL, VTZPR_ERR_SCHEDULER_NODE);
out:
  current_sequence = outer;
  return r;
}

/* ---- sequence commands ------------------------------------------------------------ */

static int importing_or_removing(uint32_t state) {
  return state == VTZPR_SEQ_REMOVING || state == VTZPR_SEQ_IMPORTING || state == VTZPR_SEQ_CREATED ||
         state == VTZPR_SEQ_IMPORT_TIMED_OUT;
}

/* The RUN argument: one unpickled object. 0, or -1 with the failure recorded. */
static int take_run_argument(vtzpr_sequence *seq, const void *argument, int length) {
  vtzpr_irq_section lock;
  vtzpr_sequence *outer = current_sequence;
  current_sequence = seq;
  vtzpr_irq_lock(&lock);
  Py_CLEAR(seq->run_arguments);
  PyObject *obj = zpy_pickle_loads((const char *)argument, (size_t)length);
  if (obj) {
    seq->run_arguments = PyTuple_Pack(1, obj);
    Py_DECREF(obj);
  }
  int ok = seq->run_arguments != NULL;
  vtzpr_irq_unlock(&lock);
  if (!ok) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "RT_SEQ_COMMAND_RUN: the argument of sequence '%s' cannot be unpickled.",
                  seq->name);
    vtzpr_irq_lock(&lock);
    vtzpr_set_exception_info(seq);
    vtzpr_irq_unlock(&lock);
  }
  current_sequence = outer;
  return ok ? 0 : -1;
}

static int refused_untrusted(const char *what) {
  if (!slices.untrusted) return 0;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_STATE,
                " %s refused: a sequence ran out of stack inside a call; RESET the engine ", what);
  return 1;
}

static void command_run(vtzpr_sequence *seq, const void *argument, int length, int *error) {
  if (refused_untrusted("RT_SEQ_COMMAND_RUN")) {
    *error = VTZPR_ERR_STATE;
    return;
  }
  uint32_t state = seq->state;
  if (state == sesRunning || state == sesError) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 100, " RT_SEQ_COMMAND_RUN: Sequence '%s' is already running (%d) ",
                  seq->name, (int)state);
    *error = VTZPR_ERR_STATE;
    return;
  }
  if (importing_or_removing(state)) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 100, " RT_SEQ_COMMAND_RUN: Sequence '%s' is not ready to run (%d) ",
                  seq->name, (int)state);
    *error = VTZPR_ERR_STATE;
    return;
  }
  if (seq->pending_hostcalls) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_WARN_HOSTCALLS,
                  "Cannot restart sequence while it is processing hostcalls.");
    *error = VTZPR_ERR_STATE;
    return;
  }
  if (argument && length > 0 && take_run_argument(seq, argument, length) < 0) {
    *error = VTZPR_ERR_INTERPRETER;
    return;
  }
  if (seq->tree || seq->main_generator) vtzpr_delete_sequence_recources(seq);
  int r = prepare_sequence_for_running(seq);
  if (r < 0) {
    *error = r;
    return;
  }
  seq->state = sesRunning;
  *error = 0;
}

static void stop_sequence(vtzpr_sequence *seq) {
  vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 103, " Stopping sequence '%s' ", seq->name);
  seq->state = sesStopped;
  vtzpr_delete_sequence_recources(seq);
}

void vtzpr_sequence_command(int command_id, vtzpr_sequence *seq, const void *argument, int argument_length,
                            int *error) {
  int ignored;
  if (!error) error = &ignored;
  vtzpr_end_timed_out_import();
  if (!seq) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Nonexistent sequence error ");
    *error = VTZPR_ERR_NO_SEQUENCE;
    return;
  }
  switch (command_id) {
    case RT_SEQ_COMMAND_RUN: command_run(seq, argument, argument_length, error); return;
    case RT_SEQ_COMMAND_STOP:
      if (importing_or_removing(seq->state)) {
        vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 103, " RT_SEQ_COMMAND_STOP: Sequence '%s' is not imported yet (%d) ",
                      seq->name, (int)seq->state);
        *error = VTZPR_ERR_STATE;
        return;
      }
      stop_sequence(seq);
      *error = 0;
      return;
    case RT_SEQ_COMMAND_PAUSE:
      if (seq->state != sesRunning) {
        vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 101, " RT_SEQ_COMMAND_PAUSE: Sequence '%s' is not running (%d) ",
                      seq->name, (int)seq->state);
        *error = VTZPR_ERR_STATE;
        return;
      }
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 101, " Suspending sequence '%s' ", seq->name);
      seq->state = sesPaused;
      *error = 0;
      return;
    case RT_SEQ_COMMAND_CONTINUE:
      if (seq->state != sesPaused) {
        *error = VTZPR_ERR_STATE;
        return;
      }
      vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 102, " Continuing sequence '%s' ", seq->name);
      seq->state = sesRunning;
      *error = 0;
      return;
    default:
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 103, "Received invalid command (%d)", command_id);
      *error = VTZPR_ERR_UNKNOWN_COMMAND;
      return;
  }
}

/* ---- global commands -------------------------------------------------------------- */

static void global_remove(vtzpr_sequence *seq, int *error) {
  if (!seq) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Nonexistent sequence error ");
    *error = VTZPR_ERR_NO_SEQUENCE;
    return;
  }
  if (importing_or_removing(seq->state)) {
    /* Its import (or an earlier removal) still holds the record. */
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 105, " RT_GL_COMMAND_REMOVE: Sequence '%s' cannot be removed now (%d) ",
                  seq->name, (int)seq->state);
    *error = VTZPR_ERR_STATE;
    return;
  }
  vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 105, " Removing sequence '%s' ", seq->name);
  seq->state = VTZPR_SEQ_REMOVING;
  vtzpr_sequencelist_remove(seq);
  start_unimporting_sequence(seq);
  *error = 0;
}

static void global_reset(int *error) {
  if (xpb_is_multicore()) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Reset Test Engine not supported for multiprocessor systems.");
    *error = VTZPR_ERR_MULTIPROCESSOR;
    return;
  }
  if (!vtzpr_python_initialized) {
    /* Nothing to restart: without INIT (or after a failed restart) there is no TRZ image
     * or library archive to start an interpreter from. */
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 106, " RT_GL_COMMAND_RESET: the engine is not initialised; send INIT ");
    *error = VTZPR_ERR_STATE;
    return;
  }
  /* First, in one section: a suspended import or unimport ends while the record it holds
   * is still there, and no pass steps a record that is being released. */
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_release_sequence_coros();
  for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next) s->state = VTZPR_SEQ_REMOVING;
  vtzpr_irq_unlock(&lock);
  /* The records' objects go while the interpreter still runs, so the restart does not
   * keep what they held. */
  for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next) vtzpr_sequence_release_python(s);
  vtzpr_sequencelist_delete_all();
  vtzpr_python_deinit();
  vtzpr_python_init();
  if (!vtzpr_python_initialized) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 106, " Zephrunengine restart failed; the engine needs INIT ");
    *error = VTZPR_ERR_INTERPRETER;
    return;
  }
  vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 106, " Zephrunengine restarted ");
  *error = 0;
}

void vtzpr_sequence_global_command_from(int command_id, vtzpr_sequence *seq, int from_state, int *error) {
  int ignored;
  if (!error) error = &ignored;
  vtzpr_end_timed_out_import();
  vtzpr_irq_section lock;
  switch (command_id) {
    case RT_GL_COMMAND_REMOVE: global_remove(seq, error); return;
    case RT_GL_COMMAND_START:
      if (refused_untrusted("RT_GL_COMMAND_START")) {
        *error = VTZPR_ERR_STATE;
        return;
      }
      vtzpr_irq_lock(&lock);
      for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next)
        if (s->state == sesNew && prepare_sequence_for_running(s) == 0) s->state = sesRunning;
      vtzpr_irq_unlock(&lock);
      *error = 0;
      return;
    case RT_GL_COMMAND_STOP: {
      uint32_t from = from_state == -1 ? sesRunning : (uint32_t)from_state;
      vtzpr_irq_lock(&lock);
      for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next)
        if (s->state == from && !importing_or_removing(from)) stop_sequence(s);
      vtzpr_irq_unlock(&lock);
      *error = 0;
      return;
    }
    case RT_GL_COMMAND_PAUSE:
    case RT_GL_COMMAND_CONTINUE: {
      uint32_t from = command_id == RT_GL_COMMAND_PAUSE ? sesRunning : sesPaused;
      uint32_t to = command_id == RT_GL_COMMAND_PAUSE ? sesPaused : sesRunning;
      vtzpr_irq_lock(&lock);
      for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next)
        if (s->state == from) s->state = to;
      vtzpr_irq_unlock(&lock);
      *error = 0;
      return;
    }
    case RT_GL_COMMAND_RESET: global_reset(error); return;
    default:
      vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "vtzpr_sequence_global_command command_id, unknown CMD_ID <%d>",
                    command_id);
      *error = VTZPR_ERR_UNKNOWN_GLOBAL_COMMAND;
      return;
  }
}

void vtzpr_sequence_global_command(int command_id, vtzpr_sequence *seq, int *error) {
  vtzpr_sequence_global_command_from(command_id, seq, -1, error);
}
