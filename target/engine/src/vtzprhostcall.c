/* The module `hostcall` and the background's half of host calls.
 *
 * A call is queued on its sequence (pending_hostcalls, oldest first, one reference each);
 * only the head is ever sent. The request carries a call number of its own (never 0,
 * never reused while the board runs) and a reply is taken only for the head that was sent
 * with that number: a late reply (the host answered after STOP and RUN, or after the
 * sequence's registry entry went to another sequence) never lands on a newer call.
 *
 * The background touches a call only with interrupts disabled; the sequence's slice runs
 * in the timer task, which the background cannot interrupt, so a slice sees a call either
 * unanswered or answered completely. */
#include "vtzprhostcall.h"

#include <stdlib.h>
#include <string.h>

#include "serdes.h"
#include "vtzpr_kernel.h"
#include "vtzprmpipe.h"
#include "vtzprpythonmanager.h"
#include "vtzprsequencelist.h"
#include "vtzprsequencemanager.h"
#include "vtzprvcm.h"

volatile unsigned vtzpr_hostcall_loopback_mode;

enum {
  CALL_QUEUED = 0,   /* request present */
  CALL_SENT = 1,     /* request on the pipe, waiting for the reply */
  CALL_ANSWERED = 2, /* reply and status present */
  CALL_DELIVERED = 3 /* off the queue; the iteration has ended */
};

typedef struct vtzpr_hostcall {
  PyObject_HEAD PyObject *request; /* pickled arguments (bytes) until sent */
  PyObject *reply;                 /* bytes once answered */
  uint32_t status;                 /* the reply's status word */
  PyObject *result_list;           /* held until the result is delivered */
  struct vtzpr_hostcall *next;     /* the sequence's next call (owned) */
  uint32_t call_number;
  volatile int progress;
} vtzpr_hostcall;

/* The module's interpreter objects, made afresh at every interpreter start. */
static struct hostcall_state {
  PyTypeObject *type;
  PyObject *host_exception;
} hc;

/* Board lifetime: a reply to a call of an earlier interpreter never matches either. */
static uint32_t last_call_number;

/* Calls still to be sent, on any sequence's queue: counted up when a call is made and
 * down when it leaves that state (sent, answered at once) or ends in it, so that the
 * background walks the sequences only while one waits. Changed by sequence code and by
 * the background, hence atomic. */
static unsigned calls_to_send;

static void call_left_queued(vtzpr_hostcall *self) {
  if (self->progress == CALL_QUEUED) __atomic_sub_fetch(&calls_to_send, 1u, __ATOMIC_RELAXED);
}

static const char module_doc[] =
    "This module provides remote procedure call services to the Windows host for real-time sequences.\n"
    "Host calls take almost all Python data types or classes except new-style classes as arguments.\n"
    "Host calls are generator objects which suspend the sequence until the host returns the result.";

void vtzpr_hostcall_reset(void) { memset(&hc, 0, sizeof hc); }

/* ---- requests on the pipe ---------------------------------------------------------- */

/* Queue bytes of a request whose pickle has `length` bytes: three items of 4 bytes and
 * the pickle, each a queue message (4-byte length, payload padded to 4). */
static uint64_t request_queue_bytes(size_t length) {
  const uint64_t word_item = 8;
  return 3 * word_item + (((uint64_t)length + 7u) & ~(uint64_t)3u);
}

static int sequence_active(const vtzpr_sequence *seq) { return seq->state == sesRunning || seq->state == sesPaused; }

/* ---- the object -------------------------------------------------------------------- */

static PyObject *hostcall_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    PyErr_SetString(PyExc_TypeError, "Hostcall() takes no keyword arguments");
    return NULL;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "A Hostcall must contain at least one argument for the return values.");
    return NULL;
  }
  PyObject *results = PyTuple_GET_ITEM(args, 0);
  if (!PyList_Check(results)) {
    PyErr_SetString(PyExc_TypeError, " The first argument of the hostcall must be a list");
    return NULL;
  }
  vtzpr_sequence *seq = current_sequence;
  if (!seq) {
    PyErr_SetString(PyExc_RuntimeError, "Hostcall: no sequence is running");
    return NULL;
  }
  PyObject *arguments = PyTuple_GetSlice(args, 1, n);
  PyObject *pickled = arguments ? zpy_pickle_dumps(arguments) : NULL;
  Py_XDECREF(arguments);
  if (!pickled) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " Error while serializing HostCall arguments ");
    return NULL;
  }
  /* A request the pipe can never take would wait for ever: refused here instead. */
  uint32_t capacity = 0;
  if (hostcall_mpipe && mqueue_room(hostcall_mpipe->out_queue, NULL, &capacity) == 0 &&
      request_queue_bytes((size_t)PyBytes_GET_SIZE(pickled)) >= capacity) {
    PyErr_Format(PyExc_ValueError,
                 "The arguments of the host call (%zd bytes pickled) can never fit the host-call pipe (%u bytes).",
                 PyBytes_GET_SIZE(pickled), (unsigned)capacity);
    Py_DECREF(pickled);
    return NULL;
  }
  vtzpr_hostcall *self = (vtzpr_hostcall *)type->tp_alloc(type, 0);
  if (!self) {
    Py_DECREF(pickled);
    return NULL;
  }
  self->request = pickled;
  self->result_list = Py_NewRef(results);
  self->progress = CALL_QUEUED;
  __atomic_add_fetch(&calls_to_send, 1u, __ATOMIC_RELAXED);
  if (++last_call_number == 0) ++last_call_number;
  self->call_number = last_call_number;
  /* The queue's reference. Only this sequence's own code and the background (with the
   * timer task kept out) change the queue. */
  vtzpr_hostcall **tail = (vtzpr_hostcall **)&seq->pending_hostcalls;
  while (*tail) tail = &(*tail)->next;
  *tail = (vtzpr_hostcall *)Py_NewRef(self);
  return (PyObject *)self;
}

static void hostcall_dealloc(PyObject *o) {
  vtzpr_hostcall *self = (vtzpr_hostcall *)o;
  PyTypeObject *type = Py_TYPE(o);
  call_left_queued(self);
  self->progress = CALL_DELIVERED;
  Py_CLEAR(self->request);
  Py_CLEAR(self->reply);
  Py_CLEAR(self->result_list);
  vtzpr_hostcall *next = self->next;
  self->next = NULL;
  Py_XDECREF(next);
  type->tp_free(o);
  Py_DECREF(type);
}

/* Takes the call off its sequence's queue, wherever it stands in it. */
static void dequeue(vtzpr_sequence *seq, vtzpr_hostcall *self) {
  if (!seq) return;
  for (vtzpr_hostcall **link = (vtzpr_hostcall **)&seq->pending_hostcalls; *link; link = &(*link)->next) {
    if (*link != self) continue;
    *link = self->next;
    self->next = NULL;
    Py_DECREF(self); /* the queue's reference; the scheduler holds its own */
    return;
  }
}

/* The result into the list: a tuple extends it, anything else is appended. 0 or -1. */
static int deliver(vtzpr_hostcall *self) {
  if (!self->reply || !PyBytes_Check(self->reply)) {
    vtzpr_error(VTZPR_MSG_MODULE_RTLIB, 0, "Error: recv_args is not a PyString.");
    PyErr_SetString(PyExc_RuntimeError, "the host call's reply holds no result");
    return -1;
  }
  PyObject *result = zpy_pickle_loads(PyBytes_AS_STRING(self->reply), (size_t)PyBytes_GET_SIZE(self->reply));
  if (!result) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "pickle_loads failed.");
    return -1;
  }
  int r;
  if (PyTuple_Check(result)) {
    const Py_ssize_t end = PyList_GET_SIZE(self->result_list);
    r = PyList_SetSlice(self->result_list, end, end, result);
  } else {
    r = PyList_Append(self->result_list, result);
  }
  Py_DECREF(result);
  if (r == 0) Py_CLEAR(self->result_list);
  return r;
}

/* The host's error for a failed call (an error set), or nothing for a success. */
static void raise_failure(vtzpr_hostcall *self, const vtzpr_sequence *seq) {
  const uint32_t status = self->status;
  if (status == VTZPR_HOSTCALL_NO_SCRIPT) {
    PyErr_SetString(PyExc_RuntimeError, " no host script connected (33000) ");
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " vtzpr: hostcall for 0x%08x failed (err=%d) ", (unsigned)(uintptr_t)seq,
                  (int)status);
    return;
  }
  PyObject *text = NULL;
  if (self->reply && PyBytes_Check(self->reply))
    text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(self->reply), PyBytes_GET_SIZE(self->reply), "replace");
  if (!text) PyErr_Clear();
  if (status == VTZPR_HOSTCALL_HOST_EXCEPTION) {
    if (!text) text = PyUnicode_FromString("<unknown error>");
    if (text) PyErr_SetObject(hc.host_exception, text);
  } else if (text && PyUnicode_GET_LENGTH(text) > 0) {
    PyErr_Format(hc.host_exception, "The host call failed with status %d: %U", (int)status, text);
  } else {
    PyErr_Format(hc.host_exception, "The host call failed with status %d.", (int)status);
  }
  Py_XDECREF(text);
}

static PyObject *hostcall_next(PyObject *o) {
  vtzpr_hostcall *self = (vtzpr_hostcall *)o;
  if (self->progress == CALL_DELIVERED) return NULL;
  if (self->progress != CALL_ANSWERED) Py_RETURN_NONE;
  vtzpr_sequence *seq = current_sequence;
  if (!seq || (PyObject *)self != seq->pending_hostcalls)
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Error: lz != current_sequence->pending_hostcalls.");
  if (self->status == VTZPR_HOSTCALL_OK) {
    /* A result that cannot be read leaves the call queued; the sequence fails on it. */
    if (deliver(self) < 0) return NULL;
  } else {
    raise_failure(self, seq);
  }
  self->progress = CALL_DELIVERED;
  Py_CLEAR(self->reply);
  dequeue(seq, self);
  return NULL;
}

/* ---- the background's pass ----------------------------------------------------------- */

/* The head's request onto the pipe (or answered at once in loopback mode). Interrupts
 * are disabled by the caller. 1 when the pipe had no room. */
static int send_head(vtzpr_sequence *seq, vtzpr_hostcall *head, int *failure) {
  if (vtzpr_hostcall_loopback_mode) {
    head->status = VTZPR_HOSTCALL_OK;
    head->reply = head->request;
    head->request = NULL;
    call_left_queued(head);
    head->progress = CALL_ANSWERED;
    return 0;
  }
  const byte_array_t pickle = {(uint32_t)PyBytes_GET_SIZE(head->request), (uint8_t *)PyBytes_AS_STRING(head->request)};
  const int st = vtrpc_send_args(hostcall_mpipe, "%u%u%r", vtzpr_vcm_handle_of(seq), head->call_number, pickle);
  if (st == VTRPC_NOT_NOW) return 1; /* stays queued; nothing of it is on the pipe */
  Py_CLEAR(head->request);
  call_left_queued(head);
  if (st >= 0) {
    head->progress = CALL_SENT;
    return 0;
  }
  /* Never on the pipe: no reply will come, so the call ends with the pipe's code. */
  head->status = (uint32_t)st;
  head->progress = CALL_ANSWERED;
  *failure = st;
  return 0;
}

static void send_requests(void) {
  if (__atomic_load_n(&calls_to_send, __ATOMIC_RELAXED) == 0) return;
  for (vtzpr_sequence *seq = vtzpr_sequencelist_get(); seq; seq = seq->next) {
    if (!sequence_active(seq)) continue;
    int full = 0, failure = 0;
    vtzpr_irq_section lock;
    vtzpr_irq_lock(&lock);
    vtzpr_hostcall *head = (vtzpr_hostcall *)seq->pending_hostcalls;
    if (head && head->progress == CALL_QUEUED && head->request) full = send_head(seq, head, &failure);
    vtzpr_irq_unlock(&lock);
    if (full) vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Hostcall queue full.");
    if (failure)
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " vtzpr: sending a hostcall of '%s' failed (err=%d) ", seq->name,
                    failure);
  }
}

static void receive_reply(void) {
  uint32_t handle = 0, status = 0, number = 0;
  byte_array_t data = {0, NULL};
  if (vtrpc_try_receive_args(hostcall_mpipe, "%u%u%u%r", &handle, &status, &number, &data) < 0) {
    free(data.data);
    return;
  }
  vtzpr_sequence *seq = vtzpr_vcm_find_sequence(handle);
  int dropped = !seq;
  if (seq) {
    vtzpr_irq_section lock;
    vtzpr_irq_lock(&lock);
    vtzpr_hostcall *head = (vtzpr_hostcall *)seq->pending_hostcalls;
    if (sequence_active(seq) && head && head->progress == CALL_SENT) {
      if (head->call_number != number) {
        dropped = 1;
      } else {
        PyObject *reply = PyBytes_FromStringAndSize((const char *)data.data, (Py_ssize_t)data.length);
        if (!reply) PyErr_Clear();
        head->reply = reply;
        head->status = reply ? status : (uint32_t)VTZPR_ERR_NO_MEMORY;
        head->progress = CALL_ANSWERED;
      }
    }
    vtzpr_irq_unlock(&lock);
  }
  if (dropped) vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Cannot find the corresponding sequence (0x%08X).", handle);
  free(data.data);
}

void vtzpr_process_hostcalls(void) {
  if (!vtzpr_python_initialized || !hostcall_mpipe || !hc.type) return;
  send_requests();
  receive_reply();
}

/* ---- the module -------------------------------------------------------------------- */

static PyObject *set_loopback_mode(PyObject *m, PyObject *args) {
  (void)m;
  unsigned int mode;
  if (!PyArg_ParseTuple(args, "I:_SetLoopbackMode", &mode)) return NULL;
  vtzpr_hostcall_loopback_mode = mode;
  Py_RETURN_NONE;
}

static PyMethodDef hostcall_methods[] = {
    {"_SetLoopbackMode", set_loopback_mode, METH_VARARGS, " do not use (reserved for test and debug purposes only)"},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef hostcall_def = {.m_base = PyModuleDef_HEAD_INIT,
                                          .m_name = "hostcall",
                                          .m_doc = module_doc,
                                          .m_size = -1,
                                          .m_methods = hostcall_methods};

static PyType_Slot hostcall_slots[] = {
    {Py_tp_new, hostcall_new},
    {Py_tp_dealloc, hostcall_dealloc},
    {Py_tp_iter, PyObject_SelfIter},
    {Py_tp_iternext, hostcall_next},
    {Py_tp_doc, "Hostcall(result_list, arguments ...) --> a call of a host function"},
    {0, NULL}};
static PyType_Spec hostcall_spec = {.name = "hostcall.Hostcall",
                                    .basicsize = sizeof(vtzpr_hostcall),
                                    .flags = Py_TPFLAGS_DEFAULT,
                                    .slots = hostcall_slots};

/* The interpreter's pickler (3.11: cPickle is _pickle) with its two functions; the calls
 * themselves go through the engine's restricted codec over it. 0, or -1 after a warning. */
static int check_pickler(void) {
  PyObject *pickler = PyImport_ImportModule("_pickle");
  if (!pickler) {
    vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "Unable to import 'cPickle'.");
    return -1;
  }
  PyObject *dict = PyModule_GetDict(pickler);
  const char *missing = !dict                                  ? "Unable to get 'cPickle' for hostcalls."
                        : !PyDict_GetItemString(dict, "loads") ? "Unable to get 'loads' for hostcalls."
                        : !PyDict_GetItemString(dict, "dumps") ? "Unable to get 'dumps' for hostcalls."
                                                               : NULL;
  Py_DECREF(pickler);
  if (!missing) return 0;
  vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "%s", missing);
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, missing);
  return -1;
}

PyObject *inithostcall(void) {
  vtzpr_hostcall_reset();
  vtzpr_hostcall_loopback_mode = 0;
  if (check_pickler() < 0) return NULL;
  PyObject *m = PyModule_Create(&hostcall_def);
  PyObject *type = m ? PyType_FromSpec(&hostcall_spec) : NULL;
  PyObject *error = type ? PyErr_NewException("hostcall.HostException", NULL, NULL) : NULL;
  if (error && PyModule_AddObjectRef(m, "Hostcall", type) == 0 &&
      PyModule_AddObjectRef(m, "HostException", error) == 0) {
    hc.type = (PyTypeObject *)type;
    hc.host_exception = error;
    return m; /* the state keeps the references of type and exception */
  }
  Py_XDECREF(error);
  Py_XDECREF(type);
  Py_XDECREF(m);
  vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Can't initialize module hostcall.");
  if (!PyErr_Occurred()) PyErr_NoMemory();
  return NULL;
}
