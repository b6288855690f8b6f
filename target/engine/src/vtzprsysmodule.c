/* The module `vtzprsysmodule`: the sequences' budgets, argument, time and channel, and
 * the diagnostic functions. Its types are in vtzprsysmodule_types.c. */
#include "vtzprsysmodule.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vtzpr_kernel.h"
#include "vtzprmodelinterface.h"
#include "vtzproverrun.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencelist.h"
#include "vtzprsequencemanager.h"

/* Gives Python sequences access to engine settings and to their own running state. The setters
   check an argument and store it in engine globals; the getters read the current sequence, the
   board clock, the configuration block or the heap and dictionary helpers. Functions about a
   sequence go through running_sequence, which raises when none is running. The method table
   publishes the functions, and the init function at the end creates the module, its types and two
   exception classes, whose references live in one static struct until the module is freed. */
unsigned vtzpr_vtmsg_loglevel;
/* Filled by the first _GetApplicationname call that finds a path; an empty first byte means not
   read yet. */
char vtzpr_applicationname[512];

/* The module's objects in the running interpreter, released with the module (sys_free); a
 * new interpreter starts from sys_state_reset. */
struct sys_state {
  PyObject *utilities_error;
  PyObject *dict_overflow_error;
};
static struct sys_state state;

/* The objects of an earlier interpreter went with it: forgotten, not released. */
static void sys_state_reset(void) { state = (struct sys_state){0}; }

/* The calls that need a sequence: without one there is nothing to answer for. */
static vtzpr_sequence *running_sequence(const char *function) {
  /* Returns the engine's own pointer, or null with a RuntimeError that names the calling function,
     so callers just return NULL. */
  vtzpr_sequence *seq = current_sequence;
  if (!seq) PyErr_Format(PyExc_RuntimeError, "%s: no sequence is running", function);
  return seq;
}

/* ---- budgets ---------------------------------------------------------------------- */

/* A budget of 0 never fires and an endless one never ends the slice: both would let a
 * sequence hold the timer task. */
static int set_budget(PyObject *args, const char *format, const char *function, volatile double *budget) {
  /* The format carries the function's name after the colon for argument errors; `function` repeats
     it for the range error. The budget is written only after the check, so a refused call leaves
     the earlier one in force. */
  double seconds;
  if (!PyArg_ParseTuple(args, format, &seconds)) return -1;
  /* Written as a negated range so that NaN is refused: its comparisons are false, and the negation
     turns that into an error. The upper limit itself is accepted. */
  if (!(seconds > 0.0 && seconds <= VTZPR_TIMESLICE_MAX)) {
    char text[160];
    /* The text is formatted with snprintf because PyErr_Format has no conversion for doubles. */
    snprintf(text, sizeof text, "%s: the time slice must be above 0 and at most %g seconds (got %g)", function,
             VTZPR_TIMESLICE_MAX, seconds);
    PyErr_SetString(PyExc_ValueError, text);
    return -1;
  }
  *budget = seconds;
  return 0;
}

static PyObject *set_import_timeslice(PyObject *m, PyObject *args) {
  (void)m;
  if (set_budget(args, "d:SetImportTimeslice", "SetImportTimeslice", &vtzpr_import_timeslice) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *set_pre_timeslice(PyObject *m, PyObject *args) {
  (void)m;
  if (set_budget(args, "d:SetPreComputationTimeslice", "SetPreComputationTimeslice", &vtzpr_precomputation_timeslice) <
      0)
    return NULL;
  Py_RETURN_NONE;
}

static PyObject *set_post_timeslice(PyObject *m, PyObject *args) {
  (void)m;
  if (set_budget(args, "d:SetPostComputationTimeslice", "SetPostComputationTimeslice",
                 &vtzpr_postcomputation_timeslice) < 0)
    return NULL;
  Py_RETURN_NONE;
}

static PyObject *set_float_cmp_epsilon(PyObject *m, PyObject *args) {
  (void)m;
  double epsilon;
  if (!PyArg_ParseTuple(args, "d:SetFloatCmpEpsilon", &epsilon)) return NULL;
  /* A negative tolerance would make x == x false; NaN and infinity compare nothing. */
  if (!(epsilon >= 0.0 && isfinite(epsilon))) {
    /* %R prints the argument as the caller passed it, since PyErr_Format cannot print a double. A
       tolerance of 0 is accepted. */
    PyErr_Format(PyExc_ValueError, "SetFloatCmpEpsilon: the tolerance must be finite and not negative (got %R)",
                 PyTuple_GET_ITEM(args, 0));
    return NULL;
  }
  float_cmp_epsilon = epsilon;
  Py_RETURN_NONE;
}

static PyObject *set_log_view_level(PyObject *m, PyObject *args) {
  (void)m;
  unsigned int level;
  if (!PyArg_ParseTuple(args, "I:_SetLogViewLevel", &level)) return NULL;
  vtzpr_vtmsg_loglevel = level;
  Py_RETURN_NONE;
}

static PyObject *ts_time_read(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":_TsTimeRead")) return NULL;
  return PyFloat_FromDouble(vtzpr_board_seconds());
}

/* ---- the sequence's own values ------------------------------------------------------ */

static PyObject *overrun(void) {
  PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError,
                  "Test overrun occurred while getting sequence arguments.");
  return NULL;
}

/* Unpickled by the engine's unpickler, as RUN arguments are: classes are found among
 * loaded modules and the sequence's own. */
static PyObject *get_sequence_argument(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":GetSequenceArgument")) return NULL;
  vtzpr_sequence *seq = running_sequence("GetSequenceArgument");
  if (!seq) return NULL;
  PyObject *pickled = seq->pickled_argument;
  /* The field may be null, something other than bytes, or empty; all three are reported as an
     empty argument, before the unpickler sees them. */
  if (!pickled || !PyBytes_Check(pickled) || PyBytes_GET_SIZE(pickled) == 0) {
    PyErr_SetString(PyExc_ValueError, "Sequence argument is empty ");
    return NULL;
  }
  /* The budget is checked before and after unpickling, since loading a large argument can use up
     the slice. In the second case the finished value is dropped and the overrun is raised instead. */
  if (PyTestOverrun_CheckPreemption()) return overrun();
  /* Unpickling can run Python code, and the unpickler reads straight from the buffer of this bytes
     object. The extra reference keeps the buffer alive even if the sequence's field is replaced
     meanwhile. */
  Py_INCREF(pickled);
  PyObject *value = zpy_pickle_loads(PyBytes_AS_STRING(pickled), (size_t)PyBytes_GET_SIZE(pickled));
  Py_DECREF(pickled);
  if (!value) {
    /* The warning goes to the log in addition; the unpickler's exception is what the sequence gets
       to see. */
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " Error while calling 'loads' object ");
    return NULL;
  }
  if (PyTestOverrun_CheckPreemption()) {
    Py_DECREF(value);
    return overrun();
  }
  return value;
}

static PyObject *get_sequence_current_time(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":GetSequenceCurrentTime")) return NULL;
  vtzpr_sequence *seq = running_sequence("GetSequenceCurrentTime");
  if (!seq) return NULL;
  /* Time is the step count times the step size, for example 250 steps of 0.001 s give 0.25 s.
     Multiplying afresh avoids the rounding error that adding up the steps would gather. */
  return PyFloat_FromDouble((double)seq->step_count * vtzpr_step_size);
}

/* Only while the sequence is imported: its channel decides in which pass it runs. */
static PyObject *set_sequence_channel(PyObject *m, PyObject *args) {
  (void)m;
  unsigned int channel;
  if (!PyArg_ParseTuple(args, "I:SetSequenceChannel", &channel)) return NULL;
  /* The channel is checked before the sequence, so a wrong number raises ValueError even when no
     sequence is running. */
  if (channel != scPreComputation && channel != scPostComputation) {
    PyErr_Format(PyExc_ValueError,
                 "SetSequenceChannel: channel %u never runs; use scPreComputation (0) or scPostComputation (1)",
                 channel);
    return NULL;
  }
  vtzpr_sequence *seq = running_sequence("SetSequenceChannel");
  if (!seq) return NULL;
  /* Outside the import the call changes nothing and still returns None; the caller gets no error. */
  if (seq->state == VTZPR_SEQ_IMPORTING) vtzpr_sequencelist_set_channel(seq, (int32_t)channel);
  Py_RETURN_NONE;
}

static PyObject *reply_rpc_immediately(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":_ReplyRPCImmediately")) return NULL;
  /* Only raises the flag; it is not cleared here. */
  vtzpr_reply_rpc_immediately = 1;
  Py_RETURN_NONE;
}

/* The whole path as the host wrote it into the configuration block. */
static PyObject *get_application_name(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":_GetApplicationname")) return NULL;
  /* The path is read once and then served from the global buffer. If the block holds an empty
     path, the first byte stays 0 and the next call reads again. */
  if (!vtzpr_applicationname[0]) {
    char work[256];
    /* The block is written from outside this program, so it is read through a volatile pointer,
       byte by byte; memcpy would drop that qualifier. */
    const volatile char *path = (const volatile char *)(torlib_cfg_base() + VTZPR_CFG_APPLICATION_PATH);
    for (size_t i = 0; i < sizeof work; ++i) work[i] = path[i];
    /* The source need not be terminated within the bytes copied. Forcing the last one to 0 cuts a
       longer path to 255 bytes and bounds the strlen below; the result fits the 512-byte global. */
    work[sizeof work - 1] = '\0';
    memcpy(vtzpr_applicationname, work, strlen(work) + 1);
  }
  /* Bytes that are not valid UTF-8 do not raise but become lone surrogates: a stray 0xE4 turns
     into U+DCE4. This also covers a character cut in half by the length limit. */
  return PyUnicode_DecodeUTF8(vtzpr_applicationname, (Py_ssize_t)strlen(vtzpr_applicationname), "surrogateescape");
}

/* ---- diagnostics -------------------------------------------------------------------- */

static PyObject *get_heap_info(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":_GetHeapInfo")) return NULL;
  uint32_t used;
  /* The helper reports failure only through its result, so the exception is set here. */
  if (vtzprsysmodule_heap_in_use(&used) < 0) {
    PyErr_SetString(PyExc_RuntimeError, "_GetHeapInfo: the heap statistics are not available");
    return NULL;
  }
  return PyLong_FromUnsignedLong(used);
}

static PyObject *print_remote_variable_info(PyObject *m, PyObject *args) {
  (void)m;
  if (!PyArg_ParseTuple(args, ":_PrintRemoteVariableInfo")) return NULL;
  /* The hook is optional: while none is installed, the call does nothing and returns None. */
  if (vtzpr_mp_print_remote_variable_info_hook) vtzpr_mp_print_remote_variable_info_hook();
  Py_RETURN_NONE;
}

static PyObject *print_velolink_info(PyObject *m, PyObject *args) {
  (void)m;
  unsigned int count;
  if (!PyArg_ParseTuple(args, "I:_PrintVelolinkInfo", &count)) return NULL;
  if (vtzpr_mp_print_velolink_info_hook) vtzpr_mp_print_velolink_info_hook(count);
  Py_RETURN_NONE;
}

/* ---- dictionaries ------------------------------------------------------------------- */

/* Presizes the dictionary so that `size` entries in all fit without a resize and returns
 * the mask (slots - 1). The interpreter cannot refuse a key, so the size is not a limit:
 * DictOverflowError is never raised. */
static PyObject *set_dict_size(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *dict;
  unsigned int size;
  if (!PyArg_ParseTuple(args, "OI:SetDictSize", &dict, &size)) return NULL;
  /* This check must come first, because the error text below reads the size with PyDict_GET_SIZE,
     which needs a real dictionary. */
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "SetDictSize: the first argument must be a dictionary");
    return NULL;
  }
  Py_ssize_t mask;
  switch (vtzprsysmodule_dict_presize(dict, (Py_ssize_t)size, &mask)) {
    /* The mask is one less than the number of slots, so a table of 16 slots returns 15. */
    case 0: return PyLong_FromSsize_t(mask);
    /* -2 means the size is out of range, and the text names both limits. Other failures keep the
       exception that is already set, or become a MemoryError if there is none, so NULL is not
       returned without an exception. */
    case -2:
      PyErr_Format(PyExc_ValueError,
                   "SetDictSize: %u entries is below the %zd the dictionary holds or above the %zd it can be sized for",
                   size, PyDict_GET_SIZE(dict), vtzprsysmodule_dict_presize_max());
      return NULL;
    default:
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return NULL;
  }
}

static PyObject *get_dict_info(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *dict;
  if (!PyArg_ParseTuple(args, "O:_GetDictInfo", &dict)) return NULL;
  Py_ssize_t fill, used, mask;
  if (vtzprsysmodule_dict_info(dict, &fill, &used, &mask) < 0) {
    PyErr_SetString(PyExc_TypeError, "_GetDictInfo: the argument must be a dictionary");
    return NULL;
  }
  /* The tuple's order is fill, used, mask. The n format matches Py_ssize_t; a plain i would read
     the wrong width on 64-bit platforms. */
  return Py_BuildValue("(nnn)", fill, used, mask);
}

/* ---- the module --------------------------------------------------------------------- */

/* Texts the desktop tools show for the three timeslice settings. */
PyDoc_STRVAR(
    set_import_timeslice_doc,
    "SetImportTimeslice(seconds)\n\nSet the length of the timeslice for the initialization phase of a RT "
    "sequence. This may be required to increase \nof number of variable objects that can be created during the "
    "initialization phase. \nThe argument should be smaller than the model's step size. \nSince the length of "
    "the initialization phase is currently set to 10 seconds, the maximum time spend in the initialization "
    "phase is: \n   import_timeslice * 1/model_step_size * 10 seconds ");
PyDoc_STRVAR(set_pre_timeslice_doc,
             "SetPreComputationTimeslice(seconds)\n\nSet the length of the timeslice for the precomputation phase "
             "allowed for all RT sequences. \nIf the timeslice is exceeded a TestOverrun exception will occur. ");
PyDoc_STRVAR(set_post_timeslice_doc,
             "SetPostComputationTimeslice(seconds)\n\nSet the length of the timeslice for the postcomputation phase "
             "allowed for all RT sequences. \nIf the timeslice is exceeded a TestOverrun exception will occur. ");

/* The names here are what Python code calls; the row of nulls ends the table and must stay last. */
static PyMethodDef sys_methods[] = {
    {"SetImportTimeslice", set_import_timeslice, METH_VARARGS, set_import_timeslice_doc},
    {"SetPreComputationTimeslice", set_pre_timeslice, METH_VARARGS, set_pre_timeslice_doc},
    {"SetPostComputationTimeslice", set_post_timeslice, METH_VARARGS, set_post_timeslice_doc},
    {"SetFloatCmpEpsilon", set_float_cmp_epsilon, METH_VARARGS, ""},
    {"_SetLogViewLevel", set_log_view_level, METH_VARARGS, ""},
    {"_TsTimeRead", ts_time_read, METH_VARARGS, ""},
    {"GetSequenceArgument", get_sequence_argument, METH_VARARGS, ""},
    {"_GetApplicationname", get_application_name, METH_VARARGS, ""},
    {"_ReplyRPCImmediately", reply_rpc_immediately, METH_VARARGS, ""},
    {"_GetHeapInfo", get_heap_info, METH_VARARGS, ""},
    {"_PrintRemoteVariableInfo", print_remote_variable_info, METH_VARARGS, ""},
    {"_PrintVelolinkInfo", print_velolink_info, METH_VARARGS, ""},
    {"GetSequenceCurrentTime", get_sequence_current_time, METH_VARARGS, ""},
    {"SetSequenceChannel", set_sequence_channel, METH_VARARGS, ""},
    {"_SetDictSize", set_dict_size, METH_VARARGS, ""},
    {"_GetDictInfo", get_dict_info, METH_VARARGS, ""},
    {NULL, NULL, 0, NULL}};

/* Runs when the module object is destroyed. Py_CLEAR skips null fields, so it also suits a module
   whose start failed before the classes existed. */
static void sys_free(void *module) {
  (void)module;
  Py_CLEAR(state.utilities_error);
  Py_CLEAR(state.dict_overflow_error);
}

/* A size of -1 tells the interpreter that the module keeps its state in globals, here `state`, and
   so cannot be used in several sub-interpreters at once. */
static struct PyModuleDef sys_def = {.m_base = PyModuleDef_HEAD_INIT,
                                     .m_name = "vtzprsysmodule",
                                     .m_doc = "",
                                     .m_size = -1,
                                     .m_methods = sys_methods,
                                     .m_free = sys_free};

PyObject *initvtzprsysmodule(void) {
  /* Must come before the module is created: dropping a half-built module below runs sys_free,
     which would otherwise release pointers left from an earlier interpreter. */
  sys_state_reset();
  PyObject *m = PyModule_Create(&sys_def);
  if (m && vtzprsysmodule_add_types(m) == 0) {
    /* Python 3 raises classes only: the two errors are classes with the old names. */
    state.utilities_error = PyErr_NewException("utilities.UtilitiesError", NULL, NULL);
    /* The second class is created only if the first exists, so testing this one field covers both. */
    state.dict_overflow_error =
        state.utilities_error ? PyErr_NewException("utilities.DictOverflowError", NULL, NULL) : NULL;
    /* PyModule_AddObjectRef takes its own reference, so `state` keeps one for sys_free to release.
       The results are ignored because a failure leaves an exception, which the check below finds. */
    if (state.dict_overflow_error) {
      (void)PyModule_AddObjectRef(m, "UtilitiesError", state.utilities_error);
      (void)PyModule_AddObjectRef(m, "DictOverflowError", state.dict_overflow_error);
    }
  }
  /* Reported, not fatal: the start goes on without the module. */
  if (!m || PyErr_Occurred()) {
    Py_XDECREF(m);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Can't initialize module vtzprsysmodule.");
    /* An init function that returns NULL must leave an exception set, so one is supplied if none
       is pending. */
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return NULL;
  }
  return m;
}
